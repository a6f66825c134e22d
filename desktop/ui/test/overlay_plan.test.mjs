// The overlay's drawing order and mask groups, as tables (no browser): instance by instance, mask
// then outline; masks share a stretch unless a mask crosses an outline still to be drawn or the
// shared stretch would cover more of the image than two.
import assert from "node:assert/strict";
import { test } from "node:test";
import { mask_extent, plan_overlay, STRETCH_MARGIN } from "../src/overlay_plan.js";

const RECT = { x: 10, y: 20, w: 900, h: 600 };
const SIDE = 288;

// An instance with its box and a mask whose non-zero levels fill `extent` (fractions).
const inst = (index, bbox) => ({ index, score: 0.5, bbox });
const mask = (x0, y0, x1, y1) => ({ extent: { x0, y0, x1, y1 } });

// The steps in short: "m0,1" for a stretch of masks 0 and 1, "o0" for outline 0.
function order(results, masks, extra = {}) {
  const steps = plan_overlay({ rect: RECT, results, masks, selection: [], hovered: null, lw: SIDE, lh: SIDE, ...extra });
  return steps.map((s) => (s.masks ? `m${s.masks.join(",")}` : `o${s.outline}`)).join(" ");
}

test("outlines go down before the first later mask that crosses them; masks share a stretch where that covers less", () => {
  const box = (x0, y0, x1, y1) => [x0, y0, x1, y1];
  const cases = [
    ["side by side, apart: two stretches, the outlines after both", [box(0.1, 0.1, 0.3, 0.9), box(0.6, 0.1, 0.9, 0.9)],
      [mask(0.1, 0.1, 0.3, 0.9), mask(0.6, 0.1, 0.9, 0.9)], "m0 m1 o0 o1"],
    ["overlapping masks inside the first box: one stretch", [box(0.05, 0.05, 0.95, 0.95), box(0.3, 0.1, 0.7, 0.9)],
      [mask(0.1, 0.1, 0.5, 0.9), mask(0.3, 0.1, 0.7, 0.9)], "m0,1 o0 o1"],
    ["the second mask crosses the first box's edge", [box(0.1, 0.1, 0.5, 0.9), box(0.4, 0.3, 0.7, 0.7)],
      [mask(0.1, 0.1, 0.5, 0.9), mask(0.4, 0.3, 0.7, 0.7)], "m0 o0 m1 o1"],
    ["a small mask wholly inside an earlier large box", [box(0.1, 0.1, 0.9, 0.9), box(0.4, 0.4, 0.5, 0.5)],
      [mask(0.1, 0.1, 0.9, 0.9), mask(0.4, 0.4, 0.5, 0.5)], "m0,1 o0 o1"],
    ["a later outline crossing an earlier mask needs no break", [box(0.1, 0.1, 0.9, 0.9), box(0.05, 0.4, 0.3, 0.6)],
      [mask(0.1, 0.1, 0.9, 0.9), mask(0.15, 0.45, 0.25, 0.55)], "m0,1 o0 o1"],
    ["a break, then a mask inside the second box joins the new group", [box(0.1, 0.1, 0.5, 0.9), box(0.4, 0.3, 0.7, 0.7), box(0.45, 0.35, 0.65, 0.65)],
      [mask(0.1, 0.1, 0.5, 0.9), mask(0.4, 0.3, 0.7, 0.7), mask(0.45, 0.35, 0.65, 0.65)], "m0 o0 m1,2 o1 o2"],
    ["a far mask gets its own stretch; the outlines still wait for it", [box(0, 0, 0.3, 0.3), box(0.1, 0.1, 0.2, 0.2), box(0.7, 0.7, 1, 1)],
      [mask(0, 0, 0.3, 0.3), mask(0.1, 0.1, 0.2, 0.2), mask(0.7, 0.7, 1, 1)], "m0,1 m2 o0 o1 o2"],
    ["every mask crosses the outline before it", [box(0, 0, 0.5, 0.5), box(0.25, 0.25, 0.75, 0.75), box(0.5, 0.5, 1, 1)],
      [mask(0, 0, 0.5, 0.5), mask(0.25, 0.25, 0.75, 0.75), mask(0.5, 0.5, 1, 1)], "m0 o0 m1 o1 m2 o2"],
    ["an undecodable mask: its outline waits like any other", [box(0.1, 0.1, 0.5, 0.9), box(0.4, 0.3, 0.7, 0.7)],
      [null, mask(0.4, 0.3, 0.7, 0.7)], "o0 m1 o1"],
    ["a mask not decoded yet is skipped, outline and all", [box(0.1, 0.1, 0.5, 0.9), box(0.4, 0.3, 0.7, 0.7)],
      [undefined, mask(0.4, 0.3, 0.7, 0.7)], "m1 o1"],
    ["an empty mask draws nothing and breaks nothing", [box(0.1, 0.1, 0.5, 0.9), box(0.4, 0.3, 0.7, 0.7)],
      [mask(0.1, 0.1, 0.5, 0.9), { extent: null }], "m0 o0 o1"],
    ["a mask just past a box's edge, within the smoothing margin", [box(0.1, 0.1, 0.5, 0.9), box(0.502, 0.3, 0.7, 0.7)],
      [mask(0.1, 0.1, 0.5, 0.9), mask(0.502, 0.3, 0.7, 0.7)], "m0 o0 m1 o1"],
  ];
  for (const [what, boxes, masks, want] of cases) {
    const results = boxes.map((b, i) => inst(i, b));
    assert.equal(order(results, masks), want, what);
  }
});

