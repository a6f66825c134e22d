// The Batch tab: queueing by dialog and drop, enabling, the run's arguments, rows, summaries,
// cancel, rejected runs and a run ended without counts.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launch } from "./harness/page_harness.mjs";

let env;
before(async () => (env = await launch()));
after(async () => env && (await env.close()));

const IMAGES_FILTER = [{ name: "Images", extensions: ["png", "jpg", "jpeg", "bmp", "gif", "webp", "tif", "tiff"] }];
const READY = { state: "ready", message: null, device: "Cpu" };

async function open_batch(opts) {
  const p = await env.open(opts);
  await p.page.click(".tabs >> text=Batch");
  return p;
}

// Each shown row as [name, outcome text or "", failed].
function rows(p) {
  return p.page.$$eval(".batch-file", (els) =>
    els.map((el) => [
      el.querySelector(".name").textContent,
      el.querySelector(".outcome")?.textContent ?? "",
      el.classList.contains("failed"),
    ]),
  );
}
const names = async (p) => (await rows(p)).map((r) => r[0]);
const count = (p) => p.text(".batch-count");
const button = (p, label) => p.page.locator(".batch button", { hasText: label });

async function add_by_dialog(p, answer) {
  await p.set_answer("dialog:open", { value: answer });
  await button(p, "Add images…").click();
  await p.settle();
}

async function queue_and_type(p, paths, prompt) {
  await p.emit("shell:drop", { kind: "drop", paths });
  await p.page.fill(".batch-row input", prompt);
  await p.settle();
}

test("the queue is the union of dialog and drop paths, first-added order, images only from drops", async () => {
  const p = await open_batch();
  assert.equal(await count(p), "0 image(s) — or drop files here");
  assert.equal(await p.text(".batch-list .empty"), "Add or drop images, type a prompt, run.");
  await add_by_dialog(p, ["/p/a.png", "/p/b.jpg"]);
  await add_by_dialog(p, ["/p/b.jpg", "/p/c.gif", "/p/a.png"]);
  assert.deepEqual(await p.calls_of("dialog:open"), [
    { multiple: true, filters: IMAGES_FILTER },
    { multiple: true, filters: IMAGES_FILTER },
  ]);
  await add_by_dialog(p, "/p/single.bmp"); // one path counts as a list of one
  await add_by_dialog(p, null); // cancelled
  await p.set_answer("dialog:open", { error: "dialog failed" });
  await button(p, "Add images…").click();
  await p.settle();
  assert.equal(await p.text("footer"), "One prompt, many images — every match is exported as its own transparent PNG");
  // drops: the extension filter, then the same union (the dialog's paths keep their places)
  const drops = [
    ["/d/a.PNG", true],
    ["/d/dir.with.dots/noext", false],
    ["/d/x.tiff", true],
    ["/d/notes.txt", false],
    ["/d/folder", false],
    ["/p/c.gif", false], // already queued
    ["/P/c.gif", true], // comparison is exact
  ];
  await p.emit("shell:drop", { kind: "drop", paths: drops.map(([path]) => path) });
  await p.emit("shell:drop", { kind: "over", paths: ["/d/ignored.png"] });
  const want = ["/p/a.png", "/p/b.jpg", "/p/c.gif", "/p/single.bmp", ...drops.filter((d) => d[1]).map((d) => d[0])];
  assert.deepEqual(await names(p), want.map((x) => x.slice(x.lastIndexOf("/") + 1)));
  assert.equal(await count(p), `${want.length} image(s) — or drop files here`);
  assert.equal(await p.page.locator(".batch-list .empty").count(), 0);
  assert.deepEqual(await p.calls_of("open_image"), [], "nothing opens on the Batch tab");
  // the queue, like every batch value, survives a tab switch
  await p.page.click(".tabs >> text=Find");
  await p.page.click(".tabs >> text=Batch");
  assert.equal(await count(p), `${want.length} image(s) — or drop files here`);
  await p.close();
});

