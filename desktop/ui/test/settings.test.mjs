// The settings dialog: GPU choice and save, the model line, the AI agents section's forms,
// connect, disconnect and copy, and how the dialog closes.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launch } from "./harness/page_harness.mjs";
import * as H from "../src/helpers.js";

let env;
before(async () => (env = await launch()));
after(async () => env && (await env.close()));

const EXE = "/opt/spotra/spotra-mcp";
const SNIPPET = `{\n  "mcpServers": {\n    "korvane-spotra": {\n      "command": "${EXE}"\n    }\n  }\n}`;
const info = (claudeInstalled, claudeConfigured, exe = EXE, snippet = SNIPPET) => ({
  exe, claudeInstalled, claudeConfigured, snippet: exe ? snippet : null,
});
const NOT_FOUND = "The MCP server (spotra-mcp) was not found next to the app.";
const ADDED = "Added. Restart Claude Desktop and the tools appear automatically.";

async function open_settings(p) {
  await p.page.click("header button[title=Settings]");
  await p.settle();
}
const mcp_text = (p) => p.text(".mcp");
const mcp_button = (p, label) => p.page.locator(".mcp button", { hasText: label });
const message = async (p) => ((await p.page.locator(".mcp-message").count()) ? p.text(".mcp-message") : "");
const gpu_box = (p) => p.page.locator(".modal input[type=checkbox]");

test("the AI agents section takes one of four forms from mcp_info, fetched on every opening", async () => {
  const p = await env.open({ answers: { mcp_info: { hold: true } } });
  assert.deepEqual(await p.calls_of("mcp_info"), [], "not fetched before the dialog opens");
  await open_settings(p);
  // before the first answer: the not-found hint
  assert.match(await mcp_text(p), new RegExp(NOT_FOUND.replace(/[().]/g, "\\$&")));
  await p.release("mcp_info", { value: info(true, false) });
  await p.settle();
  const cases = [
    // [answer, form texts expected, connect button: absent / enabled / disabled]
    [{ value: info(true, true) }, ["connected to Claude Desktop", "Disconnect"], "absent"],
    [{ value: info(false, true) }, ["connected to Claude Desktop", "Disconnect"], "absent"], // configured decides
    [{ value: info(true, false) }, ["Connect to Claude Desktop"], "enabled"],
    [{ value: info(false, false) }, ["Connect to Claude Desktop", "Claude Desktop not found; use the config below"], "disabled"],
    [{ value: info(true, true, null) }, [NOT_FOUND], "absent"],
    [{ value: info(true, true, "") }, [NOT_FOUND], "absent"],
    [{ error: "mcp_info failed" }, [NOT_FOUND], "absent"],
  ];
  for (const [answer, texts, connect] of cases) {
    await p.page.click(".modal-buttons >> text=Cancel");
    await p.set_answer("mcp_info", answer);
    await open_settings(p);
    const label = JSON.stringify(answer);
    const text = await mcp_text(p);
    for (const t of texts) assert.ok(text.includes(t), `${label}: ${t}`);
    const has_server = !texts.includes(NOT_FOUND);
    assert.equal(text.includes(NOT_FOUND), !has_server, label);
    assert.equal(text.includes("Claude Desktop not found"), texts.includes("Claude Desktop not found; use the config below"), label);
    assert.equal(await p.page.locator(".mcp-tag").count(), texts.includes("Disconnect") ? 1 : 0, label);
    const button = mcp_button(p, "Connect to Claude Desktop");
    if (connect === "absent") assert.equal(await button.count(), 0, label);
    else assert.equal(await button.isEnabled(), connect === "enabled", label);
    // the config block: only with a server, closed at first, the snippet unchanged inside
    assert.equal(await p.page.locator(".mcp-details").count(), has_server ? 1 : 0, label);
    if (has_server) {
      assert.equal(await p.page.locator(".mcp-details").evaluate((d) => d.open), false);
      assert.equal(await p.page.locator(".mcp-details summary").innerText(), "Using Claude Code or another MCP client? Get the config");
      assert.equal(await p.page.locator(".mcp-snippet").textContent(), SNIPPET);
    }
  }
  assert.equal((await p.calls_of("mcp_info")).length, cases.length + 1, "one call per opening");
  await p.close();
});

test("the not-found text names the server program as it ships on each platform", () => {
  const cases = [
    ["Linux x86_64", NOT_FOUND],
    ["Linux", NOT_FOUND],
    ["", NOT_FOUND],
    ["Win32", "The MCP server (spotra-mcp.exe) was not found next to the app."],
    ["Windows", "The MCP server (spotra-mcp.exe) was not found next to the app."],
  ];
  for (const [platform, want] of cases) assert.equal(H.mcp_missing_text(platform), want, platform);
});

