#!/usr/bin/env python3
"""Counts the pixels of one colour in an X window dump (xwd -root), and writes
the dump as a PNG to look at. Python's standard library only.

usage: xwd-pixels.py DUMP RRGGBB [PNG]   prints the number of pixels within 8 of
the colour in each channel;
       xwd-pixels.py DUMP RRGGBB --box X Y   prints the bounding box "X0 Y0 X1 Y1"
of those pixels right of X and below Y (nothing when there is none);
       xwd-pixels.py DUMP RRGGBB --rows X0 Y0 X1 Y1   in that box of a background
of the colour, the rows of something drawn on it (such as the lines of text of
a menu), top to bottom: "Y0 Y1 DARKEST" each, DARKEST the lowest mean of the
three channels in the row (0 black .. 255 white)."""
import struct
import sys
import zlib


def read_xwd(path):
    data = open(path, 'rb').read()
    h = struct.unpack('>25I', data[:100])
    header_size, width, height = h[0], h[4], h[5]
    byte_order, bpp, bpl, ncolors = h[7], h[11], h[12], h[19]
    masks = h[14], h[15], h[16]
    off = header_size + ncolors * 12
    step = bpp // 8
    if step not in (3, 4) or masks != (0xFF0000, 0xFF00, 0xFF):
        sys.exit('xwd-pixels: unsupported dump: %d bits per pixel, masks %s' % (bpp, masks))
    rows = []
    for y in range(height):
        line = data[off + y * bpl: off + y * bpl + width * step]
        row = bytearray()
        for x in range(width):
            px = line[x * step: x * step + step]
            value = int.from_bytes(px, 'little' if byte_order == 0 else 'big')
            row += bytes(((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF))
        rows.append(bytes(row))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return (struct.pack('>I', len(body)) + kind + body +
                struct.pack('>I', zlib.crc32(kind + body) & 0xFFFFFFFF))
    raw = b''.join(b'\0' + r for r in rows)
    png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
           chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
    open(path, 'wb').write(png)


def matches(row, x, want):
    return all(abs(row[3 * x + c] - want[c]) <= 8 for c in range(3))


def main():
    if len(sys.argv) not in (3, 4, 6, 8):
        sys.exit(__doc__)
    width, height, rows = read_xwd(sys.argv[1])
    want = bytes.fromhex(sys.argv[2])
    if len(sys.argv) == 8:
        x0, y0, x1, y1 = (int(a) for a in sys.argv[4:8])
        row_start, darkest = None, 255
        for y in range(y0, min(y1 + 1, height) + 1):
            dark = 255
            if y <= min(y1, height - 1):
                for x in range(x0, min(x1 + 1, width)):
                    if not matches(rows[y], x, want):
                        dark = min(dark, sum(rows[y][3 * x: 3 * x + 3]) // 3)
            if dark < 255:
                row_start = y if row_start is None else row_start
                darkest = min(darkest, dark)
            elif row_start is not None:
                print('%d %d %d' % (row_start, y - 1, darkest))
                row_start, darkest = None, 255
        return
    if len(sys.argv) == 6:
        left, top = int(sys.argv[4]), int(sys.argv[5])
        box = None
        for y in range(top, height):
            for x in range(left, width):
                if matches(rows[y], x, want):
                    box = (min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y)) if box else (x, y, x, y)
        if box:
            print('%d %d %d %d' % box)
        return
    count = 0
    for row in rows:
        for x in range(width):
            if matches(row, x, want):
                count += 1
    if len(sys.argv) == 4:
        write_png(sys.argv[3], width, height, rows)
    print(count)


main()