test("Run batch needs paths, a prompt that is not blank and a ready engine", async () => {
  const p = await open_batch();
  const run = button(p, "Run batch");
  const cases = [
    // [paths queued, prompt, engine state, enabled]
    [false, "cat", "ready", false],
    [true, "", "ready", false],
    [true, "   ", "ready", false],
    [true, "cat", "ready", true],
    [true, " cat ", "loading", false],
    [true, "cat", "working", false],
    [true, "cat", "error", false],
    [true, "cat", "ready", true],
  ];
  for (const [queued, prompt, state, enabled] of cases) {
    if (queued && (await count(p)).startsWith("0")) await p.emit("shell:drop", { kind: "drop", paths: ["/p/a.png"] });
    await p.emit("spotra:status", { state, message: state === "error" ? "broken" : null, device: null });
    await p.page.fill(".batch-row input", prompt);
    await p.settle();
    assert.equal(await run.isEnabled(), enabled, JSON.stringify([queued, prompt, state]));
    // queueing, the prompt and the folder stay usable whatever the engine does
    assert.ok(await button(p, "Add images…").isEnabled());
    assert.ok(await button(p, "Output folder…").isEnabled());
  }
  // Enter in the prompt field starts nothing; only the button does
  await p.page.press(".batch-row input", "Enter");
  await p.settle();
  assert.deepEqual(await p.calls_of("batch_run"), []);
  await p.close();
});

test("the run sends the whole queue, the prompt as typed and the folder or null", async () => {
  const p = await open_batch();
  await queue_and_type(p, ["/p/a.png", "/p/b.png"], "  red car ");
  assert.equal(await p.text(".batch-out"), "next to each image");
  assert.equal(await button(p, "×").count(), 0);
  await button(p, "Run batch").click();
  await p.emit("spotra:batch-done", { cancelled: false, exported: 0, failed: 0, files: 2, id: 1, ok: true });
  // choose a folder: shown with its "×"; a cancelled folder dialog keeps it
  await p.set_answer("dialog:open", { value: "/out/cuts" });
  await button(p, "Output folder…").click();
  await p.settle();
  await p.set_answer("dialog:open", { value: null });
  await button(p, "Output folder…").click();
  await p.settle();
  assert.equal(await p.text(".batch-out"), "/out/cuts");
  await button(p, "Run batch").click();
  await p.emit("spotra:batch-done", { cancelled: false, exported: 0, failed: 0, files: 2, id: 2, ok: true });
  await button(p, "×").click();
  assert.equal(await p.text(".batch-out"), "next to each image");
  await button(p, "Run batch").click();
  await p.settle();
  const opened = await p.calls_of("dialog:open");
  assert.deepEqual(opened[0], { directory: true });
  assert.deepEqual(await p.calls_of("batch_run"), [
    { paths: ["/p/a.png", "/p/b.png"], text: "  red car ", outDir: null },
    { paths: ["/p/a.png", "/p/b.png"], text: "  red car ", outDir: "/out/cuts" },
    { paths: ["/p/a.png", "/p/b.png"], text: "  red car ", outDir: null },
  ]);
  await p.close();
});

