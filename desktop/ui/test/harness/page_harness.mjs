// Runs the bundled page in headless Chromium (Debian's /usr/bin/chromium through playwright-core)
// against the fake back-end. One browser and one server per test file; one fresh browser context
// per page. Closing a page fails the test when the page logged an error, threw, or broke the
// content security policy.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { COMMANDS, DROP_EVENT, EVENT, EVENTS, MASKS_DRAWN } from "../../src/contract.js";
import { fake_tables, install_fake_backend } from "./fake_backend.js";
import { start_page_server } from "./page_server.mjs";

const UI_DIR = join(dirname(fileURLToPath(import.meta.url)), "../..");
const CHROMIUM = process.env.SPOTRA_CHROMIUM || "/usr/bin/chromium";

// The ten program events, in the order the page subscribes to them.
export { EVENTS };

// The bundled page: the build's output folder when the build gives it, else a fresh bundle.
function page_dist() {
  const given = process.env.SPOTRA_PAGE_DIST;
  if (given) {
    assert.ok(existsSync(join(given, "index.html")), `no page in ${given}`);
    return given;
  }
  const out = mkdtempSync(join(tmpdir(), "spotra-page-"));
  execFileSync(process.execPath, [join(UI_DIR, "build.mjs"), "--out", out], { stdio: "inherit" });
  return out;
}

export async function launch() {
  const server = await start_page_server(page_dist());
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run",
    ],
  });
  return {
    server,
    browser,
    // Serves a local file to the page under the shell's local-file URL of `path`.
    add_file(path, bytes) {
      server.files.set(path, bytes);
    },
    // opts: answers (command -> answer, see fake_backend.js), replays (event -> payloads sent as
    // the page subscribes to it), viewport, dpr, wait (default true:
    // wait until the page has subscribed to every event and to file drops).
    async open(opts = {}) {
      const context = await browser.newContext({
        viewport: opts.viewport || { width: 1100, height: 720 },
        deviceScaleFactor: opts.dpr || 1,
      });
      const page = await context.newPage();
      const problems = [];
      page.on("console", (m) => {
        if (m.type() === "error") problems.push(`console: ${m.text()}`);
      });
      page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
      await page.addInitScript(install_fake_backend, {
        answers: opts.answers || {},
        replays: opts.replays || {},
        assetBase: server.asset_base,
        tables: fake_tables(COMMANDS),
      });
      const response = await page.goto(`${server.origin}/index.html`);
      const p = new PageUnderTest(page, context, problems, response);
      if (opts.wait !== false) await p.wait_subscribed();
      return p;
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

export class PageUnderTest {
  constructor(page, context, problems, response) {
    this.page = page;
    this.context = context;
    this.problems = problems;
    this.response = response;
  }
  async wait_subscribed() {
    await this.page.waitForFunction(
      (names) => names.every((n) => window.__fake.listening(n)),
      [...EVENTS, DROP_EVENT],
    );
  }
  // Every recorded call as {cmd, args}.
  async calls() {
    return this.page.evaluate(() => window.__fake.calls.map(({ cmd, args }) => ({ cmd, args })));
  }
  // The recorded calls of one command (args only).
  async calls_of(cmd) {
    return (await this.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);
  }
  async clear_calls() {
    await this.page.evaluate(() => window.__fake.clear());
  }
  async set_answer(cmd, spec) {
    await this.page.evaluate(([c, s]) => window.__fake.set_answer(c, s), [cmd, spec]);
  }
  async release(cmd, spec) {
    await this.page.evaluate(([c, s]) => window.__fake.release(c, s), [cmd, spec]);
  }
  // Emits an event and lets the page render what it did.
  async emit(name, payload) {
    await this.page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
    await this.settle();
  }
  // Waits for pending promise callbacks and one rendered frame.
  async settle() {
    await this.page.evaluate(
      () => new Promise((r) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(r)), 0)),
    );
  }
  text(selector) {
    return this.page.locator(selector).innerText();
  }
  async close() {
    const violations = await this.page.evaluate(() => window.__fake.violations).catch(() => []);
    await this.context.close();
    assert.deepEqual(violations, [], "content security violations");
    assert.deepEqual(this.problems, [], "errors logged by the page");
  }
}

// Shows a picture of width x height as the opened image (served under the local-file URL of a
// preview path) and waits until the image element has loaded it.
export async function show_image(env, p, { width = 900, height = 600, path = "/cache/view/1.png" } = {}) {
  const { picture_png } = await import("./png.mjs");
  env.add_file(path, picture_png(width, height));
  await p.emit("spotra:opened", { id: 1, width, height, previewPath: path });
  await p.page.waitForFunction(() => {
    const img = document.querySelector(".frame img");
    return img && img.complete && img.naturalWidth > 0;
  });
  await p.settle();
}

// Emits a successful result and waits until its masks are decoded and drawn.
export async function show_result(p, instances, kind = "text") {
  const drawn = p.page.evaluate(
    (name) => new Promise((resolve) => window.addEventListener(name, resolve, { once: true })),
    MASKS_DRAWN,
  );
  await p.emit(EVENT.RESULT, { id: 2, ok: true, kind, instances, error: null });
  await drawn;
  await p.settle();
}

// On-screen rectangles {left, top, width, height} of the stage and of the image.
export async function rects(p) {
  return p.page.evaluate(() => {
    const r = (el) => {
      if (!el) return null;
      const b = el.getBoundingClientRect();
      return { left: b.left, top: b.top, width: b.width, height: b.height };
    };
    return { stage: r(document.querySelector(".stage")), image: r(document.querySelector(".frame img")) };
  });
}

// The page point of normalised image coordinates (x, y).
export async function image_point(p, x, y) {
  const { image } = await rects(p);
  return { x: image.left + x * image.width, y: image.top + y * image.height };
}

// The frame's zoom and pan as {scale, tx, ty}.
export async function view_transform(p) {
  const t = await p.page.locator(".frame").evaluate((el) => el.style.transform);
  const m = /translate\(([-\d.e]+)px(?:, ([-\d.e]+)px)?\) scale\(([-\d.e]+)\)/.exec(t);
  return { scale: Number(m[3]), tx: Number(m[1]), ty: Number(m[2] ?? 0) };
}

// RGBA of overlay canvas pixels at stage-relative CSS points: [[r, g, b, a], ...].
export async function overlay_pixels(p, points) {
  return p.page.evaluate((pts) => {
    const canvas = document.querySelector(".stage canvas");
    const ctx = canvas.getContext("2d");
    const r = canvas.width / canvas.clientWidth;
    return pts.map(([x, y]) => [...ctx.getImageData(Math.floor(x * r), Math.floor(y * r), 1, 1).data]);
  }, points);
}
