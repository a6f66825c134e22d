// The Batch request: one text prompt over a list of image files, every found instance written as its
// own cropped PNG cut-out "{stem}_{n}.png". One "spotra:batch-progress" per file handled, one
// "spotra:batch-done" at the end; the cancel flag is tested before each file. The worker's open
// image is neither used nor changed.
//
// The work overlaps where the order of the events and the files allows it: while a file is in the
// model runs, the next one is read and decoded on a thread of its own (one file ahead at most; a
// cancel drops it unused), and a file's cut-out n + 1 is built while cut-out n is compressed,
// written and flushed (common/png_series_writer.h). Each file's output folder is made and opened
// once and its cut-outs written inside the folder so opened (common/output_folder.h).
//
// A cut-out never replaces one of the batch's own input files (an input named like "photo_1.png"
// beside "photo.png"), nor the image the worker has open: that file fails with "could not save {}: {}"
// instead. Cut-outs are written whole or not at all.
//
// Nor does a cut-out replace one that the same run wrote: two images of one stem into one folder
// ("a/IMG_0001.jpg" and "b/IMG_0001.jpg" into one output folder, "photo.jpg" beside "photo.png")
// would otherwise leave only the later one's files while counting both. The later image's cut-outs
// are then named "{stem} (k)_{n}.png", with the smallest k from 2 none of whose names is a file this
// run wrote; names that meet nothing of the run stay "{stem}_{n}.png", and files that were there
// before the run are replaced, so that running a batch again gives the same names and replaces its
// earlier results. Files are compared by identity, not by name, so that one folder reached by two
// paths (a link, "a/../b") or two spellings of one name on a file system that ignores case are
// recognised.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/image_codecs.h"
#include "common/output_folder.h"
#include "common/path_util.h"
#include "common/png_series_writer.h"
#include "desktop/worker/cutout.h"
#include "desktop/contract/event_payloads.h"
#include "desktop/worker/file_identity.h"
#include "desktop/worker/request_handlers.h"
#include "engine/mask_postprocess.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;

// A set of files by identity (links followed).
class FileSet {
 public:
  void insert(const std::optional<FileIdentity>& identity) {
    if (identity) identities_.insert({identity->device, identity->inode});
  }
  bool contains(const std::optional<FileIdentity>& identity) const {
    return identity && identities_.count({identity->device, identity->inode}) > 0;
  }

 private:
  std::set<std::pair<uint64_t, uint64_t>> identities_;
};

// The batch's input files, so that no name of an output file can name one of them unnoticed.
FileSet input_files(const std::vector<fs::path>& paths) {
  FileSet inputs;
  for (const fs::path& path : paths) inputs.insert(file_identity(path));
  return inputs;
}

// The stem under which `count` cut-outs "{stem}_{n}.png" in `folder` replace none of the files in
// `written`: `stem` itself when it can be, else "{stem} (k)" with the smallest such k from 2.
// Every k that is passed over has a file of `written` in `folder`, so the search ends.
std::string unwritten_stem(const OutputFolder& folder, const std::string& stem, size_t count, const FileSet& written) {
  for (uint64_t k = 1;; ++k) {
    std::string candidate = k == 1 ? stem : stem + " (" + std::to_string(k) + ")";
    bool taken = false;
    for (size_t n = 1; n <= count && !taken; ++n)
      taken = written.contains(folder.identity_of(numbered_png_name(candidate, n)));
    if (!taken) return candidate;
  }
}

// One input file read and decoded: the image, the codecs' failure, or what the decoding threw
// (rethrown by take(), where the file's own failure handling catches it).
class DecodedFile {
 public:
  void decode(const fs::path& path) {
    try {
      image_ = read_image(path);
    } catch (...) {
      thrown_ = std::current_exception();
    }
  }
  Result<RgbImage> take() {
    if (thrown_) std::rethrow_exception(thrown_);
    return std::move(image_);
  }

 private:
  Result<RgbImage> image_ = Status::error("not decoded");
  std::exception_ptr thrown_;
};

// The next file, read and decoded on a thread of its own while the worker runs the current one.
// Dropping it (a cancel, the end of the run) waits for the thread and discards the image.
class ReadAhead {
 public:
  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() { drop(); }

  // Starts decoding `path` (on the calling thread later, in take(), when no thread can be started).
  void start(const fs::path& path) {
    drop();
    path_ = path;
    decoded_ = DecodedFile();
    pending_ = true;
    try {
      thread_ = std::thread([this] { decoded_.decode(path_); });
      started_ = true;
    } catch (const std::system_error&) {
      started_ = false;
    }
  }

  bool pending() const { return pending_; }

  // The file that `start` was given, once decoded. REQUIRES: pending().
  DecodedFile take() {
    if (thread_.joinable()) thread_.join();
    if (!started_) decoded_.decode(path_);
    pending_ = false;
    return std::move(decoded_);
  }

  void drop() {
    if (thread_.joinable()) thread_.join();
    decoded_ = DecodedFile();
    pending_ = false;
  }

