// Mouse gestures on the Find stage: clicks, boxes, zoom, pan, reset, and what busy blocks.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { image_point, launch, rects, show_image, show_result, view_transform } from "./harness/page_harness.mjs";
import { rect_mask } from "./harness/png.mjs";

let env;
before(async () => (env = await launch()));
after(async () => env && (await env.close()));

const near = (a, b, eps = 0.004) => Math.abs(a - b) <= eps;

async function ready_page() {
  const p = await env.open();
  await show_image(env, p, { width: 900, height: 600 });
  await p.clear_calls();
  return p;
}

// Presses at `from`, moves through `path`, releases at the last point; button "left" by default.
async function drag(p, from, path, button = "left") {
  await p.page.mouse.move(from.x, from.y);
  await p.page.mouse.down({ button });
  for (const pt of path) await p.page.mouse.move(pt.x, pt.y);
  await p.page.mouse.up({ button });
  await p.settle();
}

const searches = async (p) =>
  (await p.calls()).filter((c) => c.cmd.startsWith("segment_")).map((c) => ({ cmd: c.cmd, ...c.args }));

test("left press and release: a click within 4 pixels, a box beyond, tiny or outside boxes dropped", async () => {
  const p = await ready_page();
  const { stage, image } = await rects(p);
  const at = (x, y) => ({ x: image.left + x * image.width, y: image.top + y * image.height });
  const cases = [
    // [name, press, moves, expected searches]
    ["still click", at(0.5, 0.5), [], [{ cmd: "segment_point", x: 0.5, y: 0.5 }]],
    ["4 px away and back is a click at the release", at(0.5, 0.5), [{ x: at(0.5, 0.5).x + 4, y: at(0.5, 0.5).y }],
      [{ cmd: "segment_point", x: 0.5 + 4 / image.width, y: 0.5 }]],
    ["5 px away and back is a box (of no size)", at(0.5, 0.5), [{ x: at(0.5, 0.5).x + 5, y: at(0.5, 0.5).y }, at(0.5, 0.5)], []],
    ["a flat box is dropped", at(0.2, 0.5), [at(0.8, 0.5)], []],
    ["a box", at(0.2, 0.3), [at(0.5, 0.4), at(0.6, 0.7)],
      [{ cmd: "segment_box", x: 0.4, y: 0.5, w: 0.4, h: 0.4, text: null }]],
    ["a box from the margin is clipped to the image", { x: stage.left + 2, y: stage.top + 2 }, [at(0.3, 0.2)],
      [{ cmd: "segment_box", x: 0.15, y: 0.1, w: 0.3, h: 0.2, text: null }]],
    ["a box wholly left of the image is dropped", { x: stage.left + 1, y: at(0, 0.2).y }, [{ x: image.left - 2, y: at(0, 0.6).y }], []],
    ["a click on the margin does nothing", { x: stage.left + 3, y: stage.top + 3 }, [], []],
  ];
  for (const [name, from, path, want] of cases) {
    await p.clear_calls();
    await drag(p, from, path);
    const got = await searches(p);
    assert.equal(got.length, want.length, `${name}: ${JSON.stringify(got)}`);
    for (let i = 0; i < want.length; i++) {
      for (const [k, v] of Object.entries(want[i])) {
        if (typeof v === "number") assert.ok(near(got[i][k], v), `${name}: ${k} ${got[i][k]} vs ${v}`);
        else assert.equal(got[i][k], v, `${name}: ${k}`);
      }
    }
    // let the next gesture find the page idle again
    if (want.length) await p.emit("spotra:result", { id: 1, ok: false, kind: "text", instances: [], error: "x" });
  }
  await p.close();
});

test("a box sends the trimmed prompt, or null when the prompt is blank", async () => {
  const p = await ready_page();
  for (const [typed, want] of [["  red car ", "red car"], ["   ", null]]) {
    await p.page.fill(".prompt input", typed);
    await p.clear_calls();
    await drag(p, await image_point(p, 0.1, 0.1), [await image_point(p, 0.4, 0.4)]);
    assert.equal((await p.calls_of("segment_box"))[0].text, want, JSON.stringify(typed));
    await p.emit("spotra:result", { id: 1, ok: true, kind: "box", instances: [], error: null });
  }
  await p.close();
});

test("zoom about the pointer, pan with other buttons: normalised points stay what they were", async () => {
  const p = await ready_page();
  const target = await image_point(p, 0.25, 0.75);
  await p.page.mouse.move(target.x, target.y);
  await p.page.mouse.wheel(0, -300);
  await p.settle();
  const zoomed = await view_transform(p);
  assert.ok(near(zoomed.scale, Math.exp(0.45), 1e-4), JSON.stringify(zoomed));
  const after_zoom = await image_point(p, 0.25, 0.75);
  assert.ok(near(after_zoom.x, target.x, 0.5) && near(after_zoom.y, target.y, 0.5), "the point under the pointer stays");
  // right-drag and middle-drag pan by the movement after the threshold
  await drag(p, target, [{ x: target.x + 3, y: target.y }, { x: target.x + 43, y: target.y - 20 }], "right");
  await drag(p, target, [{ x: target.x, y: target.y + 10 }, { x: target.x, y: target.y + 30 }], "middle");
  const panned = await view_transform(p);
  assert.ok(near(panned.tx - zoomed.tx, 40, 1e-3) && near(panned.ty - zoomed.ty, 10, 1e-3), JSON.stringify(panned));
  assert.deepEqual(await p.calls_of("segment_point"), []);
  // a click lands on the same normalised point as before zoom and pan
  const pt = await image_point(p, 0.25, 0.75);
  await drag(p, pt, []);
  const [sent] = await p.calls_of("segment_point");
  assert.ok(near(sent.x, 0.25) && near(sent.y, 0.75), JSON.stringify(sent));
  await p.close();
});

