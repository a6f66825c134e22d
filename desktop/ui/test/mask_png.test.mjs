// Reading the back-end's grey mask PNGs without a canvas: which PNGs qualify, the grey levels
// through every row filter, and the tinted palette copy (no browser).
import assert from "node:assert/strict";
import { test } from "node:test";
import { deflateSync } from "node:zlib";
import { base64_bytes, grey_levels, plain_grey, tinted_png_base64 } from "../src/mask_png.js";
import { crc32, encode_png } from "./harness/png.mjs";

const W = 37;
const H = 23;
const pixels = Uint8Array.from({ length: W * H }, (_, i) => (i * 97 + (i >> 3) * 31) & 0xff);
const grey = (options = {}) => new Uint8Array(encode_png(W, H, 1, pixels, options));

// The chunks of a PNG as [{type, data, crc_ok}].
function chunks(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = [];
  for (let pos = 8; pos < bytes.length; ) {
    const length = v.getUint32(pos);
    const type = String.fromCharCode(...bytes.subarray(pos + 4, pos + 8));
    const data = bytes.subarray(pos + 8, pos + 8 + length);
    out.push({ type, data, crc_ok: crc32(bytes.subarray(pos + 4, pos + 8 + length)) === v.getUint32(pos + 8 + length) });
    pos += 12 + length;
  }
  return out;
}

// `bytes` with the byte at `at` inverted.
function flipped(bytes, at) {
  bytes[at] ^= 0xff;
  return bytes;
}

// A copy of `bytes` with IHDR byte `at` (of its 13 data bytes) set to `value`, its CRC redone.
function with_ihdr(bytes, at, value) {
  const out = Uint8Array.from(bytes);
  out[16 + at] = value;
  new DataView(out.buffer).setUint32(29, crc32(out.subarray(12, 29)));
  return out;
}

test("only 8-bit grey, non-interlaced PNGs with an intact header and chunks that keep their pixels qualify", () => {
  const cases = [
    ["grey", grey(), true],
    ["grey with a text chunk", grey({ extra: [["tEXt", "Software\0x"]] }), true],
    ["grey with a gamma chunk", grey({ extra: [["gAMA", [0, 0, 0xb1, 0x8f]]] }), false],
    ["RGB", new Uint8Array(encode_png(W, H, 3, new Uint8Array(W * H * 3))), false],
    ["RGBA", new Uint8Array(encode_png(W, H, 4, new Uint8Array(W * H * 4))), false],
    ["16-bit grey", with_ihdr(grey(), 8, 16), false],
    ["interlaced", with_ihdr(grey(), 12, 1), false],
    ["more than 4096 x 4096 pixels", with_ihdr(with_ihdr(grey(), 2, 0x10), 6, 0x10), false], // 4133 x 4119
    ["a damaged header", flipped(grey(), 20), false],
    ["cut short", grey().subarray(0, 60), false],
    ["not a PNG", base64_bytes("bm90IGEgcG5n"), false],
    ["not Base64", base64_bytes("%%%"), false],
  ];
  for (const [what, bytes, ok] of cases) {
    const png = plain_grey(bytes);
    assert.equal(png !== null, ok, what);
    if (ok) assert.deepEqual([png.width, png.height], [W, H], what);
  }
});

test("grey levels come back exactly through every row filter", () => {
  const cases = [
    ["none", () => 0],
    ["sub", () => 1],
    ["up", () => 2],
    ["average", () => 3],
    ["Paeth", () => 4],
    ["mixed by row", (y) => (y * 3) % 5],
  ];
  for (const [what, filter] of cases) {
    const got = grey_levels(plain_grey(grey({ filter })));
    assert.deepEqual(got, pixels, what);
  }
});

function encode_chunk(type, data) {
  const body = new Uint8Array([...type].map((c) => c.charCodeAt(0)).concat([...data]));
  const out = new Uint8Array(body.length + 8);
  const v = new DataView(out.buffer);
  v.setUint32(0, data.length);
  out.set(body, 4);
  v.setUint32(4 + body.length, crc32(body));
  return out;
}

test("image data that does not match its header gives no grey levels", () => {
  // a 1 x 1 grey PNG whose one row (filter byte, then the pixel) is `row`
  const head = new Uint8Array(encode_png(1, 1, 1, new Uint8Array([7]))).subarray(0, 33);
  const one_pixel_stream = (stream) => new Uint8Array([...head, ...encode_chunk("IDAT", stream), ...encode_chunk("IEND", [])]);
  const one_pixel = (row) => one_pixel_stream(deflateSync(Buffer.from(row)));
  const cases = [
    ["the rows run out", with_ihdr(grey(), 7, H + 1)],
    ["an unknown filter type", one_pixel([5, 7])],
    ["bytes left over", one_pixel([0, 7, 7])],
    ["the image data cut short", one_pixel_stream(deflateSync(Buffer.from([0, 7])).subarray(0, 4))],
    ["a broken stream", one_pixel_stream([0x78, 0x9c, 0xff, 0xff, 0xff])],
  ];
  assert.deepEqual([...(grey_levels(plain_grey(one_pixel([0, 7]))))], [7], "the well-formed one");
  for (const [what, bytes] of cases) assert.equal(grey_levels(plain_grey(bytes)), null, what);
});

test("the tinted copy is a palette PNG of the colour with alpha = grey level, same image data", () => {
  const original = grey({ filter: (y) => y % 5, extra: [["tEXt", "a\0b"]] });
  const text = Buffer.from(original).toString("base64");
  const tinted = base64_bytes(tinted_png_base64(text, plain_grey(original), [0x4a, 0xa8, 0xd0]));
  const got = chunks(tinted);
  assert.ok(got.every((c) => c.crc_ok), "CRCs");
  assert.deepEqual(got.map((c) => c.type), ["IHDR", "PLTE", "tRNS", "tEXt", "IDAT", "IEND"]);
  const ihdr = new DataView(got[0].data.buffer, got[0].data.byteOffset);
  assert.deepEqual([ihdr.getUint32(0), ihdr.getUint32(4), ...got[0].data.subarray(8)], [W, H, 8, 3, 0, 0, 0]);
  const palette = got[1].data;
  assert.equal(palette.length, 768);
  for (let i = 0; i < 256; i++) assert.deepEqual([...palette.subarray(3 * i, 3 * i + 3)], [0x4a, 0xa8, 0xd0]);
  // entries without an alpha (the last, 255) are opaque
  assert.deepEqual([...got[2].data], Array.from({ length: 255 }, (_, i) => i));
  const want_idat = chunks(original).find((c) => c.type === "IDAT").data;
  assert.deepEqual(got[4].data, want_idat);
  // the same from Base64 text broken into lines
  const lines = text.replace(/.{76}/g, "$&\n");
  assert.deepEqual(base64_bytes(tinted_png_base64(lines, plain_grey(base64_bytes(lines)), [0x4a, 0xa8, 0xd0])), tinted);
});
