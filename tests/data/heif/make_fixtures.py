#!/usr/bin/python3
"""Rebuilds the small HEIF and AVIF files the HEIF codec tests read: files
whose boxes or coded streams announce sizes that disagree, each made from a
flat grey picture encoded by heif-enc (libheif-examples) and rebuilt box by
box here, with one size changed. Needs heif-enc and ImageMagick's convert.

  ok.heic, ok.avif             96 x 64, rebuilt unchanged (the controls)
  grid_ok.heic, grid_ok.avif   a 50 x 40 grid of one 64 x 64 tile
  sps1024.heic, sps16384.heic  the HEVC parameter sets say 1024 x 1024 or
                               16384 x 16384, the ispe box 96 x 64
  sps_in_data.heic             as ok.heic, with a parameter set of
                               32768 x 32768 in the item's own data
  seq32768.avif                the AV1 sequence header allows 32768 x 32768
  grid32767.heic, .avif        the grid says 32767 x 32767, its ispe 64 x 64
  grid_big_tile.heic           a 96 x 64 grid of one 16384 x 16384 tile
  alpha_sps16384.heic          a 96 x 64 picture whose alpha image's HEVC
                               parameter sets say 16384 x 16384

Run from anywhere: python3 tests/data/heif/make_fixtures.py
"""
import os, struct, subprocess, sys, tempfile

class Box:
    def __init__(self, typ, payload=b'', children=None, full=None):
        self.typ = typ; self.payload = payload; self.children = children; self.full = full  # full: 4-byte version/flags
    def bytes(self):
        body = (self.full or b'')
        body += b''.join(c.bytes() for c in self.children) if self.children is not None else self.payload
        return struct.pack('>I', 8 + len(body)) + self.typ + body

CONTAINERS = {b'meta': True, b'iprp': False, b'ipco': False, b'dinf': False}

def parse(d, off=0, end=None):
    end = len(d) if end is None else end
    out = []
    while off + 8 <= end:
        size, typ = struct.unpack('>I4s', d[off:off + 8])
        if size == 0: size = end - off
        body = d[off + 8:off + size]
        if typ in CONTAINERS:
            full = body[:4] if CONTAINERS[typ] else None
            out.append(Box(typ, children=parse(body, 4 if full else 0), full=full))
        else:
            out.append(Box(typ, body))
        off += size
    return out

def find(boxes, typ):
    for b in boxes:
        if b.typ == typ: return b
        if b.children:
            r = find(b.children, typ)
            if r: return r
    return None

# --- bits
def unescape(nal):
    out = bytearray(); zeros = 0
    for b in nal:
        if zeros >= 2 and b == 3: zeros = 0; continue
        out.append(b); zeros = zeros + 1 if b == 0 else 0
    return bytes(out)

def escape(rbsp):
    out = bytearray(); zeros = 0
    for b in rbsp:
        if zeros >= 2 and b <= 3: out.append(3); zeros = 0
        out.append(b); zeros = zeros + 1 if b == 0 else 0
    return bytes(out)

class Bits:
    def __init__(self, data): self.bits = ''.join(f'{b:08b}' for b in data); self.pos = 0
    def u(self, n): v = int(self.bits[self.pos:self.pos + n], 2) if n else 0; self.pos += n; return v
    def ue(self):
        z = 0
        while self.bits[self.pos] == '0': z += 1; self.pos += 1
        self.pos += 1
        return (1 << z) - 1 + self.u(z)

def ue_bits(v):
    v += 1; n = v.bit_length()
    return '0' * (n - 1) + format(v, 'b')

def sps_size(nal):
    """(width, height, conformance (l, r, t, b), bit positions of width..height end) of an HEVC SPS NAL."""
    r = Bits(unescape(nal[2:]))
    r.u(4); msl = r.u(3); r.u(1)
    r.u(96)
    if msl > 0:
        present = [(r.u(1), r.u(1)) for _ in range(msl)]
        for _ in range(msl, 8): r.u(2)
        for p, l in present:
            if p: r.u(88)
            if l: r.u(8)
    r.ue(); chroma = r.ue()
    if chroma == 3: r.u(1)
    start = r.pos
    w = r.ue(); h = r.ue()
    end = r.pos
    conf = (0, 0, 0, 0)
    if r.u(1): conf = (r.ue(), r.ue(), r.ue(), r.ue())
    return w, h, conf, start, end

