#!/usr/bin/env bash
# Makes the seed corpus of the fuzz targets (core/fuzz/corpus/<target>/) with
# peer tools: 7zz, rar, Info-ZIP zip, GNU tar, gzip, xz, zstd, bzip2 and Python's
# zlib and zipfile. The seeds are kept in the tree; run this again only to
# remake them. Reproducers of faults the fuzzers found live beside them
# (named crash-*, never remade here).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/corpus
py=/usr/bin/python3
pw=pz-fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A small tree: text that compresses, a few names, a link.
mkdir -p src/docs src/empty
for i in $(seq 1 12); do echo "line $i of a small text file that repeats itself a little"; done > src/docs/notes.txt
printf 'abcabcabcabcabc\n' > src/a.txt
: > src/zero.txt
head -c 300 /usr/share/common-licenses/GPL-3 > src/licence.txt
ln -s docs/notes.txt src/link
ln src/a.txt src/hard.txt

clean() { mkdir -p "$corpus/$1"; rm -f "$corpus/$1"/seed-*; }

# ---- ZIP: every method, both encryptions, descriptors, ZIP64 ----
clean zip
(cd src && zip -q -r ../z-deflate.zip . && zip -q -r -0 ../z-stored.zip . && zip -q -r -Z bzip2 ../z-bzip2.zip docs a.txt &&
  zip -q -r -P $pw ../z-zipcrypto.zip a.txt docs && zip -q -r -fz ../z-zip64.zip a.txt zero.txt &&
  zip -q -r - a.txt docs | cat > ../z-descriptor.zip)
for m in Deflate64 BZip2 LZMA PPMd XZ; do
  (cd src && 7zz a -tzip -mm=$m ../z-7zz-$m.zip a.txt docs licence.txt >/dev/null)
done
(cd src && 7zz a -tzip -p$pw -mem=AES256 ../z-aes256.zip a.txt docs >/dev/null &&
  7zz a -tzip -p$pw -mem=AES128 -mm=LZMA ../z-aes128-lzma.zip a.txt >/dev/null)
# Zstandard (method 93): no tool here writes it into a ZIP; Python's zipfile
# stores the zstd tool's frame and the method number is set after.
zstd -q -c src/docs/notes.txt > notes.zst
$py - <<'PY'
import zipfile, zlib
data = open('notes.zst', 'rb').read()
plain = open('src/docs/notes.txt', 'rb').read()
with zipfile.ZipFile('z-zstd.zip', 'w', zipfile.ZIP_STORED) as z:
    z.writestr('notes.txt', data)
raw = bytearray(open('z-zstd.zip', 'rb').read())
crc = zlib.crc32(plain)
# Local header: method at 8, CRC at 14, uncompressed size at 22.
raw[8:10] = (93).to_bytes(2, 'little')
raw[14:18] = crc.to_bytes(4, 'little')
raw[22:26] = len(plain).to_bytes(4, 'little')
cd = raw.rfind(b'PK\x01\x02')
raw[cd+10:cd+12] = (93).to_bytes(2, 'little')
raw[cd+16:cd+20] = crc.to_bytes(4, 'little')
raw[cd+24:cd+28] = len(plain).to_bytes(4, 'little')
open('z-zstd.zip', 'wb').write(raw)
PY
# Shapes other tools write: folders marked only by their MS-DOS attribute,
# Unicode Path fields (0x7075) written for the stored name or for another,
# and a record whose offset points into another entry's data.
$py - <<'PY'
import io, struct, zipfile, zlib
def upath(stored, name, crc=None):
    u = name.encode('utf-8')
    c = zlib.crc32(stored.encode()) if crc is None else crc
    return struct.pack('<HHBI', 0x7075, 5 + len(u), 1, c) + u
def entry(z, name, data=b'', system=3, attr=0o100644 << 16, extra=b''):
    i = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
    i.create_system, i.external_attr, i.extra = system, attr, extra
    z.writestr(i, data)
