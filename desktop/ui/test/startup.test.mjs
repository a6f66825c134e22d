// Start-up, the header's status text, the footer's message rules, reopening after an engine
// restart, and where dropped files go.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { EVENTS, launch, show_image } from "./harness/page_harness.mjs";
import { PAGE_POLICY } from "./harness/page_server.mjs";
import { picture_png, rect_mask } from "./harness/png.mjs";

let env;
before(async () => (env = await launch()));
after(async () => env && (await env.close()));

const FIND_HINT = "Click = select · drag = find similar in a box · wheel = zoom · right-drag = pan · double-click = reset";

test("start-up subscribes to every event, then asks status, model and settings", async () => {
  const p = await env.open();
  assert.equal(p.response.headers()["content-security-policy"], PAGE_POLICY);
  assert.equal(await p.page.title(), "Korvane Spotra");
  const calls = await p.calls();
  assert.deepEqual(
    calls.map((c) => (c.cmd === "event:listen" ? c.args.event : c.cmd)),
    [...EVENTS, "shell:drop", "get_status", "model_status", "get_settings"],
  );
  await p.page.locator(".status", { hasText: "Ready · Cpu" }).waitFor();
  assert.equal(await p.text("footer"), FIND_HINT);
  await p.close();
});

// What the shell sends a page loaded again while the back-end holds an image with instances, runs
// a batch: each event right as its subscription is confirmed.
test("a page loaded again shows what the shell sends as it subscribes", async () => {
  const instance = (index) => ({ index, score: 0.9 - index / 10, bbox: [0.1, 0.1, 0.5, 0.5], maskPng: rect_mask(0.1, 0.1, 0.5, 0.5) });
  env.add_file("/cache/view/4.jpg", picture_png(320, 240));
  const p = await env.open({
    answers: { get_status: { hold: true } },
    replays: {
      "spotra:status": [{ state: "working", message: null, device: "Cpu" }],
      "spotra:opened": [{ id: 4, width: 320, height: 240, previewPath: "/cache/view/4.jpg" }],
      "spotra:result": [{ id: 5, ok: true, kind: "text", instances: [instance(0), instance(1)], error: null }],
      "spotra:batch-progress": [
        { id: 6, index: 0, total: 2, path: "/in/a.png", found: 3, error: null },
        { id: 6, index: 1, total: 2, path: "/in/b.png", found: null, error: null },
      ],
    },
  });
  await p.page.waitForFunction(() => document.querySelector(".frame img")?.naturalWidth === 320);
  assert.equal(await p.text(".status"), "Working…");
  assert.equal(await p.text(".panel-title"), "Found 2 · 2 selected");
  await p.page.click(".tabs >> text=Batch");
  assert.deepEqual(
    await p.page.$$eval(".batch-file", (els) => els.map((e) => e.textContent)),
    ["a.png3 found", "b.png…"],
  );
  assert.equal(await p.page.locator(".batch button", { hasText: "Cancel" }).count(), 1);
  await p.close();
});

test("before any answer the header says the engine is loading and the stage shows the dropzone", async () => {
  const p = await env.open({ answers: { get_status: { hold: true } } });
  assert.equal(await p.text(".status"), "Loading engine…");
  assert.equal(await p.page.locator(".status").getAttribute("data-state"), "loading");
  assert.match(await p.text(".dropzone"), /Drop an image here or use Open image…/);
  await p.close();
});

test("status text and data-state follow every status event", async () => {
  const p = await env.open();
  const cases = [
    [{ state: "loading", message: null, device: null }, "Loading engine…"],
    [{ state: "ready", message: null, device: "WebGpu" }, "Ready · WebGpu"],
    [{ state: "ready", message: null, device: null }, "Ready ·"],
    [{ state: "working", message: null, device: "Cpu" }, "Working…"],
    [{ state: "error", message: "loading image encoder", device: null }, "Engine error"],
  ];
  for (const [payload, text] of cases) {
    await p.emit("spotra:status", payload);
    assert.equal(await p.text(".status"), text, payload.state);
    assert.equal(await p.page.locator(".status").getAttribute("data-state"), payload.state);
  }
  // a missing model turns the error into "Model needed"
  await p.close();
  const q = await env.open({
    answers: {
      get_status: { value: { state: "error", message: "no model", device: null } },
      model_status: { value: { installed: false, total: 1791282354, received: 0 } },
    },
  });
  await q.page.locator(".status", { hasText: "Model needed" }).waitFor();
  assert.equal(await q.page.locator(".status").evaluate((el) => getComputedStyle(el).color), "rgb(217, 112, 95)");
  assert.equal(await q.text("footer"), "no model");
  await q.close();
});

