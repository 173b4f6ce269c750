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
