// Items that come in floods, gathered and handed on together at most once per drawn frame. A batch
// of thousands of small files reports a file every millisecond or so, faster than the page can
// draw: each report only joins the list, and the list is applied (and drawn) once per frame.
//
// frame_batches(apply) -> {add(item), flush()}: apply(items) gets the items added since the last
// call, in order, at the next animation frame, or after MAX_WAIT_MS when no frame comes (a window
// that is not drawn). flush() applies them at once; call it before anything that must come after
// them (another event of the same source, an action of the user).
export const MAX_WAIT_MS = 100;

export function frame_batches(apply) {
  let items = [];
  let frame = null;
  let timer = null;

  function flush() {
    if (frame !== null) cancelAnimationFrame(frame);
    if (timer !== null) clearTimeout(timer);
    frame = timer = null;
    if (items.length === 0) return;
    const taken = items;
    items = [];
    apply(taken);
  }

  return {
    add(item) {
      items.push(item);
      if (frame !== null) return;
      frame = requestAnimationFrame(flush);
      timer = setTimeout(flush, MAX_WAIT_MS);
    },
    flush,
  };
}
