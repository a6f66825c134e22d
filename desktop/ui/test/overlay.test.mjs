// The mask overlay read back from its canvas, hit testing on mask pixels, and the rebuild of the
// masks when results come quickly or a mask cannot be decoded.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { image_point, launch, overlay_pixels, rects, show_image, show_result } from "./harness/page_harness.mjs";
import { encode_png, MASK_SIDE, mask_png_base64, rect_mask } from "./harness/png.mjs";

let env;
before(async () => (env = await launch()));
after(async () => env && (await env.close()));

const PALETTE = ["#4aa8d0", "#e0b53f", "#d9705f", "#58ba7d", "#a678cf", "#dd8b45"];
const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

function assert_pixel(got, [r, g, b], alpha, what) {
  const ok = Math.abs(got[0] - r) <= 3 && Math.abs(got[1] - g) <= 3 && Math.abs(got[2] - b) <= 3 && Math.abs(got[3] - alpha) <= 2;
  assert.ok(ok, `${what}: got ${got}, want ${[r, g, b, alpha]}`);
}

// Stage-relative CSS point of normalised image coordinates.
async function stage_point(p, x, y) {
  const { stage, image } = await rects(p);
  return [image.left - stage.left + x * image.width, image.top - stage.top + y * image.height];
}

const stripe = (p, n, extra = {}) => ({
  index: p, score: 0.9 - p * 0.01, bbox: [p / n, 0.1, (p + 1) / n, 0.9], maskPng: rect_mask(p / n, 0.1, (p + 1) / n, 0.9), ...extra,
});

test("each mask in its list position's colour, with the hovered, selected and plain alphas", async () => {
  const p = await env.open();
  await show_image(env, p);
  const n = 7;
  await show_result(p, Array.from({ length: n }, (_, i) => stripe(i, n)));
  await p.page.locator(".row").nth(2).click(); // deselect the third
  await p.page.locator(".row").nth(1).hover(); // hover the second
  await p.settle();
  const points = [];
  for (let i = 0; i < n; i++) points.push(await stage_point(p, (i + 0.5) / n, 0.5));
  const px = await overlay_pixels(p, points);
  for (let i = 0; i < n; i++) {
    const alpha = i === 1 ? 166 : i === 2 ? 71 : 128; // 0.65, 0.28, 0.5 of 255
    assert_pixel(px[i], rgb(PALETTE[i % 6]), alpha, `instance ${i + 1}`);
  }
  await p.close();
});

test("box outlines: 2.5 px when selected or hovered, 1.25 px otherwise, sharp at any pixel ratio", async () => {
  for (const dpr of [1, 2]) {
    const p = await env.open({ dpr });
    await show_image(env, p);
    // masks smaller than their boxes, so the outline stands alone at the box's left edge
    const inst = (i, x0) => ({ index: i, score: 0.5, bbox: [x0, 0.2, x0 + 0.3, 0.8], maskPng: rect_mask(x0 + 0.1, 0.4, x0 + 0.2, 0.6) });
    await show_result(p, [inst(0, 0.1), inst(1, 0.6)]);
    await p.page.locator(".row").nth(1).click(); // deselect the second
    await p.page.mouse.move(1, 1);
    await p.settle();
    const ink = await p.page.evaluate(([a, b]) => {
      const c = document.querySelector(".stage canvas");
      const r = c.width / c.clientWidth;
      const ctx = c.getContext("2d");
      // summed alpha across a horizontal line through a box's left edge, in CSS pixels
      return [a, b].map(([x, y]) => {
        const d = ctx.getImageData(Math.floor((x - 6) * r), Math.floor(y * r), Math.ceil(12 * r), 1).data;
        let sum = 0;
        for (let i = 3; i < d.length; i += 4) sum += d[i];
        return sum / 255 / r;
      });
    }, [await stage_point(p, 0.1, 0.5), await stage_point(p, 0.6, 0.5)]);
    assert.ok(Math.abs(ink[0] - 2.5) < 0.3, `selected outline at ratio ${dpr}: ${ink[0]}`);
    assert.ok(Math.abs(ink[1] - 1.25) < 0.3, `plain outline at ratio ${dpr}: ${ink[1]}`);
    const size = await p.page.evaluate(() => {
      const c = document.querySelector(".stage canvas");
      const s = document.querySelector(".stage");
      return [c.width, c.height, s.clientWidth, s.clientHeight];
    });
    assert.deepEqual(size.slice(0, 2), [size[2] * dpr, size[3] * dpr]);
    await p.close();
  }
});

