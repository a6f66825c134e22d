// The result panel: its texts, selection order, export and copy with their notices and errors,
// and what a failed or empty search does.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launch, show_image, show_result } from "./harness/page_harness.mjs";
import { rect_mask } from "./harness/png.mjs";

let env;
before(async () => (env = await launch()));
after(async () => env && (await env.close()));

const instance = (index, score) => ({
  index, score, bbox: [index * 0.2, 0.1, index * 0.2 + 0.15, 0.9], maskPng: rect_mask(index * 0.2, 0.1, index * 0.2 + 0.15, 0.9),
});

async function page_with(instances, answers = {}) {
  const p = await env.open({ answers: { "dialog:save": { value: "/out/cut.png" }, ...answers } });
  await show_image(env, p);
  await show_result(p, instances);
  await p.clear_calls();
  return p;
}

const rows = (p) => p.page.locator(".row").allInnerTexts();
const export_args = async (p) => (await p.calls_of("export_cutout")).map((a) => a.indices);

test("the list: title, rows with instance numbers and whole-percent scores, all selected", async () => {
  const p = await page_with([instance(0, 0.875), instance(1, 0.5), instance(2, 0.0749)]);
  assert.equal(await p.text(".panel-title"), "Found 3 · 3 selected");
  assert.deepEqual((await rows(p)).map((t) => t.replace(/\s+/g, " ")), ["Instance 1 88%", "Instance 2 50%", "Instance 3 7%"]);
  assert.deepEqual(
    await p.page.locator(".row .swatch").evaluateAll((s) => s.map((e) => getComputedStyle(e).backgroundColor)),
    ["rgb(74, 168, 208)", "rgb(224, 181, 63)", "rgb(217, 112, 95)"],
  );
  assert.equal(await p.page.locator("text=Each instance as its own file").count(), 1);
  await p.close();
});

test("export sends the selection in the order it was made, else every instance in list order", async () => {
  const p = await page_with([instance(0, 0.9), instance(1, 0.8), instance(2, 0.7)]);
  const save = async () => {
    await p.page.click("text=Export cutout (PNG)");
    await p.settle();
  };
  await save(); // all new results are selected
  for (const i of [0, 1, 2]) await p.page.locator(".row").nth(i).click(); // deselect all
  assert.equal(await p.text(".panel-title"), "Found 3 · 0 selected");
  await save();
  await p.page.locator(".row").nth(2).click();
  await p.page.locator(".row").nth(0).click();
  await save();
  assert.deepEqual(await export_args(p), [[0, 1, 2], [0, 1, 2], [2, 0]]);
  await p.page.click("text=Copy to clipboard");
  await p.settle();
  assert.deepEqual(await p.calls_of("copy_cutout"), [{ indices: [2, 0] }]);
  assert.deepEqual((await p.calls_of("dialog:save"))[0], { defaultPath: "cutout.png", filters: [{ name: "PNG image", extensions: ["png"] }] });
  const [first] = await p.calls_of("export_cutout");
  assert.deepEqual(first, { indices: [0, 1, 2], dest: "/out/cut.png", crop: true, separate: false });
  await p.close();
});

test("the separate-files choice is kept and sent even when a single result hides it", async () => {
  const p = await page_with([instance(0, 0.9), instance(1, 0.8)]);
  await p.page.check("text=Each instance as its own file");
  await show_result(p, [instance(0, 0.6)]);
  assert.equal(await p.page.locator("text=Each instance as its own file").count(), 0);
  await p.page.click("text=Export cutout (PNG)");
  await p.settle();
  assert.deepEqual(await p.calls_of("export_cutout"), [{ indices: [0], dest: "/out/cut.png", crop: true, separate: true }]);
  await p.close();
});

