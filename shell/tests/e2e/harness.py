"""Drives the real program through WebKitWebDriver.

The program is started by the driver with --automation and an instance name
of its own, so tests running side by side on one session bus do not forward
their launches to each other. Needs a display (Xvfb) and a session bus.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

APP = os.environ.get("PZ_APP", "")
DRAG_SOURCE = os.environ.get("PZ_DRAG_SOURCE", "")
BROWSER_NAME = "Pellago Zip"
SKIP = 77  # ctest's skip code


def require_environment():
    """Exits with the skip code when the program or a display is missing."""
    missing = []
    if not APP or not os.access(APP, os.X_OK):
        missing.append("PZ_APP")
    if not os.environ.get("DISPLAY"):
        missing.append("DISPLAY")
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        missing.append("session bus")
    if not shutil.which("WebKitWebDriver"):
        missing.append("WebKitWebDriver")
    if missing:
        print("skipping end-to-end tests, missing: " + ", ".join(missing))
        sys.exit(SKIP)


class Session:
    """One running program and its WebDriver session."""

    def __init__(self, extra_args=(), instance=None):
        """`instance` "" claims the plain application id, as an installed
        program does; by default each session has an id of its own."""
        self.instance = "e2e_" + uuid.uuid4().hex[:12] if instance is None else instance
        options = webdriver.WebKitGTKOptions()
        options.binary_location = APP
        # No test reaches the real update host: nothing listens on port 1.
        for arg in ["--automation", "--instance=" + self.instance, "--update-host=localhost:1", *extra_args]:
            options.add_argument(arg)
        options.set_capability("browserName", BROWSER_NAME)
        self.driver = webdriver.WebKitGTK(executable_path=shutil.which("WebKitWebDriver"), options=options)
        self.driver.set_script_timeout(30)
        self.wait_for("return document.readyState === 'complete' && !!window.__SHELL__")
        self.watch_events()

    def watch_events(self):
        """Collects every event of interest from the moment the page is up."""
        self.script("""
            window.__seen = {launch: [], drag: []};
            const s = window.__SHELL__;
            s.event.listen('launch', e => window.__seen.launch.push(e.payload));
            s.webviewWindow.getCurrentWebviewWindow().onDragDropEvent(e => window.__seen.drag.push(e.payload));
        """)

    def close(self):
        try:
            self.driver.quit()
        except Exception:  # the program may already be gone
            pass
        self._end_leftover_program()

    def _end_leftover_program(self, wait=10):
        """A program still running after its session closed keeps the test's
        output open, and the test runner then waits for it until its time
        is up: say so, and end it."""
        def pids():
            out = subprocess.run(["pgrep", "-f", "--", "--instance=" + self.instance + "( |$)"], capture_output=True, text=True)
            return [int(p) for p in out.stdout.split()]
        deadline = time.monotonic() + wait
        while pids() and time.monotonic() < deadline:
            time.sleep(0.2)
        left = pids()
        if not left:
            return
        print(f"warning: the program ({self.instance}) was still running {wait} s after its session closed; ending it",
              file=sys.stderr)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in left:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            time.sleep(1)
            left = pids()
            if not left:
                return

    # --- page access ---
    def script(self, source, *args):
        return self.driver.execute_script(source, *args)

    def call(self, command, args=None):
        """Calls the bridge; answers {"ok": value} or {"err": value}.
        Byte answers come back as {"bytes": length, "sum": checksum}."""
        return self.driver.execute_async_script(
            """
            const [cmd, args, done] = arguments;
            window.__SHELL__.core.invoke(cmd, args ?? {}).then(v => {
              if (v instanceof ArrayBuffer) {
                const b = new Uint8Array(v);
                let sum = 0;
                for (let i = 0; i < b.length; i++) sum = (sum * 31 + b[i]) >>> 0;
                done({bytes: b.length, sum});
              } else done({ok: v});
            }, e => done({err: e}));
            """,
            command,
            args,
        )

    def start_call(self, command, args=None):
        """Starts a call without waiting; result() reads its outcome later."""
        self.script("""
            window.__pending = undefined;
            window.__SHELL__.core.invoke(arguments[0], arguments[1] ?? {})
              .then(v => { window.__pending = {ok: v}; }, e => { window.__pending = {err: e}; });
        """, command, args)

    def result(self, timeout=10):
        self.wait_for("return window.__pending !== undefined", timeout)
        return self.script("return window.__pending")

    def answer_dialog(self, title, keys):
        """Types into the native dialog with this title once it shows."""
        for _ in range(200):
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(title) + "$"],
                                 capture_output=True, text=True).stdout.split()
            if out:
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("no dialog titled " + title)
        wid = out[0]
        time.sleep(0.3)
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], capture_output=True)
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True)
        for kind, value in keys:
            subprocess.run(["xdotool", kind, "--window", wid, "--clearmodifiers", value] if kind == "type" else
                           ["xdotool", kind, "--clearmodifiers", value], check=True)
            time.sleep(0.15)

    def wait_for(self, js_condition, timeout=10):
        WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda d: d.execute_script(js_condition))

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def is_hidden(self, element_id):
        return self.script("return document.getElementById(arguments[0]).classList.contains('hidden')", element_id)

    def screenshot(self, path):
        return self.driver.save_screenshot(path)

    def seen(self, kind):
        return self.script("return window.__seen[arguments[0]]", kind)

    # --- native side ---
    def window_id(self):
        """The X window id of the program's window."""
        out = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^Pellago Zip$"],
            capture_output=True, text=True, timeout=10,
        ).stdout.split()
        return out[0] if out else None

    def window_geometry(self, wid):
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True, timeout=10)
        values = dict(line.split("=", 1) for line in out.stdout.split() if "=" in line)
        return {k: int(v) for k, v in values.items() if k in ("X", "Y", "WIDTH", "HEIGHT")}

    def launch_again(self, *args):
        """Starts a second copy with the same instance name; answers its exit status."""
        env = dict(os.environ, NO_AT_BRIDGE="1")
        done = subprocess.run([APP, "--instance=" + self.instance, *args], env=env, timeout=30,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return done.returncode

    def open_documents(self, uris, interface="org.freedesktop.Application"):
        """Asks the running copy to open documents, as a file manager would
        (or, with the interface org.gtk.Application, as GApplication does)."""
        app_id = "app.pellago.zip." + self.instance
        path = "/" + app_id.replace(".", "/")
        uri_list = "[" + ",".join(json.dumps(u) for u in uris) + "]"
        hint = [] if interface == "org.freedesktop.Application" else ['""']
        subprocess.run(
            ["gdbus", "call", "--session", "--dest", app_id, "--object-path", path,
             "--method", interface + ".Open", uri_list, *hint, "@a{sv} {}"],
            check=True, capture_output=True, timeout=10,
        )

    def drop_files(self, paths, target=(540, 400), while_over=None):
        """Drags files from a helper window onto the program's window with
        the pointer, a real XDND drop. `while_over()` runs with the pointer
        held over the window, before the drop."""
        source = subprocess.Popen([DRAG_SOURCE, *paths], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            src = None
            for _ in range(100):
                out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^pz-drag-source$"],
                                     capture_output=True, text=True).stdout.split()
                if out:
                    src = out[0]
                    break
                time.sleep(0.05)
            if not src:
                raise RuntimeError("the drag source window did not appear")
            app = self.window_id()
            g = self.window_geometry(app)
            s = self.window_geometry(src)
            # The helper sits at the top left; move the program's window away
            # from it, and keep both above any other window on the display.
            subprocess.run(["xdotool", "windowmove", app, "300", "150"], check=True)
            subprocess.run(["xdotool", "windowraise", app], check=True)
            subprocess.run(["xdotool", "windowraise", src], check=True)
            time.sleep(0.2)
            g = self.window_geometry(app)
            sx, sy = s["X"] + s["WIDTH"] // 2, s["Y"] + s["HEIGHT"] // 2
            tx, ty = g["X"] + target[0], g["Y"] + target[1]
            run = lambda *a: subprocess.run(["xdotool", *a], check=True)
            run("mousemove", str(sx), str(sy))
            time.sleep(0.1)
            run("mousedown", "1")
            for i in range(1, 21):
                run("mousemove", str(sx + (tx - sx) * i // 20), str(sy + (ty - sy) * i // 20))
                time.sleep(0.02)
            time.sleep(0.2)
            if while_over:
                while_over()
            run("mouseup", "1")
        finally:
            time.sleep(0.3)
            source.terminate()
            source.wait(timeout=10)