test("footer: errors hide and clear notices, notices never hide errors, empty texts fall through", async () => {
  const p = await env.open();
  await show_image(env, p);
  const footer = async () => ({
    text: await p.text("footer"),
    cls: await p.page.locator("footer span").getAttribute("class"),
  });
  // a notice
  await p.emit("spotra:export", { id: 1, ok: true, dest: "/out/a.png", error: null });
  assert.deepEqual(await footer(), { text: "Saved /out/a.png", cls: null });
  // an error replaces it and clears it
  await p.emit("spotra:export", { id: 2, ok: false, dest: null, error: "could not save /out/a.png: denied" });
  assert.deepEqual(await footer(), { text: "could not save /out/a.png: denied", cls: "error" });
  // a notice set while the error shows stays hidden
  await p.emit("spotra:export", { id: 3, ok: true, dest: "clipboard", error: null });
  assert.deepEqual(await footer(), { text: "could not save /out/a.png: denied", cls: "error" });
  // a search clears the error: the later notice shows (it was set after the error)
  await p.page.fill(".prompt input", "cat");
  await p.page.press(".prompt input", "Enter");
  await p.settle();
  assert.deepEqual(await footer(), { text: "Copied to clipboard", cls: null });
  // an empty error text shows nothing of its own and leaves the notice
  await p.emit("spotra:result", { id: 4, ok: false, kind: "text", instances: [], error: "" });
  assert.deepEqual(await footer(), { text: "Copied to clipboard", cls: null });
  // an engine error shows under everything else
  await p.emit("spotra:status", { state: "error", message: "engine not loaded: x", device: null });
  assert.deepEqual(await footer(), { text: "Copied to clipboard", cls: null });
  await p.emit("spotra:opened-error", { id: 5, message: "could not open image: bad" });
  assert.deepEqual(await footer(), { text: "could not open image: bad", cls: "error" });
  await p.page.click("text=Batch");
  // errors show on both tabs; with nothing pending the Batch hint replaces the Find hint
  assert.equal((await footer()).text, "could not open image: bad");
  await p.close();
});

test("back-end texts are shown as text, never as markup", async () => {
  const p = await env.open();
  await show_image(env, p);
  const markup = '<img src=x onerror="window.__injected=1"><b>bold</b>';
  await p.emit("spotra:export", { id: 2, ok: true, dest: markup, error: null });
  assert.equal(await p.text("footer"), `Saved ${markup}`);
  await p.emit("spotra:opened-error", { id: 1, message: markup });
  assert.equal(await p.text("footer"), markup);
  await p.emit("spotra:status", { state: "error", message: markup, device: null });
  assert.equal(await p.page.locator("footer b, footer img").count(), 0);
  assert.equal(await p.page.evaluate(() => window.__injected), undefined);
  await p.close();
});

test("an engine restart reopens the last requested image, once", async () => {
  const p = await env.open();
  const opens = () => p.calls_of("open_image");
  // a first "ready" without an image does nothing
  await p.emit("spotra:status", { state: "loading", message: null, device: null });
  await p.emit("spotra:status", { state: "ready", message: null, device: "Cpu" });
  assert.deepEqual(await opens(), []);
  await p.emit("shell:drop", { kind: "drop", paths: ["/pics/a.png"] });
  await show_image(env, p);
  assert.deepEqual(await opens(), [{ path: "/pics/a.png" }]);
  // working -> ready: no reopen
  await p.emit("spotra:status", { state: "working", message: null, device: "Cpu" });
  await p.emit("spotra:status", { state: "ready", message: null, device: "Cpu" });
  assert.equal((await opens()).length, 1);
  // a failed open keeps the image and the failed path is what a restart reopens
  await p.emit("shell:drop", { kind: "drop", paths: ["/pics/broken.png"] });
  await p.emit("spotra:opened-error", { id: 3, message: "could not open image: broken" });
  assert.equal(await p.page.locator(".frame img").count(), 1);
  await p.emit("spotra:status", { state: "loading", message: null, device: null });
  await p.emit("spotra:status", { state: "ready", message: null, device: "WebGpu" });
  await p.emit("spotra:status", { state: "ready", message: null, device: "WebGpu" });
  assert.deepEqual(await opens(), [{ path: "/pics/a.png" }, { path: "/pics/broken.png" }, { path: "/pics/broken.png" }]);
  assert.equal(await p.text(".veil"), "Analyzing image…");
  await p.close();
});

test("drops on the Find tab open the first path only, even while busy; the Batch tab opens nothing", async () => {
  const p = await env.open();
  const cases = [
    [{ kind: "enter", paths: [] }, []],
    [{ kind: "over", paths: [] }, []],
    [{ kind: "drop", paths: [] }, []],
    [{ kind: "leave", paths: [] }, []],
    [{ kind: "drop", paths: ["/x/notes.txt", "/x/b.png"] }, [{ path: "/x/notes.txt" }]],
  ];
  for (const [drop, want] of cases) {
    await p.clear_calls();
    await p.emit("shell:drop", drop);
    assert.deepEqual(await p.calls_of("open_image"), want, JSON.stringify(drop));
  }
  // while busy (an open outstanding and the engine working)
  await p.emit("spotra:status", { state: "working", message: null, device: "Cpu" });
  await p.clear_calls();
  await p.emit("shell:drop", { kind: "drop", paths: ["/x/c.jpg"] });
  assert.deepEqual(await p.calls_of("open_image"), [{ path: "/x/c.jpg" }]);
  await p.page.click("text=Batch");
  await p.clear_calls();
  await p.emit("shell:drop", { kind: "drop", paths: ["/x/d.png"] });
  assert.deepEqual(await p.calls_of("open_image"), []);
  await p.close();
});

