// The mask PNGs the back-end sends (8-bit grey, not interlaced) read without a canvas:
//  - `tinted_png_base64` rewrites one into a palette PNG whose 256 entries all hold the instance's colour
//    with alpha equal to the entry's number. The image data is untouched (a grey byte becomes the
//    palette index of the same value), so the browser's own decoder yields the tinted mask: the
//    colour everywhere, the grey level as alpha. No per-pixel script work and no canvas read-back.
//  - `grey_levels` inflates and unfilters the image data into one grey byte per pixel, for hit
//    testing, here on the script thread while the browser decodes the tinted copy.
// Anything else (other colour types or depths, interlacing, colour-changing chunks, a damaged
// header) is not `plain_grey`; the caller then decodes the mask through an image and a canvas instead.
// Pure functions apart from a small cache of the tinted heads; one script thread, so nothing is
// shared.

import { inflate_zlib } from "./inflate.js";

const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
// Chunks that do not change the decoded pixels; any other ancillary chunk (gamma, colour profile,
// transparency, ...) sends the mask to the general path.
const HARMLESS = new Set(["tEXt", "zTXt", "iTXt", "tIME", "pHYs"]);
// Larger images (never a mask) go to the general path rather than into a buffer allocated here.
const MAX_PIXELS = 1 << 24;

const CRC_TABLE = (() => {
  const t = new Int32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c;
  }
  return t;
})();