test("connect and disconnect: success refreshes the section, failure shows its text", async () => {
  const p = await env.open({ answers: { mcp_info: { value: info(true, false) } } });
  await open_settings(p);
  // connect fails: the text, no refresh
  await p.set_answer("mcp_add_claude", { error: "cannot write claude_desktop_config.json: Permission denied" });
  await mcp_button(p, "Connect to Claude Desktop").click();
  await p.settle();
  assert.equal(await message(p), "cannot write claude_desktop_config.json: Permission denied");
  assert.equal((await p.calls_of("mcp_info")).length, 1);
  // connect succeeds: the message waits for the refreshed info, which shows the connected form
  await p.set_answer("mcp_add_claude", { value: null });
  await p.set_answer("mcp_info", { hold: true });
  await mcp_button(p, "Connect to Claude Desktop").click();
  await p.settle();
  assert.equal(await message(p), "", "the line is cleared at the start");
  await p.release("mcp_info", { value: info(true, true) });
  await p.settle();
  assert.equal(await message(p), ADDED);
  assert.equal(await p.text(".mcp-tag"), "connected to Claude Desktop");
  // disconnect fails, then succeeds (no message; back to the connectable form)
  await p.set_answer("mcp_remove_claude", { error: "Claude Desktop's configuration is not valid JSON" });
  await mcp_button(p, "Disconnect").click();
  await p.settle();
  assert.equal(await message(p), "Claude Desktop's configuration is not valid JSON");
  await p.set_answer("mcp_remove_claude", { value: null });
  await p.set_answer("mcp_info", { value: info(true, false) });
  await mcp_button(p, "Disconnect").click();
  await p.settle();
  assert.equal(await message(p), "");
  assert.ok(await mcp_button(p, "Connect to Claude Desktop").isEnabled());
  // a connect whose refresh fails still says it was added (the section falls back to not found)
  await p.set_answer("mcp_info", { error: "x" });
  await mcp_button(p, "Connect to Claude Desktop").click();
  await p.settle();
  assert.equal(await message(p), ADDED);
  assert.match(await mcp_text(p), /spotra-mcp\) was not found/);
  assert.deepEqual(
    (await p.calls()).map((c) => c.cmd).filter((c) => c.startsWith("mcp_")),
    ["mcp_info", "mcp_add_claude", "mcp_add_claude", "mcp_info", "mcp_remove_claude", "mcp_remove_claude", "mcp_info", "mcp_add_claude", "mcp_info"],
  );
  assert.equal(await p.page.locator(".modal").count(), 1, "the dialog stays open throughout");
  await p.close();
});

test("copy config writes the snippet to the clipboard, says so, and the message outlives a close", async () => {
  const p = await env.open({ answers: { mcp_info: { value: info(false, false) } } });
  await p.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.server.origin });
  await open_settings(p);
  await p.page.click(".mcp-details summary");
  await mcp_button(p, "Copy config").click();
  await p.settle();
  assert.equal(await message(p), "Copied.");
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), SNIPPET);
  await p.page.click(".modal-buttons >> text=Cancel");
  await open_settings(p);
  assert.equal(await message(p), "Copied.");
  // a refused clipboard write; one click on the snippet selects all of it for a manual copy
  await p.page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
  });
  await p.page.click(".mcp-details summary");
  await mcp_button(p, "Copy config").click();
  await p.settle();
  assert.equal(await message(p), "Copy failed. Select the snippet text and copy it manually.");
  await p.page.click(".mcp-snippet");
  assert.equal(await p.page.evaluate(() => window.getSelection().toString()), SNIPPET);
  // a missing snippet: the block shows it empty and the button does nothing
  await p.page.click(".modal-buttons >> text=Cancel");
  await p.set_answer("mcp_info", { value: { ...info(true, false), snippet: null } });
  await open_settings(p);
  await p.page.click(".mcp-details summary");
  assert.equal(await p.page.locator(".mcp-snippet").textContent(), "");
  await mcp_button(p, "Copy config").click();
  await p.settle();
  assert.equal(await message(p), "Copy failed. Select the snippet text and copy it manually.");
  // a connect clears the line
  await mcp_button(p, "Connect to Claude Desktop").click();
  await p.settle();
  assert.equal(await message(p), ADDED);
  await p.close();
});