test("a rejected open shows the rejection and ends the opening", async () => {
  const p = await env.open({ answers: { open_image: { error: "worker is not running" } } });
  await p.emit("shell:drop", { kind: "drop", paths: ["/x/a.png"] });
  assert.equal(await p.text("footer"), "worker is not running");
  assert.equal(await p.page.locator("text=Analyzing image…").count(), 0);
  await p.close();
});

test("the header: Open image… offers the eight image types; Enter with a disabled Find starts nothing", async () => {
  const p = await env.open({ answers: { "dialog:open": { value: "/pics/chosen.webp" } } });
  await p.page.click("text=Open image…");
  await p.settle();
  assert.deepEqual(await p.calls_of("dialog:open"), [
    { multiple: false, directory: false, filters: [{ name: "Images", extensions: ["png", "jpg", "jpeg", "bmp", "gif", "webp", "tif", "tiff"] }] },
  ]);
  assert.deepEqual(await p.calls_of("open_image"), [{ path: "/pics/chosen.webp" }]);
  assert.equal(await p.page.getAttribute(".prompt input", "placeholder"), "Open an image first");
  await show_image(env, p);
  assert.equal(await p.page.getAttribute(".prompt input", "placeholder"), 'Find… e.g. "person", "red car"');
  await p.page.fill(".prompt input", "   ");
  await p.page.press(".prompt input", "Enter");
  await p.page.fill(".prompt input", " red car ");
  await p.page.press(".prompt input", "Enter");
  await p.settle();
  assert.deepEqual(await p.calls_of("segment_text"), [{ text: " red car " }], "sent as typed");
  assert.equal(await p.text(".veil"), "Finding…");
  assert.ok(await p.page.locator(".prompt input").isDisabled(), "busy while finding");
  // the prompt form searches the Find tab's image from the Batch tab too
  await p.emit("spotra:result", { id: 9, ok: true, kind: "text", instances: [], error: null });
  await p.page.click("text=Batch");
  assert.ok(await p.page.locator("text=Open image…").isDisabled());
  await p.page.press(".prompt input", "Enter");
  await p.settle();
  assert.equal((await p.calls_of("segment_text")).length, 2);
  await p.page.click(".site-link");
  await link_opened(p, 1);
  assert.deepEqual(await p.calls_of("opener:open-url"), [{ url: "https://korvane.com" }]);
  await p.close();
});

// Waits until the page has asked to open a web address `count` times (the opener module loads
// first) and its answer has been applied.
async function link_opened(p, count) {
  await p.page.waitForFunction((n) => window.__fake.commands().filter((c) => c === "opener:open-url").length >= n, count);
  await p.settle();
}

test("the link opener is a script of its own, fetched on the first click of the site link and allowed by the policy", async () => {
  const p = await env.open({ wait: false });
  const scripts = [];
  p.page.on("request", (r) => {
    if (r.resourceType() === "script") scripts.push(new URL(r.url()).pathname);
  });
  await p.wait_subscribed();
  await p.settle();
  assert.deepEqual(scripts, [], "nothing loaded after the page script");
  const policy = p.response.headers()["content-security-policy"];
  assert.match(policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')*$/, policy);
  await p.set_answer("opener:open-url", { error: "Not allowed to open url https://korvane.com" });
  await p.page.click(".site-link");
  await link_opened(p, 1);
  assert.deepEqual(scripts, ["/assets/opener.js"]);
  assert.equal(await p.text("footer"), "Not allowed to open url https://korvane.com", "a refused link shows why");
  await p.set_answer("opener:open-url", { value: null });
  await p.page.click(".site-link");
  await link_opened(p, 2);
  assert.deepEqual(scripts, ["/assets/opener.js"], "loaded once");
  assert.deepEqual(await p.calls_of("opener:open-url"), [{ url: "https://korvane.com" }, { url: "https://korvane.com" }]);
  // its other operation, opening a local path, is one the shell refuses the page
  const refused = await p.page.evaluate(() =>
    import("/assets/opener.js").then((o) =>
      o.open_path((cmd, args) => window.webkit.messageHandlers.spotra.postMessage({ cmd, args }), "/etc/passwd").then(
        () => "opened",
        (e) => e,
      ),
    ),
  );
  assert.equal(refused, "Command opener:open-path not allowed by ACL");
  await p.close();
});
