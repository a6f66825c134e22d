// The page's messages and the texts chosen by state. A message is {text, outside}: the page's own
// words (`text`), then a text from the back-end or the file system (`outside`, or null), which the
// page shows in an isolate of its own (isolated_text.jsx). Pure functions.
import * as T from "./texts.js";

export function is_blank(text) {
  return text == null || text.trim() === "";
}

export function is_busy(engine_status, opening, segmenting) {
  return engine_status.state === "working" || opening || segmenting;
}

export function needs_model(engine_status, model_status) {
  return engine_status.state === "error" && model_status != null && model_status.installed === false;
}

export const own = (text) => ({ text, outside: null });
export const outside = (text, words = "") => ({ text: words, outside: text });

// Explicit direction controls: the embeddings and overrides (U+202A to U+202E) and the isolates
// (U+2066 to U+2069). Marks (U+200E, U+200F, U+061C) reorder no letters and stay.
const DIRECTION_CONTROLS = /[\u202a-\u202e\u2066-\u2069]/g;

// `text` (any value, as text) with each explicit direction control written out as "<U+202E>".
export function visible_text(text) {
  return String(text ?? "").replace(
    DIRECTION_CONTROLS,
    (c) => `<U+${c.charCodeAt(0).toString(16).toUpperCase()}>`,
  );
}

// How much of a text from outside the page shows: its first and last code units around an
// ellipsis, and at most DISPLAY_MARKS combining marks in a row. A name of a megabyte, or one letter
// under fifty thousand accents, would otherwise take seconds to lay out; the whole text stays in
// the element's title and in every command.
export const DISPLAY_HEAD = 600;
export const DISPLAY_TAIL = 400;
export const DISPLAY_MARKS = 8;
const MARK_RUN = new RegExp(`(\\p{M}{${DISPLAY_MARKS}})\\p{M}+`, "gu");
const HIGH_SURROGATE_AT_END = /[\ud800-\udbff]$/;
const LOW_SURROGATE_AT_START = /^[\udc00-\udfff]/;

// `text` (any value, as text) cut to its display length, then as `visible_text` shows it.
export function display_text(text) {
  let s = String(text ?? "");
  if (s.length > DISPLAY_HEAD + DISPLAY_TAIL) {
    let head = s.slice(0, DISPLAY_HEAD);
    let tail = s.slice(s.length - DISPLAY_TAIL);
    if (HIGH_SURROGATE_AT_END.test(head)) head = head.slice(0, -1);
    if (LOW_SURROGATE_AT_START.test(tail)) tail = tail.slice(1);
    s = `${head}…${tail}`;
  }
  return visible_text(s.replace(MARK_RUN, "$1…"));
}

// The whole text of a message as one plain text (for a title).
export function message_title(message) {
  return message.text + (message.outside != null ? visible_text(message.outside) : "");
}

// The header's engine status text: a message whose outside part is the device name.
export function status_message(engine_status, model_needed) {
  switch (engine_status.state) {
    case "loading":
      return own(T.STATUS_LOADING);
    case "ready":
      return outside(engine_status.device ?? "", T.STATUS_READY);
    case "working":
      return own(T.STATUS_WORKING);
    case "error":
      return own(model_needed ? T.STATUS_MODEL_NEEDED : T.STATUS_ENGINE_ERROR);
    default:
      return own("");
  }
}

export const non_empty = (t) => typeof t === "string" && t !== "";

// The notice of a saved export: "Saved " and the back-end's destination text.
export function saved_notice(dest) {
  return outside(dest ?? "", T.SAVED);
}

// The footer's one line: a message with a style "error", "plain" or "muted". The error slot and
// the engine's message hold outside texts; the notice slot holds the page's own text or a message
// (`saved_notice`).
export function footer_message({ error_text, notice_text, engine_status, tab }) {
  if (non_empty(error_text)) return { ...outside(error_text), style: "error" };
  if (non_empty(notice_text)) return { ...own(notice_text), style: "plain" };
  if (notice_text != null && typeof notice_text === "object") return { ...notice_text, style: "plain" };
  if (engine_status.state === "error") return { ...outside(engine_status.message ?? ""), style: "error" };
  if (tab === "batch") return { ...own(T.BATCH_HINT), style: "muted" };
  return { ...own(T.FIND_HINT), style: "muted" };
}

// Whole percent, halves up: 0.875 -> "88%".
export function score_percent(score) {
  return `${Math.floor(score * 100 + 0.5)}%`;
}

// Decimal gigabytes with two decimals: 1791282354 -> "1.79 GB".
export function format_gigabytes(bytes) {
  return `${(bytes / 1e9).toFixed(2)} GB`;
}
