// The Find stage: the zoomable, pannable image with the mask overlay and the busy veil, the model
// setup screen, or the dropzone. Mouse gestures on it: a click searches at a point or toggles a
// found instance, a left drag searches in a box, the wheel zooms about the pointer, other buttons
// pan, a double-click resets the view. The gesture under way (the press and the box being dragged)
// is the stage's own; what a gesture does goes to the Find view (use_find.js).
import { useRef } from "preact/hooks";
import * as C from "./contract.js";
import * as H from "./helpers.js";
import * as T from "./texts.js";
import { ModelSetup } from "./model_setup.jsx";
import { use_stage_overlay } from "./stage_overlay.js";

// find: the Find view; model_setup: the model setup screen's area (use_model_setup.js), shown
// instead of the dropzone while `needs_model`.
export function Stage({ find, model_setup, needs_model }) {
  // {button, start_x, start_y, moved, last_x, last_y} from a press until its release, else null.
  const press_ref = useRef(null);
  // The box being dragged, {x0, y0, x1, y1} in stage coordinates, else null.
  const drag_box_ref = useRef(null);
  const overlay = use_stage_overlay(find, drag_box_ref);
  const { stage_ref, image_ref, redraw } = overlay;
  const { current_image, view, opening, segmenting, hovered } = find;

  const stage_point = (e) => {
    const s = stage_ref.current.getBoundingClientRect();
    return { x: e.clientX - s.left, y: e.clientY - s.top };
  };
  const to_image_coords = (e) => {
    const img = image_ref.current;
    if (!img) return null;
    const r = img.getBoundingClientRect();
    return { x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height };
  };
  const has_image = () => find.live().current_image !== null;
  const active = () => has_image() && stage_ref.current;

  const on_mouse_down = (e) => {
    if (!active()) return;
    if (e.button === 1 || e.button === 2) e.preventDefault();
    const p = stage_point(e);
    press_ref.current = { button: e.button, start_x: p.x, start_y: p.y, moved: false, last_x: e.clientX, last_y: e.clientY };
  };

  const on_mouse_move = (e) => {
    if (!active()) return;
    const press = press_ref.current;
    if (press) {
      const p = stage_point(e);
      if (!press.moved && H.moved_past_threshold(p.x - press.start_x, p.y - press.start_y)) press.moved = true;
      if (press.moved) {
        if (press.button === 0) {
          drag_box_ref.current = { x0: press.start_x, y0: press.start_y, x1: p.x, y1: p.y };
          redraw();
        } else {
          const dx = e.clientX - press.last_x;
          const dy = e.clientY - press.last_y;
          find.set_view((v) => ({ scale: v.scale, tx: v.tx + dx, ty: v.ty + dy }));
        }
      }
      press.last_x = e.clientX;
      press.last_y = e.clientY;
      return;
    }
    const c = to_image_coords(e);
    find.set_hovered_now(c ? find.hit_test(c.x, c.y) : null);
  };

  const on_mouse_up = (e) => {
    const press = press_ref.current;
    if (!press || !has_image()) return;
    const box = press.button === 0 && press.moved ? drag_box_ref.current : null;
    const click = press.button === 0 && !press.moved;
    press_ref.current = null;
    const img = image_ref.current;
    if (box && img) {
      const s = stage_ref.current.getBoundingClientRect();
      const found = H.drag_to_box(box, s, img.getBoundingClientRect());
      drag_box_ref.current = null;
      redraw();
      if (found) find.find_in_box(found);
      return;
    }
    drag_box_ref.current = null;
    if (!click || find.busy_now()) return;
    const c = to_image_coords(e);
    if (!c || c.x < 0 || c.x > 1 || c.y < 0 || c.y > 1) return;
    const hit = find.hit_test(c.x, c.y);
    if (hit !== null) find.toggle_selection(hit);
    else find.find_at_point(c.x, c.y);
  };

  const on_mouse_leave = () => {
    press_ref.current = null;
    if (drag_box_ref.current) {
      drag_box_ref.current = null;
      redraw();
    }
    find.set_hovered_now(null);
  };

  const on_wheel = (e) => {
    const img = image_ref.current;
    if (!has_image() || !img || !stage_ref.current) return;
    e.preventDefault();
    const r = img.getBoundingClientRect();
    const current = find.view_ref.current;
    const next = H.wheel_zoom(current, e.deltaY, e.clientX - r.left, e.clientY - r.top);
    if (next !== current) find.set_view(next);
  };

  let content;
  if (current_image) {
    const { scale, tx, ty } = view;
    content = (
      <>
        <div class="frame" style={{ transform: `translate(${tx}px, ${ty}px) scale(${scale})` }}>
          <img
            ref={overlay.set_image_element}
            src={C.local_file_url(current_image.preview_path)}
            alt={T.IMAGE_ALT}
            draggable={false}
            onLoad={() => redraw()}
          />
        </div>
        <canvas ref={overlay.canvas_ref} />
        {(opening || segmenting) && <div class="veil">{opening ? T.VEIL_OPENING : T.VEIL_FINDING}</div>}
      </>
    );
  } else if (needs_model) {
    content = <ModelSetup area={model_setup} />;
  } else {
    content = (
      <div class="dropzone">
        <div>
          <b>{T.DROP_TITLE}</b>
          {T.DROP_OR}
        </div>
        <div class="hint">{T.DROP_HINT}</div>
        {opening && <div class="hint">{T.VEIL_OPENING}</div>}
      </div>
    );
  }

  return (
    <div
      class={hovered !== null ? "stage pointing" : "stage"}
      ref={overlay.set_stage_element}
      onMouseDown={on_mouse_down}
      onMouseMove={on_mouse_move}
      onMouseUp={on_mouse_up}
      onMouseLeave={on_mouse_leave}
      onWheel={on_wheel}
      onDblClick={() => find.reset_view()}
      onContextMenu={(e) => e.preventDefault()}
    >
      {content}
    </div>
  );
}
