#!/usr/bin/env python3
"""Writes the small image files the codec tests decode, with the RGB bytes each must decode to.

Usage: make_codec_fixtures.py OUT_DIR

OUT_DIR gets one file per case and manifest.txt, one line per case:
    file width height tolerance expected.rgb
tolerance is the largest per-sample difference allowed (0 for lossless formats). The expected RGB
is what the codecs must give: alpha dropped without blending, grey as three equal channels,
16-bit samples reduced to 8 bits (rounded), the first frame of an animation.
"""
import io
import os
import struct
import sys
import zlib

from PIL import Image

W, H = 7, 5


def pattern(x, y):
    return ((x * 37 + y * 11) % 256, (x * 5 + y * 53) % 256, (x * x * 9 + y * 3) % 256)


def rgb_bytes(pixels):
    return bytes(c for p in pixels for c in p[:3])


def grid():
    return [pattern(x, y) for y in range(H) for x in range(W)]


def raw_png(width, height, color_type, bit_depth, rows):
    """A PNG written by hand (for what Pillow cannot write: 16-bit colour)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0)
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) +
            chunk(b"IEND", b""))


def top_down_bmp(bmp):
    """The same uncompressed BMP stored top row first: negative height, rows in reverse order."""
    offset, = struct.unpack_from("<I", bmp, 10)
    width, height = struct.unpack_from("<ii", bmp, 18)
    bits, = struct.unpack_from("<H", bmp, 28)
    stride = (width * bits + 31) // 32 * 4
    rows = [bmp[offset + y * stride:offset + (y + 1) * stride] for y in range(height)]
    head = bytearray(bmp[:offset])
    struct.pack_into("<i", head, 22, -height)
    return bytes(head) + b"".join(reversed(rows))


def rle_bmp(indices, width, height, palette, bits):
    """A run-length-compressed BMP (RLE8 or RLE4; Pillow writes neither) of palette indices given
    top row first. Each row uses both modes: runs of equal indices as counted runs, the rest in
    absolute mode (kept to an even count for RLE4) or as runs of one; rows end with an end-of-row
    code, the last with end-of-bitmap."""
    def pack(values):
        if bits == 8:
            return bytes(values)
        values = list(values) + [0] * (len(values) % 2)
        return bytes(values[i] << 4 | values[i + 1] for i in range(0, len(values), 2))

    data = bytearray()
    for y in reversed(range(height)):  # bottom-up
        row = indices[y * width:(y + 1) * width]
        x = 0
        while x < width:
            run = 1
            while x + run < width and row[x + run] == row[x] and run < 255:
                run += 1
            if run >= 2:
                data += bytes((run, row[x] * 17 if bits == 4 else row[x]))
                x += run
                continue
            end = x + 1
            while end < width and end - x < 255 and (end + 1 >= width or row[end] != row[end + 1]):
                end += 1
            count = end - x
            if bits == 4 and count % 2:
                count -= 1
            if count >= 3:
                literal = pack(row[x:x + count])
                data += bytes((0, count)) + literal + b"\0" * (len(literal) % 2)
                x += count
            else:
                data += bytes((1, row[x] * 17 if bits == 4 else row[x]))
                x += 1
        data += b"\0\1" if y == 0 else b"\0\0"
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    offset = 14 + 40 + len(table)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 1 if bits == 8 else 2, len(data), 2835, 2835,
                       len(palette), 0)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + table + bytes(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    manifest = []

    def case(name, data, expected, tolerance=0, width=W, height=H):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        with open(os.path.join(out, name + ".rgb"), "wb") as f:
            f.write(expected)
        manifest.append(f"{name} {width} {height} {tolerance} {name}.rgb")

    def save(img, fmt, **kw):
        buf = io.BytesIO()
        img.save(buf, fmt, **kw)
        return buf.getvalue()

    px = grid()
    rgb = Image.new("RGB", (W, H))
    rgb.putdata(px)
    grey_values = [(x * 30 + y * 7) % 256 for y in range(H) for x in range(W)]
    grey = Image.new("L", (W, H))
    grey.putdata(grey_values)
    grey_rgb = bytes(v for g in grey_values for v in (g, g, g))
    # Alpha varies, including fully transparent pixels whose colour must survive.
    alphas = [(x * 40) % 256 for y in range(H) for x in range(W)]
    rgba = Image.new("RGBA", (W, H))
    rgba.putdata([p + (a,) for p, a in zip(px, alphas)])

    # PNG
    case("rgb.png", save(rgb, "PNG"), rgb_bytes(px))
    case("grey.png", save(grey, "PNG"), grey_rgb)
    case("rgba.png", save(rgba, "PNG"), rgb_bytes(px))
    pal = rgb.quantize(colors=256, method=Image.Quantize.MEDIANCUT)
    case("palette.png", save(pal, "PNG", transparency=0), rgb_bytes(pal.convert("RGB").getdata()))
    # 16-bit RGBA: high byte of each sample is the pattern, low byte varies (0x00..0xFF) so that
    # rounding to 8 bits shows.
    rows16, exp16 = [], []
    for y in range(H):
        row = b""
        for x in range(W):
            r, g, b = pattern(x, y)
            low = (x * 60 + y * 17) % 256
            vals = [r * 256 + low, g * 256 + low, b * 256 + low, 0x1234]
            row += struct.pack(">4H", *vals)
            exp16 += [min(255, (v + 128) // 257) for v in vals[:3]]
        rows16.append(row)
    png16 = raw_png(W, H, 6, 16, rows16)
    # 16 to 8 bits: the high byte (as libspng reduces) and the rounded value differ by at most 1.
    case("rgba16.png", png16, bytes(exp16), tolerance=1)

    # JPEG (lossy: compared with a tolerance)
    case("rgb.jpg", save(rgb, "JPEG", quality=100, subsampling=0), rgb_bytes(px), tolerance=12)
    case("grey.jpg", save(grey, "JPEG", quality=100), grey_rgb, tolerance=6)
    cmyk = rgb.convert("CMYK")
    case("cmyk.jpg", save(cmyk, "JPEG", quality=100), rgb_bytes(px), tolerance=16)

    # GIF: palette image; index 0 transparent (reads black); an animation gives its first frame.
    gif_src = pal.copy()
    gif_pixels = rgb_bytes(pal.convert("RGB").getdata())
    case("palette.gif", save(gif_src, "GIF"), gif_pixels)
    trans_idx = gif_src.getpixel((0, 0))
    trans_expected = bytearray()
    pal_rgb = list(pal.convert("RGB").getdata())
    for i, idx in enumerate(gif_src.getdata()):
        trans_expected += bytes((0, 0, 0)) if idx == trans_idx else bytes(pal_rgb[i])
    case("transparent.gif", save(gif_src, "GIF", transparency=trans_idx), bytes(trans_expected))
    second = Image.new("RGB", (W, H), (255, 0, 0)).quantize(colors=2)
    case("animated.gif", save(gif_src, "GIF", save_all=True, append_images=[second], duration=100),
         gif_pixels)

    # WebP
    case("rgb.webp", save(rgb, "WEBP", lossless=True), rgb_bytes(px))
    opaque_rgba = Image.new("RGBA", (W, H))
    opaque_rgba.putdata([p + (255 if (i % 2) else 128,) for i, p in enumerate(px)])
    case("rgba.webp", save(opaque_rgba, "WEBP", lossless=True, exact=True), rgb_bytes(px))
    case("animated.webp", save(rgb, "WEBP", lossless=True, save_all=True,
                               append_images=[Image.new("RGB", (W, H), (255, 0, 0))], duration=100),
         rgb_bytes(px))

    # TIFF
    case("rgb.tif", save(rgb, "TIFF"), rgb_bytes(px))
    case("lzw.tiff", save(rgb, "TIFF", compression="tiff_lzw"), rgb_bytes(px))
    case("grey.tif", save(grey, "TIFF", compression="tiff_deflate"), grey_rgb)
    case("rgba.tif", save(rgba, "TIFF"), rgb_bytes(px))
    grey16 = Image.new("I;16", (W, H))
    grey16_values = [g * 256 + (g * 3) % 256 for g in grey_values]
    grey16.putdata(grey16_values)
    case("grey16.tif", save(grey16, "TIFF"),
         bytes(v for g in grey16_values for v in [(g + 128) // 257] * 3))
    case("palette.tif", save(pal, "TIFF"), rgb_bytes(pal.convert("RGB").getdata()))

    # BMP
    case("rgb.bmp", save(rgb, "BMP"), rgb_bytes(px))
    case("palette.bmp", save(pal, "BMP"), rgb_bytes(pal.convert("RGB").getdata()))
    case("grey.bmp", save(grey, "BMP"), grey_rgb)
    case("rgba.bmp", save(rgba, "BMP"), rgb_bytes(px))
    case("topdown.bmp", top_down_bmp(save(rgb, "BMP")), rgb_bytes(px))
    case("topdown_palette.bmp", top_down_bmp(save(pal, "BMP")), rgb_bytes(pal.convert("RGB").getdata()))
    # Run-length compressed, 8 and 4 bits, with their uncompressed twins: an image with runs of
    # equal pixels and stretches of different ones, and odd widths.
    for bits, colours, width in ((8, 200, 23), (4, 16, 17)):
        palette = [((i * 71) % 256, (i * 29 + 40) % 256, (255 - i * 13) % 256) for i in range(colours)]
        indices = [(x // 4 + y) % colours if y % 2 else (x * 7 + y * 3) % colours
                   for y in range(H) for x in range(width)]
        expected = bytes(c for i in indices for c in palette[i])
        image = Image.new("P", (width, H))
        image.putpalette([c for p in palette for c in p])
        image.putdata(indices)
        rle = rle_bmp(indices, width, H, palette, bits)
        # Pillow reads both compressions: a check that the hand-written stream is right.
        assert Image.open(io.BytesIO(rle)).convert("RGB").tobytes() == expected
        case(f"rle{bits}.bmp", rle, expected, width=width)
        case(f"rle{bits}_twin.bmp", save(image, "BMP"), expected, width=width)

    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
