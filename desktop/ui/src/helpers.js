// Pure helpers of the page: texts chosen by state, geometry, hit testing, selection, file names.
// No DOM, no state of their own; the page's component calls them and the tests run them as tables.
import * as T from "./texts.js";

// Instance colours, by list position modulo 6.
export const PALETTE = ["#4aa8d0", "#e0b53f", "#d9705f", "#58ba7d", "#a678cf", "#dd8b45"];
export const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "bmp", "gif", "webp", "tif", "tiff"];

export const MIN_SCALE = 1;
export const MAX_SCALE = 10;
export const WHEEL_RATE = 0.0015;
export const DRAG_THRESHOLD = 4; // CSS pixels a press must travel to become a drag
export const MIN_BOX = 0.005; // smallest box side, as a fraction of the image

export const ALPHA_HOVERED = 0.65;
export const ALPHA_SELECTED = 0.5;
export const ALPHA_PLAIN = 0.28;
export const LINE_STRONG = 2.5;
export const LINE_PLAIN = 1.25;

export function palette_colour(position) {
  return PALETTE[position % PALETTE.length];
}

// "#rrggbb" -> [r, g, b]
export function hex_rgb(hex) {
  return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
}

export function is_blank(text) {
  return text == null || text.trim() === "";
}

export function is_busy(engine_status, opening, segmenting) {
  return engine_status.state === "working" || opening || segmenting;
}

export function needs_model(engine_status, model_status) {
  return engine_status.state === "error" && model_status != null && model_status.installed === false;
}

// Messages. A message is {text, outside}: the page's own words (`text`), then a text from the
// back-end or the file system (`outside`, or null), which the page shows in an isolate of its own
// (isolated_text.jsx).
const own = (text) => ({ text, outside: null });
const outside = (text, words = "") => ({ text: words, outside: text });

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

const non_empty = (t) => typeof t === "string" && t !== "";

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

// The text after the last slash or backslash.
export function base_name(path) {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1);
}

// The lower-cased text after the last "." of the whole path is one of IMAGE_EXTENSIONS.
export function has_image_extension(path) {
  const dot = path.lastIndexOf(".");
  return dot >= 0 && IMAGE_EXTENSIONS.includes(path.slice(dot + 1).toLowerCase());
}

// `existing` followed by the image paths of `added` it does not hold yet, in order.
export function union_image_paths(existing, added) {
  const seen = new Set(existing);
  const out = [...existing];
  for (const p of added) {
    if (has_image_extension(p) && !seen.has(p)) {
      seen.add(p);
      out.push(p);
    }
  }
  return out;
}

// The index of the first result whose mask covers the normalised point, or null.
// mask_pixels[p] = {data (one grey byte per pixel, row by row), width, height}, null when it could
// not be decoded, missing while not decoded yet.
export function hit_test(x, y, results, mask_pixels) {
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return null;
  for (let p = 0; p < results.length; p++) {
    const m = mask_pixels[p];
    if (!m) continue;
    const col = Math.min(m.width - 1, Math.max(0, Math.floor(x * m.width + 0.5)));
    const row = Math.min(m.height - 1, Math.max(0, Math.floor(y * m.height + 0.5)));
    if (m.data[row * m.width + col] > 128) return results[p].index;
  }
  return null;
}

export function toggle_selection(selection, index) {
  return selection.includes(index) ? selection.filter((i) => i !== index) : [...selection, index];
}

// What export and copy act on: the selection in its order, else every result in list order.
export function target_indices(selection, results) {
  return selection.length > 0 ? [...selection] : results.map((r) => r.index);
}

// The view after one wheel step at pointer offset (ux, uy) from the image's top-left corner;
// the same object when nothing changes.
export function wheel_zoom(view, delta_y, ux, uy) {
  const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, view.scale * Math.exp(-delta_y * WHEEL_RATE)));
  if (scale === view.scale) return view;
  if (scale === 1) return { scale: 1, tx: 0, ty: 0 };
  const k = scale / view.scale;
  return { scale, tx: view.tx + (1 - k) * ux, ty: view.ty + (1 - k) * uy };
}

export function moved_past_threshold(dx, dy) {
  return Math.sqrt(dx * dx + dy * dy) > DRAG_THRESHOLD;
}

// A dragged box as a search box: corners are stage-relative points, stage and image are
// on-screen rectangles {left, top, width, height}. Answers {x, y, w, h} (centre and size,
// normalised, clipped to the image) or null when the clipped box is too small or empty.
export function drag_to_box(box, stage, image) {
  const nx = (sx) => (sx + stage.left - image.left) / image.width;
  const ny = (sy) => (sy + stage.top - image.top) / image.height;
  const xa = nx(box.x0), xb = nx(box.x1), ya = ny(box.y0), yb = ny(box.y1);
  const left = Math.max(0, Math.min(xa, xb));
  const right = Math.min(1, Math.max(xa, xb));
  const top = Math.max(0, Math.min(ya, yb));
  const bottom = Math.min(1, Math.max(ya, yb));
  if (!(right - left > MIN_BOX && bottom - top > MIN_BOX)) return null;
  return { x: (left + right) / 2, y: (top + bottom) / 2, w: right - left, h: bottom - top };
}

