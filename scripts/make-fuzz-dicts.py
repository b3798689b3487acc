#!/usr/bin/env python3
"""Writes the libFuzzer dictionaries of the readers' fuzz targets (src/formats/<family>/fuzz/<family>.dict):
magic numbers, markers, chunk and box names, tags both byte orders, and common field values.
Run from the project root: python3 scripts/make-fuzz-dicts.py"""
import os
import struct


def esc(b):
    return ''.join('\\x%02X' % c for c in b)


def write(path, entries):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write('# libFuzzer dictionary: the format\'s magic numbers, markers, tags and field values.\n')
        for i, (name, val) in enumerate(entries):
            f.write('%s_%d="%s"\n' % (name, i, esc(val)))


def main():
    tiff_tags = [254, 255, 256, 257, 258, 259, 262, 263, 266, 269, 270, 271, 272, 273, 274, 277, 278, 279, 280,
                 281, 282, 283, 284, 286, 287, 290, 291, 292, 293, 296, 297, 301, 305, 306, 315, 316, 317, 318, 319,
                 320, 321, 322, 323, 324, 325, 330, 332, 338, 339, 340, 341, 347, 513, 514, 529, 530, 531, 532, 700,
                 33432, 33723, 34377, 34665, 34675, 34853, 37510, 40961, 40962, 40963, 50706]
    tiff = [('magic', b'II*\x00'), ('magic', b'MM\x00*'), ('big', b'II+\x00\x08\x00\x00\x00'),
            ('big', b'MM\x00+\x00\x08\x00\x00')]
    for t in tiff_tags:
        tiff.append(('tagle', struct.pack('<H', t)))
        tiff.append(('tagbe', struct.pack('>H', t)))
    for v in [1, 2, 3, 4, 5, 6, 7, 8, 32773, 32946, 8, 34712, 34676, 34677, 50000]:
        tiff.append(('comp', struct.pack('<H', v)))
    for typ in range(1, 19):
        tiff.append(('type', struct.pack('<H', typ)))
    for bps in [1, 2, 4, 8, 12, 16, 24, 32, 64]:
        tiff.append(('bps', struct.pack('<H', bps)))
    write('src/formats/tiff/fuzz/tiff.dict', tiff)

    jpeg = [('soi', b'\xFF\xD8\xFF'), ('eoi', b'\xFF\xD9'), ('dqt', b'\xFF\xDB'), ('dht', b'\xFF\xC4'),
            ('sos', b'\xFF\xDA'), ('dri', b'\xFF\xDD'), ('com', b'\xFF\xFE'), ('dac', b'\xFF\xCC')]
    jpeg += [('sof', bytes([0xFF, m])) for m in range(0xC0, 0xD0)]
    jpeg += [('rst', bytes([0xFF, m])) for m in range(0xD0, 0xD8)]
    jpeg += [('app', bytes([0xFF, m])) for m in range(0xE0, 0xF0)]
    jpeg += [('jfif', b'JFIF\x00'), ('exif', b'Exif\x00\x00'), ('icc', b'ICC_PROFILE\x00'), ('adobe', b'Adobe'),
             ('ps', b'Photoshop 3.0\x00'), ('8bim', b'8BIM'), ('xmp', b'http://ns.adobe.com/xap/1.0/\x00'),
             ('mm', b'MM\x00*'), ('ii', b'II*\x00')]
    write('src/formats/jpeg/fuzz/jpeg.dict', jpeg)

    png = [('sig', b'\x89PNG\r\n\x1a\n')]
    png += [('chunk', c) for c in [b'IHDR', b'PLTE', b'IDAT', b'IEND', b'tRNS', b'bKGD', b'pHYs', b'tEXt', b'zTXt',
                                   b'iTXt', b'iCCP', b'eXIf', b'gAMA', b'cHRM', b'sRGB', b'sBIT', b'tIME', b'acTL',
                                   b'fcTL', b'fdAT']]
    png += [('ihdrlen', b'\x00\x00\x00\x0dIHDR'), ('zlib', b'\x78\x9c'), ('rawprofile', b'Raw profile type exif\x00')]
    write('src/formats/png/fuzz/png.dict', png)

    gif = [('87', b'GIF87a'), ('89', b'GIF89a'), ('ext', b'\x21\xF9\x04'), ('app', b'\x21\xFF\x0BNETSCAPE2.0'),
           ('com', b'\x21\xFE'), ('txt', b'\x21\x01'), ('img', b'\x2C'), ('trailer', b'\x3B'), ('lzw', b'\x08'),
           ('lzw2', b'\x02')]
    write('src/formats/gif/fuzz/gif.dict', gif)

    bmp = [('bm', b'BM')]
    bmp += [('hdr', struct.pack('<I', n)) for n in [12, 16, 40, 52, 56, 64, 108, 124]]
    bmp += [('bpp', struct.pack('<H', b)) for b in [1, 2, 4, 8, 16, 24, 32, 64]]
    bmp += [('comp', struct.pack('<I', c)) for c in range(0, 7)]
    bmp += [('mask', struct.pack('<I', m)) for m in [0xF800, 0x07E0, 0x001F, 0x7C00, 0x03E0, 0xFF0000, 0xFF00, 0xFF,
                                                     0xFF000000]]
    bmp += [('ico', b'\x00\x00\x01\x00'), ('cur', b'\x00\x00\x02\x00'), ('png', b'\x89PNG')]
    write('src/formats/bmp/fuzz/bmp.dict', bmp)

    psd = [('sig', b'8BPS\x00\x01'), ('psb', b'8BPS\x00\x02'), ('res', b'8BIM'), ('res64', b'8B64'),
           ('lr', b'Lr16'), ('lr32', b'Lr32'), ('mt', b'Mt16'), ('lsct', b'lsct'), ('luni', b'luni'),
           ('lyid', b'lyid')]
    psd += [('id', struct.pack('>H', i)) for i in [0x03ED, 0x040F, 0x0409, 0x040C, 0x0422, 0x0424, 0x0404, 0x041A,
                                                   0x0421, 0x03F0]]
    psd += [('depth', struct.pack('>H', d)) for d in [1, 8, 16, 32]]
    psd += [('mode', struct.pack('>H', m)) for m in range(0, 10)]
    psd += [('blend', k) for k in [b'norm', b'mul ', b'scrn', b'over', b'diss', b'dark', b'lite', b'diff']]
    write('src/formats/psd/fuzz/psd.dict', psd)

    dcm = [('dicm', b'DICM')]
    dcm += [('vr', v) for v in [b'OB', b'OW', b'OF', b'SQ', b'UN', b'UT', b'US', b'UL', b'SS', b'SL', b'CS', b'DS',
                                b'IS', b'LO', b'PN', b'UI', b'FL', b'FD', b'AT', b'DA', b'TM', b'SH', b'ST', b'LT']]
    for g, e in [(0x0002, 0x0010), (0x0002, 0x0000), (0x0008, 0x0016), (0x0028, 0x0002), (0x0028, 0x0004),
                 (0x0028, 0x0008), (0x0028, 0x0010), (0x0028, 0x0011), (0x0028, 0x0100), (0x0028, 0x0101),
                 (0x0028, 0x0102), (0x0028, 0x0103), (0x0028, 0x0006), (0x0028, 0x1050), (0x0028, 0x1051),
                 (0x0028, 0x1052), (0x0028, 0x1053), (0x7FE0, 0x0010), (0xFFFE, 0xE000), (0xFFFE, 0xE00D),
                 (0xFFFE, 0xE0DD), (0x0028, 0x1201), (0x0028, 0x1101)]:
        dcm.append(('tagle', struct.pack('<HH', g, e)))
        dcm.append(('tagbe', struct.pack('>HH', g, e)))
    for uid in ['1.2.840.10008.1.2', '1.2.840.10008.1.2.1', '1.2.840.10008.1.2.2', '1.2.840.10008.1.2.1.99',
                '1.2.840.10008.1.2.5', '1.2.840.10008.1.2.4.50', '1.2.840.10008.1.2.4.51', '1.2.840.10008.1.2.4.57',
                '1.2.840.10008.1.2.4.70', '1.2.840.10008.1.2.4.80', '1.2.840.10008.1.2.4.81',
                '1.2.840.10008.1.2.4.90', '1.2.840.10008.1.2.4.91', '1.2.840.10008.1.2.4.201']:
        dcm.append(('uid', uid.encode() + b'\x00'))
    for p in [b'MONOCHROME1', b'MONOCHROME2', b'RGB', b'YBR_FULL', b'YBR_FULL_422', b'PALETTE COLOR']:
        dcm.append(('photo', p))
    dcm.append(('undef', b'\xFF\xFF\xFF\xFF'))
    write('src/formats/dicom/fuzz/dicom.dict', dcm)

    j2k = [('jp2', b'\x00\x00\x00\x0CjP  \x0D\x0A\x87\x0A'), ('soc', b'\xFF\x4F\xFF\x51'), ('cod', b'\xFF\x52'),
           ('coc', b'\xFF\x53'), ('qcd', b'\xFF\x5C'), ('qcc', b'\xFF\x5D'), ('sot', b'\xFF\x90'),
           ('sod', b'\xFF\x93'), ('eoc', b'\xFF\xD9'), ('cap', b'\xFF\x50'), ('tlm', b'\xFF\x55'),
           ('plt', b'\xFF\x58'), ('com', b'\xFF\x64')]
    j2k += [('box', b) for b in [b'jp2h', b'ihdr', b'colr', b'pclr', b'cmap', b'cdef', b'res ', b'jp2c', b'ftyp',
                                 b'bpcc']]
    write('src/formats/jpeg2000/fuzz/jpeg2000.dict', j2k)

    write('src/formats/pcx/fuzz/pcx.dict', [('pcx', b'\x0A\x05\x01'), ('pcx8', b'\x0A\x05\x01\x08'),
                                           ('dcx', struct.pack('<I', 0x3ADE68B1)), ('pal', b'\x0C')])
    tga = [('foot', b'TRUEVISION-XFILE.\x00')] + [('type', bytes([t])) for t in [1, 2, 3, 9, 10, 11]]
    tga += [('bpp', bytes([b])) for b in [8, 15, 16, 24, 32]]
    write('src/formats/tga/fuzz/tga.dict', tga)
    write('src/formats/pnm/fuzz/pnm.dict',
          [('m', m) for m in [b'P1', b'P2', b'P3', b'P4', b'P5', b'P6', b'P7', b'#', b'255', b'65535', b'\n']])

    # SVG: the elements, attributes and constructs that reach the costly paths (filters, text, embedded
    # images, entities, huge sizes).
    svg = [('tok', t.encode()) for t in [
        '<svg xmlns="http://www.w3.org/2000/svg"', '</svg>', 'width="', 'height="', 'viewBox="', '<!DOCTYPE svg [',
        '<!ENTITY a "', '&a;', ']>', '<rect', '<circle', '<path d="', '<text', '</text>', '<g', '</g>', '<use',
        'xlink:href="', 'href="', '<image', 'data:image/png;base64,', '<filter id="f"', 'filter="url(#f)"',
        '<feGaussianBlur stdDeviation="', '<feMorphology radius="', '<feTurbulence', '<pattern', '<mask',
        '<clipPath', '<linearGradient', '<radialGradient', '<stop', 'font-size="', 'transform="scale(',
        'stroke-width="', '1e38', '32767', '65535', '100000', '-1', '%']]
    write('src/formats/svg/fuzz/svg.dict', svg)

    # Archives: the containers' signatures and the entry formats' magic numbers they hold.
    archive = [('zip', b'PK\x03\x04'), ('zipdir', b'PK\x01\x02'), ('zipend', b'PK\x05\x06'),
               ('zip64', b'PK\x06\x06'), ('7z', b"7z\xBC\xAF\x27\x1C"), ('rar', b'Rar!\x1A\x07\x00'),
               ('rar5', b'Rar!\x1A\x07\x01\x00'), ('gz', b'\x1F\x8B\x08'), ('bz2', b'BZh9'),
               ('xz', b'\xFD7zXZ\x00'), ('zstd', b'\x28\xB5\x2F\xFD'), ('ustar', b'ustar\x0000'),
               ('gnutar', b'ustar  \x00'), ('png', b'\x89PNG\r\n\x1a\n'), ('jpeg', b'\xFF\xD8\xFF'),
               ('gif', b'GIF89a'), ('bmp', b'BM'), ('name', b'.png'), ('name', b'.jpg'), ('name', b'__MACOSX/'),
               ('name', b'._'), ('name', b'../'), ('size', struct.pack('<I', 0xFFFFFFFF)),
               ('size', struct.pack('<I', 1 << 30))]
    write('src/io/fuzz/archive.dict', archive)


if __name__ == '__main__':
    main()