function crc32(bytes, begin, end) {
  let c = -1;
  for (let i = begin; i < end; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

const u32 = (b, i) => ((b[i] << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]) >>> 0;
const chunk_type = (b, i) => String.fromCharCode(b[i], b[i + 1], b[i + 2], b[i + 3]);

// Base64 text -> bytes, or null when it is not Base64.
export function base64_bytes(text) {
  let binary;
  try {
    binary = atob(text);
  } catch {
    return null;
  }
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

export function bytes_base64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

// Reads a PNG's chunks. Returns {width, height, idat: [Uint8Array chunk, ...], bytes} (each IDAT
// chunk whole: length, type, data, CRC; bytes: the whole PNG) when it is an 8-bit grey, non-interlaced PNG with an intact header
// and no chunk that changes its pixels; else null.
export function plain_grey(bytes) {
  if (!bytes || bytes.length < 8 || SIGNATURE.some((v, i) => bytes[i] !== v)) return null;
  let width = 0;
  let height = 0;
  const idat = [];
  let pos = 8;
  let first = true;
  while (pos + 12 <= bytes.length) {
    const length = u32(bytes, pos);
    const end = pos + 12 + length;
    if (length > bytes.length || end > bytes.length) return null;
    const type = chunk_type(bytes, pos + 4);
    const data = pos + 8;
    if (first !== (type === "IHDR")) return null;
    first = false;
    if (type === "IHDR") {
      // The one chunk rewritten, so the one whose CRC is checked here; the others go to the
      // browser's decoder unchanged, and zlib's checksum covers the image data inflated here.
      if (length !== 13 || crc32(bytes, pos + 4, end - 4) !== u32(bytes, end - 4)) return null;
      width = u32(bytes, data);
      height = u32(bytes, data + 4);
      const [depth, colour, compression, filter, interlace] = bytes.subarray(data + 8, data + 13);
      if (depth !== 8 || colour !== 0 || compression !== 0 || filter !== 0 || interlace !== 0) return null;
      if (width < 1 || height < 1 || width * height > MAX_PIXELS) return null;
    } else if (type === "IDAT") {
      idat.push(bytes.subarray(pos, end));
    } else if (type === "IEND") {
      return idat.length > 0 ? { width, height, idat, bytes } : null;
    } else if (!HARMLESS.has(type)) {
      return null;
    }
    pos = end;
  }
  return null;
}

function put_chunk(out, pos, type, data) {
  const v = new DataView(out.buffer, out.byteOffset);
  v.setUint32(pos, data.length);
  for (let i = 0; i < 4; i++) out[pos + 4 + i] = type.charCodeAt(i);
  out.set(data, pos + 8);
  v.setUint32(pos + 8 + data.length, crc32(out, pos + 4, pos + 8 + data.length));
  return pos + 12 + data.length;
}

// The signature, IHDR, PLTE and tRNS of a tinted mask, as Base64. They take 1080 bytes, a multiple
// of 3, so the text continues with the original's Base64 from its first chunk after IHDR on.
const tinted_heads = new Map();
function tinted_head(width, height, [r, g, b]) {
  const key = `${width} ${height} ${r} ${g} ${b}`;
  let head = tinted_heads.get(key);
  if (head !== undefined) return head;
  const ihdr = new Uint8Array(13);
  const v = new DataView(ihdr.buffer);
  v.setUint32(0, width);
  v.setUint32(4, height);
  ihdr.set([8, 3, 0, 0, 0], 8);
  const palette = new Uint8Array(768);
  for (let i = 0; i < 256; i++) palette.set([r, g, b], 3 * i);
  // entry i has alpha i; the last entry, left out, is opaque: 255
  const alpha = Uint8Array.from({ length: 255 }, (_, i) => i);
  const out = new Uint8Array(HEAD_BYTES);
  out.set(SIGNATURE, 0);
  let pos = put_chunk(out, 8, "IHDR", ihdr);
  pos = put_chunk(out, pos, "PLTE", palette);
  put_chunk(out, pos, "tRNS", alpha);
  head = bytes_base64(out);
  if (tinted_heads.size >= 64) tinted_heads.clear();
  tinted_heads.set(key, head);
  return head;
}
const HEAD_BYTES = 8 + 25 + 780 + 267;
const GREY_HEAD_CHARS = ((8 + 25) / 3) * 4; // the original's signature and IHDR in Base64

// The Base64 palette PNG of the `plain_grey` mask `png` (decoded from the Base64 text `text`) in
// colour [r, g, b]: every pixel that colour, its alpha the grey level.
export function tinted_png_base64(text, png, rgb) {
  // Base64 without line breaks or other white space maps 3 bytes to 4 characters throughout.
  const plain = text.length === Math.ceil(png.bytes.length / 3) * 4;
  const rest = plain ? text.slice(GREY_HEAD_CHARS) : bytes_base64(png.bytes.subarray(8 + 25));
  return tinted_head(png.width, png.height, rgb) + rest;
}

// Reverses the per-row filters of 8-bit grey rows (one byte per pixel) in `raw` (a filter byte then
// `width` bytes, per row), writing the pixels row by row from its start: the first width * height
// bytes then hold the image. (A pixel is written at or before where its filtered byte was read,
// never over a byte still to be read.) Returns false on an unknown filter.
export function unfilter_grey(raw, width, height) {
  const stride = width + 1;
  for (let y = 0; y < height; y++) {
    const f = raw[y * stride];
    const s = y * stride + 1;
    const d = y * width;
    const u = d - width; // the row above, already unfiltered; absent for the first row (read as zeros)
    const top = y > 0;
    switch (f) {
      case 0:
        raw.copyWithin(d, s, s + width);
        break;
      case 1: {
        let left = 0;
        for (let x = 0; x < width; x++) raw[d + x] = left = (raw[s + x] + left) & 0xff;
        break;
      }
      case 2:
        if (!top) raw.copyWithin(d, s, s + width);
        else for (let x = 0; x < width; x++) raw[d + x] = raw[s + x] + raw[u + x];
        break;
      case 3: {
        let left = 0;
        for (let x = 0; x < width; x++) {
          const up = top ? raw[u + x] : 0;
          raw[d + x] = left = (raw[s + x] + ((left + up) >> 1)) & 0xff;
        }
        break;
      }
      case 4: {
        let left = 0;
        let corner = 0;
        for (let x = 0; x < width; x++) {
          const up = top ? raw[u + x] : 0;
          const p = left + up - corner;
          const pa = Math.abs(p - left);
          const pb = Math.abs(p - up);
          const pc = Math.abs(p - corner);
          const pred = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
          raw[d + x] = left = (raw[s + x] + pred) & 0xff;
          corner = up;
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// The grey level of every pixel of a `plain_grey` mask, row by row: a Uint8Array of width * height
// bytes, or null when the image data does not inflate to exactly its rows.
export function grey_levels(png) {
  const { width, height } = png;
  const parts = png.idat.map((c) => c.subarray(8, c.length - 4));
  let data = parts[0];
  if (parts.length > 1) {
    data = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    parts.reduce((at, p) => (data.set(p, at), at + p.length), 0);
  }
  const raw = inflate_zlib(data, (width + 1) * height);
  return raw && unfilter_grey(raw, width, height) ? raw.subarray(0, width * height) : null;
}
