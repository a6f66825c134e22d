#!/usr/bin/env python3
"""Draws the program's icon at every size it ships and writes the files next to this script:
32x32.png, 128x128.png, 128x128@2x.png, icon.ico (32, 16, 24, 48, 64 and 256 pixels, in that order)
and default_icon_rgba.inc (the 32 x 32 image as raw RGBA bytes for the window icon).

The picture: a rounded square in deep teal with a white object outline cut by a dashed selection
ring, drawn analytically with 4 x 4 supersampling so every size is sharp. Standard library only."""
import math
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent


def coverage_sample(x, y):
    """Colour (r, g, b, a) of the unit-square picture at (x, y) in [0, 1)."""
    # Rounded square background.
    r = 0.2
    dx = max(abs(x - 0.5) - (0.5 - r) + 0.0, 0.0)
    dy = max(abs(y - 0.5) - (0.5 - r) + 0.0, 0.0)
    inside = dx * dx + dy * dy <= r * r and abs(x - 0.5) <= 0.5 and abs(y - 0.5) <= 0.5
    if not inside:
        return (0, 0, 0, 0)
    t = y
    bg = (int(20 + 20 * t), int(120 - 40 * t), int(130 - 20 * t), 255)
    cx, cy = x - 0.5, y - 0.52
    d = math.hypot(cx, cy)
    # The found object: a filled white blob (a circle with a bite) inside a dashed ring.
    if d < 0.22 and math.hypot(x - 0.66, y - 0.38) > 0.11:
        return (245, 250, 250, 255)
    if 0.30 < d < 0.345:
        angle = math.atan2(cy, cx)
        if int((angle + math.pi) / (2 * math.pi) * 12) % 2 == 0:
            return (255, 196, 64, 255)
    return bg


def render(side):
    ss = 4
    out = bytearray()
    for py in range(side):
        for px in range(side):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    c = coverage_sample((px + (sx + 0.5) / ss) / side, (py + (sy + 0.5) / ss) / side)
                    a = c[3]
                    acc[0] += c[0] * a
                    acc[1] += c[1] * a
                    acc[2] += c[2] * a
                    acc[3] += a
            n = ss * ss
            a = acc[3]
            if a == 0:
                out += bytes(4)
            else:
                out += bytes((round(acc[0] / a), round(acc[1] / a), round(acc[2] / a), round(a / n)))
    return bytes(out)


def png(side, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + rgba[y * side * 4:(y + 1) * side * 4] for y in range(side))
    ihdr = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def bmp_entry(side, rgba):
    """A 32-bit icon image: BITMAPINFOHEADER, BGRA rows bottom-up, then the 1-bit AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, side, side * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for y in range(side - 1, -1, -1):
        for x in range(side):
            r, g, b, a = rgba[(y * side + x) * 4:(y * side + x) * 4 + 4]
            pixels += bytes((b, g, r, a))
    mask_row = ((side + 31) // 32) * 4
    return header + bytes(pixels) + bytes(mask_row * side)


def ico(images):
    entries = []
    for side, rgba in images:
        data = png(side, rgba) if side >= 256 else bmp_entry(side, rgba)
        entries.append((side, data))
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    blobs = b""
    for side, data in entries:
        dim = 0 if side >= 256 else side
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return out + blobs


def main():
    images = {side: render(side) for side in (16, 24, 32, 48, 64, 128, 256)}
    (HERE / "32x32.png").write_bytes(png(32, images[32]))
    (HERE / "128x128.png").write_bytes(png(128, images[128]))
    (HERE / "128x128@2x.png").write_bytes(png(256, images[256]))
    (HERE / "icon.ico").write_bytes(ico([(s, images[s]) for s in (32, 16, 24, 48, 64, 256)]))
    raw = images[32]
    lines = ["// The 32 x 32 window icon, raw RGBA; written by make_icons.py (the first image of icon.ico).",
             "constexpr uint8_t DEFAULT_ICON_RGBA[] = {"]
    for i in range(0, len(raw), 16):
        lines.append("    " + ", ".join(str(b) for b in raw[i:i + 16]) + ",")
    lines.append("};")
    (HERE / "default_icon_rgba.inc").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