// The page point of a line along x = `nx` (normalised) whose canvas pixel column lies wholly
// under a stroke of `width` CSS pixels centred on it (ratio 1), at height `ny`.
async function under_vertical_stroke(p, nx, ny, width) {
  const [x, y] = await stage_point(p, nx, ny);
  return [Math.ceil(x - width / 2) + 0.5, y];
}

// Counts the stretches of mask layers onto the overlay canvas during one redraw.
async function stretches_per_redraw(p) {
  return p.page.evaluate(() => {
    const overlay = document.querySelector(".stage canvas");
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    let count = 0;
    CanvasRenderingContext2D.prototype.drawImage = function (...args) {
      if (this.canvas === overlay) count++;
      return draw.apply(this, args);
    };
    window.dispatchEvent(new Event("resize")); // redraws at once
    CanvasRenderingContext2D.prototype.drawImage = draw;
    return count;
  });
}

test("each instance's mask, then its outline: a later mask covers an earlier outline, a later outline lies over an earlier mask", async () => {
  const p = await env.open();
  await show_image(env, p);
  const [a, b] = [rgb(PALETTE[0]), rgb(PALETTE[1])];
  // A's right edge runs through B's mask; B's left edge runs through A's mask. Both selected: 2.5 px.
  await show_result(p, [
    { index: 0, score: 0.9, bbox: [0.1, 0.2, 0.45, 0.8], maskPng: rect_mask(0.1, 0.2, 0.45, 0.8) },
    { index: 1, score: 0.8, bbox: [0.3, 0.3, 0.7, 0.7], maskPng: rect_mask(0.3, 0.3, 0.7, 0.7) },
  ]);
  const cases = [
    ["A's outline under B's mask", await under_vertical_stroke(p, 0.45, 0.5, 2.5), a.map((v, i) => Math.round((v + b[i]) / 2))],
    ["A's outline where no later mask lies", await under_vertical_stroke(p, 0.45, 0.25, 2.5), a],
    ["B's outline over A's mask", await under_vertical_stroke(p, 0.3, 0.5, 2.5), b],
  ];
  const px = await overlay_pixels(p, cases.map(([, point]) => point));
  cases.forEach(([what, , colour], i) => assert_pixel(px[i], colour, 255, what));
  assert.equal(await stretches_per_redraw(p), 2, "the masks are stretched in two groups");

  // A small mask inside a large box: one stretch for both masks, the outlines over them.
  await show_result(p, [
    { index: 0, score: 0.9, bbox: [0.05, 0.05, 0.95, 0.95], maskPng: rect_mask(0.1, 0.1, 0.9, 0.9) },
    { index: 1, score: 0.8, bbox: [0.3, 0.3, 0.5, 0.5], maskPng: rect_mask(0.3, 0.3, 0.5, 0.5) },
  ]);
  assert.equal(await stretches_per_redraw(p), 1, "one stretch for masks no outline runs through");
  const [inside_a, inside_b, edge_b] = await overlay_pixels(p, [
    await stage_point(p, 0.7, 0.7), await stage_point(p, 0.4, 0.4), await under_vertical_stroke(p, 0.3, 0.4, 2.5),
  ]);
  assert_pixel(inside_a, a, 128, "A's mask");
  assert_pixel(inside_b, a.map((v, i) => Math.round((v + 2 * b[i]) / 3)), 191, "B's mask over A's");
  assert_pixel(edge_b, b, 255, "B's outline");
  await p.close();
});

