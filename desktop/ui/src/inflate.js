// A small synchronous zlib inflater (RFC 1950/1951) for the mask PNGs' image data: table-driven
// code lookup, runs copied with fill/copyWithin. The Adler-32 trailer is not checked: the same data
// also goes to the browser's own decoder, which decides whether to show it. Pure; no shared state.

const MAX_BITS = 15;
const LEN_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258];
const LEN_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
const DIST_BASE = [
  1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145,
  8193, 12289, 16385, 24577,
];
const DIST_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13];
const CODE_LENGTH_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];

class Malformed extends Error {}

// A canonical Huffman code as a lookup table indexed by the next `bits` input bits (first bit
// lowest): entry = symbol << 4 | code length, -1 where no code starts (an incomplete code).
class Code {
  constructor(lengths) {
    const count = new Uint16Array(MAX_BITS + 1);
    for (const l of lengths) count[l]++;
    count[0] = 0;
    // codes left over: > 0 an incomplete code, < 0 an over-subscribed one
    let left = 1;
    let bits = 0;
    for (let len = 1; len <= MAX_BITS; len++) {
      left = (left << 1) - count[len];
      if (left < 0) throw new Malformed();
      if (count[len]) bits = len;
    }
    this.incomplete = left > 0;
    this.single_bit = lengths.every((l) => l <= 1);
    this.bits = Math.max(bits, 1);
    this.table = new Int32Array(1 << this.bits).fill(-1);
    const next = new Uint16Array(MAX_BITS + 1);
    for (let len = 1, code = 0; len <= MAX_BITS; len++) {
      code = (code + count[len - 1]) << 1;
      next[len] = code;
    }
    for (let sym = 0; sym < lengths.length; sym++) {
      const len = lengths[sym];
      if (len === 0) continue;
      const code = next[len]++;
      let reversed = 0;
      for (let i = 0; i < len; i++) reversed |= ((code >> i) & 1) << (len - 1 - i);
      for (let i = reversed; i < this.table.length; i += 1 << len) this.table[i] = (sym << 4) | len;
    }
  }
}

const FIXED = (() => {
  const lengths = new Uint8Array(288);
  lengths.fill(8, 0, 144);
  lengths.fill(9, 144, 256);
  lengths.fill(7, 256, 280);
  lengths.fill(8, 280, 288);
  return { lit: new Code(lengths), dist: new Code(new Uint8Array(30).fill(5)) };
})();

class Inflater {
  constructor(data, size) {
    this.data = data;
    this.pos = 0;
    this.buf = 0; // bits not used yet, first bit lowest
    this.count = 0; // how many of them
    this.out = new Uint8Array(size);
    this.filled = 0;
  }

  // Makes at least `need` (<= 24) bits available; past the end of the data zero bits are taken,
  // which `use` refuses to consume.
  fill(need) {
    while (this.count < need) {
      const byte = this.pos < this.data.length ? this.data[this.pos] : 0;
      this.pos++;
      this.buf |= byte << this.count;
      this.count += 8;
    }
  }

  use(n) {
    this.buf >>>= n;
    this.count -= n;
    if (this.pos > this.data.length && (this.pos - this.data.length) * 8 > this.count) throw new Malformed();
  }

  bits(n) {
    this.fill(n);
    const v = this.buf & ((1 << n) - 1);
    this.use(n);
    return v;
  }

  decode(code) {
    this.fill(code.bits);
    const entry = code.table[this.buf & ((1 << code.bits) - 1)];
    if (entry < 0) throw new Malformed();
    this.use(entry & 15);
    return entry >> 4;
  }

  stored() {
    this.buf = 0; // to the byte boundary (whole bytes still buffered are given back)
    this.pos -= this.count >> 3;
    this.count = 0;
    const { data, pos } = this;
    if (pos + 4 > data.length) throw new Malformed();
    const len = data[pos] | (data[pos + 1] << 8);
    if ((~(data[pos + 2] | (data[pos + 3] << 8)) & 0xffff) !== len) throw new Malformed();
    if (pos + 4 + len > data.length || this.filled + len > this.out.length) throw new Malformed();
    this.out.set(data.subarray(pos + 4, pos + 4 + len), this.filled);
    this.pos = pos + 4 + len;
    this.filled += len;
  }

  dynamic() {
    const n_lit = this.bits(5) + 257;
    const n_dist = this.bits(5) + 1;
    const n_code = this.bits(4) + 4;
    if (n_lit > 286 || n_dist > 30) throw new Malformed();
    const lengths = new Uint8Array(19);
    for (let i = 0; i < n_code; i++) lengths[CODE_LENGTH_ORDER[i]] = this.bits(3);
    const length_code = new Code(lengths);
    if (length_code.incomplete) throw new Malformed();
    const all = new Uint8Array(n_lit + n_dist);
    for (let i = 0; i < all.length; ) {
      const sym = this.decode(length_code);
      if (sym < 16) {
        all[i++] = sym;
        continue;
      }
      let repeat;
      let value = 0;
      if (sym === 16) {
        if (i === 0) throw new Malformed();
        value = all[i - 1];
        repeat = 3 + this.bits(2);
      } else if (sym === 17) repeat = 3 + this.bits(3);
      else repeat = 11 + this.bits(7);
      if (i + repeat > all.length) throw new Malformed();
      all.fill(value, i, i + repeat);
      i += repeat;
    }
    if (all[256] === 0) throw new Malformed(); // no end-of-block code
    // incomplete codes are allowed only as a single code of one bit
    const lit = new Code(all.subarray(0, n_lit));
    if (lit.incomplete && !lit.single_bit) throw new Malformed();
    const dist = new Code(all.subarray(n_lit));
    if (dist.incomplete && !dist.single_bit) throw new Malformed();
    return { lit, dist };
  }

  codes({ lit, dist }) {
    const out = this.out;
    for (;;) {
      let sym = this.decode(lit);
      if (sym < 256) {
        if (this.filled >= out.length) throw new Malformed();
        out[this.filled++] = sym;
      } else if (sym === 256) {
        return;
      } else {
        sym -= 257;
        if (sym >= 29) throw new Malformed();
        const len = LEN_BASE[sym] + this.bits(LEN_EXTRA[sym]);
        const dsym = this.decode(dist);
        if (dsym >= 30) throw new Malformed();
        const d = DIST_BASE[dsym] + this.bits(DIST_EXTRA[dsym]);
        const at = this.filled;
        if (d > at || at + len > out.length) throw new Malformed();
        if (d === 1) out.fill(out[at - 1], at, at + len);
        else if (d >= len) out.copyWithin(at, at - d, at - d + len);
        else for (let i = at; i < at + len; i++) out[i] = out[i - d];
        this.filled = at + len;
      }
    }
  }

  run() {
    let last = 0;
    while (!last) {
      last = this.bits(1);
      const type = this.bits(2);
      if (type === 0) this.stored();
      else if (type === 1) this.codes(FIXED);
      else if (type === 2) this.codes(this.dynamic());
      else throw new Malformed();
    }
    return this.filled === this.out.length ? this.out : null;
  }
}

// Inflates the zlib stream `data` into exactly `size` bytes. Returns them, or null when the stream
// is malformed, ends early, or holds more or fewer bytes.
export function inflate_zlib(data, size) {
  if (data.length < 2 || (data[0] & 0x0f) !== 8 || data[0] >> 4 > 7 || ((data[0] << 8) | data[1]) % 31 !== 0 || data[1] & 0x20)
    return null;
  try {
    return new Inflater(data.subarray(2), size).run();
  } catch (e) {
    if (e instanceof Malformed) return null;
    throw e;
  }
}
