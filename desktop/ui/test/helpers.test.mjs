// The page's pure helpers, as tables (no browser).
import assert from "node:assert/strict";
import { test } from "node:test";
import * as H from "../src/helpers.js";

const status = (state, device = null, message = null) => ({ state, message, device });

test("status text by engine state; the device name is the back-end's text", () => {
  const cases = [
    [status("loading"), false, ["Loading engine…", null]],
    [status("ready", "WebGpu"), false, ["Ready · ", "WebGpu"]],
    [status("ready", "Cpu"), false, ["Ready · ", "Cpu"]],
    [status("ready"), false, ["Ready · ", ""]],
    [status("working", "Cpu"), false, ["Working…", null]],
    [status("error", null, "x"), true, ["Model needed", null]],
    [status("error", null, "x"), false, ["Engine error", null]],
    [status("sleeping"), false, ["", null]],
  ];
  for (const [s, needed, [text, outside]] of cases)
    assert.deepEqual(H.status_message(s, needed), { text, outside }, JSON.stringify([s, needed]));
});

test("explicit direction controls are written out; marks, markup and other text stay as they are", () => {
  const cases = [
    ["/home/a/\u202eevil.png", "/home/a/<U+202E>evil.png"],
    ["\u202a\u202b\u202c\u202d\u202e", "<U+202A><U+202B><U+202C><U+202D><U+202E>"],
    ["a\u2066b\u2067c\u2068d\u2069", "a<U+2066>b<U+2067>c<U+2068>d<U+2069>"],
    ["\u200e\u200f\u061c", "\u200e\u200f\u061c"],
    ["שלום.png", "שלום.png"],
    ["<b>x</b> & y", "<b>x</b> & y"],
    ["", ""],
    [null, ""],
    [42, "42"],
  ];
  for (const [text, want] of cases) assert.equal(H.visible_text(text), want, JSON.stringify(text));
  assert.equal(H.message_title({ text: "Saved ", outside: "/x/\u202eevil.png" }), "Saved /x/<U+202E>evil.png");
  assert.equal(H.message_title({ text: "Working…", outside: null }), "Working…");
});

test("long texts and long runs of combining marks show cut; short ones whole", () => {
  const accent = "\u0301";
  const long_path = "/" + "d".repeat(5000) + "/\u202eevil.png";
  const cases = [
    ["/home/a/b.png", "/home/a/b.png"],
    ["x".repeat(1000), "x".repeat(1000)],
    ["x".repeat(1001), "x".repeat(600) + "…" + "x".repeat(400)],
    // the end of a path (its file name) stays, with its direction controls written out
    [long_path, long_path.slice(0, 600) + "…" + long_path.slice(-400).replace("\u202e", "<U+202E>")],
    // no half of a surrogate pair at either side of the cut
    ["a" + "😀".repeat(700), "a" + "😀".repeat(299) + "…" + "😀".repeat(200)],
    ["é" + "a" + accent.repeat(8) + "b", "é" + "a" + accent.repeat(8) + "b"],
    ["a" + accent.repeat(9) + "b", "a" + accent.repeat(8) + "…b"],
    ["a" + accent.repeat(50000) + ".png", "a" + accent.repeat(8) + "……" + accent.repeat(8) + "….png"],
    [null, ""],
  ];
  for (const [text, want] of cases) assert.equal(H.display_text(text), want, JSON.stringify(text).slice(0, 60));
});

test("model is needed only for an engine error with a model known to be missing", () => {
  const cases = [
    [status("error"), { installed: false }, true],
    [status("error"), { installed: true }, false],
    [status("error"), null, false],
    [status("ready"), { installed: false }, false],
  ];
  for (const [s, m, want] of cases) assert.equal(H.needs_model(s, m), want, JSON.stringify([s, m]));
});

test("footer shows the first message that applies", () => {
  const find_hint = "Click = select · drag = find similar in a box · wheel = zoom · right-drag = pan · double-click = reset";
  const batch_hint = "One prompt, many images — every match is exported as its own transparent PNG";
  const saved = H.saved_notice("/out/cut.png");
  // [input, [own words, outside text, style]]: errors and the engine's message are outside texts
  const cases = [
    [{ error_text: "bad", notice_text: "note", engine_status: status("error", null, "load"), tab: "find" }, ["", "bad", "error"]],
    [{ error_text: "", notice_text: "note", engine_status: status("error", null, "load"), tab: "find" }, ["note", null, "plain"]],
    [{ error_text: "", notice_text: saved, engine_status: status("ready"), tab: "find" }, ["Saved ", "/out/cut.png", "plain"]],
    [{ error_text: "bad", notice_text: saved, engine_status: status("ready"), tab: "find" }, ["", "bad", "error"]],
    [{ error_text: null, notice_text: "", engine_status: status("error", null, "load"), tab: "find" }, ["", "load", "error"]],
    [{ error_text: null, notice_text: null, engine_status: status("error"), tab: "find" }, ["", "", "error"]],
    [{ error_text: null, notice_text: null, engine_status: status("ready", "Cpu"), tab: "batch" }, [batch_hint, null, "muted"]],
    [{ error_text: null, notice_text: null, engine_status: status("working"), tab: "find" }, [find_hint, null, "muted"]],
  ];
  for (const [input, [text, outside, style]] of cases)
    assert.deepEqual(H.footer_message(input), { text, outside, style }, JSON.stringify(input));
});

