#!/usr/bin/python3
"""Peak memory of spotra-mcp while it opens image files, side by side for several builds.

Each cell is one spotra-mcp process over pipes with the generated stand-in models: a first
find_objects call on a small image (loads the models), then one call on the file of the row. The
tables show the process's peak resident memory during the row's call (the peak is reset through
/proc/PID/clear_refs after the first call and read from VmHWM after the answer), how far that peak
rose above the server's resident memory just before the call (its baseline), and how long the
row's call took to be answered. Two tables: find_objects on 12- and 48-megapixel JPEG and PNG
photos, and the hostile files (a named pipe, links to devices and to the server's own standard
input and output, a padded PNG, tiny files declaring huge images, a GIF frame larger than its
screen) with the answer's text.

Usage: image_memory_bench.py MODEL_DIR NAME=SPOTRA_MCP [NAME=SPOTRA_MCP ...]
  e.g. image_memory_bench.py build/testmodels/fp16 before=/tmp/old/spotra-mcp after=build/mcp/spotra-mcp
A build that hangs on a file is stopped after 60 s and shown as "hung".
"""
import json
import os
import select
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np
from PIL import Image

TIMEOUT_S = 60


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def photo(width, height, seed):
    """A photo-like picture: colour gradients with noise (compresses like a photograph)."""
    rng = np.random.default_rng(seed)
    x = np.arange(width, dtype=np.int32)[None, :]
    y = np.arange(height, dtype=np.int32)[:, None]
    out = np.empty((height, width, 3), np.uint8)
    for c, plane in enumerate([x * 255 // width + 0 * y, y * 255 // height + 0 * x, (x + y) % 256]):
        noisy = plane.astype(np.int16) + rng.integers(-24, 25, (height, width), dtype=np.int16)
        out[:, :, c] = np.clip(noisy, 0, 255)
    return out


# The photos of the first table: name, width, height.
PHOTOS = [("photo.jpg", 4000, 3000), ("photo.png", 4000, 3000), ("photo48.jpg", 8000, 6000),
          ("photo48.png", 8000, 6000)]


def write_files(d):
    for i, (name, width, height) in enumerate(PHOTOS):
        picture = Image.fromarray(photo(width, height, 7 + i))
        if name.endswith(".jpg"):
            picture.save(os.path.join(d, name), quality=90)
        else:
            picture.save(os.path.join(d, name), compress_level=6)
        del picture
    Image.fromarray(np.full((48, 64, 3), 200, np.uint8)).save(os.path.join(d, "small.png"))
    os.mkfifo(os.path.join(d, "f.png"))
    os.symlink("/dev/zero", os.path.join(d, "zero.png"))
    os.symlink("/proc/self/fd/0", os.path.join(d, "in.png"))
    os.symlink("/proc/self/fd/1", os.path.join(d, "out.png"))
    os.mkdir(os.path.join(d, "folder.png"))
    Image.fromarray(np.full((2, 3, 3), 200, np.uint8)).save(os.path.join(d, "padded.png"))
    with open(os.path.join(d, "padded.png"), "r+b") as f:
        f.truncate(os.path.getsize(os.path.join(d, "padded.png")) + (1 << 30))
    sig = b"\x89PNG\r\n\x1a\n"
    ihdr = struct.pack(">IIBBBBB", 23170, 23170, 1, 0, 0, 0, 0)
    with open(os.path.join(d, "bomb.png"), "wb") as f:
        f.write(sig + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", bytes.fromhex("789c0300000000010000000000000000") + b"\0")
                + png_chunk(b"IEND", b""))
    entries = [(256, 4, 23170), (257, 4, 23170), (258, 3, 1), (259, 3, 1), (262, 3, 1), (273, 4, 122),
               (277, 3, 1), (278, 4, 23170), (279, 4, 16)]
    tif = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(entries))
    for tag, kind, value in entries:
        tif += struct.pack("<HHI", tag, kind, 1) + (struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value))
    tif += struct.pack("<I", 0)
    with open(os.path.join(d, "bomb.tif"), "wb") as f:
        f.write(tif.ljust(138, b"\0"))
    # A 1 x 1 screen and a 65535 x 65535 first frame with 2.9 MB of LZW data (clear codes).
    gif = b"GIF89a" + struct.pack("<HH", 1, 1) + bytes([0x80, 0, 0, 0, 0, 0, 255, 255, 255])
    gif += b"\x2c" + struct.pack("<HHHH", 0, 0, 65535, 65535) + b"\x00\x02"
    block = b"\xff" + bytes([0x44] * 255)
    gif += block * (2_900_000 // 256) + b"\x00\x3b"
    with open(os.path.join(d, "bomb.gif"), "wb") as f:
        f.write(gif)


def call(i, path):
    return (json.dumps({"id": i, "method": "tools/call",
                        "params": {"name": "find_objects", "arguments": {"path": path, "object": "red car"}}})
            + "\n").encode()


def read_line(proc, deadline):
    buf = b""
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            return None
        chunk = os.read(proc.stdout.fileno(), 1 << 16)
        if not chunk:
            return None
        buf += chunk
    return buf.decode()


def measure(exe, model_dir, d, name):
    env = {"SPOTRA_MODEL_DIR": model_dir, "HOME": d, "LOCALAPPDATA": d}
    proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    proc.stdin.write(call(1, os.path.join(d, "small.png")))
    proc.stdin.flush()
    first = read_line(proc, time.monotonic() + TIMEOUT_S)
    # The peak from here on: the models' load and the first call are not counted.
    with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
        f.write("5")
    with open(f"/proc/{proc.pid}/status") as f:
        before_kib = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    start = time.monotonic()
    proc.stdin.write(call(2, os.path.join(d, name)))
    proc.stdin.flush()
    answer = read_line(proc, start + TIMEOUT_S)
    ms = (time.monotonic() - start) * 1000
    with open(f"/proc/{proc.pid}/status") as f:
        hwm_kib = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    if answer is None or first is None:
        proc.kill()
    try:
        proc.stdin.close()
    except BrokenPipeError:
        pass
    os.wait4(proc.pid, 0)
    err = proc.stderr.read().decode(errors="replace")
    proc.stdout.close()
    proc.stderr.close()
    if answer is None:
        return {"text": "hung (no answer in 60 s)", "ms": ms, "rss": hwm_kib / 1024, "rise": (hwm_kib - before_kib) / 1024,
                "err_lines": err.count("\n")}
    text = json.loads(answer)["result"]["content"][0]["text"].replace(d + "/", "").replace("\n", " ")
    return {"text": text, "ms": ms, "rss": hwm_kib / 1024, "rise": (hwm_kib - before_kib) / 1024,
            "err_lines": err.count("\n")}


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    model_dir = os.path.abspath(sys.argv[1])
    builds = [arg.split("=", 1) for arg in sys.argv[2:]]
    with tempfile.TemporaryDirectory(prefix="spotra-memory-bench-") as d:
        write_files(d)
        load = os.getloadavg()
        print(f"load average before the run: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
        print()
        print("find_objects on 12- and 48-megapixel photos: peak resident memory of the server during the call,")
        print("its rise above the server's resident memory before the call, and the call's time")
        print()
        print("| file | " + " | ".join(f"{n} peak MiB | {n} rise MiB | {n} call ms" for n, _ in builds) + " |")
        print("|---|" + "---:|---:|---:|" * len(builds))
        for name, width, height in [("small.png", 64, 48)] + PHOTOS:
            cells = [measure(exe, model_dir, d, name) for _, exe in builds]
            label = f"{name} ({width} x {height})"
            print(f"| {label} | " + " | ".join(f"{c['rss']:.0f} | {c['rise']:.0f} | {c['ms']:.0f}" for c in cells) + " |")
            sys.stdout.flush()
        print()
        print("Hostile files (each after a first call on a small image): answer, time to answer, peak memory")
        for n, exe in builds:
            print()
            print(f"{n}:")
            print()
            print("| file | answer | ms | peak MiB | stderr lines |")
            print("|---|---|---:|---:|---:|")
            for name in ["f.png", "zero.png", "in.png", "out.png", "folder.png", "padded.png", "bomb.png", "bomb.tif",
                         "bomb.gif"]:
                c = measure(exe, model_dir, d, name)
                text = c["text"] if len(c["text"]) <= 90 else c["text"][:87] + "..."
                print(f"| {name} | {text} | {c['ms']:.0f} | {c['rss']:.0f} | {c['err_lines']} |")
                sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
