// The Find view's state and operations: the opened image, the searches (text, point, box), the
// found instances with their selection and hover, the decoded masks, zoom and pan, export and copy.
//
// The image, the busy flags and the instances change with the back-end's events and go through the
// page's reducer (reduce_find is its slice); the prompt, the view and the "separate files" option
// are this area's own. The stage (stage.jsx) keeps the gestures and draws the overlay; it lends
// this hook its drawing function through `redraw_ref` while it is shown.
import { useRef } from "preact/hooks";
import * as C from "./contract.js";
import * as H from "./helpers.js";
import * as T from "./texts.js";
import { decode_mask } from "./mask_overlay.js";
import { show_error } from "./footer.jsx";
import { use_live } from "./live_state.js";

export const FIND_INITIAL = {
  current_image: null, // {id, width, height, preview_path}
  opening: false,
  segmenting: false,
  results: [], // the instances of the last result, in list order
  selection: [], // instance indices, in the order they were selected
  hovered: null, // an instance index, or null
};

export const INITIAL_VIEW = { scale: 1, tx: 0, ty: 0 };

const cleared = (state) => ({ ...state, results: [], selection: [], hovered: null });

export function reduce_find(state, action) {
  const p = action.payload;
  switch (action.type) {
    case "find/open-started":
      return { ...cleared(state), opening: true };
    case "find/open-refused":
      return { ...state, opening: false };
    case "find/search-started":
      return { ...state, segmenting: true };
    case "find/search-refused":
      return { ...state, segmenting: false };
    case "find/hover":
      return { ...state, hovered: action.index };
    case "find/toggle":
      return { ...state, selection: H.toggle_selection(state.selection, action.index) };
    case C.EVENT.OPENED: {
      const current_image = { id: p.id, width: p.width, height: p.height, preview_path: p.previewPath };
      return { ...cleared(state), opening: false, current_image };
    }
    case C.EVENT.OPENED_ERROR:
      return { ...state, opening: false };
    case C.EVENT.RESULT: {
      if (!p.ok) return { ...state, segmenting: false };
      const results = Array.isArray(p.instances) ? p.instances : [];
      return { ...state, segmenting: false, results, selection: results.map((i) => i.index), hovered: null };
    }
    default:
      return state;
  }
}

// page: the page state; page_ref: its live ref; dispatch: the page reducer's.
export function use_find(page, page_ref, dispatch) {
  const [prompt, set_prompt, prompt_ref] = use_live("");
  const [separate_files, set_separate_files, separate_files_ref] = use_live(false);
  const [view, set_view, view_ref] = use_live(INITIAL_VIEW);
  const last_open_path = useRef(null);
  // Decoded masks by list position: grey levels for hit testing, tinted images for drawing;
  // `generation` changes whenever the results they belong to do.
  const masks_ref = useRef({ generation: 0, pixels: [], tinted: [] });
  const redraw_ref = useRef(null);

  const live = () => page_ref.current.find;
  const set_error = (text) => dispatch(show_error(text));
  const busy_now = () => H.is_busy(page_ref.current.engine, live().opening, live().segmenting);
  const redraw = () => redraw_ref.current && redraw_ref.current();

  // Empties the mask lists and stops any rebuild still decoding.
  function drop_masks() {
    const m = masks_ref.current;
    m.generation += 1;
    m.pixels = [];
    m.tinted = [];
  }

  // Rebuilds the masks of `list` into fresh lists, filled in list order; the decoding of all of
  // them starts at once. A newer rebuild (or an open) makes this one stop without touching the
  // lists. A mask that cannot be decoded leaves its instance without a mask: drawn as its box only,
  // never hit.
  async function rebuild_masks(list) {
    drop_masks();
    const m = masks_ref.current;
    const generation = m.generation;
    const { pixels, tinted } = m;
    const decoding = list.map((inst, p) => decode_mask(inst.maskPng, H.palette_colour(p)));
    for (let p = 0; p < list.length; p++) {
      const mask = await decoding[p];
      if (masks_ref.current.generation !== generation) return;
      pixels[p] = mask ? mask.pixels : null;
      tinted[p] = mask;
    }
    redraw();
    C.announce_masks_drawn(list.length);
  }

  function request_open(path) {
    last_open_path.current = path;
    set_error(null);
    dispatch({ type: "find/open-started" });
    drop_masks();
    set_view(INITIAL_VIEW);
    C.open_image(path).catch((e) => {
      dispatch({ type: "find/open-refused" });
      set_error(e);
    });
  }

  function start_search(call) {
    set_error(null);
    dispatch({ type: "find/search-started" });
    call().catch((e) => {
      dispatch({ type: "find/search-refused" });
      set_error(e);
    });
  }

  const targets = () => H.target_indices(live().selection, live().results);

  return {
    ...page.find,
    prompt, separate_files, view, view_ref, masks_ref, redraw_ref,
    busy: H.is_busy(page.engine, page.find.opening, page.find.segmenting),
    live, busy_now, set_prompt, set_separate_files, set_view, set_error,
    reset_view: () => set_view(INITIAL_VIEW),
    request_open,

    // What follows an event the page reducer has applied; `before` is the page state before it.
    after_event(name, payload, before) {
      if (name === C.EVENT.STATUS) {
        // The engine came back (a restart after new settings): the open image is opened again.
        if (before.engine.state === "loading" && payload.state === "ready" && live().current_image && last_open_path.current !== null)
          request_open(last_open_path.current);
      } else if (name === C.EVENT.OPENED) {
        rebuild_masks([]);
      } else if (name === C.EVENT.RESULT && payload.ok) {
        rebuild_masks(live().results);
      }
    },

    choose_image() {
      const filters = [{ name: T.IMAGES_FILTER_NAME, extensions: H.IMAGE_EXTENSIONS }];
      C.open_dialog({ multiple: false, directory: false, filters }).then((answer) => {
        if (typeof answer === "string") request_open(answer);
      }, set_error);
    },

    find_by_text() {
      if (!live().current_image || H.is_blank(prompt_ref.current) || busy_now()) return;
      start_search(() => C.segment_text(prompt_ref.current));
    },

    find_at_point(x, y) {
      if (!live().current_image || busy_now()) return;
      start_search(() => C.segment_point(x, y));
    },

    find_in_box(box) {
      if (!live().current_image || busy_now()) return;
      const text = prompt_ref.current.trim();
      start_search(() => C.segment_box(box, text === "" ? null : text));
    },

    hit_test: (x, y) => H.hit_test(x, y, live().results, masks_ref.current.pixels),

    set_hovered_now(index) {
      if (index === live().hovered) return;
      dispatch({ type: "find/hover", index });
      redraw();
    },

    toggle_selection: (index) => dispatch({ type: "find/toggle", index }),

    save_cutout() {
      if (!live().current_image || targets().length === 0) return;
      const filters = [{ name: T.SAVE_FILTER_NAME, extensions: ["png"] }];
      C.save_dialog({ defaultPath: T.SAVE_DEFAULT_NAME, filters }).then((dest) => {
        if (dest == null) return;
        set_error(null);
        C.export_cutout({ indices: targets(), dest, crop: true, separate: separate_files_ref.current }).catch(set_error);
      }, set_error);
    },

    copy_to_clipboard() {
      if (!live().current_image || targets().length === 0) return;
      set_error(null);
      C.copy_cutout(targets()).catch(set_error);
    },
  };
}
