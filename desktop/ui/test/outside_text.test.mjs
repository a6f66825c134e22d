// Texts from the back-end and the file system in the smallest window (760 x 540): paths thousands
// of characters long stay inside their element (the page never scrolls), and every such text sits
// in a left-to-right isolate of its own whose direction controls are written out, so a name with
// U+202E reads in the order of its characters.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launch } from "./harness/page_harness.mjs";

let env;
before(async () => (env = await launch()));
after(async () => env && (await env.close()));

const SMALLEST = { width: 760, height: 540 };
const RLO = "\u202e";
// A path of 5,000 characters and more, with a name that U+202E would show reversed.
const LONG_DIR = `/home/user/${"nested-folder/".repeat(357)}`;
const EVIL = `${RLO}evil.png`;
// How a text shows: direction controls written out, and over 1,000 code units only its first 600
// and last 400 around an ellipsis (the title keeps the whole text).
const visible = (text) => text.replaceAll(RLO, "<U+202E>");
const shown_cut = (text) => visible(text.length > 1000 ? `${text.slice(0, 600)}…${text.slice(-400)}` : text);

async function shot(p, name) {
  if (process.env.SPOTRA_PAGE_SHOTS) await p.page.screenshot({ path: `${process.env.SPOTRA_PAGE_SHOTS}/${name}.png` });
}

// What the isolate inside `selector` shows and how it is laid out. `word` is looked up in the
// isolate's text; `order` holds the on-screen left edge of each of its characters.
function inspect(p, selector, word = "evil") {
  return p.page.evaluate(
    ([sel, w]) => {
      const host = document.querySelector(sel);
      if (!host) return null;
      const bdi = host.tagName === "BDI" ? host : host.querySelector("bdi");
      const doc = document.scrollingElement;
      const r = host.getBoundingClientRect();
      const out = {
        page_scrolls: doc.scrollWidth > innerWidth || doc.scrollHeight > innerHeight,
        host_inside: r.left >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5,
        host_overflows: host.scrollWidth > host.clientWidth + 1,
        host_text: host.textContent,
        title: host.getAttribute("title") ?? bdi?.getAttribute("title") ?? null,
        isolate: null,
      };
      if (!bdi) return out;
      const style = getComputedStyle(bdi);
      const node = bdi.firstChild;
      const at = node && node.nodeType === Node.TEXT_NODE ? node.data.indexOf(w) : -1;
      const order = [];
      for (let i = 0; at >= 0 && i < w.length; i++) {
        const range = document.createRange();
        range.setStart(node, at + i);
        range.setEnd(node, at + i + 1);
        order.push(range.getBoundingClientRect().left);
      }
      out.isolate = {
        tag: bdi.tagName, unicode_bidi: style.unicodeBidi, direction: style.direction,
        text: bdi.textContent, elements_inside: bdi.children.length, order,
      };
      return out;
    },
    [selector, word],
  );
}

const ascending = (xs) => xs.length > 1 && xs.every((x, i) => i === 0 || x > xs[i - 1]);

function assert_isolated(got, want_text, what) {
  assert.ok(got, `${what}: no element`);
  assert.ok(got.isolate, `${what}: no isolate`);
  const { tag, unicode_bidi, direction, text, elements_inside, order } = got.isolate;
  assert.deepEqual({ tag, unicode_bidi, direction, text, elements_inside }, {
    tag: "BDI", unicode_bidi: "isolate", direction: "ltr", text: want_text, elements_inside: 0,
  }, what);
  assert.ok(ascending(order), `${what}: "evil" is not shown left to right: ${order}`);
}

test("the measure tells a reversed name from a plain one", async () => {
  const p = await env.open({ viewport: SMALLEST });
  const order = await p.page.evaluate((text) => {
    const el = document.createElement("bdi");
    el.textContent = text;
    document.body.appendChild(el);
    const node = el.firstChild;
    const lefts = [];
    for (let i = 1; i <= 4; i++) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      lefts.push(range.getBoundingClientRect().left);
    }
    el.remove();
    return lefts;
  }, EVIL);
  assert.ok(order.every((x, i) => i === 0 || x < order[i - 1]), `U+202E shows "evil" right to left: ${order}`);
  await p.close();
});