with zipfile.ZipFile('z-dos-folders.zip', 'w') as z:
    entry(z, 'docs', system=0, attr=0x10)
    entry(z, 'docs/a.txt', b'alpha', system=0, attr=0x20)
    entry(z, 'tools', system=10, attr=0x11)
    entry(z, 'data.bin', b'payload', system=0, attr=0x10)
with zipfile.ZipFile('z-unicode-path.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    entry(z, 'cafe.txt', b'caf\xc3\xa9 ' * 20, extra=upath('cafe.txt', 'caf\u00e9.txt'))
    entry(z, 'plain.txt', b'plain', extra=upath('other.txt', 'elsewhere.txt'))
    entry(z, 'up.txt', b'up', extra=upath('up.txt', '../up.txt'))
inner = io.BytesIO()
with zipfile.ZipFile(inner, 'w') as z:
    z.writestr('inner.txt', 'inner text')
with zipfile.ZipFile('z-lying-offsets.zip', 'w') as z:
    z.writestr('a.txt', inner.getvalue() + b'x' * 200)
    z.writestr('b.txt', 'bravo')
    z.writestr('c.txt', 'charlie')
    z.writestr('d.txt', 'delta')
b = bytearray(open('z-lying-offsets.zip', 'rb').read())
eocd = b.rfind(b'PK\x05\x06')
cd = struct.unpack('<I', b[eocd + 16:eocd + 20])[0]
records = []
while b[cd:cd + 4] == b'PK\x01\x02':
    records.append(cd)
    n, x, c = struct.unpack('<HHH', b[cd + 28:cd + 34])
    cd += 46 + n + x + c
offset = lambda i: struct.unpack('<I', b[records[i] + 42:records[i] + 46])[0]
b[records[1] + 42:records[1] + 46] = struct.pack('<I', offset(0) + 35)        # onto the inner header
b[records[2] + 42:records[2] + 46] = struct.pack('<I', offset(0) + 35 + 150)  # into plain data
b[records[3] + 42:records[3] + 46] = struct.pack('<I', offset(2))             # onto c.txt's header
open('z-lying-offsets.zip', 'wb').write(b)
PY
for f in z-*.zip; do cp "$f" "$corpus/zip/seed-${f#z-}"; done

# ---- tar: formats, long names, links, sparse maps, pax records; each stream
# decoder ----
clean tar
long=src/docs/$(printf 'n%.0s' $(seq 1 120)).txt
echo long > "$long"
truncate -s 64K src/sparse.bin && printf 'data' | dd of=src/sparse.bin bs=1 seek=40000 conv=notrunc status=none
tar --format=ustar -b 1 -cf t-ustar.tar -C src a.txt docs/notes.txt link hard.txt empty
tar --format=gnu -b 1 -S -cf t-gnu.tar -C src a.txt "${long#src/}" sparse.bin link
tar --format=pax -b 1 -cf t-pax.tar -C src a.txt "${long#src/}" hard.txt
tar --format=pax -b 1 -S -cf t-pax-sparse.tar -C src sparse.bin
gzip -9 -c t-pax.tar > t-pax.tar.gz
xz -c t-gnu.tar > t-gnu.tar.xz
zstd -q -c t-ustar.tar > t-ustar.tar.zst
bzip2 -c t-ustar.tar > t-ustar.tar.bz2
cat t-pax.tar.gz t-pax.tar.gz > t-two-members.tar.gz
# Sparse maps: more pieces than an old GNU header holds (extension blocks),
# and GNU tar's pax formats 0.0, 0.1 and 1.0.
truncate -s 256K src/pieces.bin
for i in $(seq 0 9); do printf "piece $i" | dd of=src/pieces.bin bs=16384 seek=$i conv=notrunc status=none; done
tar --format=gnu -b 1 -S -cf t-gnu-sparse-ext.tar -C src pieces.bin
for v in 0.0 0.1 1.0; do tar --format=pax --sparse-version=$v -b 1 -S -cf t-pax-sparse-$v.tar -C src pieces.bin; done
tar --format=v7 -b 1 -cf t-v7.tar -C src a.txt docs/notes.txt
# pax records as other writers fill them: a global header, a size with
# leading zeros, two extended headers before one member; types without data
# whose size fields say otherwise; a size field after NUL padding.
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=$here/../tests $py - <<'PY'
from tar_craft import *
open('t-pax-records.tar', 'wb').write(
    pax([record(b'path', b'g-path'), record(b'linkpath', b'g-link'), record(b'mtime', b'1234567890')], b'g')
    + pax([record(b'size', b'000000000005')]) + header(b'sized', size=999) + pad(b'hello')
    + pax([record(b'path', b'first')]) + pax([record(b'path', b'second'), record(b'mtime', b'5.25')])
    + member(b'named', b'data') + header(b'sym', b'2', link=b'own') + END)
open('t-no-data.tar', 'wb').write(
    b''.join(header(b'type-' + t, t, 1000) for t in [b'1', b'2', b'3', b'4', b'5', b'6'])
    + header(b'nul-size', size_field=b'\0' * 9 + b'16\0') + member(b'last', b'last') + END)
# Records with empty values, which delete their keywords; sparse members whose
# maps or sizes cannot be read, before and after one read whole, whose map
# has comment lines.
open('t-pax-deleted-and-bad-sparse.tar', 'wb').write(
    pax([record(b'path', b'g-path'), record(b'mtime', b'1234567890')], b'g') + pax([record(b'path', b'')], b'g')
    + pax([record(b'size', b''), record(b'mtime', b'')]) + member(b'own', b'abc')
    + pax_sparse_01(b'too-large', b'3,5', b'hello', str(2**64 - 1).encode())
    + pax_sparse_10(b'commented', b'# map\n1\n\n# piece\n5\n', b'hello', b'8')
    + pax_sparse_10(b'bad-line', b'1\n 3\n5\n', b'hello', b'8')
    + gnu_sparse(b'old', octal(4, 12), [(octal(3, 12), octal(5, 12))], b'hello') + member(b'last', b'last') + END)
PY
printf '\120\052\115\030\004\000\000\000skip' > skippable
cat skippable t-ustar.tar.zst > t-skippable.tar.zst
(cat t-pax.tar.gz; head -c 1024 /dev/zero) > t-zero-padded.tar.gz
for f in t-*; do cp "$f" "$corpus/tar/seed-${f#t-}"; done

# ---- Deflate64 decoder: the raw streams of ZIP entries; first byte 0 for
# Deflate64, 1 for plain Deflate ----
clean deflate64
$py - "$corpus/deflate64" <<'PY'
import sys, zipfile, zlib
out = sys.argv[1]
def raw_streams(path):
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            if info.compress_size == 0: continue
            f = open(path, 'rb'); f.seek(info.header_offset)
            h = f.read(30)
            f.seek(info.header_offset + 30 + int.from_bytes(h[26:28], 'little') + int.from_bytes(h[28:30], 'little'))
            yield info.filename.replace('/', '_'), f.read(info.compress_size)
for name, data in raw_streams('z-7zz-Deflate64.zip'):
    open(f'{out}/seed-d64-{name}', 'wb').write(b'\x00' + data)
plain = open('src/docs/notes.txt', 'rb').read() + open('src/licence.txt', 'rb').read()
for level in (0, 1, 9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    open(f'{out}/seed-deflate-{level}', 'wb').write(b'\x01' + c.compress(plain) + c.flush())
c = zlib.compressobj(9, zlib.DEFLATED, -15, strategy=zlib.Z_FIXED)
open(f'{out}/seed-deflate-fixed', 'wb').write(b'\x01' + c.compress(plain) + c.flush())
PY

# ---- PPMd: the range-coded data of 7-Zip's PPMd streams behind the fuzz
# target's five bytes (variant and order, memory step, decoded size) ----
clean ppmd
cat src/docs/notes.txt src/licence.txt > ppmd-in.txt
7zz a -t7z -mhc=off -m0=PPMd:o=6:mem=1m ppmd-h.7z ppmd-in.txt >/dev/null
7zz a -t7z -mhc=off -m0=PPMd:o=32:mem=1m ppmd-h32.7z ppmd-in.txt >/dev/null
7zz a -tzip -mm=PPMd:o=6:mem=1m ppmd-i.zip ppmd-in.txt >/dev/null
7zz a -tzip -mm=PPMd:o=16:mem=1m ppmd-i16.zip ppmd-in.txt >/dev/null
$py - "$corpus/ppmd" <<'PY'
import sys, zipfile
out = sys.argv[1]
size = len(open('ppmd-in.txt', 'rb').read())
step = 18  # 1 MiB in the target's memory steps
def head(first, restore=0):
    return bytes([first, step, size & 0xFF, (size >> 8) & 0xFF, ((size >> 16) & 0x0F) | (restore << 4)])
for name, order in (('ppmd-h.7z', 6), ('ppmd-h32.7z', 32)):
    raw = open(name, 'rb').read()
    next_offset = int.from_bytes(raw[12:20], 'little')
    open(f'{out}/seed-h-o{order}', 'wb').write(head(0x80 | order) + raw[32:32 + next_offset])
for name, order in (('ppmd-i.zip', 6), ('ppmd-i16.zip', 16)):
    with zipfile.ZipFile(name) as z:
        info = z.infolist()[0]
    raw = open(name, 'rb').read()
    h = raw[info.header_offset:info.header_offset + 30]
    at = info.header_offset + 30 + int.from_bytes(h[26:28], 'little') + int.from_bytes(h[28:30], 'little')
    data = raw[at:at + info.compress_size]
    word = int.from_bytes(data[:2], 'little')
    open(f'{out}/seed-i-o{order}', 'wb').write(head(order, word >> 12) + data[2:])
PY

# ---- 7z: coders, filters, solid blocks, AES, plain and encoded headers ----
clean sevenz
clean sevenz_header
s7() { local name=$1; shift; (cd src && 7zz a -t7z "$@" "../s-$name.7z" a.txt docs licence.txt zero.txt empty >/dev/null); }
s7 lzma2 -m0=LZMA2
s7 lzma-plain-header -m0=LZMA -mhc=off
s7 ppmd -m0=PPMd:mem=1m -mhc=off
s7 bzip2 -m0=BZip2
s7 deflate -m0=Deflate -ms=off
s7 deflate64 -m0=Deflate64 -mhc=off
s7 copy -m0=Copy -mhc=off
s7 delta -m0=Delta:4 -m1=LZMA2
s7 bcj -mf=BCJ -m0=LZMA
s7 bcj2 -mf=BCJ2
s7 arm64 -mf=ARM64 -mhc=off
s7 aes-data -p$pw -mhe=off
s7 aes-header -p$pw -mhe=on
# Copy stored as a method id of no bytes (its number 0 written in none), as
# some writers store it; no tool here writes it.
$py - <<'PY'
import struct, zlib
data = b'hello\n'
name = 'a.txt'.encode('utf-16-le') + b'\0\0'
header = (bytes([0x01, 0x04, 0x06, 0x00, 0x01, 0x09, len(data), 0x00,
                 0x07, 0x0B, 0x01, 0x00, 0x01, 0x00, 0x0C, len(data), 0x00,
                 0x08, 0x0A, 0x01]) + struct.pack('<I', zlib.crc32(data)) + bytes([0x00, 0x00,
                 0x05, 0x01, 0x11, len(name) + 1, 0x00]) + name + bytes([0x00, 0x00]))
tail = struct.pack('<QQI', len(data), len(header), zlib.crc32(header))
start = b'7z\xbc\xaf\x27\x1c\x00\x04' + struct.pack('<I', zlib.crc32(tail)) + tail
open('s-copy-empty-id.7z', 'wb').write(start + data + header)
PY
for f in s-*.7z; do cp "$f" "$corpus/sevenz/seed-${f#s-}"; done
# Coded headers of many files without data (each a bit, with padding the
# reader passes over): 2,000 open; 100,000 from a few hundred bytes are more
# than such a header may hold.
$py - <<'PY'
import lzma, struct, zlib
def num(v):
    for extra in range(8):
        if v < (1 << (8 * extra + 7 - extra)):
            return bytes([((0xFF00 >> extra) & 0xFF) | (v >> (8 * extra))]) + v.to_bytes(8, 'little')[:extra]
    return b'\xff' + v.to_bytes(8, 'little')
for files in (2000, 100000):
    plain = (bytes([0x01, 0x05]) + num(files) + bytes([0x0E]) + num(files // 8) + b'\xff' * (files // 8) +
             bytes([0x19]) + num(files) + bytes(files) + bytes([0x00, 0x00]))
    coded = lzma.compress(plain, format=lzma.FORMAT_RAW, filters=[{'id': lzma.FILTER_LZMA2, 'preset': 0, 'dict_size': 1 << 20}])
    header = (bytes([0x17, 0x06, 0x00, 0x01, 0x09]) + num(len(coded)) + bytes([0x00, 0x07, 0x0B, 0x01, 0x00,
              0x01, 0x21, 0x21, 0x01, 16, 0x0C]) + num(len(plain)) + bytes([0x00, 0x00]))
    tail = struct.pack('<QQI', len(coded), len(header), zlib.crc32(header))
    start = b'7z\xbc\xaf\x27\x1c\x00\x04' + struct.pack('<I', zlib.crc32(tail)) + tail
    open(f'h-empty-files-{files}.7z', 'wb').write(start + coded + header)
PY
# The header target reads its input as a header and as a whole archive.
$py - "$corpus/sevenz_header" s-*.7z <<'PY'
import sys
out = sys.argv[1]
for name in sys.argv[2:]:
    raw = open(name, 'rb').read()
    off = int.from_bytes(raw[12:20], 'little'); size = int.from_bytes(raw[20:28], 'little')
    open(f'{out}/seed-{name[2:-3]}', 'wb').write(raw[32 + off:32 + off + size])
PY
for f in s-*.7z h-*.7z; do cp "$f" "$corpus/sevenz_header/seed-archive-${f#?-}"; done

# ---- RAR block headers: archives of the rar tool (RAR 5) and RAR 1.5-2.0
# archives with comments inside their headers, crafted from the published
# format (no tool here writes them) ----
clean rar_headers
(cd src && rar a -idq ../r-plain.rar docs a.txt && rar a -idq -s ../r-solid.rar docs a.txt licence.txt &&
  rar a -idq -hp$pw ../r-headers-encrypted.rar a.txt && rar a -idq -ol ../r-link.rar link a.txt)
# A name longer than the library hands out (1,024 characters).
long_name=$(printf "$(printf 'x%.0s' {1..200})/%.0s" 1 2 3 4 5)$(printf 'z%.0s' {1..100}).txt
mkdir -p "long/$(dirname "$long_name")" && echo long > "long/$long_name"
(cd long && rar a -idq ../r-long-name.rar "${long_name%%/*}")
$py - <<'PY'
import struct, zlib
def crc16(b): return zlib.crc32(b) & 0xFFFF
def block(kind, flags, rest, embedded=b''):
    head = struct.pack('<BHH', kind, flags, 7 + len(rest) + len(embedded)) + rest
    return struct.pack('<H', crc16(head)) + head + embedded
def comment(text):
    return block(0x75, 0, struct.pack('<HBBH', len(text), 15, 0x30, crc16(text))) + text
def file(name, data, version, note=b''):
    rest = struct.pack('<IIBIIBBHI', len(data), len(data), 0, zlib.crc32(data), 0x50210000, version, 0x30, len(name), 0x20) + name
    return block(0x74, 0x8000 | (0x08 if note else 0), rest, comment(note) if note else b'') + data
for version in (15, 20):
    main = block(0x73, 0x02, b'\0' * 6, comment(b'archive comment'))
    body = file(b'FILE1.TXT', b'one\r\n', version, b'first') + file(b'FILE2.TXT', b'two\r\n', version)
    open(f'r-comments-{version}.rar', 'wb').write(b'Rar!\x1a\x07\x00' + main + body + block(0x7b, 0x4000, b''))
# RAR 2.0: a name longer than the library hands out, packed as UTF-16, then
# a Unix owner subblock and a recovery record.
name = ('d' * 200 + '\\') * 5 + '\u00e9' * 100
units = name.encode('utf-16-le')
field = name.encode('ascii', 'replace').replace(b'?', b'_') + b'\0\0' + b''.join(
    b'\xaa' + units[i:i + 8] for i in range(0, len(units), 8))
data = b'long\n'
rest = struct.pack('<IIBIIBBHI', len(data), len(data), 3, zlib.crc32(data), 0x50210000, 20, 0x30, len(field), 0o100644) + field
owner = block(0x77, 0x8000, struct.pack('<IHBHH', 0, 0x101, 0, 4, 5) + b'userusers')
recovery = b'\0' * 1028
protect = block(0x78, 0x8000, struct.pack('<IBHI', len(recovery), 1, 2, 2) + b'Protect!') + recovery
body = block(0x74, 0x8000 | 0x200, rest) + data + owner + protect
open('r-long-name-20.rar', 'wb').write(b'Rar!\x1a\x07\x00' + block(0x73, 0, b'\0' * 6) + body)
PY
for f in r-*.rar; do cp "$f" "$corpus/rar_headers/seed-${f#r-}"; done

# ---- names: entries for the destination writer. Each entry: kind, policy,
# name length and name, then for links the second text's length and text ----
clean names
$py - "$corpus/names" <<'PY'
import sys
out = sys.argv[1]
FOLDER, FILE, FAILING, PUSHED, SYMLINK, HARDLINK = range(6)
REPLACE, SKIP, RENAME = range(3)
def e(kind, policy, name, extra=None, tail=b''):
    b = bytes([kind, policy, len(name)]) + name
    if extra is not None: b += bytes([len(extra)]) + extra
    return b + tail
seeds = {
    'plain': e(FOLDER, 0, b'docs') + e(FILE, REPLACE, b'docs/a.txt', tail=b'\x06') + e(FILE, RENAME, b'docs/a.txt', tail=b'\x07'),
    'rename-many': b''.join(e(FILE, RENAME, b'same.tar.gz', tail=b'\x06') for _ in range(8)),
    'dotdot': e(FILE, REPLACE, b'../outside/x') + e(FILE, REPLACE, b'a/../../x') + e(FILE, REPLACE, b'..\\x'),
    'nul': e(FILE, REPLACE, b'..\x00/..\x00/escaped.txt') + e(FILE, RENAME, b'a\x00b') + e(FOLDER, 0, b'\x01\x1f'),
    'absolute': e(FILE, REPLACE, b'/tmp/x') + e(FILE, REPLACE, b'\\x') + e(FILE, REPLACE, b'././/x'),
    'symlink-out': e(SYMLINK, REPLACE, b'l', b'../outside') + e(FILE, REPLACE, b'l/secret.txt', tail=b'\x06') + e(FOLDER, 0, b'l/sub'),
    'symlink-replace': e(FILE, REPLACE, b'f') + e(SYMLINK, REPLACE, b'f', b'../outside/secret.txt') + e(FILE, REPLACE, b'f', tail=b'\x06'),
    'hardlink-out': e(HARDLINK, REPLACE, b'h', b'../outside/secret.txt') + e(SYMLINK, REPLACE, b's', b'../outside/secret.txt') + e(HARDLINK, REPLACE, b'h2', b's'),
    'failing-replace': e(FILE, REPLACE, b'keep.txt', tail=b'\x06') + e(FAILING, REPLACE, b'keep.txt') + e(PUSHED, REPLACE, b'keep.txt', tail=b'\x00'),
    'skip': e(FILE, SKIP, b'x') + e(FILE, SKIP, b'x') + e(PUSHED, RENAME, b'x', tail=b'\x01') + e(PUSHED, RENAME, b'x', tail=b'\x01'),
}
for name, data in seeds.items():
    open(f'{out}/seed-{name}', 'wb').write(data)
PY
du -sh "$corpus"/*
