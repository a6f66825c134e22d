// The stage's overlay: the canvas over the image with every instance's mask and outline, the
// hovered and selected ones stronger, and the box being dragged. Redrawn when the window, the image
// or the stage changes size, at the next frame after a zoom, pan or selection change, and whenever
// the Find view asks (masks decoded, hover changed) through its `redraw_ref`.
import { useCallback, useEffect, useRef } from "preact/hooks";
import { draw_overlay } from "./mask_overlay.js";

// find: the Find view (use_find.js); drag_box_ref: the stage's box being dragged, or null.
// Answers the element refs and setters for the stage's markup, and `redraw`.
export function use_stage_overlay(find, drag_box_ref) {
  const stage_ref = useRef(null);
  const image_ref = useRef(null);
  const canvas_ref = useRef(null);
  // Watches the sizes of the image and of the stage: the element of each slot.
  const size_observer_ref = useRef(null);
  const watched_ref = useRef({ image: null, stage: null });
  // The latest render's Find view, for drawing from handlers registered once.
  const find_ref = useRef(find);
  find_ref.current = find;

  const image_rect = () => {
    const img = image_ref.current;
    const stage = stage_ref.current;
    if (!img || !stage) return null;
    const i = img.getBoundingClientRect();
    const s = stage.getBoundingClientRect();
    return { x: i.left - s.left, y: i.top - s.top, w: i.width, h: i.height };
  };

  const redraw = useCallback(() => {
    const canvas = canvas_ref.current;
    const stage = stage_ref.current;
    if (!canvas || !stage) return;
    const w = stage.clientWidth;
    const h = stage.clientHeight;
    const r = window.devicePixelRatio || 1;
    // A new bitmap only when the size changes: reallocating one costs more than clearing it.
    const bw = Math.round(w * r);
    const bh = Math.round(h * r);
    if (canvas.width !== bw || canvas.height !== bh) {
      canvas.width = bw;
      canvas.height = bh;
    }
    canvas.style.width = `${w}px`;
    canvas.style.height = `${h}px`;
    const ctx = canvas.getContext("2d");
    ctx.setTransform(r, 0, 0, r, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const rect = image_rect();
    if (!rect) return;
    const f = find_ref.current;
    const { results, selection, hovered } = f.live();
    draw_overlay(ctx, { rect, results, masks: f.masks_ref.current.tinted, selection, hovered, drag_box: drag_box_ref.current });
  }, []);

  // The Find view draws through this stage while it is shown.
  useEffect(() => {
    const redraw_ref = find_ref.current.redraw_ref;
    redraw_ref.current = redraw;
    window.addEventListener("resize", redraw);
    return () => {
      if (redraw_ref.current === redraw) redraw_ref.current = null;
      window.removeEventListener("resize", redraw);
      if (size_observer_ref.current) size_observer_ref.current.disconnect();
    };
  }, []);

  // Zoom, pan and selection changes redraw at the next animation frame.
  useEffect(() => {
    const frame = requestAnimationFrame(redraw);
    return () => cancelAnimationFrame(frame);
  }, [find.view, find.selection]);

  // The image and stage elements: a change of either's size redraws the overlay. The image's size
  // is its own; the stage's moves the image within it (a footer message growing to three lines
  // makes the stage lower and the centred image moves up).
  function watch_size(slot, el) {
    if (!size_observer_ref.current) size_observer_ref.current = new ResizeObserver(() => redraw());
    const watched = watched_ref.current;
    if (watched[slot] === el) return;
    if (watched[slot]) size_observer_ref.current.unobserve(watched[slot]);
    watched[slot] = el;
    if (el) size_observer_ref.current.observe(el);
  }
  const set_image_element = useCallback((el) => {
    image_ref.current = el;
    watch_size("image", el);
  }, []);
  const set_stage_element = useCallback((el) => {
    stage_ref.current = el;
    watch_size("stage", el);
  }, []);

  return { stage_ref, image_ref, canvas_ref, set_image_element, set_stage_element, redraw };
}
