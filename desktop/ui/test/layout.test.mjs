// The smallest window (760 x 540): only the lists scroll, the frame stays whole, long batch file
// names end in an ellipsis with their outcome in view, and the settings dialog stays reachable.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launch, show_image, show_result } from "./harness/page_harness.mjs";
import { rect_mask } from "./harness/png.mjs";

let env;
before(async () => (env = await launch()));
after(async () => env && (await env.close()));

const SMALLEST = { width: 760, height: 540 };

// What scrolls and where the frame lies: the document, and for each selector its scroll and box.
function measure(p, selectors) {
  return p.page.evaluate((sels) => {
    const doc = document.scrollingElement;
    const box = (sel) => {
      const el = document.querySelector(sel);
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return {
        top: r.top, bottom: r.bottom, left: r.left, right: r.right,
        scrolls: el.scrollHeight > el.clientHeight + 1 && getComputedStyle(el).overflowY !== "hidden",
      };
    };
    const out = { doc: { scrollH: doc.scrollHeight, scrollW: doc.scrollWidth, h: innerHeight, w: innerWidth } };
    for (const s of sels) out[s] = box(s);
    return out;
  }, selectors);
}

function assert_frame_whole(m) {
  assert.ok(m.doc.scrollH <= m.doc.h && m.doc.scrollW <= m.doc.w, `the page scrolls: ${JSON.stringify(m.doc)}`);
  assert.ok(m.header.top >= 0, "header in view");
  assert.ok(m.footer.bottom <= m.doc.h + 0.5 && m.footer.top < m.doc.h, `footer in view: ${JSON.stringify(m.footer)}`);
}

test("40 results and 200 batch rows: only the two lists scroll; long names end in an ellipsis", async () => {
  const p = await env.open({ viewport: SMALLEST });
  await show_image(env, p, { width: 1200, height: 1600 });
  const n = 40;
  const instances = Array.from({ length: n }, (_, i) => ({
    index: i, score: 0.99 - i * 0.01, bbox: [0, i / n, 1, (i + 1) / n], maskPng: rect_mask(0, i / n, 1, (i + 1) / n),
  }));
  await show_result(p, instances);
  let m = await measure(p, ["header", "footer", "aside .list", "aside", ".stage", "aside button.primary"]);
  assert_frame_whole(m);
  assert.ok(m["aside .list"].scrolls, "the result list scrolls");
  assert.ok(!m.aside.scrolls && !m[".stage"].scrolls);
  assert.ok(m["aside button.primary"].bottom <= m.footer.top, "export stays above the footer");

  await p.page.click(".tabs >> text=Batch");
  const long = `/home/user/${"a-very-long-holiday-photo-name-".repeat(6)}end.jpg`;
  const paths = Array.from({ length: 200 }, (_, i) => (i === 1 ? long : `/home/user/pictures/img_${i}.png`));
  await p.emit("shell:drop", { kind: "drop", paths });
  await p.page.fill(".batch-row input", "face");
  await p.page.click("text=Run batch");
  await p.emit("spotra:batch-progress", { id: 1, index: 1, total: 200, path: long, found: 12, error: null });
  m = await measure(p, ["header", "footer", ".batch-list", ".batch", ".batch-controls"]);
  assert_frame_whole(m);
  assert.ok(m[".batch-list"].scrolls, "the batch list scrolls");
  assert.ok(m[".batch-list"].bottom <= m.footer.top + 0.5, "the batch list ends above the footer");
  assert.ok(!m[".batch"].scrolls);

  // the long name is cut with an ellipsis; its outcome sits inside the row, fully shown
  const row = await p.page.locator(".batch-file").nth(1).evaluate((el) => {
    const name = el.querySelector(".name");
    const outcome = el.querySelector(".outcome");
    const r = el.getBoundingClientRect();
    const o = outcome.getBoundingClientRect();
    return {
      cut: name.scrollWidth > name.clientWidth,
      ellipsis: getComputedStyle(name).textOverflow,
      one_line: name.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(name).fontSize),
      outcome: outcome.textContent,
      outcome_inside: o.left >= r.left && o.right <= r.right + 0.5 && o.width > 0,
      outcome_whole: outcome.scrollWidth <= outcome.clientWidth,
    };
  });
  assert.deepEqual(row, { cut: true, ellipsis: "ellipsis", one_line: true, outcome: "12 found", outcome_inside: true, outcome_whole: true });
  // the pending rows show their "…" inside the row as well
  const pending = await p.page.locator(".batch-file").nth(0).locator(".outcome").boundingBox();
  assert.ok(pending && pending.x + pending.width <= SMALLEST.width);
  await p.close();
});

test("the settings dialog with its config open fits the smallest window: it scrolls, the page does not", async () => {
  const exe = "/opt/spotra/spotra-mcp";
  const snippet = `{\n  "mcpServers": {\n    "korvane-spotra": {\n      "command": "${exe}"\n    }\n  }\n}`;
  const p = await env.open({
    viewport: SMALLEST,
    answers: { mcp_info: { value: { exe, claudeInstalled: false, claudeConfigured: false, snippet } } },
  });
  await p.page.click("header button[title=Settings]");
  await p.page.click(".mcp-details summary");
  await p.page.click(".mcp button >> text=Copy config"); // the message line makes it taller still
  await p.settle();
  const m = await measure(p, ["header", "footer", ".modal"]);
  assert_frame_whole(m);
  assert.ok(m[".modal"].top >= 0 && m[".modal"].bottom <= SMALLEST.height, `dialog in view: ${JSON.stringify(m[".modal"])}`);
  // every control can be reached by scrolling the dialog
  await p.page.locator(".modal .about").scrollIntoViewIfNeeded();
  await p.page.click(".modal-buttons >> text=Cancel");
  assert.equal(await p.page.locator(".modal").count(), 0);
  await p.close();
});

test("the header at the smallest width keeps the prompt wide enough to type in, every control in view", async () => {
  const p = await env.open({ viewport: SMALLEST });
  await show_image(env, p);
  if (process.env.SPOTRA_PAGE_SHOTS) await p.page.screenshot({ path: `${process.env.SPOTRA_PAGE_SHOTS}/header-760.png` });
  const boxes = await p.page.evaluate(() =>
    [...document.querySelectorAll("header input, header button, header .status, header .brand-name")].map((el) => {
      const r = el.getBoundingClientRect();
      return { what: el.textContent || el.tagName, left: r.left, right: r.right, width: r.width, cut: el.scrollWidth > el.clientWidth + 1 };
    }),
  );
  const input = boxes.find((b) => b.what === "INPUT");
  assert.ok(input.width >= 200, `prompt field ${input.width}px wide`);
  for (const b of boxes) {
    assert.ok(b.left >= 0 && b.right <= SMALLEST.width + 0.5, `${b.what} out of view: ${JSON.stringify(b)}`);
    if (b.what !== "INPUT") assert.ok(!b.cut, `${b.what} is cut: ${JSON.stringify(b)}`);
  }
  await p.close();
});