def patch_sps(nal, w, h):
    _, _, _, start, end = sps_size(nal)
    bits = Bits(unescape(nal[2:])).bits
    nb = bits[:start] + ue_bits(w) + ue_bits(h) + bits[end:]
    # the RBSP ends in a stop bit and zero padding: keep it aligned
    nb = nb.rstrip('0')
    nb = nb + '0' * (-len(nb) % 8)
    rbsp = bytes(int(nb[i:i + 8], 2) for i in range(0, len(nb), 8))
    return nal[:2] + escape(rbsp)

def hvcc_nals(payload):
    n = payload[22]; at = 23; arrays = []
    for _ in range(n):
        kind = payload[at]; count = struct.unpack('>H', payload[at + 1:at + 3])[0]; at += 3
        nals = []
        for _ in range(count):
            ln = struct.unpack('>H', payload[at:at + 2])[0]; nals.append(payload[at + 2:at + 2 + ln]); at += 2 + ln
        arrays.append((kind, nals))
    return payload[:22], arrays

def hvcc_build(head, arrays):
    out = head + bytes([len(arrays)])
    for kind, nals in arrays:
        out += bytes([kind]) + struct.pack('>H', len(nals))
        for n in nals: out += struct.pack('>H', len(n)) + n
    return out

def full(typ, version, flags, payload):
    return Box(typ, payload, full=bytes([version]) + flags.to_bytes(3, 'big'))

def ispe(w, h): return full(b'ispe', 0, 0, struct.pack('>II', w, h))

def build(brand, items, primary, props, assoc, refs=(), idat=b''):
    """items: [(id, type, data or None, in_idat)], props: [Box], assoc: {id: [1-based prop index]},
    refs: [(type, from, [to])]. Coded data goes in mdat, grid descriptors in idat."""
    compat = [b'mif1', brand, b'miaf']
    ftyp = Box(b'ftyp', brand + b'\0\0\0\0' + b''.join(compat))
    def meta_box(mdat_start):
        iloc = struct.pack('>BBH', 0x44, 0x00, len(items))
        at_mdat = mdat_start + 8; at_idat = 0
        for iid, _, data, in_idat in items:
            if in_idat:
                iloc += struct.pack('>HHHHII', iid, 1, 0, 1, at_idat, len(data)); at_idat += len(data)
            else:
                iloc += struct.pack('>HHHHII', iid, 0, 0, 1, at_mdat, len(data)); at_mdat += len(data)
        infes = [full(b'infe', 2, 1 if iid != primary else 0, struct.pack('>HH', iid, 0) + typ + b'\0') for iid, typ, _, _ in items]
        iinf = Box(b'iinf', b'\0\0\0\0' + struct.pack('>H', len(infes)) + b''.join(b.bytes() for b in infes))
        ipma = struct.pack('>I', len(assoc))
        for iid, ps in assoc.items():
            ipma += struct.pack('>HB', iid, len(ps)) + bytes(ps)
        children = [full(b'hdlr', 0, 0, b'\0\0\0\0pict' + b'\0' * 12 + b'\0'),
                    full(b'pitm', 0, 0, struct.pack('>H', primary)),
                    full(b'iloc', 1, 0, iloc), iinf]
        if refs:
            body = b''.join(Box(t, struct.pack('>HH', f, len(to)) + b''.join(struct.pack('>H', x) for x in to)).bytes()
                            for t, f, to in refs)
            children.append(full(b'iref', 0, 0, body))
        children.append(Box(b'iprp', children=[Box(b'ipco', children=props), Box(b'ipma', b'\0\0\0\0' + ipma)]))
        idat_bytes = b''.join(data for _, _, data, in_idat in items if in_idat)
        if idat_bytes: children.append(Box(b'idat', idat_bytes))
        return Box(b'meta', children=children, full=b'\0\0\0\0')
    head = ftyp.bytes()
    m = meta_box(0).bytes()
    m = meta_box(len(head) + len(m)).bytes()
    mdat = b''.join(data for _, _, data, in_idat in items if not in_idat)
    return head + m + Box(b'mdat', mdat).bytes()