test("a mask stretched over only its part of the image gives the pixels of a stretch over all of it", async () => {
  for (const dpr of [1, 2]) {
    const p = await env.open({ dpr });
    await show_image(env, p, { width: 1200, height: 800 });
    // a soft ellipse, so the smoothing filter has edges to work on
    const maskPng = mask_png_base64((x, y) => {
      const d = Math.hypot((x - 100) / 40, (y - 170) / 25);
      return d < 0.8 ? 255 : d < 1.2 ? Math.round(255 * (1.2 - d) * 2.5) : 0;
    });
    await show_result(p, [{ index: 0, score: 0.9, bbox: [0.2, 0.45, 0.5, 0.75], maskPng }]);
    const diff = await p.page.evaluate(async ([png, colour]) => {
      const overlay = document.querySelector(".stage canvas");
      const stage = document.querySelector(".stage").getBoundingClientRect();
      const img = document.querySelector(".frame img").getBoundingClientRect();
      const rect = { x: img.left - stage.left, y: img.top - stage.top, w: img.width, h: img.height };
      // the mask tinted as the page tints it: the colour, alpha = grey level
      const source = new Image();
      source.src = `data:image/png;base64,${png}`;
      await source.decode();
      const mask = document.createElement("canvas");
      mask.width = mask.height = source.naturalWidth;
      const mctx = mask.getContext("2d", { willReadFrequently: true });
      mctx.drawImage(source, 0, 0);
      const px = mctx.getImageData(0, 0, mask.width, mask.height);
      const [r, g, b] = [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16));
      for (let i = 0; i < px.data.length; i += 4) px.data.set([r, g, b, px.data[i]], i);
      mctx.putImageData(px, 0, 0);
      const layer = document.createElement("canvas");
      layer.width = layer.height = mask.width;
      const lctx = layer.getContext("2d");
      lctx.globalAlpha = 0.5;
      lctx.drawImage(mask, 0, 0);
      // the whole layer stretched over the image, then the outline, on a canvas like the overlay
      const ref = document.createElement("canvas");
      ref.width = overlay.width;
      ref.height = overlay.height;
      const k = overlay.width / overlay.clientWidth;
      const ctx = ref.getContext("2d", { willReadFrequently: true });
      ctx.setTransform(k, 0, 0, k, 0, 0);
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = "high";
      ctx.drawImage(layer, rect.x, rect.y, rect.w, rect.h);
      ctx.strokeStyle = colour;
      ctx.lineWidth = 2.5;
      ctx.strokeRect(rect.x + 0.2 * rect.w, rect.y + 0.45 * rect.h, 0.3 * rect.w, 0.3 * rect.h);
      const want = ctx.getImageData(0, 0, ref.width, ref.height).data;
      const got = overlay.getContext("2d").getImageData(0, 0, ref.width, ref.height).data;
      // compared as drawn: colour times alpha (read back, a faint pixel's colour is rounded coarsely)
      let worst = 0, painted = 0;
      for (let i = 0; i < want.length; i += 4) {
        for (let c = 0; c < 3; c++)
          worst = Math.max(worst, Math.abs(want[i + c] * want[i + 3] - got[i + c] * got[i + 3]) / 255);
        worst = Math.max(worst, Math.abs(want[i + 3] - got[i + 3]));
        if (want[i + 3] > 0) painted++;
      }
      return { worst, painted };
    }, [maskPng, PALETTE[0]]);
    assert.ok(diff.painted > 1000, `ratio ${dpr}: the reference drew the mask (${diff.painted} pixels)`);
    assert.ok(diff.worst <= 3, `ratio ${dpr}: ${JSON.stringify(diff)}`);
    await p.close();
  }
});

test("a box drag draws a white dashed box (6 on, 4 off) over the masks", async () => {
  const p = await env.open();
  await show_image(env, p);
  await show_result(p, [stripe(0, 1)]);
  const [sx, sy] = await stage_point(p, 0.3, 0.5);
  const { stage } = await rects(p);
  await p.page.mouse.move(stage.left + sx, stage.top + sy);
  await p.page.mouse.down();
  await p.page.mouse.move(stage.left + sx + 100, stage.top + sy + 60);
  await p.settle();
  // whiteness along the box's top edge: the best of the rows the 1.5 px line touches
  const white = await p.page.evaluate(([x, y]) => {
    const ctx = document.querySelector(".stage canvas").getContext("2d");
    const out = [];
    for (let i = 0; i < 100; i++) {
      let best = false;
      for (let dy = -1; dy <= 1; dy++) {
        const d = ctx.getImageData(Math.round(x) + i, Math.floor(y) + dy, 1, 1).data;
        if (d[0] > 180 && d[1] > 220 && d[3] > 200) best = true; // white over the blue mask
      }
      out.push(best);
    }
    return out;
  }, [sx, sy]);
  const runs = white.join("").replaceAll("true", "1").replaceAll("false", "0");
  assert.match(runs, /^1{5,7}0{3,5}1{5,7}0{3,5}1{5,7}/, runs);
  await p.page.mouse.up();
  await p.close();
});

