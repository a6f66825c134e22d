// The model setup screen: when it shows, download and resume, progress, pause, errors, and the
// return to the dropzone once the model is downloaded.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launch, show_image } from "./harness/page_harness.mjs";

let env;
before(async () => (env = await launch()));
after(async () => env && (await env.close()));

const TOTAL = 1791282354;
const ENGINE_ERROR = { state: "error", message: "loading image encoder", device: null };
const missing = (received = 0) => ({ value: { installed: false, total: TOTAL, received } });
const INSTALLED = { value: { installed: true, total: TOTAL, received: TOTAL } };

// Opens the page with the engine failed for a missing model.
function open_missing(received = 0, answers = {}) {
  return env.open({ answers: { get_status: { value: ENGINE_ERROR }, model_status: missing(received), ...answers } });
}

async function stage_shows(p) {
  if (await p.page.locator(".stage .setup").count()) return "setup";
  if (await p.page.locator(".stage .frame img").count()) return "image";
  if (await p.page.locator(".stage .dropzone").count()) return "dropzone";
  return "nothing";
}
const setup_button = (p) => p.page.locator(".setup button");
const progress = (p) =>
  p.page.evaluate(() => {
    const bar = document.querySelector(".setup progress");
    return bar && { value: bar.value, max: bar.max, text: document.querySelector(".setup progress + .hint").textContent };
  });

test("the screen shows only for an engine error with the model known to be missing and no image", async () => {
  const cases = [
    // [status, model_status answer, stage, header status]
    [ENGINE_ERROR, missing(), "setup", "Model needed"],
    [ENGINE_ERROR, INSTALLED, "dropzone", "Engine error"],
    [ENGINE_ERROR, { error: "cannot resolve the app data directory" }, "dropzone", "Engine error"],
    [{ state: "ready", message: null, device: "Cpu" }, missing(), "dropzone", "Ready · Cpu"],
    [{ state: "loading", message: null, device: null }, missing(), "dropzone", "Loading engine…"],
  ];
  for (const [status, model_status, want, header] of cases) {
    const p = await env.open({ answers: { get_status: { value: status }, model_status } });
    await p.settle();
    const label = JSON.stringify([status.state, model_status]);
    assert.equal(await stage_shows(p), want, label);
    assert.equal(await p.text(".status"), header, label);
    await p.close();
  }
  // an image, once open, stays whatever the engine and model say; the Batch tab never shows it
  const p = await open_missing();
  await p.settle();
  assert.equal(await stage_shows(p), "setup");
  assert.match(await p.text(".setup"), /One-time setup: download the AI model\s+1\.79 GB — runs fully on this PC afterwards, no internet needed\./);
  assert.equal(await p.text("footer"), "loading image encoder");
  await p.page.click(".tabs >> text=Batch");
  assert.equal(await p.page.locator(".setup").count(), 0);
  await p.page.click(".tabs >> text=Find");
  await show_image(env, p);
  await p.emit("spotra:status", ENGINE_ERROR);
  assert.equal(await stage_shows(p), "image");
  await p.close();
});

test("Download model for nothing received, Resume download for one byte or more", async () => {
  for (const [received, label] of [[0, "Download model"], [1, "Resume download"], [7353, "Resume download"]]) {
    const p = await open_missing(received);
    await p.settle();
    assert.equal(await setup_button(p).innerText(), label, String(received));
    assert.equal(await setup_button(p).getAttribute("class"), "primary");
    await p.close();
  }
});

test("progress shows at once, before download_model answers, and follows the events", async () => {
  const p = await open_missing(7353, { download_model: { hold: true } });
  await p.emit("spotra:opened-error", { id: 1, message: "an old error" });
  await setup_button(p).click();
  await p.settle();
  assert.equal(await p.text("footer"), "loading image encoder", "the download clears the error");
  // until the first event: the numbers of the model status
  assert.deepEqual(await progress(p), { value: 7353, max: TOTAL, text: "0.00 GB of 1.79 GB" });
  await p.emit("model:progress", { received: 914158592, total: TOTAL });
  assert.deepEqual(await progress(p), { value: 914158592, max: TOTAL, text: "0.91 GB of 1.79 GB" });
  assert.equal(await setup_button(p).innerText(), "Pause");
  await p.release("download_model", { value: null });
  await p.emit("model:progress", { received: 1000000000, total: TOTAL });
  assert.equal((await progress(p)).text, "1.00 GB of 1.79 GB");
  assert.deepEqual(await p.calls_of("download_model"), [{}]);
  await p.close();
});