def coded_item(path):
    """(config box, ispe (w, h), item data) of the single coded image of a file."""
    d = open(path, 'rb').read(); b = parse(d)
    cfg = find(b, b'hvcC') or find(b, b'av1C')
    sp = find(b, b'ispe').payload; w, h = struct.unpack('>II', sp[4:12])
    il = find(b, b'iloc').payload
    version = il[0]; osz, lsz = il[4] >> 4, il[4] & 15; bsz, isz = il[5] >> 4, il[5] & 15
    rd = lambda at, n: int.from_bytes(il[at:at + n], 'big')
    at = 6
    count = rd(at, 2 if version < 2 else 4); at += 2 if version < 2 else 4
    for _ in range(count):
        at += 2 if version < 2 else 4
        method = 0
        if version >= 1: method = rd(at, 2) & 15; at += 2
        at += 2
        base = rd(at, bsz); at += bsz
        n = rd(at, 2); at += 2
        extents = []
        for _ in range(n):
            if version >= 1 and isz: at += isz
            off = rd(at, osz); at += osz; ln = rd(at, lsz); at += lsz
            extents.append((base + off, ln))
        if method == 0: return cfg, (w, h), b''.join(d[o:o + l] for o, l in extents)
    raise ValueError('no item data')

def grid_descriptor(w, h, rows=1, cols=1):
    if w < 65536 and h < 65536: return struct.pack('>BBBBHH', 0, 0, rows - 1, cols - 1, w, h)
    return struct.pack('>BBBBII', 0, 1, rows - 1, cols - 1, w, h)

def single(brand, cfg, size, data, ispe_size=None):
    t = b'hvc1' if cfg.typ == b'hvcC' else b'av01'
    return build(brand, [(1, t, data, False)], 1, [cfg, ispe(*(ispe_size or size))], {1: [0x81, 2]})

def grid(brand, cfg, tile, data, grid_size, grid_ispe=None, tiles=(1, 1)):
    t = b'hvc1' if cfg.typ == b'hvcC' else b'av01'
    rows, cols = tiles
    items = [(i + 1, t, data, False) for i in range(rows * cols)]
    gid = rows * cols + 1
    items.append((gid, b'grid', grid_descriptor(*grid_size, rows, cols), True))
    assoc = {i + 1: [0x81, 2] for i in range(rows * cols)}
    assoc[gid] = [3]
    return build(brand, items, gid, [cfg, ispe(*tile), ispe(*(grid_ispe or grid_size))], assoc,
                 refs=[(b'dimg', gid, list(range(1, rows * cols + 1)))])

def with_sps(cfg, w, h):
    head, arrays = hvcc_nals(cfg.payload)
    arrays = [(k, [patch_sps(n, w, h) if k & 63 == 33 else n for n in nals]) for k, nals in arrays]
    return Box(b'hvcC', hvcc_build(head, arrays))

def leb128(v):
    out = bytearray()
    while True:
        b = v & 0x7f; v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v: return bytes(out)

def read_leb128(d, at):
    v = 0
    for i in range(8):
        b = d[at + i]; v |= (b & 0x7f) << (7 * i)
        if not b & 0x80: return v, at + i + 1

