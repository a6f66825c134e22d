// PngSeriesWriter: writes a series of RGBA images as PNG files into one open folder, in the order
// they are handed over, while the caller makes the next image.
//
//   PngSeriesWriter writer(folder);
//   for (...) {
//     RgbaImage image = make_next();                          // overlaps the encoding of the last
//     if (!writer.add(name, std::move(image))) break;         // an earlier file failed: stop
//   }
//   if (auto failure = writer.finish()) report(failure->name, failure->status);
//
// Each file is written as OutputFolder::begin_file does it (a temporary file, fsync, put in place
// of the final name; a killed process leaves no temporary file where the system allows). Up to
// MAX_ENCODING files are compressed at once, each on a thread of the writer's own with its strips
// on the thread pool, so the pool's idle threads take the next file's strips while the last strips
// of a file finish, and the caller builds the next image meanwhile.
// The fsync of a file runs on a thread of its own and overlaps the encoding of the files after it.
// Files are settled strictly in order: each takes its final name only after every file before it
// has, the series stops at its first failing file, every file before it keeps its final name and
// none after it is given one (their temporary files are removed), as when the files are written
// one by one. At most MAX_WAITING images wait for an encoder, and at most MAX_SYNCING files wait
// for their fsync, so memory stays at a few images.
//
// Threads that cannot be started leave the work to the caller's thread: the files are then written
// one by one inside add(). Nothing thrown escapes the writer's threads: an allocation failure is
// the failing file's "out of memory".
//
// Thread safety: add() and finish() are called from one thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/image.h"
#include "common/output_folder.h"
#include "common/result.h"

namespace spotra {

class PngSeriesWriter {
 public:
  static constexpr size_t MAX_ENCODING = 2;
  static constexpr size_t MAX_WAITING = 1;
  static constexpr size_t MAX_SYNCING = 4;
  static constexpr size_t MAX_SPARES = 2;

  // The first file that failed: its position in the series (from 0), its name and the failure.
  struct Failure {
    size_t index = 0;
    std::filesystem::path name;
    Status status;
  };

  // REQUIRES: `folder` (and `ops`, when given) outlive the writer. `ops`: the system calls to make
  // (tests make them fail); system_file_ops() when null.
  explicit PngSeriesWriter(const OutputFolder& folder, FileOps* ops = nullptr);
  PngSeriesWriter(const PngSeriesWriter&) = delete;
  PngSeriesWriter& operator=(const PngSeriesWriter&) = delete;
  // Finishes the series (see finish()) when the caller has not.
  ~PngSeriesWriter();

  // Hands `image` over to be written as the file `name` (one file name in the folder) after every
  // file handed over before it; waits while MAX_WAITING images wait. False once a file of the
  // series has failed: `image` is dropped and nothing more will be written.
  bool add(std::filesystem::path name, RgbaImage image);

  // Waits until every file handed over has its final name, or the series has stopped at a failure,
  // and returns that failure (nothing when every file was written). Later calls return the same.
  std::optional<Failure> finish();

  // An image handed over earlier whose file is written (its pixels are stale), for the caller to
  // build a next image in: its storage is reused instead of allocated and faulted in again. An
  // empty image when none is free yet. At most MAX_SPARES are kept.
  RgbaImage take_spare();

 private:
  struct Item {
    size_t index = 0;
    std::filesystem::path name;
    RgbaImage image;
  };
  // One file being compressed and written, on its own thread when one could be started.
  struct Encoding {
    Item item;
    std::optional<PendingFile> file;  // the written temporary file, once `status` is fine
    Status status;
    bool done = false;  // guarded by mu_
    std::thread thread;
  };
  struct Syncing;

  // Hands the waiting images to encoders, at most MAX_ENCODING at once, and settles the encoded
  // files in order.
  void encoder_loop();
  // Starts writing `item` in the next free slot (the caller checked there is one).
  void start_encoding(Item item);
  // Writes the file of `e` into its temporary file; marks it done.
  void encode(Encoding& e);
  // Takes the oldest encoded file on: starts its fsync, or ends the series at its failure. After an
  // earlier failure the file is dropped (its temporary file removed).
  void settle(Encoding& e);
  // Encodes and settles one file on the calling thread (when the writer has no thread).
  void write_one(Item item);
  // Keeps an image whose file is written for take_spare(), or drops it when MAX_SPARES are kept.
  void keep_spare(RgbaImage image);
  // Waits for the oldest file's fsync and renames it into place (or removes it after a failure).
  void retire_oldest();
  void retire_all();
  // The failure of the newest file `index`: the files before it are settled first, and a failure
  // among them is the series' failure instead.
  void fail_at(size_t index, std::filesystem::path name, Status status);
  // Records the failure of the file `index` unless one was recorded before; files not yet renamed
  // are then removed.
  void record_failure(size_t index, std::filesystem::path name, Status status);

  const OutputFolder& folder_;
  FileOps* ops_;
  size_t next_index_ = 0;  // caller's thread
  bool finished_ = false;  // caller's thread

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Item> waiting_;      // guarded by mu_
  std::deque<RgbaImage> spares_;  // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  std::atomic<bool> failed_{false};
  std::optional<Failure> failure_;  // written by the encoder (or by add() without it), read after it ends
  std::thread encoder_;

  // The files being compressed, a ring of slots in series order: the encoder thread's alone (but
  // for each slot's `done`).
  std::array<Encoding, MAX_ENCODING> encodings_;
  size_t oldest_encoding_ = 0;
  size_t encodings_running_ = 0;

  // The files written and not yet renamed, oldest first: the encoder's alone.
  std::deque<std::unique_ptr<Syncing>> syncing_;
};

}  // namespace spotra
