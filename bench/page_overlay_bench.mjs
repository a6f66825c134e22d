// The page's time from a "spotra:result" event with 20 instances to the overlay drawn with every
// mask decoded, in headless Chromium (the page's own bundle, the page tests' fake back-end).
// Usage: node bench/page_overlay_bench.mjs [repeats]   (after the build: build/desktop/ui/dist)
// Also measured in the same run: the main thread's busy time and the browser's CPU time per result, one overlay redraw with the 20 masks ready (a zoom step), and
// the bare decoding of the 20 mask PNGs one after the other (the floor of the rebuild).
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { EVENT, MASKS_DRAWN } from "../desktop/ui/src/contract.js";
import { launch, show_image } from "../desktop/ui/test/harness/page_harness.mjs";
import { mask_png_base64 } from "../desktop/ui/test/harness/png.mjs";

const ROOT = join(dirname(fileURLToPath(import.meta.url)), "..");
process.env.SPOTRA_PAGE_DIST ??= join(ROOT, "build/desktop/ui/dist");
const REPEATS = Number(process.argv[2] || 40);
const COUNT = 20;

// Soft elliptic masks of different places and sizes, like a model's output.
function instances() {
  const list = [];
  for (let i = 0; i < COUNT; i++) {
    const cx = 40 + ((i * 53) % 210), cy = 40 + ((i * 97) % 210), rx = 20 + (i % 5) * 8, ry = 18 + (i % 7) * 6;
    const maskPng = mask_png_base64((x, y) => {
      const d = Math.hypot((x - cx) / rx, (y - cy) / ry);
      return d < 0.9 ? 255 : d < 1.1 ? Math.round(255 * (1.1 - d) * 5) : 0;
    });
    list.push({ index: i, score: 0.95 - i * 0.02, bbox: [(cx - rx) / 288, (cy - ry) / 288, (cx + rx) / 288, (cy + ry) / 288], maskPng });
  }
  return list;
}

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p90: at(0.9), min: s[0] };
}

const env = await launch();
const p = await env.open();
await show_image(env, p, { width: 2400, height: 1600 });
const list = instances();

// The page's main-thread busy time (Chromium's TaskDuration), less stretched by a loaded machine
// than the wall clock.
const cdp = await p.page.context().newCDPSession(p.page);
await cdp.send("Performance.enable");
const task_seconds = async () =>
  (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
// CPU time (user + system) of the processes below `root` (the browser this script started), in
// ms: not stretched by a loaded machine the way the wall clock is.
function tree_cpu_ms(root) {
  const ticks_per_ms = 100 / 1000; // USER_HZ
  const children = new Map();
  const stats = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const ppid = Number(f[1]);
      stats.set(Number(name), Number(f[11]) + Number(f[12]));
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {}
  }
  let ticks = 0;
  const todo = [...(children.get(root) || [])];
  while (todo.length) {
    const pid = todo.pop();
    ticks += stats.get(pid) || 0;
    todo.push(...(children.get(pid) || []));
  }
  return ticks / ticks_per_ms;
}
const browser_pid = process.pid;
const cpu_before = tree_cpu_ms(browser_pid);
const busy_before = await task_seconds();
const result_ms = await p.page.evaluate(async ([instances, repeats, drawn_event, result_event]) => {
  const times = [];
  for (let r = 0; r < repeats + 3; r++) {
    const drawn = new Promise((resolve) => window.addEventListener(drawn_event, resolve, { once: true }));
    const t0 = performance.now();
    window.__fake.emit(result_event, { id: r, ok: true, kind: "text", instances, error: null });
    await drawn;
    if (r >= 3) times.push(performance.now() - t0);
  }
  return times;
}, [list, REPEATS, MASKS_DRAWN, EVENT.RESULT]);
const busy_per_result_ms = ((await task_seconds()) - busy_before) * 1000 / (REPEATS + 3);
const cpu_per_result_ms = (tree_cpu_ms(browser_pid) - cpu_before) / (REPEATS + 3);

const redraw_ms = await p.page.evaluate(async (repeats) => {
  const times = [];
  for (let r = 0; r < repeats; r++) {
    const t0 = performance.now();
    window.dispatchEvent(new Event("resize")); // redraws the overlay at once
    times.push(performance.now() - t0);
  }
  return times;
}, REPEATS);

const decode_ms = await p.page.evaluate(async ([instances, repeats]) => {
  const times = [];
  for (let r = 0; r < repeats; r++) {
    const t0 = performance.now();
    for (const inst of instances) {
      const img = new Image();
      img.src = "data:image/png;base64," + inst.maskPng;
      await img.decode();
    }
    times.push(performance.now() - t0);
  }
  return times;
}, [list, REPEATS]);

const bytes = list.reduce((n, i) => n + i.maskPng.length, 0);
const rows = [
  ["page: \"spotra:result\" (20 instances) to overlay drawn, all masks decoded", stats(result_ms)],
  ["page: one overlay redraw with the 20 masks ready", stats(redraw_ms)],
  ["bare decoding of the 20 mask PNGs, one after the other", stats(decode_ms)],
];
console.log(`headless Chromium ${p.context.browser().version()}, ${REPEATS} repeats, masks ${(bytes / 1024).toFixed(0)} KiB of base64, image 2400 x 1600`);
console.log("| measure | median ms | p90 ms | min ms |");
console.log("|---|---:|---:|---:|");
for (const [name, s] of rows) console.log(`| ${name} | ${s.median.toFixed(2)} | ${s.p90.toFixed(2)} | ${s.min.toFixed(2)} |`);
console.log(`| page: main-thread busy time per result of the first row (mean) | ${busy_per_result_ms.toFixed(2)} | | |`);
console.log(`| browser: CPU time of all its processes per result of the first row (mean) | ${cpu_per_result_ms.toFixed(2)} | | |`);
console.log(`target: under 50 ms for the first row`);
await p.close();
await env.close();
