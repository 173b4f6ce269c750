"""A small HTTPS server for the update tests, made at test time.

    update_server.py ROOT CERT KEY

Serves the files under ROOT. Files beside a served file change how it is
served:
  NAME.redirect  answers 302 to the address inside
  NAME.stall     sends the headers, then no body for the seconds inside
  NAME.slow      sends the body in pieces: "BYTES SECONDS" per piece
  /hop/N/REST    answers N redirects in a row, the last one to /REST
Prints the port it listens on, then serves until it is stopped."""
import http.server
import os
import socketserver
import ssl
import sys
import time

ROOT, CERT, KEY = sys.argv[1:4]


def read(path):
    with open(path) as f:
        return f.read().strip()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path.startswith("/hop/"):
            _, _, count, rest = path.split("/", 3)
            left = int(count) - 1
            return self.redirect(f"/hop/{left}/{rest}" if left > 0 else "/" + rest)
        local = os.path.join(ROOT, path.lstrip("/"))
        if os.path.exists(local + ".redirect"):
            return self.redirect(read(local + ".redirect"))
        if not os.path.isfile(local):
            self.send_error(404)
            return
        with open(local, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.flush()
        if os.path.exists(local + ".stall"):
            time.sleep(float(read(local + ".stall")))
            self.close_connection = True
            return
        piece, pause = len(data) or 1, 0.0
        if os.path.exists(local + ".slow"):
            size, seconds = read(local + ".slow").split()
            piece, pause = int(size), float(seconds)
        for at in range(0, len(data), piece):
            self.wfile.write(data[at:at + piece])
            self.wfile.flush()
            if pause:
                time.sleep(pause)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
