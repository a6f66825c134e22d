// Pure geometry of the Find stage: instance colours, hit testing, selection, zoom, the dragged
// box and the overlay's strengths. No DOM; the tests run them as tables (through helpers.js).

// Instance colours, by list position modulo 6.
export const PALETTE = ["#4aa8d0", "#e0b53f", "#d9705f", "#58ba7d", "#a678cf", "#dd8b45"];

export const MIN_SCALE = 1;
export const MAX_SCALE = 10;
export const WHEEL_RATE = 0.0015;
export const DRAG_THRESHOLD = 4; // CSS pixels a press must travel to become a drag
export const MIN_BOX = 0.005; // smallest box side, as a fraction of the image

export const ALPHA_HOVERED = 0.65;
export const ALPHA_SELECTED = 0.5;
export const ALPHA_PLAIN = 0.28;
export const LINE_STRONG = 2.5;
export const LINE_PLAIN = 1.25;

export function palette_colour(position) {
  return PALETTE[position % PALETTE.length];
}

// "#rrggbb" -> [r, g, b]
export function hex_rgb(hex) {
  return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
}

// The index of the first result whose mask covers the normalised point, or null.
// mask_pixels[p] = {data (one grey byte per pixel, row by row), width, height}, null when it could
// not be decoded, missing while not decoded yet.
export function hit_test(x, y, results, mask_pixels) {
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return null;
  for (let p = 0; p < results.length; p++) {
    const m = mask_pixels[p];
    if (!m) continue;
    const col = Math.min(m.width - 1, Math.max(0, Math.floor(x * m.width + 0.5)));
    const row = Math.min(m.height - 1, Math.max(0, Math.floor(y * m.height + 0.5)));
    if (m.data[row * m.width + col] > 128) return results[p].index;
  }
  return null;
}

export function toggle_selection(selection, index) {
  return selection.includes(index) ? selection.filter((i) => i !== index) : [...selection, index];
}

// What export and copy act on: the selection in its order, else every result in list order.
export function target_indices(selection, results) {
  return selection.length > 0 ? [...selection] : results.map((r) => r.index);
}

// The view after one wheel step at pointer offset (ux, uy) from the image's top-left corner;
// the same object when nothing changes.
export function wheel_zoom(view, delta_y, ux, uy) {
  const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, view.scale * Math.exp(-delta_y * WHEEL_RATE)));
  if (scale === view.scale) return view;
  if (scale === 1) return { scale: 1, tx: 0, ty: 0 };
  const k = scale / view.scale;
  return { scale, tx: view.tx + (1 - k) * ux, ty: view.ty + (1 - k) * uy };
}

export function moved_past_threshold(dx, dy) {
  return Math.sqrt(dx * dx + dy * dy) > DRAG_THRESHOLD;
}

// A dragged box as a search box: corners are stage-relative points, stage and image are
// on-screen rectangles {left, top, width, height}. Answers {x, y, w, h} (centre and size,
// normalised, clipped to the image) or null when the clipped box is too small or empty.
export function drag_to_box(box, stage, image) {
  const nx = (sx) => (sx + stage.left - image.left) / image.width;
  const ny = (sy) => (sy + stage.top - image.top) / image.height;
  const xa = nx(box.x0), xb = nx(box.x1), ya = ny(box.y0), yb = ny(box.y1);
  const left = Math.max(0, Math.min(xa, xb));
  const right = Math.min(1, Math.max(xa, xb));
  const top = Math.max(0, Math.min(ya, yb));
  const bottom = Math.min(1, Math.max(ya, yb));
  if (!(right - left > MIN_BOX && bottom - top > MIN_BOX)) return null;
  return { x: (left + right) / 2, y: (top + bottom) / 2, w: right - left, h: bottom - top };
}

// The rectangle of a box outline: image rect {x, y, w, h} and bbox [x0, y0, x1, y1].
export function bbox_rect(rect, bbox) {
  const [x0, y0, x1, y1] = bbox;
  return { x: rect.x + x0 * rect.w, y: rect.y + y0 * rect.h, w: (x1 - x0) * rect.w, h: (y1 - y0) * rect.h };
}

export function mask_alpha(index, hovered, selection) {
  if (index === hovered) return ALPHA_HOVERED;
  return selection.includes(index) ? ALPHA_SELECTED : ALPHA_PLAIN;
}
