"""Checks what the program wrote with the established tools: 7-Zip for ZIP
and 7z (and for split sets), GNU tar for tar archives, and the stream
tools for single-file formats. Each check tests the archive, unpacks it
and compares every file with what went in."""
import os
import subprocess
import tempfile

STREAM_TOOLS = {"gz": "gzip", "xz": "xz", "zst": "zstd", "bz2": "bzip2"}


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=120, **kw)


def files_under(root):
    """{relative path: bytes} of every file below root."""
    out = {}
    for r, _, names in os.walk(root):
        for n in names:
            p = os.path.join(r, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


def sevenzip_check(path, expected, password=None):
    """`7zz t`, then `7zz x`; an encrypted archive must refuse a wrong password."""
    pw = ["-p" + password] if password else ["-p"]
    t = run(["7zz", "t", "-bd", *pw, path])
    assert t.returncode == 0 and b"Everything is Ok" in t.stdout, (path, t.stdout[-2000:], t.stderr[-2000:])
    if password:
        wrong = run(["7zz", "t", "-bd", "-pnot-" + password, path])
        assert wrong.returncode != 0, (path, "a wrong password was taken")
    with tempfile.TemporaryDirectory() as out:
        x = run(["7zz", "x", "-bd", *pw, "-o" + out, path])
        assert x.returncode == 0, (path, x.stderr[-2000:])
        got = files_under(out)
    assert got == expected, (path, sorted(got), sorted(expected))


def tar_check(path, expected):
    """GNU tar lists and unpacks it, recognising the compression itself."""
    t = run(["tar", "-tf", path])
    assert t.returncode == 0, (path, t.stderr)
    with tempfile.TemporaryDirectory() as out:
        x = run(["tar", "-xf", path, "-C", out])
        assert x.returncode == 0, (path, x.stderr)
        got = files_under(out)
    assert got == expected, (path, sorted(got), sorted(expected))


def stream_check(path, fmt, expected):
    """The stream tool tests it and unpacks it to the one file's bytes."""
    tool = STREAM_TOOLS[fmt]
    t = run([tool, "-t", path])
    assert t.returncode == 0, (path, t.stderr)
    d = run([tool, "-dc", path])
    assert d.returncode == 0, (path, d.stderr)
    assert d.stdout == expected, (path, len(d.stdout), len(expected))


def check(path, fmt, expected, password=None):
    """`expected`: {relative path: bytes} for archives, bytes for single-file formats."""
    if fmt in ("zip", "7z"):
        sevenzip_check(path, expected, password)
    elif fmt == "tar" or fmt.startswith("tar-"):
        assert password is None
        tar_check(path, expected)
    else:
        assert password is None
        stream_check(path, fmt, expected)
