#include "common/png_series_writer.h"

#include <exception>
#include <new>
#include <system_error>

#include "common/image_codecs.h"

namespace spotra {

// A file whose content is written and whose fsync runs (on `thread`, when one could be started).
struct PngSeriesWriter::Syncing {
  Syncing(size_t i, std::filesystem::path n, PendingFile f) : index(i), name(std::move(n)), file(std::move(f)) {}
  size_t index;
  std::filesystem::path name;
  PendingFile file;
  Status synced;
  std::thread thread;
};

namespace {

// The text of an exception caught while writing a file.
Status thrown_status(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return Status::error("out of memory");
  } catch (const std::exception& ex) {
    return Status::error(ex.what());
  } catch (...) {
    return Status::error("internal error");
  }
}

}  // namespace

PngSeriesWriter::PngSeriesWriter(const OutputFolder& folder, FileOps* ops) : folder_(folder), ops_(ops) {
  try {
    encoder_ = std::thread(&PngSeriesWriter::encoder_loop, this);
  } catch (const std::system_error&) {
    // No thread: add() writes each file itself.
  }
}

PngSeriesWriter::~PngSeriesWriter() { (void)finish(); }

bool PngSeriesWriter::add(std::filesystem::path name, RgbaImage image) {
  if (finished_ || failed_.load()) return false;
  Item item{next_index_++, std::move(name), std::move(image)};
  if (!encoder_.joinable()) {
    write_one(std::move(item));
    retire_all();
    return !failed_.load();
  }
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return waiting_.size() < MAX_WAITING || failed_.load(); });
  if (failed_.load()) return false;
  waiting_.push_back(std::move(item));
  lock.unlock();
  changed_.notify_all();
  return true;
}

std::optional<PngSeriesWriter::Failure> PngSeriesWriter::finish() {
  if (!finished_) {
    finished_ = true;
    if (encoder_.joinable()) {
      {
        std::lock_guard lock(mu_);
        closed_ = true;
      }
      changed_.notify_all();
      encoder_.join();
    } else {
      retire_all();
    }
  }
  return failure_;
}

void PngSeriesWriter::encoder_loop() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !waiting_.empty() || closed_; });
      if (waiting_.empty()) break;
      item = std::move(waiting_.front());
      waiting_.pop_front();
    }
    changed_.notify_all();
    if (!failed_.load()) write_one(std::move(item));  // after a failure the rest is dropped
  }
  retire_all();
}

void PngSeriesWriter::write_one(Item item) {
  const size_t index = item.index;
  const std::filesystem::path name = item.name;
  try {
    Result<PendingFile> file = folder_.begin_file(item.name, {.ops = ops_});
    if (!file.ok()) return fail_at(index, name, file.status());
    Status written = write_png_file(*file, item.image);
    keep_spare(std::move(item.image));                        // the pixels are in the file now
    if (!written.ok()) return fail_at(index, name, written);  // the PendingFile removes its file
    auto syncing = std::make_unique<Syncing>(index, name, std::move(file).value());
    Syncing* s = syncing.get();
    try {
      s->thread = std::thread([s] { s->synced = s->file.sync(); });
    } catch (const std::system_error&) {
      s->synced = s->file.sync();
    }
    try {
      syncing_.push_back(std::move(syncing));
    } catch (...) {
      if (s->thread.joinable()) s->thread.join();
      throw;
    }
    while (syncing_.size() > MAX_SYNCING) retire_oldest();
  } catch (...) {
    fail_at(index, name, thrown_status(std::current_exception()));
  }
}

void PngSeriesWriter::keep_spare(RgbaImage image) {
  std::lock_guard lock(mu_);
  if (spares_.size() < MAX_SPARES) spares_.push_back(std::move(image));
}

RgbaImage PngSeriesWriter::take_spare() {
  std::lock_guard lock(mu_);
  if (spares_.empty()) return RgbaImage();
  RgbaImage image = std::move(spares_.front());
  spares_.pop_front();
  return image;
}

void PngSeriesWriter::retire_oldest() {
  std::unique_ptr<Syncing> s = std::move(syncing_.front());
  syncing_.pop_front();
  if (s->thread.joinable()) s->thread.join();
  if (failed_.load()) return;  // an earlier file failed: this one is removed with its PendingFile
  if (!s->synced.ok()) return record_failure(s->index, s->name, s->synced);
  if (Status published = s->file.publish(); !published.ok()) record_failure(s->index, s->name, published);
}

void PngSeriesWriter::retire_all() {
  while (!syncing_.empty()) retire_oldest();
}

void PngSeriesWriter::fail_at(size_t index, const std::filesystem::path& name, Status status) {
  // The files before this one are settled first: a failure among them comes first in the series.
  retire_all();
  record_failure(index, name, std::move(status));
}

void PngSeriesWriter::record_failure(size_t index, const std::filesystem::path& name, Status status) {
  if (failed_.load()) return;
  failure_ = Failure{index, name, std::move(status)};
  {
    std::lock_guard lock(mu_);
    failed_.store(true);
  }
  changed_.notify_all();
}

}  // namespace spotra