test("run rows: updated by index, out-of-range ignored, an error beats a found count", async () => {
  const p = await open_batch();
  const paths = ["/p/a.png", "C:\\pics\\b.jpg", "/p/c.png", "/p/d.png"];
  await queue_and_type(p, paths, "cat");
  await p.emit("spotra:status", { state: "error", message: "engine not loaded: x", device: null }); // set an error
  await p.emit("spotra:status", READY);
  await p.emit("spotra:opened-error", { id: 9, message: "old error" });
  await button(p, "Run batch").click();
  await p.settle();
  assert.equal(await p.text("footer"), "One prompt, many images — every match is exported as its own transparent PNG", "the run clears the error");
  assert.deepEqual(await rows(p), paths.map((x) => [x.split(/[\\/]/).pop(), "…", false]));
  // controls while a run is going
  for (const label of ["Add images…", "Clear", "Output folder…"]) assert.ok(await button(p, label).isDisabled(), label);
  assert.ok(await p.page.locator(".batch-row input").isDisabled());
  assert.equal(await button(p, "Run batch").count(), 0);
  const progress = [
    { index: 0, path: "/p/a.png", found: 4, error: null },
    { index: 1, path: "C:\\pics\\b.jpg", found: 0, error: "could not open: bad header" },
    { index: 7, path: "/p/zzz.png", found: 9, error: null },
    { index: -1, path: "/p/zzz.png", found: 9, error: null },
    { index: 2, path: "/p/c.png", found: 0, error: null },
  ];
  for (const e of progress) await p.emit("spotra:batch-progress", { id: 1, total: 4, ...e });
  assert.deepEqual(await rows(p), [
    ["a.png", "4 found", false],
    ["b.jpg", "could not open: bad header", true],
    ["c.png", "0 found", false],
    ["d.png", "…", false],
  ]);
  assert.equal(await p.page.locator(".batch-file.failed .outcome.error").count(), 1);
  await p.emit("spotra:batch-done", { cancelled: false, exported: 4, failed: 1, files: 4, id: 1, ok: true });
  // the file the run never reached shows nothing once it ended
  assert.deepEqual((await rows(p))[3], ["d.png", "", false]);
  await p.close();
});

test("a run this page did not start is taken up from its rows: Cancel, then its summary", async () => {
  const p = await open_batch({ answers: { get_status: { value: { state: "working", message: null, device: "Cpu" } } } });
  // what does not describe a run changes nothing
  for (const bad of [{ total: 0, index: 0 }, { total: 2, index: 2 }, { total: 2, index: -1 }, { total: 2.5, index: 0 },
    { total: 2000001, index: 0 }, { index: 0 }]) {
    await p.emit("spotra:batch-progress", { id: 4, path: "/p/x.png", found: 1, error: null, ...bad });
  }
  assert.deepEqual(await rows(p), []);
  assert.equal(await button(p, "Cancel").count(), 0);
  // the rows as the shell tells a page loaded during a run: done files, then the files not reached
  await p.emit("spotra:batch-progress", { id: 4, index: 0, total: 3, path: "/p/a.png", found: 2, error: null });
  await p.emit("spotra:batch-progress", { id: 4, index: 1, total: 3, path: "/p/b.png", found: 0, error: "could not open: x" });
  await p.emit("spotra:batch-progress", { id: 4, index: 2, total: 3, path: "/p/c <b>.png", found: null, error: null });
  assert.deepEqual(await rows(p), [["a.png", "2 found", false], ["b.png", "could not open: x", true], ["c <b>.png", "…", false]]);
  assert.equal(await count(p), "0 image(s) — or drop files here");
  await button(p, "Cancel").click();
  await p.settle();
  assert.deepEqual(await p.calls_of("batch_cancel"), [{}]);
  await p.emit("spotra:batch-done", { cancelled: true, exported: 2, failed: 1, files: 3, id: 4, ok: true });
  assert.equal(await p.text(".batch-summary"), "Cancelled — 2 cutout(s) exported before stopping.");
  assert.deepEqual((await rows(p))[2], ["c <b>.png", "", false]);
  assert.equal(await button(p, "Cancel").count(), 0);
  await p.close();
});

