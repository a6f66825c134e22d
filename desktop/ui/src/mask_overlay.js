// Mask images and the overlay drawing. A result's mask arrives as a base64 grey PNG; it is decoded
// once into its pixels (for hit testing) and a canvas in the instance's colour whose alpha is the
// grey level (for drawing). Drawing only scales those ready canvases onto the overlay.
import * as H from "./helpers.js";

// Starts decoding one mask. Resolves with the decoded image (an <img> or anything drawImage takes,
// with width and height), or null when the text is not a decodable image.
export function start_mask_decode(mask_png) {
  const img = new Image();
  img.src = "data:image/png;base64," + mask_png;
  return img.decode().then(
    () => img,
    () => null,
  );
}

// Builds a decoded mask's pixels (for hit testing) and its canvas in `colour` with the grey
// level as alpha (for drawing). Returns {pixels: {data, width, height}, canvas}, or null for an
// empty image.
export function build_mask(image, colour) {
  const width = image.naturalWidth ?? image.width;
  const height = image.naturalHeight ?? image.height;
  if (!width || !height) return null;
  const reader = scratch_canvas("reader", width, height, { willReadFrequently: true });
  const rctx = reader.getContext("2d", { willReadFrequently: true });
  rctx.clearRect(0, 0, width, height);
  rctx.drawImage(image, 0, 0);
  const grey = rctx.getImageData(0, 0, width, height);
  const [r, g, b] = H.hex_rgb(colour);
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  const tinted = ctx.createImageData(width, height);
  // One 32-bit store per pixel: the colour's bytes with the grey level as alpha, in memory order
  // (the page runs on little-endian machines only: x86-64 and ARM64).
  const src = grey.data;
  const dst = new Uint32Array(tinted.data.buffer);
  const rgb = r | (g << 8) | (b << 16);
  for (let i = 0, j = 0; i < dst.length; i++, j += 4) dst[i] = (rgb | (src[j] << 24)) >>> 0;
  ctx.putImageData(tinted, 0, 0);
  return { pixels: { data: src, width, height }, canvas };
}

// Canvases kept for reuse by name (one script thread, so no sharing issues).
const scratch = new Map();
function scratch_canvas(name, width, height, options = undefined) {
  let c = scratch.get(name);
  if (!c) {
    c = document.createElement("canvas");
    c.getContext("2d", options);
    scratch.set(name, c);
  }
  if (c.width !== width || c.height !== height) {
    c.width = width;
    c.height = height;
  }
  return c;
}

// Draws the overlay in CSS pixels. rect: the image's rectangle relative to the stage {x, y, w, h};
// canvases[p]: the mask canvas of position p, null when it could not be decoded (box only),
// missing while not decoded yet (skipped). drag_box: stage-relative corners or null.
export function draw_overlay(ctx, { rect, results, canvases, selection, hovered, drag_box }) {
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = "high";
  // The masks are whole-image pictures of one size: they are laid over each other at that size,
  // then stretched over the image once (stretching each of 20 masks over a large image cost
  // hundreds of milliseconds per frame in a software-rendered view).
  const first = canvases.find((c) => c);
  if (first) {
    const layer = scratch_canvas("composite", first.width, first.height);
    const lctx = layer.getContext("2d");
    lctx.clearRect(0, 0, layer.width, layer.height);
    for (let p = 0; p < results.length; p++) {
      if (!canvases[p]) continue;
      lctx.globalAlpha = H.mask_alpha(results[p].index, hovered, selection);
      lctx.drawImage(canvases[p], 0, 0, layer.width, layer.height);
    }
    lctx.globalAlpha = 1;
    ctx.drawImage(layer, rect.x, rect.y, rect.w, rect.h);
  }
  for (let p = 0; p < results.length; p++) {
    if (canvases[p] === undefined) continue;
    const inst = results[p];
    const strong = inst.index === hovered || selection.includes(inst.index);
    const b = H.bbox_rect(rect, inst.bbox);
    ctx.strokeStyle = H.palette_colour(p);
    ctx.lineWidth = strong ? H.LINE_STRONG : H.LINE_PLAIN;
    ctx.strokeRect(b.x, b.y, b.w, b.h);
  }
  if (drag_box) {
    ctx.strokeStyle = "#ffffff";
    ctx.setLineDash([6, 4]);
    ctx.lineWidth = 1.5;
    ctx.strokeRect(
      Math.min(drag_box.x0, drag_box.x1),
      Math.min(drag_box.y0, drag_box.y1),
      Math.abs(drag_box.x1 - drag_box.x0),
      Math.abs(drag_box.y1 - drag_box.y0),
    );
    ctx.setLineDash([]);
  }
}
