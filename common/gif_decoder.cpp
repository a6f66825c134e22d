// GIF decoding with giflib, streamed through its read callback: the first frame, placed on the logical screen. Pixels outside the frame
// and transparent pixels are transparent black, so they read as black once alpha is dropped.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/codec_internal.h"

namespace spotra::codec {

namespace {

// giflib's read callback: reads from the ByteSource that DGifOpen stored as UserData, clamps a
// negative length to zero and returns how many bytes arrived.
int read_bytes(GifFileType* gif, GifByteType* out, int len) {
  auto* in = static_cast<ByteSource*>(gif->UserData);
  return static_cast<int>(in->read(out, static_cast<size_t>(len < 0 ? 0 : len)));
}

// Deleter for the unique_ptr, so every early return closes the giflib handle; the error code from
// closing is discarded.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};

// GifErrorString can give null for a code it does not know, so the text falls back to "unknown
// error".
Status gif_failure(int err) {
  const char* text = GifErrorString(err);
  return decode_error("GIF", text != nullptr ? text : "unknown error");
}

}  // namespace

// Walks the records in file order, keeping the transparent index from the latest graphics control
// extension, and decodes only the first image descriptor; no later frame is read.
Result<RgbImage> decode_gif(ByteSource& in, uint64_t limit) {
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&in, read_bytes, &err));
  if (!gif) return gif_failure(err);
  // -1 matches no palette index, so nothing is transparent until an extension sets an index.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return gif_failure(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return decode_error("GIF", "the file holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return gif_failure(gif->Error);
      // In the graphics control block ext[0] is the block length, bit 0 of ext[1] the transparency
      // flag and ext[4] the transparent index; a block shorter than 4 bytes is ignored.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        // A later block without the flag clears the index again.
        transparent = (ext[1] & 1) ? ext[4] : -1;
      }
      // The remaining sub-blocks are drained so that the next record type is read from the right
      // place.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return gif_failure(gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return gif_failure(gif->Error);
    const GifImageDesc& desc = gif->Image;
    uint32_t width = static_cast<uint32_t>(std::max(gif->SWidth, 0));
    uint32_t height = static_cast<uint32_t>(std::max(gif->SHeight, 0));
    // Example: a 0 by 0 screen with a frame at Left 10, Width 20, Top 0, Height 5 gives a 30 by 5
    // image.
    if (width == 0 || height == 0) {  // no usable logical screen: the frame alone
      width = static_cast<uint32_t>(std::max(desc.Left + desc.Width, 0));
      height = static_cast<uint32_t>(std::max(desc.Top + desc.Height, 0));
    }
    if (width == 0 || height == 0) return decode_error("GIF", "invalid image size");
    // The decoder produces RGBA: four bytes a pixel.
    if (Status s = check_limit(width, height, 4, limit); !s.ok()) return s;
    // A local colour table on the frame wins over the global one.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) return decode_error("GIF", "the image has no colour table");
    if (desc.Width <= 0 || desc.Height <= 0) return decode_error("GIF", "invalid frame size");
    // The frame is decoded whole even where it lies off the screen, so it is bounded too.
    if (Status s = check_limit(static_cast<uint64_t>(desc.Width), static_cast<uint64_t>(desc.Height), 4, limit);
        !s.ok()) {
      return s;
    }

    RgbRows img(width, height);
    std::vector<GifPixelType> line(static_cast<size_t>(desc.Width));
    // Copies one decoded frame row onto the screen, shifted by Top and Left; rows and columns
    // outside the screen are dropped, and transparent or out-of-range indices are skipped, so
    // those pixels keep the black the image starts with.
    auto put_row = [&](int frame_row) {
      const int64_t y = static_cast<int64_t>(desc.Top) + frame_row;
      if (y < 0 || y >= static_cast<int64_t>(height)) return;
      uint8_t* out = img.row(static_cast<uint32_t>(y));
      for (int x = 0; x < desc.Width; ++x) {
        const int64_t cx = static_cast<int64_t>(desc.Left) + x;
        if (cx < 0 || cx >= static_cast<int64_t>(width)) continue;
        const int index = line[static_cast<size_t>(x)];
        if (index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        out[cx * 3] = c.Red;
        out[cx * 3 + 1] = c.Green;
        out[cx * 3 + 2] = c.Blue;
      }
    };
    // Interlaced frames arrive in four passes; with Height 10 the rows come as 0 and 8, then 4,
    // then 2 and 6, then 1, 3, 5, 7 and 9, and put_row places each one at its true row.
    if (desc.Interlace) {
      static constexpr int OFFSET[] = {0, 4, 2, 1};
      static constexpr int STEP[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int row = OFFSET[pass]; row < desc.Height; row += STEP[pass]) {
          if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return gif_failure(gif->Error);
          put_row(row);
        }
      }
    } else {
      for (int row = 0; row < desc.Height; ++row) {
        if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return gif_failure(gif->Error);
        put_row(row);
      }
    }
    // Rows the frame never reached are filled with black when finish sizes the buffer.
    return std::move(img).finish();
  }
}

}  // namespace spotra::codec