test("export and copy outcomes: notices, errors and their fallbacks", async () => {
  const p = await page_with([instance(0, 0.9)]);
  const cases = [
    [{ ok: true, dest: "/out/cut.png", error: null }, "Saved /out/cut.png", null],
    [{ ok: true, dest: "2 files in /out", error: null }, "Saved 2 files in /out", null],
    [{ ok: true, dest: "clipboard", error: null }, "Copied to clipboard", null],
    [{ ok: false, dest: null, error: "instance 3 out of range" }, "instance 3 out of range", "error"],
    [{ ok: false, dest: null, error: null }, "export failed", "error"],
    [{ ok: false, dest: null }, "export failed", "error"],
  ];
  for (const [payload, text, cls] of cases) {
    // each case from a clean footer: a search start clears the error
    await p.page.fill(".prompt input", "x");
    await p.page.press(".prompt input", "Enter");
    await p.emit("spotra:result", { id: 1, ok: true, kind: "text", instances: [instance(0, 0.9)], error: null });
    await p.emit("spotra:export", { id: 2, ...payload });
    assert.equal(await p.text("footer"), text, JSON.stringify(payload));
    assert.equal(await p.page.locator("footer span").getAttribute("class"), cls);
  }
  await p.close();
});

test("rejected export and copy show the rejection; a cancelled save dialog sends nothing", async () => {
  const p = await page_with([instance(0, 0.9)], { export_cutout: { error: "worker is not running" }, copy_cutout: { error: "no copy" } });
  await p.page.click("text=Export cutout (PNG)");
  await p.settle();
  assert.equal(await p.text("footer"), "worker is not running");
  await p.page.click("text=Copy to clipboard");
  await p.settle();
  assert.equal(await p.text("footer"), "no copy");
  await p.set_answer("dialog:save", { value: null });
  await p.clear_calls();
  await p.page.click("text=Export cutout (PNG)");
  await p.settle();
  assert.deepEqual((await p.calls()).map((c) => c.cmd), ["dialog:save"]);
  assert.equal(await p.text("footer"), "no copy", "the footer stays as it was");
  await p.close();
});

test("an empty result: Found 0, the empty-list text and a notice that the next results clear", async () => {
  const p = await page_with([instance(0, 0.9)]);
  await show_result(p, []);
  assert.equal(await p.text(".panel-title"), "Found 0");
  assert.equal(await p.text(".empty"), "No results yet. Click an object, drag a box, or type a prompt.");
  assert.equal(await p.text("footer"), "Nothing found — try a different prompt or click closer to the object.");
  assert.ok(await p.page.locator("text=Export cutout (PNG)").isDisabled());
  assert.ok(await p.page.locator("text=Copy to clipboard").isDisabled());
  await show_result(p, [instance(0, 0.9)]);
  assert.notEqual(await p.text("footer"), "Nothing found — try a different prompt or click closer to the object.");
  await p.close();
});

test("a failed search keeps the previous results and shows its error or the fallback", async () => {
  const p = await page_with([instance(0, 0.9), instance(1, 0.8)]);
  await p.page.locator(".row").nth(0).click();
  for (const [error, text] of [["engine not loaded: gone", "engine not loaded: gone"], [null, "segmentation failed"]]) {
    await p.emit("spotra:result", { id: 3, ok: false, kind: "text", instances: [], error });
    assert.equal(await p.text("footer"), text);
    assert.equal(await p.text(".panel-title"), "Found 2 · 1 selected");
  }
  // a not-loaded answer has no kind and no instances
  await p.emit("spotra:result", { error: "engine not loaded: x", id: 4, message: "engine not loaded: x", ok: false });
  assert.equal(await p.text(".panel-title"), "Found 2 · 1 selected");
  await p.close();
});

test("export and copy are disabled while busy; hovering a row still highlights", async () => {
  const p = await page_with([instance(0, 0.9)]);
  await p.emit("spotra:status", { state: "working", message: null, device: "Cpu" });
  assert.ok(await p.page.locator("text=Export cutout (PNG)").isDisabled());
  assert.ok(await p.page.locator("text=Copy to clipboard").isDisabled());
  await p.page.locator(".row").nth(0).hover();
  await p.settle();
  assert.equal(await p.page.locator(".stage.pointing").count(), 1);
  await p.close();
});
