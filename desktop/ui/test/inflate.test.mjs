// The page's zlib inflater against node's deflater: every block type and strategy, and streams
// that are cut short, malformed or of another length (no browser).
import assert from "node:assert/strict";
import { test } from "node:test";
import { constants, deflateSync } from "node:zlib";
import { inflate_zlib } from "../src/inflate.js";

// Deterministic pseudo-random bytes.
function noise(n, seed = 1) {
  const out = new Uint8Array(n);
  let x = seed;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

// Rows of a soft elliptic mask, each behind a filter byte, as a PNG holds them.
function mask_rows(side = 288) {
  const out = new Uint8Array((side + 1) * side);
  for (let y = 0; y < side; y++)
    for (let x = 0; x < side; x++) {
      const d = Math.hypot((x - 120) / 70, (y - 150) / 40);
      out[y * (side + 1) + 1 + x] = d < 0.9 ? 255 : d < 1.1 ? Math.round(255 * (1.1 - d) * 5) : 0;
    }
  return out;
}

const INPUTS = [
  ["mask rows", mask_rows()],
  ["zeros", new Uint8Array(82944 + 288)],
  ["noise", noise(70000)],
  ["text", new TextEncoder().encode("the quick brown fox jumps over the lazy dog; ".repeat(500))],
  ["one byte", new Uint8Array([42])],
  ["nothing", new Uint8Array(0)],
];
const SETTINGS = [
  ["stored", { level: 0 }],
  ["fastest", { level: 1 }],
  ["default", {}],
  ["best", { level: 9 }],
  ["fixed codes", { strategy: constants.Z_FIXED }],
  ["codes only", { strategy: constants.Z_HUFFMAN_ONLY }],
  ["runs", { strategy: constants.Z_RLE }],
];

test("inflates what zlib deflates, for every block type and strategy", () => {
  for (const [what, input] of INPUTS)
    for (const [how, options] of SETTINGS) {
      const got = inflate_zlib(new Uint8Array(deflateSync(input, options)), input.length);
      assert.ok(got, `${what}, ${how}: inflated`);
      assert.ok(Buffer.from(got).equals(Buffer.from(input)), `${what}, ${how}: same bytes`);
    }
});

test("a stream that is cut short, malformed, or of another length gives null", () => {
  const input = mask_rows(64);
  const good = new Uint8Array(deflateSync(input));
  const noisy = new Uint8Array(deflateSync(noise(3000)));
  const with_byte = (bytes, at, value) => Uint8Array.from(bytes, (b, i) => (i === at ? value : b));
  const cases = [
    ["one byte fewer expected", good, input.length - 1],
    ["one byte more expected", good, input.length + 1],
    ["cut after the header", good.subarray(0, 2), input.length],
    ["cut halfway", good.subarray(0, good.length >> 1), input.length],
    ["cut before the last code", noisy.subarray(0, noisy.length - 8), 3000],
    ["not deflate (method 15)", with_byte(good, 0, 0x7f), input.length],
    ["a bad header check", with_byte(good, 1, good[1] ^ 1), input.length],
    ["a preset dictionary", new Uint8Array([0x78, 0xbb, 0, 0, 0, 1, 3, 0]), 0],
    ["the reserved block type", new Uint8Array([0x78, 0x9c, 0x07, 0, 0, 0, 0]), 0],
    ["a stored block whose length check fails", new Uint8Array([0x78, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 42]), 1],
    ["a distance before the start", new Uint8Array([0x78, 0x9c, 0x03, 0x02, 0x00]), 3],
  ];
  for (const [what, bytes, size] of cases) assert.equal(inflate_zlib(bytes, size), null, what);
});
