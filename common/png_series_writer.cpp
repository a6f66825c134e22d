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
    std::optional<Item> next;
    Encoding* finished = nullptr;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] {
        const bool oldest_done = encodings_running_ > 0 && encodings_[oldest_encoding_].done;
        const bool can_start = !waiting_.empty() && encodings_running_ < MAX_ENCODING;
        return oldest_done || can_start || (closed_ && waiting_.empty() && encodings_running_ == 0);
      });
      // Starting a file comes first: settling one may wait for an older file's fsync.
      if (!waiting_.empty() && encodings_running_ < MAX_ENCODING) {
        next.emplace(std::move(waiting_.front()));
        waiting_.pop_front();
      } else if (encodings_running_ > 0 && encodings_[oldest_encoding_].done) {
        finished = &encodings_[oldest_encoding_];
      } else {
        break;  // closed, and every file settled
      }
    }
    changed_.notify_all();
    if (next) {
      if (!failed_.load()) start_encoding(std::move(*next));  // after a failure the rest is dropped
    } else {
      if (finished->thread.joinable()) finished->thread.join();
      settle(*finished);
      finished->item = Item();
      finished->file.reset();
      finished->status = Status();
      finished->done = false;  // the slot's thread is joined: only this thread looks at it now
      oldest_encoding_ = (oldest_encoding_ + 1) % MAX_ENCODING;
      --encodings_running_;
    }
  }
  retire_all();
}

void PngSeriesWriter::start_encoding(Item item) {
  Encoding& e = encodings_[(oldest_encoding_ + encodings_running_) % MAX_ENCODING];
  ++encodings_running_;
  e.item = std::move(item);
  try {
    e.thread = std::thread([this, &e] { encode(e); });
  } catch (...) {
    encode(e);  // no thread: written here, before the next file is started
  }
}

void PngSeriesWriter::encode(Encoding& e) {
  try {
    Result<PendingFile> file = folder_.begin_file(e.item.name, {.ops = ops_});
    if (!file.ok()) {
      e.status = file.status();
    } else if (Status written = write_png_file(*file, e.item.image); !written.ok()) {
      e.status = written;  // the PendingFile removes its file
    } else {
      e.file.emplace(std::move(file).value());
    }
    keep_spare(std::move(e.item.image));  // the pixels are in the file now
  } catch (...) {
    e.status = thrown_status(std::current_exception());
  }
  {
    std::lock_guard lock(mu_);
    e.done = true;
  }
  changed_.notify_all();
}

void PngSeriesWriter::settle(Encoding& e) {
  // A failure takes the slot's name and status by moving them: recording it allocates nothing, so
  // nothing can be thrown out of this thread on the way.
  const size_t index = e.item.index;
  if (failed_.load()) return;  // an earlier file failed: this one is removed with its PendingFile
  if (!e.status.ok()) return fail_at(index, std::move(e.item.name), std::move(e.status));
  try {
    auto syncing = std::make_unique<Syncing>(index, e.item.name, std::move(*e.file));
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
    fail_at(index, std::move(e.item.name), thrown_status(std::current_exception()));
  }
}

void PngSeriesWriter::write_one(Item item) {
  Encoding e;
  e.item = std::move(item);
  encode(e);
  settle(e);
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
  if (!s->synced.ok()) return record_failure(s->index, std::move(s->name), std::move(s->synced));
  if (Status published = s->file.publish(); !published.ok()) {
    record_failure(s->index, std::move(s->name), std::move(published));
  }
}

void PngSeriesWriter::retire_all() {
  while (!syncing_.empty()) retire_oldest();
}

void PngSeriesWriter::fail_at(size_t index, std::filesystem::path name, Status status) {
  // The files before this one are settled first: a failure among them comes first in the series.
  retire_all();
  record_failure(index, std::move(name), std::move(status));
}

void PngSeriesWriter::record_failure(size_t index, std::filesystem::path name, Status status) {
  if (failed_.load()) return;
  failure_ = Failure{index, std::move(name), std::move(status)};
  {
    std::lock_guard lock(mu_);
    failed_.store(true);
  }
  changed_.notify_all();
}

}  // namespace spotra