test("scores as whole percents, halves up", () => {
  const cases = [[0.875, "88%"], [0.5, "50%"], [0.994, "99%"], [0.995, "100%"], [0, "0%"], [1, "100%"], [0.125, "13%"]];
  for (const [score, want] of cases) assert.equal(H.score_percent(score), want, String(score));
});

test("decimal gigabytes with two decimals", () => {
  const cases = [[1791282354, "1.79 GB"], [0, "0.00 GB"], [5000000, "0.01 GB"], [914158592, "0.91 GB"], [4999999, "0.00 GB"]];
  for (const [bytes, want] of cases) assert.equal(H.format_gigabytes(bytes), want, String(bytes));
});

test("base names after the last slash or backslash", () => {
  const cases = [
    ["/home/a/photo.png", "photo.png"], ["C:\\pics\\cat.JPG", "cat.JPG"], ["C:\\mixed/dir\\x.png", "x.png"],
    ["plain.png", "plain.png"], ["/home/a/", ""], ["", ""],
  ];
  for (const [path, want] of cases) assert.equal(H.base_name(path), want, path);
});

test("image extension filter and de-duplicated union", () => {
  const cases = [
    ["a.png", true], ["PHOTO.JPG", true], ["x.tiff", true], ["x.TIF", true], ["x.webp", true],
    ["notes.txt", false], ["folder", false], ["/dir.png/file", false], ["archive.png.zip", false], ["dir.jpeg", true],
  ];
  for (const [path, want] of cases) assert.equal(H.has_image_extension(path), want, path);
  assert.deepEqual(H.union_image_paths(["/a.png"], ["/b.txt", "/a.png", "/c.JPG", "/c.JPG"]), ["/a.png", "/c.JPG"]);
});

// A mask of 4 x 4 pixels whose grey levels are given row by row.
const mask = (levels) => ({ data: Uint8Array.from(levels), width: 4, height: 4 });

test("hit test samples one mask pixel per instance, the earliest covering one wins", () => {
  // first instance covers the left column with 129, the second the whole image with 255;
  // the third's mask holds exactly 128 everywhere (not a hit)
  const left = mask([129, 0, 0, 0, 129, 0, 0, 0, 129, 0, 0, 0, 129, 0, 0, 0]);
  const full = mask(new Array(16).fill(255));
  const edge = mask(new Array(16).fill(128));
  const results = [{ index: 0 }, { index: 1 }];
  const cases = [
    [0.0, 0.5, [left, full], 0],
    [0.5, 0.5, [left, full], 1],
    [0.5, 0.5, [undefined, full], 1], // not decoded yet: skipped
    [0.0, 0.5, [null, full], 1], // undecodable: skipped
    [0.5, 0.5, [edge, edge], null], // 128 is not a hit
    [1.0, 1.0, [mask([...new Array(15).fill(0), 200]), full], 0], // right/bottom edge samples the last pixel
    [0.124, 0.0, [left, undefined], 0], // round(0.124 * 4) = 0
    [0.125, 0.0, [left, undefined], null], // round(0.5) = 1: halves up
    [-0.01, 0.5, [full, full], null],
    [0.5, 1.01, [full, full], null],
  ];
  for (const [x, y, masks, want] of cases) assert.equal(H.hit_test(x, y, results, masks), want, `${x},${y}`);
});

test("selection toggles keep order, targets fall back to every result", () => {
  let sel = [];
  for (const i of [2, 0, 2, 1]) sel = H.toggle_selection(sel, i);
  assert.deepEqual(sel, [0, 1]);
  const results = [{ index: 0 }, { index: 1 }, { index: 2 }];
  assert.deepEqual(H.target_indices([2, 0], results), [2, 0]);
  assert.deepEqual(H.target_indices([], results), [0, 1, 2]);
});

test("wheel zoom about the pointer, clamped to 1..10", () => {
  const v = (scale, tx = 0, ty = 0) => ({ scale, tx, ty });
  const close = (a, b) => Math.abs(a - b) < 1e-9;
  // zoom in keeps the point under the pointer: tx' = tx + (1 - k) * ux
  const z = H.wheel_zoom(v(1, 5, 7), -100, 200, 100);
  const k = Math.exp(0.15);
  assert.ok(close(z.scale, k) && close(z.tx, 5 + (1 - k) * 200) && close(z.ty, 7 + (1 - k) * 100), JSON.stringify(z));
  const start = v(1, 30, 40);
  assert.equal(H.wheel_zoom(start, 100, 10, 10), start, "wheel down at scale 1 changes nothing, the pan stays");
  assert.deepEqual(H.wheel_zoom(v(1.1, 30, 40), 500, 10, 10), v(1, 0, 0), "reaching 1 resets the pan");
  assert.equal(H.wheel_zoom(v(9.9), -1000, 0, 0).scale, 10);
  const top = v(10, 3, 4);
  assert.equal(H.wheel_zoom(top, -100, 0, 0), top);
});

