"""Archives and files for the end-to-end tests, made at test time with
Python's zipfile and tarfile, 7-Zip and a few crafted bytes."""
import os
import struct
import subprocess
import zipfile
import zlib


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    return path


def zip_of(path, members, method=zipfile.ZIP_DEFLATED):
    """members: (name, bytes or text) pairs; a name ending in "/" is a folder entry."""
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data in members:
            if name.endswith("/"):
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                z.writestr(name, data)
    return path


def png(width, height):
    """A small truecolour PNG of the given size."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    row = b"\x00" + bytes(v for x in range(width) for v in (x * 255 // max(1, width - 1), 120, 200))
    raw = row * height
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def pdf(text):
    """A one-page PDF document showing one line of text."""
    stream = f"BT /F1 24 Tf 40 100 Td ({text}) Tj ET".encode()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


def wav(seconds=1, rate=8000):
    """A mono 16-bit WAV tone."""
    import math
    frames = b"".join(struct.pack("<h", int(8000 * math.sin(i * 2 * math.pi * 440 / rate))) for i in range(rate * seconds))
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(frames), b"WAVE", b"fmt ", 16, 1, 1, rate, rate * 2, 2, 16,
                         b"data", len(frames))
    return header + frames


def many_files_zip(path, folder, count):
    """A ZIP holding `count` empty files in one folder, written quickly."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(count):
            z.writestr(f"{folder}/item{i}.txt", b"")
    return path


def aes_zip(path, source_dir, password):
    """A ZIP with AES-256 encrypted entries, written by 7-Zip."""
    subprocess.run(["7zz", "a", "-tzip", "-p" + password, "-mem=AES256", path, "."], cwd=source_dir, check=True,
                   stdout=subprocess.DEVNULL)
    return path


def _gf2_times(matrix, vector):
    total, i = 0, 0
    while vector:
        if vector & 1:
            total ^= matrix[i]
        vector >>= 1
        i += 1
    return total


def crc32_after_zeros(crc, count):
    """The CRC-32 of data with `count` zero bytes appended, from the CRC of
    the data: the register goes through the one-zero-bit step 8 * count
    times, a linear map raised to that power by squaring."""
    step = [0xEDB88320] + [1 << (i - 1) for i in range(1, 32)]
    register = crc ^ 0xFFFFFFFF
    bits = 8 * count
    while bits:
        if bits & 1:
            register = _gf2_times(step, register)
        step = [_gf2_times(step, step[i]) for i in range(32)]
        bits >>= 1
    return register ^ 0xFFFFFFFF


def zeros_zip(path, name, mib, count=1, level=1):
    """A ZIP whose Deflate entries (`name`, or name1, name2… when there
    are several) each expand to `mib` MiB of zeros, made without compressing
    them all: a block sequence ended by a full flush decodes on its own, so
    copies of it can follow one another. A higher `level` packs more zeros
    into each byte (about 1 KB a MiB at 9, 4.5 KB at 1)."""
    chunk_size = 1 << 20
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    chunk = c.compress(bytes(chunk_size)) + c.flush(zlib.Z_FULL_FLUSH)
    data = chunk * mib + b"\x03\x00"  # a last, empty fixed block
    size = mib * chunk_size
    assert size < 0xFFFFFFFF
    crc = crc32_after_zeros(0, size)
    stem, dot, ext = name.rpartition(".")
    names = [name] if count == 1 else [f"{stem}{i}{dot}{ext}" for i in range(1, count + 1)]
    with open(path, "wb") as f:
        central = b""
        for entry in names:
            name_b = entry.encode()
            offset = f.tell()
            f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(data), size, len(name_b), 0) + name_b)
            f.write(data)
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(data), size,
                                   len(name_b), 0, 0, 0, 0, 0, offset) + name_b
        start = f.tell()
        f.write(central)
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(names), len(names), len(central), start, 0))
    return path


def rar_of(path, source_dir):
    """A RAR archive of the folder's content, written by rar."""
    names = sorted(os.listdir(source_dir))
    subprocess.run(["rar", "a", "-idq", "-r", path, *names], cwd=source_dir, check=True)
    return path


def sevenz_of(path, source_dir, *options):
    """A 7z archive of the folder's content, written by 7-Zip."""
    names = sorted(os.listdir(source_dir))
    subprocess.run(["7zz", "a", "-bd", "-bso0", *options, path, *names], cwd=source_dir, check=True)
    return path


def tar_of(path, source_dir, mode="w:gz"):
    import tarfile
    with tarfile.open(path, mode) as t:
        for name in sorted(os.listdir(source_dir)):
            t.add(os.path.join(source_dir, name), arcname=name)
    return path


def damage(path, offset, byte=0x5A):
    """Flips one byte of a file."""
    with open(path, "r+b") as f:
        f.seek(offset)
        old = f.read(1)
        f.seek(offset)
        f.write(bytes([old[0] ^ byte]))
    return path
