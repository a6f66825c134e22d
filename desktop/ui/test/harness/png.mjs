// A small PNG encoder for test fixtures: grey (1 channel), RGB (3) or RGBA (4), 8 bits per sample.
import { deflateSync } from "node:zlib";

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

export function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

const COLOUR_TYPE = { 1: 0, 3: 2, 4: 6 };

// One row filtered with PNG filter type f (0 none, 1 sub, 2 up, 3 average, 4 Paeth); `prev` is the
// row above (zeros for the first), bpp the bytes per pixel.
function filter_row(f, row, prev, bpp) {
  const out = new Uint8Array(row.length);
  for (let i = 0; i < row.length; i++) {
    const a = i >= bpp ? row[i - bpp] : 0;
    const b = prev[i];
    const c = i >= bpp ? prev[i - bpp] : 0;
    const p = a + b - c;
    const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
    const pred = [0, a, b, (a + b) >> 1, paeth][f];
    out[i] = (row[i] - pred) & 0xff;
  }
  return out;
}

// pixels: Uint8Array of width * height * channels samples, row by row. filter(y): the PNG filter
// type of row y (none by default). extra: more chunks [type, bytes] placed after IHDR.
export function encode_png(width, height, channels, pixels, { filter = () => 0, extra = [] } = {}) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = COLOUR_TYPE[channels];
  const stride = width * channels;
  const raw = Buffer.alloc((stride + 1) * height);
  let prev = new Uint8Array(stride);
  for (let y = 0; y < height; y++) {
    const row = pixels.subarray(y * stride, (y + 1) * stride);
    const f = filter(y);
    raw[y * (stride + 1)] = f;
    raw.set(filter_row(f, row, prev, channels), y * (stride + 1) + 1);
    prev = row;
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    ...extra.map(([type, data]) => chunk(type, Buffer.from(data))),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// A 288 x 288 grey mask as the back-end sends it (base64 PNG). fill(x, y) gives the grey level.
export const MASK_SIDE = 288;
// options: as encode_png's.
export function mask_png_base64(fill, side = MASK_SIDE, options = {}) {
  const px = new Uint8Array(side * side);
  for (let y = 0; y < side; y++) for (let x = 0; x < side; x++) px[y * side + x] = fill(x, y);
  return encode_png(side, side, 1, px, options).toString("base64");
}

// A mask that is `level` inside the normalised rectangle [x0, y0, x1, y1) and 0 outside.
export function rect_mask(x0, y0, x1, y1, level = 255) {
  return mask_png_base64((x, y) => {
    const u = x / MASK_SIDE, v = y / MASK_SIDE;
    return u >= x0 && u < x1 && v >= y0 && v < y1 ? level : 0;
  });
}

// A plain RGB picture of the given size (a soft gradient, so screenshots show where it is).
export function picture_png(width, height) {
  const px = new Uint8Array(width * height * 3);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 3;
      px[i] = 40 + Math.floor((x / width) * 120);
      px[i + 1] = 60 + Math.floor((y / height) * 100);
      px[i + 2] = 90;
    }
  return encode_png(width, height, 3, px);
}
