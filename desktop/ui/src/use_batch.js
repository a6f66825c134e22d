// The Batch tab's state and operations: one prompt over many images. The queue, the prompt and
// the output folder are this area's own; the run (its flag, one row per file, the summary)
// changes with the run's events and goes through the page's reducer (reduce_batch is its slice).
import { useState } from "preact/hooks";
import * as C from "./contract.js";
import * as H from "./helpers.js";
import * as T from "./texts.js";
import { show_error } from "./footer.jsx";

export const BATCH_INITIAL = {
  running: false,
  rows: H.NO_ROWS, // {path, found, error} per file of the run, in the queue's order (batch_rows.js)
  summary: null, // the last run's summary line
};

// The "spotra:batch-progress" payloads that came since the last frame, as one action
// (frame_batches.js): a run of thousands of small files sends them faster than a page can draw.
export const batch_progressed = (payloads) => ({ type: "batch/progressed", payloads });

export function reduce_batch(state, action) {
  switch (action.type) {
    case "batch/started":
      return { running: true, rows: action.rows, summary: null };
    case "batch/refused":
      return { ...state, running: false, rows: H.NO_ROWS };
    case "batch/cleared":
      return { ...state, rows: H.NO_ROWS, summary: null };
    case "batch/progressed": {
      let next = state;
      let i = 0;
      // A run goes on that this page did not start (the page was loaded again during it): the
      // run is taken up from its first event that describes it, so its rows and Cancel show.
      for (; !next.running && i < action.payloads.length; i++) {
        const rows = H.taken_up_rows(action.payloads[i]);
        if (rows !== null) next = { running: true, rows, summary: null };
      }
      const rows = H.apply_batch_progress(next.rows, action.payloads.slice(i));
      return rows === next.rows ? next : { ...next, rows };
    }
    // Ends the run with its summary; an answer without counts (no engine loaded) ends it with its
    // error in the footer instead (footer.jsx).
    case C.EVENT.BATCH_DONE: {
      const summary = H.batch_summary_text(action.payload);
      return { ...state, running: false, summary: summary === null ? state.summary : summary };
    }
    default:
      return state;
  }
}

// batch: the page state's batch slice; dispatch: the page reducer's.
export function use_batch(batch, dispatch) {
  const [paths, set_paths] = useState([]);
  const [prompt, set_prompt] = useState("");
  const [out_dir, set_out_dir] = useState(null);

  return {
    ...batch,
    paths, prompt, out_dir, set_prompt, set_out_dir,

    // Image paths dropped on the tab join the queue.
    add_dropped(dropped) {
      set_paths((queued) => H.union_image_paths(queued, dropped));
    },

    add_images() {
      const filters = [{ name: T.IMAGES_FILTER_NAME, extensions: H.IMAGE_EXTENSIONS }];
      C.open_dialog({ multiple: true, filters }).then((answer) => {
        const added = H.dialog_paths(answer);
        if (added.length > 0) set_paths((queued) => H.union_paths(queued, added));
      }, () => {});
    },

    choose_out_dir() {
      C.open_dialog({ directory: true }).then((answer) => {
        if (typeof answer === "string") set_out_dir(answer);
      }, () => {});
    },

    clear() {
      set_paths([]);
      dispatch({ type: "batch/cleared" });
    },

    run() {
      if (paths.length === 0 || H.is_blank(prompt) || batch.running) return;
      dispatch(show_error(null));
      dispatch({ type: "batch/started", rows: H.queued_rows(paths) });
      C.batch_run({ paths, text: prompt, outDir: out_dir }).catch((e) => {
        dispatch({ type: "batch/refused" });
        dispatch(show_error(e));
      });
    },

    cancel() {
      C.batch_cancel().catch(() => {});
    },
  };
}
