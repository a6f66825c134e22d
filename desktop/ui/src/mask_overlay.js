// Mask images and the overlay drawing. A result's mask arrives as a base64 grey PNG; it is decoded
// once into its pixels (for hit testing) and a canvas in the instance's colour whose alpha is the
// grey level (for drawing). Drawing only scales those ready canvases onto the overlay.
import * as H from "./helpers.js";

// Starts decoding one mask off the script thread. Resolves with an ImageBitmap, or null when the
// text is not an image. The bytes go straight from the base64 text to the decoder: no URL is
// fetched, and the grey levels reach the pixels unchanged (no colour conversion).
export function start_mask_decode(mask_png) {
  let bytes;
  try {
    const bin = atob(mask_png);
    bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  } catch {
    return Promise.resolve(null);
  }
  return createImageBitmap(new Blob([bytes], { type: "image/png" }), {
    colorSpaceConversion: "none",
    premultiplyAlpha: "none",
  }).catch(() => null);
}

// Builds a decoded mask's pixels (for hit testing) and its canvas in `colour` with the grey
// level as alpha (for drawing). Returns {pixels: {data, width, height}, canvas}, or null for an
// empty image.
export function build_mask(bitmap, colour) {
  const { width, height } = bitmap;
  if (!width || !height) return null;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  ctx.drawImage(bitmap, 0, 0);
  const grey = ctx.getImageData(0, 0, width, height);
  const [r, g, b] = H.hex_rgb(colour);
  const tinted = ctx.createImageData(width, height);
  const src = grey.data;
  const dst = tinted.data;
  for (let i = 0; i < dst.length; i += 4) {
    dst[i] = r;
    dst[i + 1] = g;
    dst[i + 2] = b;
    dst[i + 3] = src[i];
  }
  ctx.putImageData(tinted, 0, 0);
  return { pixels: { data: src, width, height }, canvas };
}

// Draws the overlay in CSS pixels. rect: the image's rectangle relative to the stage {x, y, w, h};
// canvases[p]: the mask canvas of position p, null when it could not be decoded (box only),
// missing while not decoded yet (skipped). drag_box: stage-relative corners or null.
export function draw_overlay(ctx, { rect, results, canvases, selection, hovered, drag_box }) {
  // Smooth, but bilinear: the bicubic "high" setting made the raster of 20 masks stretched over a
  // large image cost hundreds of milliseconds per frame in a software-rendered view.
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = "low";
  for (let p = 0; p < results.length; p++) {
    if (canvases[p] === undefined) continue;
    const inst = results[p];
    const colour = H.palette_colour(p);
    if (canvases[p]) {
      ctx.globalAlpha = H.mask_alpha(inst.index, hovered, selection);
      ctx.drawImage(canvases[p], rect.x, rect.y, rect.w, rect.h);
      ctx.globalAlpha = 1;
    }
    const strong = inst.index === hovered || selection.includes(inst.index);
    const b = H.bbox_rect(rect, inst.bbox);
    ctx.strokeStyle = colour;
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