test("the footer with a 5,000-character path and a U+202E name: inside the footer, isolated, in order", async () => {
  const long_error = `could not save ${LONG_DIR}cutout.png: No such file or directory`;
  const evil_long = `could not save /${RLO}evil/${LONG_DIR.slice(1)}x.png: No such file or directory`;
  // [what, event, payload, own words before the isolate, the outside text]
  const cases = [
    ["a long error", "spotra:opened-error", { id: 1, message: long_error }, "", long_error],
    ["a saved notice with a U+202E name", "spotra:export", { id: 2, ok: true, dest: `/home/user/${EVIL}`, error: null },
      "Saved ", `/home/user/${EVIL}`],
    ["a long error with the name near its start", "spotra:opened-error", { id: 3, message: evil_long }, "", evil_long],
    ["a long saved path", "spotra:export", { id: 4, ok: true, dest: `${LONG_DIR}${EVIL}`, error: null }, "Saved ",
      `${LONG_DIR}${EVIL}`],
    ["the engine's long message", "spotra:status", { state: "error", message: evil_long, device: null }, "", evil_long],
  ];
  assert.ok(long_error.length > 5000 && LONG_DIR.length > 4990);
  for (const [what, event, payload, words, outside] of cases) {
    const p = await env.open({ viewport: SMALLEST });
    await p.emit(event, payload);
    const shown = shown_cut(outside);
    const got = await inspect(p, "footer > span");
    assert.equal(got.page_scrolls, false, `${what}: the page scrolls`);
    assert.equal(got.host_inside, true, `${what}: the message leaves the window`);
    assert.equal(got.host_overflows, false, `${what}: the message overflows sideways`);
    assert.equal(got.title, words + visible(outside), `${what}: the title holds the whole text`);
    assert.equal(got.host_text, words + shown, what);
    if (outside.includes(`${RLO}evil`)) assert_isolated(got, shown, what);
    else assert.deepEqual(got.isolate.text, shown, what);
    // at most three lines, the rest cut off with an ellipsis; the footer stays in the window
    const lines = await p.page.evaluate(() => {
      const span = document.querySelector("footer > span");
      const f = document.querySelector("footer").getBoundingClientRect();
      const line = parseFloat(getComputedStyle(span).lineHeight) || 1.2 * parseFloat(getComputedStyle(span).fontSize);
      return { lines: span.clientHeight / line, cut: span.scrollHeight > span.clientHeight, bottom: f.bottom, top: f.top };
    });
    assert.ok(lines.lines <= 3.2, `${what}: ${lines.lines} lines`);
    if (outside.length > 1000) assert.ok(lines.cut, `${what}: the long text is cut`);
    assert.ok(lines.bottom <= SMALLEST.height + 0.5 && lines.top > SMALLEST.height / 2, `${what}: footer ${JSON.stringify(lines)}`);
    await shot(p, `footer-760-${cases.findIndex((c) => c[0] === what)}`);
    await p.close();
  }
});

test("texts from the back-end and the file system across the page: each in its own isolate, long ones kept inside", async () => {
  const folder = `/out/${EVIL}${"/deeper".repeat(720)}`;
  const exe = `/opt/${RLO}evil/spotra-mcp`;
  const snippet = `{\n  "mcpServers": {\n    "korvane-spotra": {\n      "command": "${exe}"\n    }\n  }\n}`;
  const p = await env.open({
    viewport: SMALLEST,
    answers: {
      "dialog:open": { value: folder },
      mcp_info: { value: { exe, claudeInstalled: true, claudeConfigured: false, snippet } },
      mcp_add_claude: { error: `could not write /cfg/${EVIL}${"x".repeat(5000)}<i>m</i>.json` },
    },
  });
  const name = `${EVIL}${"-long".repeat(1000)}.png`;
  const failed = `could not open image: ${LONG_DIR}${EVIL}: <b>No such file</b>`;
  // [where, how the text gets there, selector, the isolate's text, how a long text fits:
  //  "wrap" (wraps, cut after three lines), "cut" (one line ending in an ellipsis), "scroll" (its own box scrolls)]
  const cases = [
    ["the header's device name", async () => p.emit("spotra:status", { state: "ready", message: null, device: `${RLO}evil${"G".repeat(5000)}` }),
      "header .status", `${RLO}evil${"G".repeat(5000)}`, "cut"],
    ["a batch file's name", async () => {
      await p.page.click(".tabs >> text=Batch");
      await p.emit("shell:drop", { kind: "drop", paths: [`/pics/${name}`, "/pics/plain.png"] });
    }, ".batch-file .name", name, "cut"],
    ["a batch file's error", async () => {
      await p.page.fill(".batch-row input", "face");
      await p.page.click("text=Run batch");
      await p.emit("spotra:batch-progress", { id: 1, index: 0, total: 2, path: `/pics/${name}`, found: null, error: failed });
    }, ".batch-file .outcome", failed, "wrap"],
    ["the batch output folder", async () => {
      await p.emit("spotra:batch-done", { cancelled: false, exported: 0, failed: 1, files: 2, id: 1, ok: true });
      await p.page.click("text=Output folder…");
      await p.settle();
    }, ".batch-out", folder, "cut"],
    ["the AI agents section's message", async () => {
      await p.page.click("header button[title=Settings]");
      await p.page.click(".mcp button >> text=Connect to Claude Desktop");
      await p.settle();
    }, ".mcp-message", `could not write /cfg/${EVIL}${"x".repeat(5000)}<i>m</i>.json`, "wrap"],
    ["the configuration snippet", async () => {
      await p.page.click(".mcp-details summary");
      await p.settle();
    }, ".mcp-snippet", snippet, "scroll"],
  ];
  for (const [where, bring, selector, text, fit] of cases) {
    await bring();
    const got = await inspect(p, selector);
    assert_isolated(got, shown_cut(text), where);
    assert.equal(got.page_scrolls, false, `${where}: the page scrolls`);
    assert.equal(got.host_inside, true, `${where}: leaves the window`);
    const box = await p.page.locator(selector).first().evaluate((el) => {
      const s = getComputedStyle(el);
      return { overflow_x: s.overflowX, ellipsis: s.textOverflow, clamp: s.webkitLineClamp, lines: el.clientHeight / parseFloat(s.lineHeight || "0") };
    });
    if (fit === "wrap") {
      assert.equal(got.host_overflows, false, `${where}: overflows sideways`);
      assert.equal(box.clamp, "3", `${where}: not cut after three lines`);
    } else if (fit === "cut") {
      assert.deepEqual([box.ellipsis, box.overflow_x], ["ellipsis", "hidden"], `${where}: not cut with an ellipsis`);
    } else {
      assert.equal(box.overflow_x, "auto", `${where}: does not scroll in its own box`);
    }
    if (fit !== "scroll") assert.ok(got.title.endsWith(visible(text)), `${where}: the title holds the whole text`);
    await shot(p, `across-760-${cases.findIndex((c) => c[0] === where)}`);
  }
  await p.close();
});