test("zoom stops at 10, zooming back to 1 resets the pan, a double-click resets all", async () => {
  const p = await ready_page();
  const c = await image_point(p, 0.5, 0.5);
  await p.page.mouse.move(c.x, c.y);
  for (let i = 0; i < 20; i++) await p.page.mouse.wheel(0, -200);
  await p.settle();
  assert.equal((await view_transform(p)).scale, 10);
  await drag(p, c, [{ x: c.x + 10, y: c.y }, { x: c.x + 60, y: c.y + 30 }], "right");
  await p.page.dblclick(".stage", { position: { x: 5, y: 5 } });
  await p.settle();
  assert.deepEqual(await view_transform(p), { scale: 1, tx: 0, ty: 0 });
  // a pan made at scale 1 (the crossing move counts from the press) stays when the wheel goes
  // down, and zooming in then out to 1 resets it
  await drag(p, c, [{ x: c.x + 2, y: c.y }, { x: c.x + 10, y: c.y }, { x: c.x + 30, y: c.y }], "right");
  await p.page.mouse.wheel(0, 100);
  await p.settle();
  assert.deepEqual(await view_transform(p), { scale: 1, tx: 28, ty: 0 });
  await p.page.mouse.wheel(0, -100);
  await p.settle();
  await p.page.mouse.wheel(0, 400);
  await p.settle();
  assert.deepEqual(await view_transform(p), { scale: 1, tx: 0, ty: 0 });
  await p.close();
});

test("leaving the stage mid-drag discards the box and sends nothing", async () => {
  const p = await ready_page();
  const a = await image_point(p, 0.2, 0.2);
  const b = await image_point(p, 0.6, 0.6);
  await p.page.mouse.move(a.x, a.y);
  await p.page.mouse.down();
  await p.page.mouse.move(b.x, b.y);
  await p.settle();
  const drawn = await p.page.evaluate(() => {
    const c = document.querySelector(".stage canvas");
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    return d.some((v, i) => i % 4 === 3 && v > 0);
  });
  assert.ok(drawn, "the box shows while dragging");
  await p.page.mouse.move(5, 5); // over the header, off the stage
  await p.page.mouse.up();
  await p.settle();
  const left = await p.page.evaluate(() => {
    const c = document.querySelector(".stage canvas");
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    return d.some((v, i) => i % 4 === 3 && v > 0);
  });
  assert.equal(left, false);
  assert.deepEqual(await searches(p), []);
  await p.close();
});

test("while busy clicks and boxes do nothing, zoom, pan and hover still work", async () => {
  const p = await ready_page();
  await show_result(p, [{ index: 0, score: 0.9, bbox: [0, 0, 0.5, 1], maskPng: rect_mask(0, 0, 0.5, 1) }]);
  await p.emit("spotra:status", { state: "working", message: null, device: "Cpu" });
  await p.clear_calls();
  const inside = await image_point(p, 0.25, 0.5);
  const empty = await image_point(p, 0.75, 0.5);
  await drag(p, empty, []);
  await drag(p, inside, []);
  await drag(p, await image_point(p, 0.6, 0.2), [await image_point(p, 0.9, 0.8)]);
  assert.deepEqual(await searches(p), []);
  assert.equal(await p.text(".panel-title"), "Found 1 · 1 selected", "the click did not toggle");
  await p.page.mouse.move(inside.x, inside.y);
  await p.settle();
  assert.ok(await p.page.locator(".stage.pointing").count(), "hover marks the instance");
  await p.page.mouse.wheel(0, -100);
  await drag(p, empty, [{ x: empty.x + 20, y: empty.y }], "right");
  const v = await view_transform(p);
  assert.ok(v.scale > 1 && v.tx !== 0, JSON.stringify(v));
  await p.close();
});

test("a click on a found instance toggles it; a double-click on empty image searches once", async () => {
  const p = await ready_page();
  await show_result(p, [{ index: 0, score: 0.9, bbox: [0, 0, 0.5, 1], maskPng: rect_mask(0, 0, 0.5, 1) }]);
  await p.clear_calls();
  const inside = await image_point(p, 0.25, 0.5);
  await drag(p, inside, []);
  assert.equal(await p.text(".panel-title"), "Found 1 · 0 selected");
  await p.page.mouse.dblclick(inside.x, inside.y);
  await p.settle();
  assert.equal(await p.text(".panel-title"), "Found 1 · 0 selected", "toggled twice");
  assert.deepEqual(await searches(p), []);
  const empty = await image_point(p, 0.75, 0.5);
  await p.page.mouse.dblclick(empty.x, empty.y);
  await p.settle();
  assert.equal((await searches(p)).length, 1);
  await p.close();
});

test("without an image, presses and the wheel do nothing; the context menu is suppressed", async () => {
  const p = await env.open();
  const { stage } = await rects(p);
  const mid = { x: stage.left + stage.width / 2, y: stage.top + stage.height / 2 };
  await drag(p, mid, []);
  await drag(p, mid, [{ x: mid.x + 50, y: mid.y + 50 }]);
  assert.deepEqual(await searches(p), []);
  const prevented = await p.page.evaluate(([x, y]) => {
    const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: x, clientY: y });
    document.querySelector(".stage").dispatchEvent(e);
    return e.defaultPrevented;
  }, [mid.x, mid.y]);
  assert.ok(prevented);
  await p.close();
});
