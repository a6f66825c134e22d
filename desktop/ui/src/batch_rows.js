// Pure helpers of the Batch tab and of file drops: image paths, the queue, the run's rows and its
// summary line.
import * as T from "./texts.js";
import { non_empty, outside, own } from "./messages.js";

export const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "bmp", "gif", "webp", "tif", "tiff"];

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

// A list of batch rows ({path, found, error}) kept in blocks of ROW_BLOCK rows: {blocks, size}.
// A progress event copies the one block of its row (and the list of blocks), not every row, and
// the file list redraws only the blocks that changed (batch_list.jsx). Blocks are never changed
// in place: a changed block is a new array.
export const ROW_BLOCK = 64;

export const NO_ROWS = Object.freeze({ blocks: [], size: 0 });

// The row list of an array of rows.
export function row_list(rows) {
  const blocks = [];
  for (let i = 0; i < rows.length; i += ROW_BLOCK) blocks.push(rows.slice(i, i + ROW_BLOCK));
  return { blocks, size: rows.length };
}

// The rows of a row list as one array.
export const rows_of = (list) => list.blocks.flat();

const empty_row = (path) => ({ path, found: null, error: null });

// One empty row per queued path.
export const queued_rows = (paths) => row_list(paths.map(empty_row));

// The blocks [first, last) of a list that meet the stretch from `top` to `bottom` of its content,
// each block `heights[b]` high: at least one block when there are any.
export function blocks_in_view(heights, top, bottom) {
  let first = 0;
  let at = 0;
  while (first < heights.length && at + heights[first] <= top) at += heights[first++];
  first = Math.min(first, Math.max(0, heights.length - 1));
  let last = first;
  at = heights.slice(0, first).reduce((a, h) => a + h, 0);
  while (last < heights.length && (last === first || at < bottom)) at += heights[last++];
  return [first, last];
}

// The outcome shown at the right of a batch row: a message with a style, or null for nothing.
export function batch_outcome(row, running) {
  if (non_empty(row.error)) return { ...outside(row.error), style: "error" };
  if (row.found != null) return { ...own(`${row.found}${T.FOUND_SUFFIX}`), style: "muted" };
  if (running) return { ...own(T.PENDING), style: "muted" };
  return null;
}

// The rows after "spotra:batch-progress" payloads, applied in order: the row at each `index`
// replaced, an index outside the rows ignored (the same list comes back when nothing changed).
// Each block touched is copied once, however many of its rows change.
export function apply_batch_progress(list, progresses) {
  let blocks = null;
  const copied = new Set();
  for (const progress of progresses) {
    const i = progress && progress.index;
    if (!Number.isInteger(i) || i < 0 || i >= list.size) continue;
    if (blocks === null) blocks = [...list.blocks];
    const b = Math.floor(i / ROW_BLOCK);
    if (!copied.has(b)) {
      blocks[b] = [...blocks[b]];
      copied.add(b);
    }
    const old = blocks[b][i % ROW_BLOCK];
    blocks[b][i % ROW_BLOCK] = {
      path: typeof progress.path === "string" ? progress.path : old.path,
      found: progress.found ?? null,
      error: progress.error ?? null,
    };
  }
  return blocks === null ? list : { blocks, size: list.size };
}

// The most rows a run taken up from its events may have (a run the page started has its queue's).
export const MAX_TAKEN_UP_ROWS = 1000000;

// The rows of a run this page did not start (it was loaded while the run went on), taken up from
// one of its "spotra:batch-progress" events: one empty row per file, that event's row applied;
// null when the event does not describe a run.
export function taken_up_rows(progress) {
  const total = progress && progress.total;
  if (!Number.isInteger(total) || total < 1 || total > MAX_TAKEN_UP_ROWS) return null;
  if (!Number.isInteger(progress.index) || progress.index < 0 || progress.index >= total) return null;
  const rows = Array.from({ length: total }, () => empty_row(""));
  return apply_batch_progress(row_list(rows), [progress]);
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