 private:
  fs::path path_;
  DecodedFile decoded_;
  bool pending_ = false;
  bool started_ = false;
  std::thread thread_;
};

// Encodes and segments one decoded file and writes its cut-outs; the result is the number written.
// Every cut-out that gets its final name, whether the file succeeds or not, is added to `written`.
Result<uint64_t> run_file(const fs::path& input, DecodedFile decoded, const BatchRequest& request,
                          const RequestScope& scope, const FileSet& inputs, FileSet& written) {
  auto image = decoded.take();
  if (!image.ok()) return Status::error("could not open: " + image.message());

  std::vector<Detection> detections;
  {
    auto features = scope.engine.encode_image(*image);
    if (!features.ok()) return Status::error(features.error().message());
    auto found = scope.engine.segment(*features, Prompt::text_prompt(request.text));
    if (!found.ok()) return Status::error(found.error().message());
    detections = std::move(found).value();
  }

  Result<OutputFolder> folder =
      OutputFolder::create(request.out_dir ? *request.out_dir : parent_of(input).value_or("."));
  if (!folder.ok()) return folder.status();
  const std::string stem = unwritten_stem(*folder, cutout_stem(input, "image"), detections.size(), written);

  std::optional<Status> stopped;  // a failure before a cut-out was handed to the writer
  std::exception_ptr thrown;      // rethrown once the files handed over are settled and recorded
  std::vector<fs::path> handed;   // the names handed to the writer, in order
  handed.reserve(detections.size());
  PngSeriesWriter writer(*folder);
  try {
    RgbaImage cutout;  // built in the storage of a cut-out already written when there is one
    for (size_t i = 0; i < detections.size(); ++i) {
      const Detection& detection = detections[i];
      const PixelBox box = box_to_pixels(detection.bbox, image->width, image->height);
      if (auto failed = make_cutout_from_mask_into(*image, detection.mask, box, cutout)) {
        stopped = Status::error(failed->message());
        break;
      }
      const fs::path name = numbered_png_name(stem, i + 1);
      const std::optional<FileIdentity> target = folder->identity_of(name);  // nothing for a file not there yet
      if (inputs.contains(target)) {
        stopped = could_not_save(folder->file_path(name), Status::error("the file is an input of this batch"));
        break;
      }
      if (scope.loaded && is_open_image(target, *scope.loaded)) {
        stopped = could_not_save(folder->file_path(name), Status::error(OPEN_IMAGE_TARGET));
        break;
      }
      if (!writer.add(name, std::move(cutout))) break;
      handed.push_back(name);  // reserved: does not throw
      cutout = writer.take_spare();
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  // The files take their names in order up to the first that failed.
  const std::optional<PngSeriesWriter::Failure> failed = writer.finish();
  const size_t placed = failed ? failed->index : handed.size();
  for (size_t i = 0; i < placed; ++i) written.insert(folder->identity_of(handed[i]));
  if (thrown) std::rethrow_exception(thrown);
  // A failed file comes before whatever stopped the cut-outs after it.
  if (failed) return could_not_save(folder->file_path(failed->name), failed->status);
  if (stopped) return *stopped;
  return uint64_t{detections.size()};
}

// run_file, with anything thrown (memory exhausted) turned into the file's failure so that the run
// goes on with the next file.
Result<uint64_t> guarded_run_file(const fs::path& input, DecodedFile decoded, const BatchRequest& request,
                                  const RequestScope& scope, const FileSet& inputs, FileSet& written) {
  try {
    return run_file(input, std::move(decoded), request, scope, inputs, written);
  } catch (const std::bad_alloc&) {
    return Status::error("out of memory");
  } catch (const std::exception& e) {
    return Status::error(e.what());
  }
}

}  // namespace

void handle_batch(const BatchRequest& request, const RequestScope& scope) {
  scope.set_state("working");
  BatchSummary summary;
  summary.files = request.paths.size();
  summary.id = request.id;
  const FileSet inputs = input_files(request.paths);
  FileSet written;  // the cut-outs this run has written
  ReadAhead next;
  for (size_t i = 0; i < request.paths.size(); ++i) {
    if (request.cancel && request.cancel->load()) {
      summary.cancelled = true;
      break;  // the file read ahead is dropped unused
    }
    const fs::path& input = request.paths[i];
    DecodedFile decoded;
    if (next.pending()) {
      decoded = next.take();
    } else {
      decoded.decode(input);
    }
    if (i + 1 < request.paths.size()) next.start(request.paths[i + 1]);
    const Result<uint64_t> found = guarded_run_file(input, std::move(decoded), request, scope, inputs, written);
    BatchProgress progress{request.id, i, request.paths.size(), path_display_text(input), 0, std::nullopt};
    if (found.ok()) {
      progress.found = *found;
      summary.exported += *found;
    } else {
      progress.error = found.message();
      ++summary.failed;
    }
    scope.emit(EVENT_BATCH_PROGRESS, batch_progress_payload(progress));
  }
  next.drop();
  scope.emit(EVENT_BATCH_DONE, batch_summary_payload(summary));
  scope.set_state("ready");
}

}  // namespace spotra