test("a download that runs when the page is loaded shows its progress and Pause", async () => {
  const p = await open_missing(914158592);
  await p.settle();
  assert.equal(await setup_button(p).innerText(), "Resume download");
  await p.emit("model:progress", { received: 1000000000, total: TOTAL });
  assert.deepEqual(await progress(p), { value: 1000000000, max: TOTAL, text: "1.00 GB of 1.79 GB" });
  await p.page.click(".setup >> text=Pause");
  await p.settle();
  assert.deepEqual(await p.calls_of("cancel_download"), [{}]);
  assert.deepEqual(await p.calls_of("download_model"), [], "nothing started again");
  await p.emit("model:error", { message: "download cancelled" });
  assert.equal(await setup_button(p).innerText(), "Resume download");
  assert.equal(await p.text("footer"), "Download paused — resume anytime.");
  await p.close();
});

test("pause: nothing changes until the cancel arrives, then the paused notice and Resume download", async () => {
  const p = await open_missing(0, { cancel_download: { error: "ignored" } });
  await setup_button(p).click();
  await p.emit("model:progress", { received: 914158592, total: TOTAL });
  await p.page.click(".setup >> text=Pause");
  await p.settle();
  assert.deepEqual(await p.calls_of("cancel_download"), [{}]);
  assert.equal(await setup_button(p).innerText(), "Pause", "still downloading until the task stops");
  assert.equal(await p.text("footer"), "loading image encoder", "a rejected cancel shows nothing");
  await p.set_answer("model_status", missing(914158592));
  await p.clear_calls();
  await p.emit("spotra:opened-error", { id: 1, message: "an error shown before" });
  await p.emit("model:error", { message: "download cancelled" });
  assert.deepEqual(await p.calls_of("model_status"), [{}], "refreshed");
  assert.equal(await p.text("footer"), "an error shown before", "the notice does not hide an error");
  await setup_button(p).click(); // resume clears the error, so the notice shows
  await p.settle();
  assert.equal(await p.text("footer"), "Download paused — resume anytime.");
  // the last progress numbers show until a new event comes
  assert.equal((await progress(p)).text, "0.91 GB of 1.79 GB");
  await p.page.click(".setup >> text=Pause");
  await p.emit("model:error", { message: "x cancelled y" });
  assert.equal(await setup_button(p).innerText(), "Resume download");
  assert.equal(await p.text("footer"), "Download paused — resume anytime.");
  assert.equal(await p.page.locator("footer .error").count(), 0);
  await p.close();
});

test("other download errors go to the footer and clear the notice; a rejected start brings the button back", async () => {
  const p = await open_missing(0, { download_model: { error: "a download is already in progress" } });
  await p.emit("model:error", { message: "download cancelled" }); // a notice to be cleared
  await setup_button(p).click();
  await p.settle();
  assert.equal(await p.text("footer"), "a download is already in progress");
  assert.equal(await setup_button(p).innerText(), "Download model");
  await p.set_answer("download_model", { value: null });
  await setup_button(p).click();
  await p.emit("model:error", { message: "downloading sam3_decoder_fp16.onnx: HTTP 404 <b>Not Found</b>" });
  assert.equal(await p.text("footer"), "downloading sam3_decoder_fp16.onnx: HTTP 404 <b>Not Found</b>");
  assert.equal(await p.page.locator("footer b").count(), 0);
  assert.equal(await p.page.locator("footer .error").count(), 1);
  assert.equal(await setup_button(p).innerText(), "Download model");
  await p.close();
});

test("model:done brings back the dropzone with its notice while the engine restarts", async () => {
  const p = await open_missing(0);
  await setup_button(p).click();
  await p.emit("model:progress", { received: TOTAL, total: TOTAL });
  await p.set_answer("model_status", INSTALLED);
  await p.emit("model:done", null);
  await p.settle();
  assert.equal(await stage_shows(p), "dropzone");
  assert.equal(await p.text("footer"), "Model downloaded — starting the engine…");
  assert.equal(await p.text(".status"), "Engine error");
  await p.emit("spotra:status", { state: "loading", message: null, device: null });
  await p.emit("spotra:status", { state: "ready", message: null, device: "Cpu" });
  assert.equal(await p.text(".status"), "Ready · Cpu");
  assert.equal(await stage_shows(p), "dropzone");
  // files of the right sizes that the engine cannot load: the notice gives way to the engine's reason
  await p.emit("spotra:status", { state: "loading", message: null, device: null });
  await p.emit("spotra:status", { state: "error", message: "ort: unreadable model", device: null });
  assert.equal(await p.text(".status"), "Engine error");
  assert.equal(await p.text("footer"), "ort: unreadable model");
  assert.equal(await stage_shows(p), "dropzone");
  // the settings dialog's model line shows the refreshed status
  await p.page.click("header button[title=Settings]");
  assert.equal(await p.text(".model-line span:last-child"), "installed (1.79 GB)");
  await p.close();
});
