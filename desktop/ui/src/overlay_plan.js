// The order in which the overlay draws masks and outlines, and where it draws many masks at once.
// Pure geometry: no DOM, run as tables by the tests.
//
// Instance by instance, in list order, the mask goes down and then its outline, so a later mask
// covers an earlier outline and a later outline lies over an earlier mask. Stretching masks over a
// large image is the costly step of a redraw (in a software-rendered view, stretching each of 20
// masks over the whole image made every frame cost hundreds of milliseconds), so
//  - each stretch covers only the part of the image where its masks are not zero, and
//  - masks are laid over each other at their own size in groups, one stretch per group.
// An outline must go down between two masks only where the later mask crosses its stroke; until
// then the outlines waiting and the masks laid touch no common pixel, so drawing the outlines
// after the masks gives the same picture. Instances side by side, or a small mask inside a large
// box, need no outline in between at all.
import * as H from "./helpers.js";

// Zero layer pixels kept around a group's masks when it is stretched, wider than the smoothing
// filter reads, so the part stretched gives the same pixels as the whole layer would.
export const STRETCH_MARGIN = 6;
// The anti-aliased fringe of a stroke beyond its line width, in CSS pixels.
const STROKE_FRINGE = 1;

// Where the non-zero grey levels of a mask lie: {x0, y0, x1, y1} as fractions of its width and
// height (x1, y1 past the last such column and row), or null when every level is 0.
export function mask_extent(data, width, height) {
  let x0 = width, y0 = height, x1 = -1, y1 = -1;
  for (let y = 0, i = 0; y < height; y++) {
    for (let x = 0; x < width; x++, i++) {
      if (data[i] === 0) continue;
      if (x < x0) x0 = x;
      if (x > x1) x1 = x;
      if (y < y0) y0 = y;
      y1 = y;
    }
  }
  if (x1 < 0) return null;
  return { x0: x0 / width, y0: y0 / height, x1: (x1 + 1) / width, y1: (y1 + 1) / height };
}

// The part of a layer of lw x lh pixels that holds `extent`, widened by STRETCH_MARGIN and kept
// inside the layer, in whole layer pixels {x, y, w, h}.
function layer_part(extent, lw, lh) {
  const x = Math.max(0, Math.floor(extent.x0 * lw) - STRETCH_MARGIN);
  const y = Math.max(0, Math.floor(extent.y0 * lh) - STRETCH_MARGIN);
  const right = Math.min(lw, Math.ceil(extent.x1 * lw) + STRETCH_MARGIN);
  const bottom = Math.min(lh, Math.ceil(extent.y1 * lh) + STRETCH_MARGIN);
  return { x, y, w: right - x, h: bottom - y };
}

// The smallest rectangle holding the rectangles a and b ({x, y, w, h}), and a rectangle's area.
function joined(a, b) {
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return { x, y, w: Math.max(a.x + a.w, b.x + b.w) - x, h: Math.max(a.y + a.h, b.y + b.h) - y };
}
const area = (r) => r.w * r.h;

// A layer part mapped onto the image rectangle `rect`, as a stage rectangle.
function on_image(part, lw, lh, rect) {
  return { x: rect.x + (part.x / lw) * rect.w, y: rect.y + (part.y / lh) * rect.h, w: (part.w / lw) * rect.w, h: (part.h / lh) * rect.h };
}

const grow = (r, d) => ({ x: r.x - d, y: r.y - d, w: r.w + 2 * d, h: r.h + 2 * d });
const meets = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
const inside = (a, b) => a.x >= b.x && a.y >= b.y && a.x + a.w <= b.x + b.w && a.y + a.h <= b.y + b.h;

// Whether the stroke of the outline `box` (line width `line`) touches the stage rectangle `r`:
// the stroke is the ring between the box grown and shrunk by half the line and the fringe.
function stroke_meets(outline, line, r) {
  const box = {
    x: Math.min(outline.x, outline.x + outline.w), y: Math.min(outline.y, outline.y + outline.h),
    w: Math.abs(outline.w), h: Math.abs(outline.h),
  };
  const half = line / 2 + STROKE_FRINGE;
  if (!meets(grow(box, half), r)) return false;
  const hole = grow(box, -half);
  return !(hole.w > 0 && hole.h > 0 && inside(r, hole));
}

// The drawing steps of one redraw, in order:
//   {masks: [p, ...], part: {x, y, w, h} of the layer, dest: stage rectangle}: lay these masks
//     over each other on the layer (lw x lh) and stretch that part of it onto `dest`;
//   {outline: p, box: stage rectangle, line: width}.
// rect: the image's stage rectangle; masks[p]: {extent} (the mask's extent, null when empty),
// null for a mask that could not be decoded (outline only), missing while not decoded (skipped).
//
// A mask joins the group being laid unless it crosses an outline still waiting (then the group is
// stretched and the waiting outlines drawn before it) or stretching the group's part grown to
// hold it would cover more of the image than stretching the two apart (then the group is stretched
// alone; the outlines go on waiting, as no mask drawn so far crosses them). So no pixel is
// stretched more often than drawing each mask on its own part would stretch it.
export function plan_overlay({ rect, results, masks, selection, hovered, lw, lh }) {
  const steps = [];
  let group = [];
  let part = null;
  let waiting = [];
  const stretch = () => {
    if (group.length > 0) steps.push({ masks: group, part, dest: on_image(part, lw, lh, rect) });
    group = [];
    part = null;
  };
  for (let p = 0; p < results.length; p++) {
    const mask = masks[p];
    if (mask === undefined) continue;
    const extent = mask && mask.extent;
    if (extent) {
      const own = layer_part(extent, lw, lh);
      const reach = on_image(own, lw, lh, rect);
      if (waiting.some((o) => stroke_meets(o.box, o.line, reach))) {
        stretch();
        steps.push(...waiting);
        waiting = [];
      } else if (part && area(joined(part, own)) > area(part) + area(own)) {
        stretch();
      }
      group.push(p);
      part = part ? joined(part, own) : own;
    }
    const inst = results[p];
    const strong = inst.index === hovered || selection.includes(inst.index);
    waiting.push({ outline: p, box: H.bbox_rect(rect, inst.bbox), line: strong ? H.LINE_STRONG : H.LINE_PLAIN });
  }
  stretch();
  steps.push(...waiting);
  return steps;
}
