// Mask images and the overlay drawing. A result's mask arrives as a base64 grey PNG; it is decoded
// once into its grey levels (for hit testing) and an image in the instance's colour whose alpha is
// the grey level (for drawing). Drawing only scales those ready images onto the overlay, in the
// order and groups overlay_plan.js gives.
import * as H from "./helpers.js";
import { base64_bytes, grey_levels, plain_grey, tinted_png_base64 } from "./mask_png.js";
import { mask_extent, plan_overlay } from "./overlay_plan.js";

const PNG_URL = "data:image/png;base64,";

// Decodes the mask `mask_png` in `colour` ("#rrggbb"). Resolves with {pixels: {data (one grey
// byte per pixel), width, height}, image (drawable, width x height), width, height, extent (where
// its non-zero levels lie, `mask_extent`)}, or null when the text is not a decodable image. Never
// rejects.
export async function decode_mask(mask_png, colour) {
  const rgb = H.hex_rgb(colour);
  const png = plain_grey(base64_bytes(mask_png));
  if (png) {
    // The browser decodes the tinted copy while the grey levels are inflated here.
    const decoding = load_image(PNG_URL + tinted_png_base64(mask_png, png, rgb));
    const grey = grey_levels(png);
    const image = await decoding;
    if (image && grey) {
      const { width, height } = png;
      return { pixels: { data: grey, width, height }, image, width, height, extent: mask_extent(grey, width, height) };
    }
  }
  const image = await load_image(PNG_URL + mask_png);
  return image ? build_mask(image, rgb) : null;
}

// Resolves with the decoded image, or null when `url` is not a decodable image.
function load_image(url) {
  const img = new Image();
  img.src = url;
  return img.decode().then(
    () => img,
    () => null,
  );
}

// Any other decodable image: drawn onto a canvas and read back; its red channel is the grey level.
function build_mask(image, [r, g, b]) {
  const width = image.naturalWidth ?? image.width;
  const height = image.naturalHeight ?? image.height;
  if (!width || !height) return null;
  const reader = scratch_canvas("reader", width, height, { willReadFrequently: true });
  const rctx = reader.getContext("2d", { willReadFrequently: true });
  rctx.clearRect(0, 0, width, height);
  rctx.drawImage(image, 0, 0);
  const rgba = rctx.getImageData(0, 0, width, height).data;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  const tinted = ctx.createImageData(width, height);
  const grey = new Uint8Array(width * height);
  // One 32-bit store per pixel: the colour's bytes with the grey level as alpha, in memory order
  // (the page runs on little-endian machines only: x86-64 and ARM64).
  const dst = new Uint32Array(tinted.data.buffer);
  const colour = r | (g << 8) | (b << 16);
  for (let i = 0, j = 0; i < dst.length; i++, j += 4) {
    grey[i] = rgba[j];
    dst[i] = (colour | (rgba[j] << 24)) >>> 0;
  }
  ctx.putImageData(tinted, 0, 0);
  return { pixels: { data: grey, width, height }, image: canvas, width, height, extent: mask_extent(grey, width, height) };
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
// masks[p]: the decoded mask of position p (`decode_mask`), null when it could not be decoded
// (box only), missing while not decoded yet (skipped). drag_box: stage-relative corners or null.
export function draw_overlay(ctx, { rect, results, masks, selection, hovered, drag_box }) {
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = "high";
  // Masks are laid over each other on a layer of the first mask's size, whatever their own.
  const first = masks.find((m) => m);
  const lw = first ? first.width : 1;
  const lh = first ? first.height : 1;
  const layer = first ? scratch_canvas("composite", lw, lh) : null;
  for (const step of plan_overlay({ rect, results, masks, selection, hovered, lw, lh })) {
    if (step.masks) {
      const lctx = layer.getContext("2d");
      lctx.clearRect(0, 0, lw, lh);
      for (const p of step.masks) {
        lctx.globalAlpha = H.mask_alpha(results[p].index, hovered, selection);
        lctx.drawImage(masks[p].image, 0, 0, lw, lh);
      }
      lctx.globalAlpha = 1;
      const { part, dest } = step;
      ctx.drawImage(layer, part.x, part.y, part.w, part.h, dest.x, dest.y, dest.w, dest.h);
    } else {
      ctx.strokeStyle = H.palette_colour(step.outline);
      ctx.lineWidth = step.line;
      ctx.strokeRect(step.box.x, step.box.y, step.box.w, step.box.h);
    }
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
