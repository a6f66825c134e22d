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
  rows: [], // {path, found, error} per file of the run, in the queue's order
  summary: null, // the last run's summary line
};

export function reduce_batch(state, action) {
  const p = action.payload;
  switch (action.type) {
    case "batch/started":
      return { running: true, rows: action.rows, summary: null };
    case "batch/refused":
      return { ...state, running: false, rows: [] };
    case "batch/cleared":
      return { ...state, rows: [], summary: null };
    case C.EVENT.BATCH_PROGRESS: {
      if (state.running) return { ...state, rows: H.apply_batch_progress(state.rows, p) };
      // A run goes on that this page did not start (the page was loaded again during it): the
      // run is taken up, so its rows and Cancel show.
      const rows = H.taken_up_rows(p);
      return rows === null ? state : { running: true, rows, summary: null };
    }
    // Ends the run with its summary; an answer without counts (no engine loaded) ends it with its
    // error in the footer instead (footer.jsx).
    case C.EVENT.BATCH_DONE: {
      const summary = H.batch_summary_text(p);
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
      dispatch({ type: "batch/started", rows: paths.map((path) => ({ path, found: null, error: null })) });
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