test("the summary: done with and without failures, cancelled; errors and notices untouched", async () => {
  const p = await open_batch();
  await queue_and_type(p, ["/p/a.png", "/p/b.png", "/p/c.png"], "cat");
  const cases = [
    [{ cancelled: false, exported: 7, failed: 1, files: 3 }, "Done: 7 cutout(s) from 3 image(s), 1 file(s) failed."],
    [{ cancelled: false, exported: 0, failed: 0, files: 2 }, "Done: 0 cutout(s) from 2 image(s)."],
    [{ cancelled: true, exported: 3, failed: 0, files: 3 }, "Cancelled — 3 cutout(s) exported before stopping."],
    [{ cancelled: true, exported: 0, failed: 2, files: 3 }, "Cancelled — 0 cutout(s) exported before stopping."],
  ];
  for (const [done, text] of cases) {
    await button(p, "Run batch").click();
    await p.settle();
    assert.equal(await p.page.locator(".batch-summary").count(), 0, "a new run clears the summary");
    await p.emit("spotra:export", { id: 5, ok: true, dest: "clipboard", error: null }); // a notice
    await p.emit("spotra:batch-done", { ...done, id: 2, ok: true });
    assert.equal(await p.text(".batch-summary"), text);
    assert.equal(await p.text("footer"), "Copied to clipboard");
    assert.ok(await button(p, "Run batch").isEnabled());
  }
  await p.close();
});

test("a rejected run is undone with its error; the list falls back to the queue", async () => {
  const p = await open_batch({ answers: { batch_run: { error: "worker is not running" } } });
  await queue_and_type(p, ["/p/a.png", "/p/b.png"], "cat");
  await button(p, "Run batch").click();
  await p.settle();
  assert.equal(await p.text("footer"), "worker is not running");
  assert.equal(await p.page.locator("footer span.error").count(), 1);
  assert.deepEqual(await rows(p), [["a.png", "", false], ["b.png", "", false]]);
  // the list shows the queue again, not a run's rows: a later drop is listed at once
  await p.emit("shell:drop", { kind: "drop", paths: ["/p/c.png"] });
  assert.deepEqual(await names(p), ["a.png", "b.png", "c.png"]);
  assert.ok(await button(p, "Run batch").isEnabled());
  assert.equal(await p.page.locator(".batch-row input").inputValue(), "cat");
  await p.close();
});

test("drops during a run grow the queue but not the list; cancel waits for the run's end", async () => {
  const p = await open_batch({ answers: { batch_cancel: { error: "nope" } } });
  await queue_and_type(p, ["/p/a.png", "/p/b.png"], "cat");
  await button(p, "Run batch").click();
  await p.emit("shell:drop", { kind: "drop", paths: ["/p/c.png", "/p/a.png"] });
  assert.equal(await count(p), "3 image(s) — or drop files here");
  assert.deepEqual(await names(p), ["a.png", "b.png"]);
  await button(p, "Cancel").click();
  await p.settle();
  assert.deepEqual(await p.calls_of("batch_cancel"), [{}]);
  // a rejected cancel shows nothing and the run goes on
  assert.equal(await p.text("footer"), "One prompt, many images — every match is exported as its own transparent PNG");
  assert.equal(await button(p, "Cancel").count(), 1);
  await p.emit("spotra:batch-progress", { id: 1, index: 0, total: 2, path: "/p/a.png", found: 3, error: null });
  await p.emit("spotra:batch-done", { cancelled: true, exported: 3, failed: 0, files: 2, id: 1, ok: true });
  assert.deepEqual(await rows(p), [["a.png", "3 found", false], ["b.png", "", false]]);
  assert.equal(await p.text(".batch-summary"), "Cancelled — 3 cutout(s) exported before stopping.");
  // the next run takes the whole queue, the file dropped during the run included
  await button(p, "Run batch").click();
  await p.settle();
  assert.deepEqual((await p.calls_of("batch_run")).map((a) => a.paths), [
    ["/p/a.png", "/p/b.png"],
    ["/p/a.png", "/p/b.png", "/p/c.png"],
  ]);
  assert.deepEqual(await names(p), ["a.png", "b.png", "c.png"]);
  await p.close();
});

