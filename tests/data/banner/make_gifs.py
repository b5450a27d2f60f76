#!/usr/bin/env python3
"""Writes the GIF fixtures of the banner tests.

The tests build most of their GIFs at run time with a deliberately simple
encoder (tests/support/GifBuilder.h). This script is a second, independent
encoder with real LZW compression, whose code size grows as a normal GIF
encoder's does, so that the picture loader is also checked against such data.

    anim3-loop0.gif  16 x 8, three frames (delays 70, 30, 50 ms), NETSCAPE2.0
                     loop count 0 (endless). Frame f, pixel (x, y) has palette
                     index ((x // 2) + y + f) % 4 of red, lime, blue, white.

Run it from this folder: python3 make_gifs.py
"""

import struct

PALETTE = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]


def lzw(indices, min_size):
    clear, eoi = 1 << min_size, (1 << min_size) + 1
    codes = []  # (code, bit width)

    def reset():
        return {(i,): i for i in range(clear)}, eoi + 1, min_size + 1, eoi + 1, True

    table, next_code, size, dec_next, first = reset()
    codes.append((clear, size))

    def emit(code):
        nonlocal size, dec_next, first
        codes.append((code, size))
        # Mirror the decoder: it adds an entry for every code but the first
        # after a clear, and widens its codes when its table reaches 2^size.
        if first:
            first = False
        elif dec_next < 4096:
            dec_next += 1
            if dec_next == (1 << size) and size < 12:
                size += 1

    w = ()
    for k in indices:
        wk = w + (k,)
        if wk in table:
            w = wk
            continue
        emit(table[w])
        if next_code < 4095:
            table[wk] = next_code
            next_code += 1
        else:
            codes.append((clear, size))
            table, next_code, size, dec_next, first = reset()
        w = (k,)
    emit(table[w])
    codes.append((eoi, size))

    out, acc, bits = bytearray(), 0, 0
    for code, width in codes:
        acc |= code << bits
        bits += width
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 0xFF)
    return bytes(out)


def gif(width, height, frames, loop):
    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", width, height, 0x91, 0, 0)
    for rgb in PALETTE:
        data += bytes(rgb)
    if loop is not None:
        data += b"\x21\xff\x0bNETSCAPE2.0\x03\x01" + struct.pack("<H", loop) + b"\x00"
    for delay_cs, pixels in frames:
        data += b"\x21\xf9\x04\x04" + struct.pack("<H", delay_cs) + b"\x00\x00"
        data += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0)
        data += b"\x02"
        packed = lzw(pixels, 2)
        for at in range(0, len(packed), 255):
            block = packed[at:at + 255]
            data += bytes([len(block)]) + block
        data += b"\x00"
    data += b"\x3b"
    return bytes(data)


def main():
    w, h = 16, 8
    frames = []
    for f, delay in enumerate((7, 3, 5)):
        frames.append((delay, [((x // 2) + y + f) % 4 for y in range(h) for x in range(w)]))
    with open("anim3-loop0.gif", "wb") as out:
        out.write(gif(w, h, frames, 0))


if __name__ == "__main__":
    main()