test("save sends the tick as auto or off; a rejected save keeps the dialog; closing keeps an unsaved tick", async () => {
  const cases = [
    // [gpu in settings.json, ticked at start]
    [null, true],
    ["auto", true],
    ["anything", true],
    ["off", false],
  ];
  for (const [gpu, ticked] of cases) {
    const p = await env.open({ answers: { get_settings: { value: { gpu } } } });
    await open_settings(p);
    assert.equal(await gpu_box(p).isChecked(), ticked, String(gpu));
    await p.page.click(".modal-buttons >> text=Save");
    await p.settle();
    assert.equal(await p.page.locator(".modal").count(), 0, "a successful save closes");
    assert.deepEqual(await p.calls_of("set_settings"), [{ settings: { gpu: ticked ? "auto" : "off" } }]);
    await p.close();
  }

  const p = await env.open();
  await p.emit("spotra:opened-error", { id: 1, message: "could not open image: x" });
  await open_settings(p);
  // untick by the label's text, close with Cancel: nothing sent, the tick stays off
  await p.page.click(".modal label.option >> text=Use GPU acceleration (recommended)");
  await p.page.click(".modal-buttons >> text=Cancel");
  assert.deepEqual(await p.calls_of("set_settings"), []);
  await open_settings(p);
  assert.equal(await gpu_box(p).isChecked(), false);
  // a rejected save: the error in the footer, the dialog and the tick stay
  await p.set_answer("set_settings", { error: "cannot resolve the app config directory" });
  await p.page.click(".modal-buttons >> text=Save");
  await p.settle();
  assert.equal(await p.text("footer"), "cannot resolve the app config directory");
  assert.equal(await p.page.locator(".modal").count(), 1);
  assert.equal(await gpu_box(p).isChecked(), false);
  await p.set_answer("set_settings", { value: null });
  await p.page.click(".modal-buttons >> text=Save");
  await p.settle();
  assert.deepEqual(await p.calls_of("set_settings"), [{ settings: { gpu: "off" } }, { settings: { gpu: "off" } }]);
  assert.equal(await p.text("footer"), "cannot resolve the app config directory", "a save does not clear the error");
  await p.close();
});

test("the backdrop closes the dialog, a click inside does not; it covers header and footer", async () => {
  const p = await env.open();
  await open_settings(p);
  const box = await p.page.locator(".modal").boundingBox();
  for (const [x, y] of [[box.x + 10, box.y + 10], [box.x + box.width / 2, box.y + box.height - 8]]) {
    await p.page.mouse.click(x, y);
    await p.settle();
    assert.equal(await p.page.locator(".modal").count(), 1, `inside at ${x},${y}`);
  }
  await p.page.click(".modal h3");
  await p.page.keyboard.press("Escape");
  await p.settle();
  assert.equal(await p.page.locator(".modal").count(), 1, "no key closes it");
  // the backdrop lies over the header's settings button and the footer
  const hit = await p.page.evaluate(() => {
    const at = (el) => {
      const r = el.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2).className;
    };
    return [at(document.querySelector("header button[title=Settings]")), at(document.querySelector("footer"))];
  });
  assert.deepEqual(hit, ["modal-backdrop", "modal-backdrop"]);
  await p.page.mouse.click(5, 5);
  await p.settle();
  assert.equal(await p.page.locator(".modal").count(), 0);
  await p.close();
});

test("the model line and the fixed texts; back-end texts are shown as text", async () => {
  const cases = [
    [{ value: { installed: true, total: 1791282354, received: 1791282354 } }, "installed (1.79 GB)", false],
    [{ value: { installed: false, total: 1791282354, received: 914158592 } }, "not downloaded (0.91 GB of 1.79 GB)", false],
    [{ error: "no folder" }, "unknown", true],
  ];
  for (const [answer, text, muted] of cases) {
    const p = await env.open({ answers: { model_status: answer } });
    await open_settings(p);
    assert.deepEqual(await p.page.$$eval(".model-line span", (els) => els.map((e) => e.textContent)), ["AI model:", text]);
    assert.equal(await p.page.locator(".model-line .muted").count(), muted ? 1 : 0);
    await p.close();
  }
  const markup = '<img src=x onerror="window.__injected=1">';
  const p = await env.open({
    answers: { mcp_info: { value: info(true, false, markup, markup) }, mcp_add_claude: { error: `<b>${markup}</b>` } },
  });
  await open_settings(p);
  assert.deepEqual(
    await p.page.$$eval(".modal > *", (els) => els.map((e) => e.tagName + ":" + e.innerText.split("\n")[0])),
    [
      "H3:Settings",
      "LABEL:Use GPU acceleration (recommended)",
      "DIV:Applies immediately; the engine restarts and the current image is re-analyzed.",
      "DIV:AI model:",
      "DIV:AI agents (MCP)",
      "DIV:Save",
      "P:Built on Meta's Segment Anything Model 3 (SAM 3), used under the SAM License. All processing happens on this computer.",
    ],
  );
  assert.match(
    await mcp_text(p),
    /Korvane Spotra doubles as an MCP server, so Claude and other AI agents can find and cut out objects in images through it\. Everything still runs locally on this PC\./,
  );
  await p.page.click(".mcp-details summary");
  assert.equal(await p.page.locator(".mcp-snippet").textContent(), markup);
  await mcp_button(p, "Connect to Claude Desktop").click();
  await p.settle();
  assert.equal(await message(p), `<b>${markup}</b>`);
  assert.equal(await p.page.locator(".modal img, .modal b").count(), 0);
  assert.equal(await p.page.evaluate(() => window.__injected), undefined);
  await p.close();
});