test("a batch-done without counts ends the run with its error in the footer, no summary", async () => {
  const p = await open_batch();
  await queue_and_type(p, ["/p/a.png"], "cat");
  const cases = [
    [{ error: "engine not loaded: no model", id: 3, message: "engine not loaded: no model", ok: false }, "engine not loaded: no model"],
    [{ error: null, id: 3, message: "engine not loaded: gone", ok: false }, "engine not loaded: gone"],
    [{ id: 3, ok: false }, "batch failed"],
  ];
  for (const [done, text] of cases) {
    await button(p, "Run batch").click();
    await p.emit("spotra:batch-done", done);
    assert.equal(await p.text("footer"), text);
    assert.equal(await p.page.locator(".batch-summary").count(), 0);
    assert.ok(await button(p, "Run batch").isEnabled(), "the run has ended");
    assert.deepEqual(await rows(p), [["a.png", "", false]]);
  }
  await p.close();
});

test("Clear empties the queue, rows and summary and keeps prompt and folder; texts stay text", async () => {
  const p = await open_batch({ answers: { "dialog:open": { value: "/out/<b>x</b>" } } });
  const markup = '/p/<img src=x onerror="window.__injected=1">.png';
  await queue_and_type(p, [markup], "cat");
  await button(p, "Output folder…").click();
  await button(p, "Run batch").click();
  await p.emit("spotra:batch-progress", { id: 1, index: 0, total: 1, path: markup, found: 0, error: "<i>bad</i>" });
  await p.emit("spotra:batch-done", { cancelled: false, exported: 0, failed: 1, files: 1, id: 1, ok: true });
  assert.deepEqual(await rows(p), [['<img src=x onerror="window.__injected=1">.png', "<i>bad</i>", true]]);
  assert.equal(await p.text(".batch-out"), "/out/<b>x</b>");
  assert.equal(await p.page.locator(".batch img, .batch i, .batch b").count(), 0);
  assert.equal(await p.page.evaluate(() => window.__injected), undefined);
  await button(p, "Clear").click();
  assert.equal(await count(p), "0 image(s) — or drop files here");
  assert.deepEqual(await rows(p), []);
  assert.equal(await p.page.locator(".batch-summary").count(), 0);
  assert.equal(await p.text(".batch-list .empty"), "Add or drop images, type a prompt, run.");
  assert.equal(await p.page.locator(".batch-row input").inputValue(), "cat");
  assert.equal(await p.text(".batch-out"), "/out/<b>x</b>");
  assert.ok(await button(p, "Clear").isDisabled());
  await p.close();
});

// Runs of thousands of small files: the back-end reports faster than a page can draw.
const MANY = 10000;
const TALL = { width: 1100, height: 3000 }; // fewer scroll steps to read every row
const many_paths = () => Array.from({ length: MANY }, (_, i) => `/many/img ${String(i).padStart(5, "0")}.png`);
// The report of file i: every tenth fails, the others find i % 5.
function many_progress(i, paths) {
  const failed = i % 10 === 3;
  const error = failed ? `could not open: bad ${i}` : null;
  return { id: 7, index: i, total: MANY, path: paths[i], found: failed ? 0 : i % 5, error };
}
// The row of file i as rows() gives it, for a run that reached `done` files.
function many_row(i, paths, done, running) {
  const name = paths[i].slice(paths[i].lastIndexOf("/") + 1);
  if (i >= done) return [name, running ? "…" : "", false];
  const p = many_progress(i, paths);
  return p.error ? [name, p.error, true] : [name, `${p.found} found`, false];
}

// Every row of the list, top to bottom, scrolling through it (only the rows in sight are drawn).
function all_rows(p) {
  return p.page.evaluate(async () => {
    const list = document.querySelector(".batch-list");
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0))));
    const seen = new Map();
    list.scrollTop = 0;
    await frames();
    for (;;) {
      for (const el of list.querySelectorAll(".batch-file")) {
        const name = el.querySelector(".name").textContent;
        seen.set(name, [name, el.querySelector(".outcome")?.textContent ?? "", el.classList.contains("failed")]);
      }
      if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) break;
      list.scrollTop += list.clientHeight;
      await frames();
    }
    return [...seen.values()];
  });
}

