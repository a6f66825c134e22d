// The Find stage: the zoomable, pannable image with the mask overlay and the busy veil, the model
// setup screen, or the dropzone. Mouse gestures on it: a click searches at a point or toggles a
// found instance, a left drag searches in a box, the wheel zooms about the pointer, other buttons
// pan, a double-click resets the view.
import * as H from "./helpers.js";
import * as T from "./texts.js";
import { ModelSetup } from "./model_setup.jsx";

export function Stage(props) {
  const { currentImage, viewTransform, opening, segmenting, hovered, stageRef, pressRef, dragBoxRef } = props;

  const stagePoint = (e) => {
    const s = stageRef.current.getBoundingClientRect();
    return { x: e.clientX - s.left, y: e.clientY - s.top };
  };
  const imageElement = () => props.imageRef.current;
  const toImageCoords = (e) => {
    const img = imageElement();
    if (!img) return null;
    const r = img.getBoundingClientRect();
    return { x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height };
  };
  const active = () => props.currentImageRef.current && stageRef.current;

  const onMouseDown = (e) => {
    if (!active()) return;
    if (e.button === 1 || e.button === 2) e.preventDefault();
    const p = stagePoint(e);
    pressRef.current = { button: e.button, startX: p.x, startY: p.y, moved: false, lastX: e.clientX, lastY: e.clientY };
  };

  const onMouseMove = (e) => {
    if (!active()) return;
    const press = pressRef.current;
    if (press) {
      const p = stagePoint(e);
      if (!press.moved && H.moved_past_threshold(p.x - press.startX, p.y - press.startY)) press.moved = true;
      if (press.moved) {
        if (press.button === 0) {
          dragBoxRef.current = { x0: press.startX, y0: press.startY, x1: p.x, y1: p.y };
          props.redrawOverlay();
        } else {
          const dx = e.clientX - press.lastX;
          const dy = e.clientY - press.lastY;
          props.setViewTransform((v) => ({ scale: v.scale, tx: v.tx + dx, ty: v.ty + dy }));
        }
      }
      press.lastX = e.clientX;
      press.lastY = e.clientY;
      return;
    }
    const c = toImageCoords(e);
    props.setHoveredNow(c ? props.hitTest(c.x, c.y) : null);
  };

  const onMouseUp = (e) => {
    const press = pressRef.current;
    if (!press || !props.currentImageRef.current) return;
    const box = press.button === 0 && press.moved ? dragBoxRef.current : null;
    const click = press.button === 0 && !press.moved;
    pressRef.current = null;
    const img = imageElement();
    if (box && img) {
      const s = stageRef.current.getBoundingClientRect();
      const found = H.drag_to_box(box, s, img.getBoundingClientRect());
      dragBoxRef.current = null;
      props.redrawOverlay();
      if (found) props.findInBox(found);
      return;
    }
    dragBoxRef.current = null;
    if (!click || props.busyNow()) return;
    const c = toImageCoords(e);
    if (!c || c.x < 0 || c.x > 1 || c.y < 0 || c.y > 1) return;
    const hit = props.hitTest(c.x, c.y);
    if (hit !== null) props.toggleSelection(hit);
    else props.findAtPoint(c.x, c.y);
  };

  const onMouseLeave = () => {
    pressRef.current = null;
    if (dragBoxRef.current) {
      dragBoxRef.current = null;
      props.redrawOverlay();
    }
    props.setHoveredNow(null);
  };

  const onWheel = (e) => {
    const img = imageElement();
    if (!props.currentImageRef.current || !img || !stageRef.current) return;
    e.preventDefault();
    const r = img.getBoundingClientRect();
    const view = props.viewTransformRef.current;
    const next = H.wheel_zoom(view, e.deltaY, e.clientX - r.left, e.clientY - r.top);
    if (next !== view) props.setViewTransform(next);
  };

  let content;
  if (currentImage) {
    const { scale, tx, ty } = viewTransform;
    content = (
      <>
        <div class="frame" style={{ transform: `translate(${tx}px, ${ty}px) scale(${scale})` }}>
          <img
            ref={props.setImageElement}
            src={currentImage.url}
            alt={T.IMAGE_ALT}
            draggable={false}
            onLoad={() => props.redrawOverlay()}
          />
        </div>
        <canvas ref={props.overlayRef} />
        {(opening || segmenting) && <div class="veil">{opening ? T.VEIL_OPENING : T.VEIL_FINDING}</div>}
      </>
    );
  } else if (props.needsModel) {
    content = (
      <ModelSetup
        modelStatus={props.modelStatus}
        downloading={props.downloading}
        setDownloading={props.setDownloading}
        downloadProgress={props.downloadProgress}
        setError={props.setError}
      />
    );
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
      ref={props.setStageElement}
      onMouseDown={onMouseDown}
      onMouseMove={onMouseMove}
      onMouseUp={onMouseUp}
      onMouseLeave={onMouseLeave}
      onWheel={onWheel}
      onDblClick={() => props.resetView()}
      onContextMenu={(e) => e.preventDefault()}
    >
      {content}
    </div>
  );
}