test("hit testing reads the mask pixel: 128 misses, 129 hits, the earliest of overlapping instances wins", async () => {
  const p = await env.open();
  await show_image(env, p);
  await show_result(p, [
    // left half 128, right half 129
    { index: 0, score: 0.9, bbox: [0, 0, 1, 0.5], maskPng: mask_png_base64((x, y) => (y < 144 ? (x < 144 ? 128 : 129) : 0)) },
    // overlaps the first's right part
    { index: 1, score: 0.8, bbox: [0.5, 0, 1, 1], maskPng: rect_mask(0.5, 0, 1, 1) },
  ]);
  // where they overlap the later instance (alpha 0.5) is drawn over the earlier one (129/255 x 0.5)
  const [overlap] = await overlay_pixels(p, [await stage_point(p, 0.75, 0.25)]);
  const [a, b, wa, wb] = [rgb(PALETTE[0]), rgb(PALETTE[1]), (129 / 255) * 0.5 * 0.5, 0.5];
  const want = a.map((v, i) => Math.round((wa * v + wb * b[i]) / (wa + wb)));
  assert_pixel(overlap, want, Math.round((wa + wb) * 255), "the overlap");
  await p.clear_calls();
  const click = async (x, y) => {
    const pt = await image_point(p, x, y);
    await p.page.mouse.click(pt.x, pt.y);
    await p.settle();
  };
  await click(0.25, 0.25); // 128: no instance, a point search
  assert.equal((await p.calls_of("segment_point")).length, 1);
  await p.emit("spotra:result", { id: 5, ok: false, kind: "text", instances: [], error: "no" });
  await click(0.75, 0.25); // both cover it: the first is toggled
  assert.deepEqual(await p.page.locator(".row").evaluateAll((rows) => rows.map((r) => r.classList.contains("selected"))), [false, true]);
  await click(0.75, 0.75); // only the second
  assert.deepEqual(await p.page.locator(".row").evaluateAll((rows) => rows.map((r) => r.classList.contains("selected"))), [false, false]);
  assert.equal((await p.calls_of("segment_point")).length, 1);
  await p.close();
});

test("two results in quick succession with a slow first decode: the second set's masks show", async () => {
  const p = await env.open();
  await show_image(env, p);
  // the next mask decode takes 300 ms
  await p.page.evaluate(() => {
    const decode = HTMLImageElement.prototype.decode;
    let slow = true;
    HTMLImageElement.prototype.decode = function () {
      const wait = slow ? 300 : 0;
      slow = false;
      return new Promise((r) => setTimeout(r, wait)).then(() => decode.call(this));
    };
  });
  await p.emit("spotra:result", {
    id: 2, ok: true, kind: "text", error: null,
    instances: [0, 1].map((i) => ({ index: i, score: 0.9, bbox: [0, 0, 0.5, 1], maskPng: rect_mask(0, 0, 0.5, 1) })),
  });
  await show_result(p, [{ index: 0, score: 0.7, bbox: [0.5, 0, 1, 1], maskPng: rect_mask(0.5, 0, 1, 1) }]);
  await p.page.waitForTimeout(500);
  await p.page.evaluate(() => window.dispatchEvent(new Event("resize")));
  await p.settle();
  const [left, right] = await overlay_pixels(p, [await stage_point(p, 0.25, 0.5), await stage_point(p, 0.75, 0.5)]);
  assert.equal(left[3], 0, `no mask of the first set: ${left}`);
  assert_pixel(right, rgb(PALETTE[0]), 128, "the second set's mask");
  // hovering where the first set was finds nothing
  const pt = await image_point(p, 0.25, 0.5);
  await p.page.mouse.move(pt.x, pt.y);
  await p.settle();
  assert.equal(await p.page.locator(".stage.pointing").count(), 0);
  await p.close();
});