test("a group is stretched over the part of the image its masks cover, with a margin", () => {
  // two overlapping masks inside one large box: one group over the rectangle holding both
  const results = [inst(0, [0, 0, 1, 1]), inst(1, [0.2, 0.3, 0.7, 0.7])];
  const steps = plan_overlay({
    rect: RECT, results, masks: [mask(0.125, 0.25, 0.5, 0.5), mask(0.25, 0.375, 0.75, 0.625)],
    selection: [], hovered: null, lw: SIDE, lh: SIDE,
  });
  assert.equal(steps.length, 3);
  assert.deepEqual(steps[0].masks, [0, 1]);
  const m = STRETCH_MARGIN;
  const part = { x: 36 - m, y: 72 - m, w: 216 - 36 + 2 * m, h: 180 - 72 + 2 * m };
  assert.deepEqual(steps[0].part, part);
  const k = RECT.w / SIDE;
  for (const [got, want] of [
    [steps[0].dest.x, RECT.x + part.x * k], [steps[0].dest.w, part.w * k],
    [steps[0].dest.y, RECT.y + part.y * (RECT.h / SIDE)], [steps[0].dest.h, part.h * (RECT.h / SIDE)],
  ])
    assert.ok(Math.abs(got - want) < 1e-9, `${got} != ${want}`);
  // at the layer's edge the part stops there
  const edge = plan_overlay({ rect: RECT, results: [inst(0, [0, 0, 1, 1])], masks: [mask(0, 0, 1, 1)], selection: [], hovered: null, lw: SIDE, lh: SIDE });
  assert.deepEqual(edge[0].part, { x: 0, y: 0, w: SIDE, h: SIDE });
});

test("no part of the image is stretched more often than drawing each mask on its own part would", () => {
  // soft-edged ellipses of several sizes scattered over the image, like a crowded result
  const results = [];
  const masks = [];
  for (let i = 0; i < 20; i++) {
    const cx = 40 + ((i * 53) % 210), cy = 40 + ((i * 97) % 210), rx = 20 + (i % 5) * 8, ry = 18 + (i % 7) * 6;
    const data = new Uint8Array(SIDE * SIDE);
    for (let y = 0; y < SIDE; y++)
      for (let x = 0; x < SIDE; x++) data[y * SIDE + x] = Math.hypot((x - cx) / rx, (y - cy) / ry) < 1.1 ? 200 : 0;
    results.push(inst(i, [(cx - rx) / SIDE, (cy - ry) / SIDE, (cx + rx) / SIDE, (cy + ry) / SIDE]));
    masks.push({ extent: mask_extent(data, SIDE, SIDE) });
  }
  const steps = plan_overlay({ rect: RECT, results, masks, selection: [], hovered: null, lw: SIDE, lh: SIDE });
  const area = (r) => r.w * r.h;
  const stretched = steps.filter((s) => s.masks).reduce((sum, s) => sum + area(s.part), 0);
  const own = masks.reduce((sum, m) => {
    const only = plan_overlay({ rect: RECT, results: [results[0]], masks: [m], selection: [], hovered: null, lw: SIDE, lh: SIDE });
    return sum + area(only[0].part);
  }, 0);
  assert.ok(stretched <= own, `${stretched} > ${own}`);
  // every instance drawn once, masks in list order, each outline after its own mask
  const seen = steps.map((s) => (s.masks ? s.masks.map((p) => `m${p}`) : [`o${s.outline}`])).flat();
  assert.deepEqual(seen.filter((x) => x[0] === "m"), results.map((_, p) => `m${p}`));
  assert.deepEqual(seen.filter((x) => x[0] === "o").sort(), results.map((_, p) => `o${p}`).sort());
  for (let p = 0; p < 20; p++) assert.ok(seen.indexOf(`m${p}`) < seen.indexOf(`o${p}`), `outline ${p} before its mask`);
});

test("outline widths follow selection and hover", () => {
  const results = [inst(7, [0.1, 0.1, 0.2, 0.2]), inst(8, [0.3, 0.3, 0.4, 0.4]), inst(9, [0.5, 0.5, 0.6, 0.6])];
  const steps = plan_overlay({ rect: RECT, results, masks: [null, null, null], selection: [7], hovered: 9, lw: SIDE, lh: SIDE });
  assert.deepEqual(steps.map((s) => [s.outline, s.line]), [[0, 2.5], [1, 1.25], [2, 2.5]]);
  const box = steps[1].box;
  for (const [got, want] of [[box.x, 280], [box.y, 200], [box.w, 90], [box.h, 60]]) assert.ok(Math.abs(got - want) < 1e-9, `${got} != ${want}`);
});

test("a mask's extent is where its levels are not zero", () => {
  const grid = (rows) => Uint8Array.from(rows.join("").split("").map(Number));
  const cases = [
    [grid(["0000", "0000", "0000"]), null],
    [grid(["0000", "0100", "0000"]), { x0: 1 / 4, y0: 1 / 3, x1: 2 / 4, y1: 2 / 3 }],
    [grid(["1000", "0000", "0001"]), { x0: 0, y0: 0, x1: 1, y1: 1 }],
    [grid(["0000", "0110", "0010"]), { x0: 1 / 4, y0: 1 / 3, x1: 3 / 4, y1: 1 }],
  ];
  for (const [data, want] of cases) assert.deepEqual(mask_extent(data, 4, 3), want, String(data));
});