def av1_patch_sequence(payload, w, h):
    """The sequence header OBU payload with its largest frame set to w x h."""
    r = Bits(payload)
    r.u(3); r.u(1); reduced = r.u(1)
    if reduced: r.u(5)
    else:
        dm = False; dl = 0
        if r.u(1):
            r.u(64)
            if r.u(1): r.ue()
            dm = r.u(1)
            if dm: dl = r.u(5) + 1; r.u(42)
        dd = r.u(1); n = r.u(5) + 1
        for _ in range(n):
            r.u(12)
            if r.u(5) > 7: r.u(1)
            if dm and r.u(1): r.u(2 * dl + 1)
            if dd and r.u(1): r.u(4)
    start = r.pos
    wb = r.u(4) + 1; hb = r.u(4) + 1; r.u(wb); r.u(hb)
    end = r.pos
    nb = r.bits[:start] + format(15, '04b') + format(15, '04b') + format(w - 1, '016b') + format(h - 1, '016b') + r.bits[end:]
    nb = nb.rstrip('0'); nb += '0' * (-len(nb) % 8)
    return bytes(int(nb[i:i + 8], 2) for i in range(0, len(nb), 8))

def av1_with_sequence(data, w, h):
    out = b''; at = 0
    while at < len(data):
        hdr = data[at]; typ = (hdr >> 3) & 15; p = at + 1
        if hdr & 4: p += 1
        size, p = read_leb128(data, p)
        payload = data[p:p + size]
        if typ == 1:
            payload = av1_patch_sequence(payload, w, h)
        out += data[at:at + 1] + (data[at + 1:at + 2] if hdr & 4 else b'') + leb128(len(payload)) + payload
        at = p + size
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    work = tempfile.mkdtemp()
    def encode(size, name, avif):
        png = os.path.join(work, name + '.png')
        subprocess.check_call(['convert', '-size', size, 'xc:#808080', png])
        out = os.path.join(work, name + ('.avif' if avif else '.heic'))
        subprocess.check_call(['heif-enc'] + (['-A'] if avif else []) + ['-q', '1', png, '-o', out],
                              stdout=subprocess.DEVNULL)
        return coded_item(out)
    def write(name, data):
        with open(os.path.join(here, name), 'wb') as f: f.write(data)

    cfg, size, data = encode('96x64', 'flat', False)
    write('ok.heic', single(b'heic', cfg, size, data))
    write('sps1024.heic', single(b'heic', with_sps(cfg, 1024, 1024), size, data))
    write('sps16384.heic', single(b'heic', with_sps(cfg, 16384, 16384), size, data))
    _, arrays = hvcc_nals(cfg.payload)
    sps = patch_sps([n for k, ns in arrays if k & 63 == 33 for n in ns][0], 32768, 32768)
    write('sps_in_data.heic', single(b'heic', cfg, size, struct.pack('>I', len(sps)) + sps + data))
    write('grid_big_tile.heic', grid(b'heic', with_sps(cfg, 16384, 16384), (16384, 16384), data, (96, 64)))
    # The 96 x 64 picture with an alpha image whose parameter sets say
    # 16384 x 16384 (its ispe box 96 x 64, or libheif would not take it).
    aux = full(b'auxC', 0, 0, b'urn:mpeg:hevc:2015:auxid:1\0')
    write('alpha_sps16384.heic', build(b'heic', [(1, b'hvc1', data, False), (2, b'hvc1', data, False)], 1,
                                       [cfg, ispe(*size), with_sps(cfg, 16384, 16384), aux],
                                       {1: [0x81, 2], 2: [0x83, 2, 0x84]}, refs=[(b'auxl', 2, [1])]))
    cfg, size, data = encode('64x64', 'tile', False)
    write('grid_ok.heic', grid(b'heic', cfg, size, data, (50, 40)))
    write('grid32767.heic', grid(b'heic', cfg, size, data, (32767, 32767), grid_ispe=(64, 64)))

    cfg, size, data = encode('96x64', 'flat', True)
    write('ok.avif', single(b'avif', cfg, size, av1_with_sequence(data, 96, 64)))
    write('seq32768.avif', single(b'avif', cfg, size, av1_with_sequence(data, 32768, 32768)))
    cfg, size, data = encode('64x64', 'tile', True)
    write('grid_ok.avif', grid(b'avif', cfg, size, data, (50, 40)))
    write('grid32767.avif', grid(b'avif', cfg, size, data, (32767, 32767), grid_ispe=(64, 64)))


if __name__ == '__main__':
    main()