test("an undecodable mask leaves its instance as a box; the other masks still show", async () => {
  const p = await env.open();
  await show_image(env, p);
  await show_result(p, [
    { index: 0, score: 0.9, bbox: [0.1, 0.1, 0.4, 0.9], maskPng: "bm90IGEgcG5n" },
    { index: 1, score: 0.8, bbox: [0.6, 0.1, 0.9, 0.9], maskPng: rect_mask(0.6, 0.1, 0.9, 0.9) },
  ]);
  const [inside_bad, edge_bad, inside_good] = await overlay_pixels(p, [
    await stage_point(p, 0.25, 0.5),
    (await stage_point(p, 0.1, 0.5)).map((v, i) => (i === 0 ? v : v)),
    await stage_point(p, 0.75, 0.5),
  ]);
  assert.equal(inside_bad[3], 0, "no mask");
  assert.ok(edge_bad[3] > 100, `its outline: ${edge_bad}`);
  assert_pixel(inside_good, rgb(PALETTE[1]), 128, "the next mask");
  // a click inside the undecodable instance is no hit: it searches
  await p.clear_calls();
  const pt = await image_point(p, 0.25, 0.5);
  await p.page.mouse.click(pt.x, pt.y);
  await p.settle();
  assert.equal((await p.calls_of("segment_point")).length, 1);
  await p.close();
});

test("masks in other PNG forms (RGB, grey with a gamma chunk) are drawn and hit like grey ones", async () => {
  const p = await env.open();
  await show_image(env, p);
  const level = (x) => (x < 144 ? 255 : 0); // left half
  const rgb_px = new Uint8Array(MASK_SIDE * MASK_SIDE * 3);
  for (let i = 0; i < MASK_SIDE * MASK_SIDE; i++) rgb_px.fill(level(i % MASK_SIDE), 3 * i, 3 * i + 3);
  const forms = [
    encode_png(MASK_SIDE, MASK_SIDE, 3, rgb_px).toString("base64"),
    mask_png_base64(level, MASK_SIDE, { extra: [["gAMA", [0, 1, 0x86, 0xa0]]] }), // gamma 1.0
  ];
  for (const maskPng of forms) {
    await show_result(p, [{ index: 0, score: 0.9, bbox: [0, 0, 0.5, 1], maskPng }]);
    const [inside, outside] = await overlay_pixels(p, [await stage_point(p, 0.25, 0.5), await stage_point(p, 0.75, 0.5)]);
    assert_pixel(inside, rgb(PALETTE[0]), 128, "inside");
    assert.equal(outside[3], 0, "outside");
    const pt = await image_point(p, 0.25, 0.5);
    await p.page.mouse.click(pt.x, pt.y); // a hit: deselects it
    await p.settle();
    assert.equal(await p.text(".panel-title"), "Found 1 · 0 selected");
  }
  await p.close();
});

test("a footer message growing to three lines moves the image up; the masks move with it", async () => {
  const p = await env.open();
  await show_image(env, p);
  await show_result(p, [{ index: 0, score: 0.9, bbox: [0, 0, 0.5, 1], maskPng: rect_mask(0, 0, 0.5, 1) }]);
  const before = (await rects(p)).image.top;
  await p.emit("spotra:opened-error", { id: 3, message: `could not open image: /${"nested-folder/".repeat(400)}x.png` });
  const after = (await rects(p)).image.top;
  assert.ok(before - after > 10, `the image moved up by ${before - after} px`);
  const [top_row, above] = await overlay_pixels(p, [await stage_point(p, 0.25, 0.005), await stage_point(p, 0.25, -0.005)]);
  assert_pixel(top_row, rgb(PALETTE[0]), 128, "the mask on the image's top row");
  assert.equal(above[3], 0, `nothing above the image: ${above}`);
  await p.close();
});

test("opening another image clears the overlay", async () => {
  const p = await env.open();
  await show_image(env, p);
  await show_result(p, [stripe(0, 1)]);
  await p.emit("shell:drop", { kind: "drop", paths: ["/pics/next.png"] });
  await show_image(env, p, { path: "/cache/view/2.png", width: 600, height: 900 });
  const [centre] = await overlay_pixels(p, [await stage_point(p, 0.5, 0.5)]);
  assert.equal(centre[3], 0);
  assert.equal(await p.text(".panel-title"), "Found 0");
  await p.close();
});
