// The page's contract with the program: the one module that names a command, an event or a shell
// service. Components and hooks call the named functions below; the page tests' fake back-end takes
// its lists from here, and a test holds them equal to the back-end's and the shell's tables. (The
// link opener, opener.js, is a script of its own and names its two services itself.)
//
// Calls: window.webkit.messageHandlers.spotra.postMessage({cmd, args}) answers with a Promise that
// resolves with the answer or rejects with the bare error text.
// Events: the shell evaluates window.__spotraShellEmit(name, payload) for every event, in order;
// this module keeps its own table of listeners and delivers only to those of that name.
// Everything runs on the page's one script thread.

// The seventeen program commands (no ":" in their names).
export const COMMANDS = [
  "get_status", "get_settings", "set_settings", "model_status", "download_model", "cancel_download",
  "open_image", "segment_point", "segment_text", "segment_box", "export_cutout", "copy_cutout",
  "batch_run", "batch_cancel", "mcp_info", "mcp_add_claude", "mcp_remove_claude",
];

// The ten program events by the page's name for each; an event's action in the page's reducer has
// the event's name as its type.
export const EVENT = {
  STATUS: "spotra:status",
  MODEL_PROGRESS: "model:progress",
  MODEL_DONE: "model:done",
  MODEL_ERROR: "model:error",
  OPENED: "spotra:opened",
  OPENED_ERROR: "spotra:opened-error",
  RESULT: "spotra:result",
  EXPORT: "spotra:export",
  BATCH_PROGRESS: "spotra:batch-progress",
  BATCH_DONE: "spotra:batch-done",
};

// The ten program events, in the order the page subscribes to them.
export const EVENTS = Object.values(EVENT);

// The shell's own event for files dragged over or dropped on the window.
export const DROP_EVENT = "shell:drop";

// The shell services granted to the page's window ("area:name").
export const SERVICES = [
  "app:name", "app:version", "app:identifier", "event:listen", "event:unlisten", "event:emit",
  "event:emit-to", "dialog:message", "dialog:open", "dialog:save", "opener:open-url",
  "window:inner-size", "window:outer-size", "window:title", "window:is-maximized", "window:toggle-maximize",
];

// A DOM event (not a back-end one) the page sends when a result's masks are drawn, for whoever
// waits for the drawing: the page tests, the benchmark. detail: {count}.
export const MASKS_DRAWN = "spotra:masks-drawn";

const DEFAULT_ASSET_BASE = "asset://localhost/";

// ---------------------------------------------------------------------------------------------
// Transport

// listeners: event name -> Map(key of one subscription -> handler)
const listeners = new Map();

function error_text(e) {
  return typeof e === "string" ? e : (e && e.message) || String(e);
}

// Invokes a program command or a shell service. Resolves with the answer; rejects with the bare
// error text.
function invoke(command, args = {}) {
  return new Promise((resolve, reject) => {
    try {
      const port = window.webkit.messageHandlers.spotra;
      Promise.resolve(port.postMessage({ cmd: command, args })).then(resolve, (e) => reject(error_text(e)));
    } catch (e) {
      reject(error_text(e));
    }
  });
}

function deliver(name, payload) {
  const table = listeners.get(name);
  if (!table) return;
  for (const handler of [...table.values()]) {
    try {
      handler(payload);
    } catch (e) {
      console.error(`listener of ${name} failed:`, e);
    }
  }
}

// (globalThis is the page's window; under node, where the tests read the lists, it is harmless.)
globalThis.__spotraShellEmit = deliver;

// Subscribes handler(payload) to an event. Resolves, once the shell confirmed the subscription,
// with a function that ends it. The handler takes events from the moment it is asked for: the
// shell may send what the event last said right as it confirms (to a page loaded again), and
// that can run before this function resumes.
async function listen(event, handler) {
  let table = listeners.get(event);
  if (!table) listeners.set(event, (table = new Map()));
  const key = Symbol(event);
  table.set(key, handler);
  let id;
  try {
    id = await invoke("event:listen", { event });
  } catch (e) {
    table.delete(key);
    throw e;
  }
  let ended = false;
  return () => {
    if (ended) return Promise.resolve(null);
    ended = true;
    table.delete(key);
    return invoke("event:unlisten", { event, id }).catch(() => null);
  };
}

// Subscribes on_event(name, payload) to every program event (in EVENTS order), then
// on_drop({kind: "enter" | "over" | "drop" | "leave", paths}) to file drops. Returns a function
// that ends every subscription, also those the shell confirms after it was called.
export function listen_all(on_event, on_drop) {
  let alive = true;
  const endings = [];
  const keep = (subscribing) =>
    subscribing.then(
      (end) => (alive ? endings.push(end) : end()),
      () => {},
    );
  for (const name of EVENTS) keep(listen(name, (payload) => on_event(name, payload)));
  keep(listen(DROP_EVENT, on_drop));
  return () => {
    alive = false;
    for (const end of endings) end();
  };
}

// ---------------------------------------------------------------------------------------------
// Commands. Each resolves with the command's answer or rejects with its error text.

export const get_status = () => invoke("get_status");
export const get_settings = () => invoke("get_settings");
export const set_settings = (settings) => invoke("set_settings", { settings });

export const model_status = () => invoke("model_status");
export const download_model = () => invoke("download_model");
export const cancel_download = () => invoke("cancel_download");

// The image commands answer a request id; their outcome arrives as an event.
export const open_image = (path) => invoke("open_image", { path });
export const segment_text = (text) => invoke("segment_text", { text });
export const segment_point = (x, y) => invoke("segment_point", { x, y });
// box: {x, y, w, h} normalised; text: a prompt or null.
export const segment_box = (box, text) => invoke("segment_box", { x: box.x, y: box.y, w: box.w, h: box.h, text });
export const export_cutout = ({ indices, dest, crop, separate }) =>
  invoke("export_cutout", { indices, dest, crop, separate });
export const copy_cutout = (indices) => invoke("copy_cutout", { indices });
export const batch_run = ({ paths, text, outDir }) => invoke("batch_run", { paths, text, outDir });
export const batch_cancel = () => invoke("batch_cancel");

export const mcp_info = () => invoke("mcp_info");
export const mcp_add_claude = () => invoke("mcp_add_claude");
export const mcp_remove_claude = () => invoke("mcp_remove_claude");

// ---------------------------------------------------------------------------------------------
// Shell services

// options: {multiple, directory, filters: [{name, extensions}], title?}
// Resolves with a path, a list of paths (multiple) or null when cancelled.
export const open_dialog = (options) => invoke("dialog:open", options);

// options: {defaultPath, filters}. Resolves with a path or null when cancelled.
export const save_dialog = (options) => invoke("dialog:save", options);

// Opens a web address in the user's browser. The opener is a module of its own, loaded on the
// first use (opener.js).
export function open_url(url) {
  return import("./opener.js").then(
    (opener) => opener.open_url(invoke, url),
    (e) => Promise.reject(error_text(e)),
  );
}

// The URL under which the shell serves a local file (the preview images).
export function local_file_url(path) {
  const shell = window.__SPOTRA_SHELL__;
  const base = (shell && typeof shell.assetBase === "string" && shell.assetBase) || DEFAULT_ASSET_BASE;
  return base + encodeURIComponent(path);
}

// Tells whoever waits (MASKS_DRAWN) that the masks of a list of `count` instances are drawn.
export function announce_masks_drawn(count) {
  window.dispatchEvent(new CustomEvent(MASKS_DRAWN, { detail: { count } }));
}
