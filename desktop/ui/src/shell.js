// The page's one door to the window shell. Nothing else in the page knows the message handler,
// the service names or the event entry point: commands, events, file drops, dialogs, the web link
// and local-file URLs all go through the functions below (the link opener's service names live in
// its own module, opener.js, which this one loads on demand and hands `invoke`).
//
// Calls: window.webkit.messageHandlers.spotra.postMessage({cmd, args}) answers with a Promise.
// Events: the shell evaluates window.__spotraShellEmit(name, payload) for every event, in order;
// this module keeps its own table of listeners and delivers only to those of that name.
// Everything runs on the page's one script thread.

const DEFAULT_ASSET_BASE = "asset://localhost/";

// listeners: event name -> Map(subscription id -> handler)
const listeners = new Map();

function error_text(e) {
  return typeof e === "string" ? e : (e && e.message) || String(e);
}

// Invokes a program command (no ":" in its name) or a shell service ("area:name").
// Resolves with the answer; rejects with the bare error text.
export function invoke(command, args = {}) {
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

window.__spotraShellEmit = deliver;

// Subscribes handler(payload) to an event. Resolves, once the shell confirmed the subscription,
// with a function that ends it.
export async function listen(event, handler) {
  const id = await invoke("event:listen", { event });
  let table = listeners.get(event);
  if (!table) listeners.set(event, (table = new Map()));
  table.set(id, handler);
  let ended = false;
  return () => {
    if (ended) return Promise.resolve(null);
    ended = true;
    table.delete(id);
    return invoke("event:unlisten", { event, id }).catch(() => null);
  };
}

// handler({kind: "enter" | "over" | "drop" | "leave", paths})
export function onFileDrop(handler) {
  return listen("shell:drop", handler);
}

// options: {multiple, directory, filters: [{name, extensions}], title?}
// Resolves with a path, a list of paths (multiple) or null when cancelled.
export function openDialog(options) {
  return invoke("dialog:open", options);
}

// options: {defaultPath, filters}. Resolves with a path or null when cancelled.
export function saveDialog(options) {
  return invoke("dialog:save", options);
}

// Opens a web address in the user's browser. The opener is a module of its own, loaded on the
// first use (opener.js).
export function openUrl(url) {
  return import("./opener.js").then(
    (opener) => opener.open_url(invoke, url),
    (e) => Promise.reject(error_text(e)),
  );
}

// The URL under which the shell serves a local file (the preview images).
export function localFileUrl(path) {
  const shell = window.__SPOTRA_SHELL__;
  const base = (shell && typeof shell.assetBase === "string" && shell.assetBase) || DEFAULT_ASSET_BASE;
  return base + encodeURIComponent(path);
}