// The rectangle of a box outline: image rect {x, y, w, h} and bbox [x0, y0, x1, y1].
export function bbox_rect(rect, bbox) {
  const [x0, y0, x1, y1] = bbox;
  return { x: rect.x + x0 * rect.w, y: rect.y + y0 * rect.h, w: (x1 - x0) * rect.w, h: (y1 - y0) * rect.h };
}

export function mask_alpha(index, hovered, selection) {
  if (index === hovered) return ALPHA_HOVERED;
  return selection.includes(index) ? ALPHA_SELECTED : ALPHA_PLAIN;
}

// `existing` followed by the paths of `added` it does not hold yet (exact comparison), in order.
export function union_paths(existing, added) {
  const seen = new Set(existing);
  const out = [...existing];
  for (const p of added) {
    if (!seen.has(p)) {
      seen.add(p);
      out.push(p);
    }
  }
  return out;
}

// An open dialog's answer as a list of paths: a list as given, one path as a list of one,
// nothing (cancelled) as an empty list.
export function dialog_paths(answer) {
  if (Array.isArray(answer)) return answer.filter((p) => typeof p === "string");
  return typeof answer === "string" ? [answer] : [];
}

// The Batch tab's count line.
export function batch_count_text(count) {
  return `${count}${T.BATCH_COUNT_SUFFIX}`;
}

// The rows the batch list shows: the run's rows, else one empty row per queued path.
export function batch_list_rows(rows, paths) {
  return rows.length > 0 ? rows : paths.map((path) => ({ path, found: null, error: null }));
}

// The outcome shown at the right of a batch row: a message with a style, or null for nothing.
export function batch_outcome(row, running) {
  if (non_empty(row.error)) return { ...outside(row.error), style: "error" };
  if (row.found != null) return { ...own(`${row.found}${T.FOUND_SUFFIX}`), style: "muted" };
  if (running) return { ...own(T.PENDING), style: "muted" };
  return null;
}

// The rows after one "spotra:batch-progress": the row at `index` replaced, an index outside
// the rows ignored (the same list comes back).
export function apply_batch_progress(rows, progress) {
  const i = progress.index;
  if (!Number.isInteger(i) || i < 0 || i >= rows.length) return rows;
  const next = [...rows];
  next[i] = {
    path: typeof progress.path === "string" ? progress.path : rows[i].path,
    found: progress.found ?? null,
    error: progress.error ?? null,
  };
  return next;
}

const is_count = (n) => typeof n === "number" && Number.isFinite(n);

// The summary line of a "spotra:batch-done", or null when the payload carries no counts (the
// answer sent while no engine is loaded).
export function batch_summary_text(done) {
  if (!done || done.ok === false || !is_count(done.exported) || !is_count(done.files) || !is_count(done.failed))
    return null;
  if (done.cancelled === true) return `Cancelled — ${done.exported} cutout(s) exported before stopping.`;
  const failed = done.failed !== 0 ? `, ${done.failed} file(s) failed` : "";
  return `Done: ${done.exported} cutout(s) from ${done.files} image(s)${failed}.`;
}

// The error text of a "spotra:batch-done" without counts.
export function batch_done_error(done) {
  if (done && non_empty(done.error)) return done.error;
  if (done && non_empty(done.message)) return done.message;
  return T.BATCH_FAILED;
}

// The settings dialog's model line: {text, muted}.
export function model_line(model_status) {
  if (model_status == null) return { text: T.MODEL_UNKNOWN, muted: true };
  if (model_status.installed) return { text: `installed (${format_gigabytes(model_status.total)})`, muted: false };
  return {
    text: `not downloaded (${format_gigabytes(model_status.received)} of ${format_gigabytes(model_status.total)})`,
    muted: false,
  };
}

// The form of the AI agents section for the last mcp_info answer:
// "missing" (no server program), "connected", "connectable" or "no-claude".
export function mcp_form(info) {
  if (!info || !non_empty(info.exe)) return "missing";
  if (info.claudeConfigured === true) return "connected";
  return info.claudeInstalled === true ? "connectable" : "no-claude";
}

// The not-found text of the AI agents section; the server program has ".exe" only on Windows.
export function mcp_missing_text(platform) {
  const file = /^win/i.test(platform || "") ? "spotra-mcp.exe" : "spotra-mcp";
  return `The MCP server (${file}) was not found next to the app.`;
}

// The model setup screen's button label.
export function download_label(model_status) {
  return model_status && model_status.received > 0 ? T.RESUME_DOWNLOAD : T.DOWNLOAD_MODEL;
}

// The numbers of the progress bar: the last progress event, else the model status.
export function download_numbers(progress, model_status) {
  if (progress) return { received: progress.received, total: progress.total };
  if (model_status) return { received: model_status.received, total: model_status.total };
  return { received: 0, total: 0 };
}