test("a run of 10,000 files reported in a flood: Cancel acts at once, every row ends with its outcome", async () => {
  const p = await open_batch({ viewport: TALL });
  const paths = many_paths();
  await queue_and_type(p, paths, "cat");
  await button(p, "Run batch").click();
  // 6,000 reports, a hundred per task, as the shell hands on what the back-end sent meanwhile
  const DONE = 6000;
  await p.page.evaluate(
    async ([reports]) => {
      for (let at = 0; at < reports.length; at += 100) {
        for (const r of reports.slice(at, at + 100)) window.__fake.emit("spotra:batch-progress", r);
        await new Promise((r) => setTimeout(r, 0));
      }
    },
    [Array.from({ length: DONE }, (_, i) => many_progress(i, paths))],
  );
  await button(p, "Cancel").click();
  await p.settle();
  assert.deepEqual(await p.calls_of("batch_cancel"), [{}]);
  // the list draws the rows in sight, not ten thousand
  assert.ok((await p.page.locator(".batch-file").count()) < 2000);
  const running = await all_rows(p);
  assert.equal(running.length, MANY);
  assert.deepEqual(running, paths.map((_, i) => many_row(i, paths, DONE, true)));
  await p.emit("spotra:batch-done", { cancelled: true, exported: 9000, failed: 600, files: MANY, id: 7, ok: true });
  assert.equal(await p.text(".batch-summary"), "Cancelled — 9000 cutout(s) exported before stopping.");
  assert.deepEqual(await all_rows(p), paths.map((_, i) => many_row(i, paths, DONE, false)));
  await p.close();
});

test("a page loaded during a run of 10,000 files takes it up from the rows replayed to it", async () => {
  const paths = many_paths();
  const DONE = 4000;
  const replayed = paths.map((path, i) =>
    i < DONE ? many_progress(i, paths) : { id: 7, index: i, total: MANY, path, found: null, error: null });
  const p = await open_batch({
    viewport: TALL,
    answers: { get_status: { value: { state: "working", message: null, device: "Cpu" } } },
    replays: { "spotra:batch-progress": replayed },
  });
  assert.deepEqual(await all_rows(p), paths.map((_, i) => many_row(i, paths, DONE, true)));
  await button(p, "Cancel").click();
  await p.settle();
  assert.deepEqual(await p.calls_of("batch_cancel"), [{}]);
  // the run goes on until the back-end stops it
  await p.emit("spotra:batch-progress", many_progress(DONE, paths));
  await p.emit("spotra:batch-done", { cancelled: true, exported: 10, failed: 1, files: MANY, id: 7, ok: true });
  assert.deepEqual(await all_rows(p), paths.map((_, i) => many_row(i, paths, DONE + 1, false)));
  await p.close();
});

test("reports and the run's end handed over in one go: the end comes after the reports", async () => {
  const p = await open_batch();
  await queue_and_type(p, ["/p/a.png", "/p/b.png"], "cat");
  await button(p, "Run batch").click();
  await p.settle();
  await p.page.evaluate(() => {
    window.__fake.emit("spotra:batch-progress", { id: 1, index: 0, total: 2, path: "/p/a.png", found: 2, error: null });
    window.__fake.emit("spotra:batch-progress", { id: 1, index: 1, total: 2, path: "/p/b.png", found: 1, error: null });
    window.__fake.emit("spotra:batch-done", { cancelled: false, exported: 3, failed: 0, files: 2, id: 1, ok: true });
  });
  await p.settle();
  assert.deepEqual(await rows(p), [["a.png", "2 found", false], ["b.png", "1 found", false]]);
  assert.equal(await p.text(".batch-summary"), "Done: 3 cutout(s) from 2 image(s).");
  assert.ok(await button(p, "Run batch").isEnabled(), "the run has ended");
  await p.close();
});
