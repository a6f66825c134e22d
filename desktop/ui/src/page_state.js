// The page's state that the back-end's events change, and its one reducer. Every event is one
// action whose type is the event's name and whose payload is the event's; the page's own steps
// (a search started, a call refused, ...) are actions of their area ("find/...", "batch/...").
// Each area keeps its slice of the state and the reducer of that slice beside its hook; this
// module joins them, and reports an action none of them knows.
import * as C from "./contract.js";
import { FOOTER_INITIAL, reduce_footer } from "./footer.jsx";
import { FIND_INITIAL, reduce_find } from "./use_find.js";
import { BATCH_INITIAL, reduce_batch } from "./use_batch.js";
import { DOWNLOAD_INITIAL, reduce_download } from "./use_model_setup.js";

export const PAGE_INITIAL = {
  engine: { state: "loading", message: null, device: null }, // the engine's last status
  footer: FOOTER_INITIAL,
  find: FIND_INITIAL,
  download: DOWNLOAD_INITIAL,
  batch: BATCH_INITIAL,
};

// The page's own actions, by type.
const PAGE_ACTIONS = [
  "engine/status-answered", "footer/error",
  "find/open-started", "find/open-refused", "find/search-started", "find/search-refused", "find/hover", "find/toggle",
  "model/download-started", "model/download-refused",
  "batch/started", "batch/refused", "batch/cleared", "batch/progressed",
];
const KNOWN = new Set([...C.EVENTS, ...PAGE_ACTIONS]);

// The action of get_status's answer.
export const status_answered = (status) => ({ type: "engine/status-answered", payload: status });

function reduce_engine(state, action) {
  switch (action.type) {
    case C.EVENT.STATUS:
    case "engine/status-answered":
      return action.payload;
    default:
      return state;
  }
}

export function reduce_page(state, action) {
  if (!KNOWN.has(action.type)) {
    console.error(`unknown page action ${action.type}`);
    return state;
  }
  const next = {
    engine: reduce_engine(state.engine, action),
    footer: reduce_footer(state.footer, action),
    find: reduce_find(state.find, action),
    download: reduce_download(state.download, action),
    batch: reduce_batch(state.batch, action),
  };
  return Object.keys(next).every((k) => next[k] === state[k]) ? state : next;
}
