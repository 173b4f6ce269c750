# Hand-made tar headers for tests and fuzz seeds: ustar header blocks with
# any field as given, pax records and extended headers.
def octal(v, n):
    return b'%0*o' % (n - 1, v) + b'\0'


def header(name, kind=b'0', size=0, size_field=None, link=b''):
    """A ustar header block; `size_field` (12 bytes) stands for the size as written."""
    b = bytearray(512)
    b[0:len(name)] = name
    b[100:108] = octal(0o644, 8)
    b[108:116] = octal(0, 8)
    b[116:124] = octal(0, 8)
    b[124:136] = size_field if size_field is not None else octal(size, 12)
    b[136:148] = octal(1700000000, 12)
    b[156:157] = kind
    b[157:157 + len(link)] = link
    b[257:265] = b'ustar\x0000'
    b[148:156] = b' ' * 8
    b[148:156] = b'%06o\0 ' % sum(b)
    return bytes(b)


def pad(data):
    return data + b'\0' * (-len(data) % 512)


def record(key, value):
    """A pax record: its length (counting itself), the key and the value."""
    body = b' ' + key + b'=' + value + b'\n'
    n = len(body) + 1
    while len(str(n)) + len(body) != n:
        n += 1
    return str(n).encode() + body


def member(name, data, **fields):
    return header(name, size=len(data), **fields) + pad(data)


def pax(records, kind=b'x'):
    """An extended header ('x'), or a global one (kind b'g')."""
    data = b''.join(records)
    return header(b'PaxHeader', kind, len(data)) + pad(data)


END = b'\0' * 1024


def pax_sparse_10(name, map_text, data, realsize, records=()):
    """A sparse member of GNU tar's pax format 1.0: `map_text`, padded to a
    block, ahead of the stored `data`; `realsize` as the record's text."""
    body = pad(map_text) + data
    sparse = [record(b'GNU.sparse.major', b'1'), record(b'GNU.sparse.minor', b'0'),
              record(b'GNU.sparse.name', name), record(b'GNU.sparse.realsize', realsize)]
    return pax(sparse + list(records)) + member(b'GNUSparseFile.0/' + name, body)


def pax_sparse_01(name, sparse_map, data, size):
    """A sparse member of GNU tar's pax format 0.1: the map ("offset,length,...")
    and the real size (text) in the records."""
    return pax([record(b'GNU.sparse.size', size), record(b'GNU.sparse.numblocks', b'1'),
                record(b'GNU.sparse.name', name), record(b'GNU.sparse.map', sparse_map)]) \
        + member(b'GNUSparseFile.0/' + name, data)


def gnu_sparse(name, realsize_field, segments, data, extension=None):
    """An old GNU sparse member (type 'S'): up to 4 map entries (each a pair of
    12-byte fields) in the header, the real size field (12 bytes) as given,
    and an optional extension block (21 entries) after it."""
    b = bytearray(header(name, b'S', len(data)))
    b[257:265] = b'ustar  \0'
    for i, (offset, length) in enumerate(segments):
        b[386 + 24 * i:410 + 24 * i] = offset + length
    b[482] = 1 if extension is not None else 0
    b[483:495] = realsize_field
    b[148:156] = b' ' * 8
    b[148:156] = b'%06o\0 ' % sum(b)
    ext = b''
    if extension is not None:
        e = bytearray(512)
        for i, (offset, length) in enumerate(extension):
            e[24 * i:24 * i + 24] = offset + length
        ext = bytes(e)
    return bytes(b) + ext + pad(data)
