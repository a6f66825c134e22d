// The model setup screen's state: the model files' status (model_status, asked at start-up and
// after every download's end) and the download under way. The download's flag and its last
// progress change with its events ("model:progress", "model:done", "model:error") and go through
// the page's reducer (reduce_download is its slice).
import { useEffect, useState } from "preact/hooks";
import * as C from "./contract.js";
import { show_error } from "./footer.jsx";

export const DOWNLOAD_INITIAL = { downloading: false, progress: null };

export function reduce_download(state, action) {
  switch (action.type) {
    // Set before the call, so progress events that come before its answer already show.
    case "model/download-started":
      return { ...state, downloading: true };
    case "model/download-refused":
      return { ...state, downloading: false };
    // Progress means a download runs, also one started before this page was loaded.
    case C.EVENT.MODEL_PROGRESS:
      return { downloading: true, progress: action.payload };
    case C.EVENT.MODEL_DONE:
      return { downloading: false, progress: null };
    case C.EVENT.MODEL_ERROR:
      return { ...state, downloading: false };
    default:
      return state;
  }
}

// download: the page state's download slice; dispatch: the page reducer's.
export function use_model_setup(download, dispatch) {
  // {installed, total, received}, or null while unknown (or after a failed answer).
  const [status, set_status] = useState(null);

  const refresh = () => {
    C.model_status().then(set_status, () => set_status(null));
  };

  useEffect(refresh, []);

  return {
    ...download,
    status,

    // What follows a download event the page reducer has applied.
    after_event(name) {
      if (name === C.EVENT.MODEL_DONE || name === C.EVENT.MODEL_ERROR) refresh();
    },

    start() {
      dispatch(show_error(null));
      dispatch({ type: "model/download-started" });
      C.download_model().catch((e) => {
        dispatch({ type: "model/download-refused" });
        dispatch(show_error(e));
      });
    },

    pause() {
      C.cancel_download().catch(() => {});
    },
  };
}