test("drag threshold is more than 4 pixels", () => {
  const cases = [[4, 0, false], [0, -4, false], [3, 3, true], [4.01, 0, true], [2.8, 2.8, false]];
  for (const [dx, dy, want] of cases) assert.equal(H.moved_past_threshold(dx, dy), want, `${dx},${dy}`);
});

test("dragged boxes are clipped to the image and tiny ones dropped", () => {
  const stage = { left: 100, top: 50 };
  const image = { left: 150, top: 100, width: 400, height: 200 }; // stage-relative (50, 50) .. (450, 250)
  const cases = [
    [{ x0: 50, y0: 50, x1: 450, y1: 250 }, { x: 0.5, y: 0.5, w: 1, h: 1 }],
    [{ x0: 250, y0: 150, x1: 0, y1: 0 }, { x: 0.25, y: 0.25, w: 0.5, h: 0.5 }], // from outside in, any direction
    [{ x0: 0, y0: 0, x1: 40, y1: 300 }, null], // wholly left of the image
    [{ x0: 100, y0: 100, x1: 101.9, y1: 200 }, null], // under 0.005 wide: dropped
    [{ x0: 100, y0: 100, x1: 102.4, y1: 200 }, { x: 0.128, y: 0.5, w: 0.006, h: 0.5 }],
  ];
  for (const [box, want] of cases) {
    const got = H.drag_to_box(box, stage, image);
    if (want === null) assert.equal(got, null, JSON.stringify(box));
    else for (const k of ["x", "y", "w", "h"]) assert.ok(Math.abs(got[k] - want[k]) < 1e-9, `${JSON.stringify(box)} ${k}: ${got[k]}`);
  }
});

test("palette by list position, repeating after six", () => {
  assert.equal(H.palette_colour(0), "#4aa8d0");
  assert.equal(H.palette_colour(6), "#4aa8d0");
  assert.equal(H.palette_colour(5), "#dd8b45");
  assert.deepEqual(H.hex_rgb("#e0b53f"), [0xe0, 0xb5, 0x3f]);
});

test("run rows in blocks: a report copies its row's block only; reports outside the rows change nothing", () => {
  const n = 3 * H.ROW_BLOCK + 5;
  const rows = H.row_list(Array.from({ length: n }, (_, i) => ({ path: `/p/${i}.png`, found: null, error: null })));
  assert.deepEqual(rows.blocks.map((b) => b.length), [H.ROW_BLOCK, H.ROW_BLOCK, H.ROW_BLOCK, 5]);
  for (const bad of [[{ index: n }], [{ index: -1 }], [{ index: 1.5 }], [{}], [null], []])
    assert.equal(H.apply_batch_progress(rows, bad), rows, JSON.stringify(bad));
  const last = H.ROW_BLOCK + 7;
  const next = H.apply_batch_progress(rows, [
    { index: last, path: "/p/x.png", found: 3, error: null },
    { index: 0, found: 0, error: "could not open: x" }, // no path: the row keeps its own
    { index: last, path: "/p/y.png", found: 1, error: null }, // a later report of a row wins
  ]);
  assert.deepEqual(H.rows_of(next).filter((r, i) => r !== H.rows_of(rows)[i]), [
    { path: "/p/0.png", found: 0, error: "could not open: x" },
    { path: "/p/y.png", found: 1, error: null },
  ]);
  assert.deepEqual([0, 1, 2, 3].map((b) => next.blocks[b] === rows.blocks[b]), [false, false, true, true]);
  assert.equal(H.rows_of(rows)[0].found, null, "the list reported on is unchanged");
  // a run taken up from one report: a row per file, that report's applied
  const taken = H.taken_up_rows({ index: 2, total: 3, path: "/p/c.png", found: 2, error: null });
  assert.deepEqual(H.rows_of(taken).map((r) => r.path), ["", "", "/p/c.png"]);
});

test("the blocks drawn are those that meet the part in sight, at least one", () => {
  const h = [100, 100, 50, 200];
  const cases = [
    // [top, bottom, [first, last)]
    [0, 0, [0, 1]],
    [0, 100, [0, 1]],
    [0, 101, [0, 2]],
    [-500, 120, [0, 2]],
    [100, 250, [1, 3]],
    [199, 251, [1, 4]],
    [260, 1000, [3, 4]],
    [5000, 6000, [3, 4]], // past the end (a list that became shorter): its last block
  ];
  for (const [top, bottom, want] of cases) assert.deepEqual(H.blocks_in_view(h, top, bottom), want, `${top}..${bottom}`);
  assert.deepEqual(H.blocks_in_view([], 0, 100), [0, 0]);
});
