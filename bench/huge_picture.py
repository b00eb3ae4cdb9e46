#!/usr/bin/python3
"""Writes a large photo-like picture without ever holding it: a band of rows at a time.

    huge_picture.py ppm WIDTH HEIGHT > out.ppm     (to pipe into cjpeg)
    huge_picture.py png WIDTH HEIGHT out.png       (8-bit RGB, not interlaced)
    huge_picture.py flat-png WIDTH HEIGHT out.png  (smooth stripes: compresses well)

The photo-like picture mixes smooth gradients, waves of several sizes and fine noise, so
that codecs and filters meet both flat areas and detail, as in a photograph.
"""
import struct
import sys
import zlib

import numpy

BAND = 64  # rows made at a time
REPEAT = 1000  # rows of one stripe of the flat picture


def photo_band(width, height, top, rows, rng):
    y = numpy.arange(top, top + rows, dtype=numpy.float32)[:, None] / height
    x = numpy.arange(width, dtype=numpy.float32)[None, :] / width
    base = 0.5 + 0.25 * numpy.sin(6.0 * x + 3.0 * y) + 0.15 * numpy.sin(40.0 * x * y + 5.0 * y)
    detail = 0.08 * numpy.sin(700.0 * x) * numpy.cos(500.0 * y)
    noise = rng.normal(0.0, 0.03, (rows, width)).astype(numpy.float32)
    channels = [base + detail + noise, base * 0.8 + 0.2 * y - detail, 1.0 - base + 0.5 * detail]
    band = numpy.stack(channels, axis=-1)
    return (numpy.clip(band, 0.0, 1.0) * 255.0 + 0.5).astype(numpy.uint8)


def flat_rows(width, height, top, rows):
    """Horizontal stripes of slowly changing colour, every row one pixel repeated, stored
    PNG-filtered already: with the Sub filter all but a row's first pixel are zeros, which
    deflate takes fast and shrinks about a thousandfold."""
    filtered = numpy.zeros((rows, width * 3 + 1), numpy.uint8)
    levels = (numpy.arange(top, top + rows) * 255 // max(height - 1, 1)).astype(numpy.uint8)
    filtered[:, 0] = 1  # Sub
    filtered[:, 1] = levels
    filtered[:, 2] = 128
    filtered[:, 3] = 255 - levels
    return filtered


def bands(width, height):
    rng = numpy.random.default_rng(1)
    for top in range(0, height, BAND):
        yield photo_band(width, height, top, min(BAND, height - top), rng)


def filtered_bands(width, height):
    for band in bands(width, height):
        filtered = numpy.zeros((band.shape[0], width * 3 + 1), numpy.uint8)  # filter None
        filtered[:, 1:] = band.reshape(band.shape[0], -1)
        yield filtered


def chunk(out, kind, data):
    out.write(struct.pack(">I", len(data)) + kind + data)
    out.write(struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def write_repeating_png(out, width, height):
    """Stripes of REPEAT rows, the same stripe over and over: it is compressed once, with
    the dictionary reset after it so that its deflate blocks stand alone, and written as
    many times as it fits."""
    stripe = flat_rows(width, REPEAT, 0, REPEAT).tobytes()
    deflate = zlib.compressobj(1, zlib.DEFLATED, -15)
    body = deflate.compress(stripe) + deflate.flush(zlib.Z_FULL_FLUSH)
    tail = deflate.compress(flat_rows(width, REPEAT, 0, height % REPEAT).tobytes()) \
        if height % REPEAT else b""
    tail += deflate.flush(zlib.Z_FINISH)
    checksum = 1
    for _ in range(height // REPEAT):
        checksum = zlib.adler32(stripe, checksum)
    if height % REPEAT:
        checksum = zlib.adler32(flat_rows(width, REPEAT, 0, height % REPEAT).tobytes(), checksum)
    chunk(out, b"IDAT", b"\x78\x01")
    for _ in range(height // REPEAT):
        chunk(out, b"IDAT", body)
    chunk(out, b"IDAT", tail + struct.pack(">I", checksum))


def write_png(path, kind, width, height):
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        chunk(out, b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
        if kind == "flat-png":
            write_repeating_png(out, width, height)
            chunk(out, b"IEND", b"")
            return
        deflate = zlib.compressobj(6)
        for filtered in filtered_bands(width, height):
            data = deflate.compress(filtered.tobytes())
            if data:
                chunk(out, b"IDAT", data)
        chunk(out, b"IDAT", deflate.flush())
        chunk(out, b"IEND", b"")


def main():
    kind, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if kind == "ppm":
        out = sys.stdout.buffer
        out.write(b"P6\n%d %d\n255\n" % (width, height))
        for band in bands(width, height):
            out.write(band.tobytes())
    else:
        write_png(sys.argv[4], kind, width, height)


if __name__ == "__main__":
    main()
