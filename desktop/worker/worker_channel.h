// An unbounded first-in-first-out channel with many senders and one receiver, carrying the engine
// worker's requests.
//
// make_channel() gives one sending end and the receiving end. Sending never blocks and fails only
// when the receiving end is gone or the channel was closed. Receiving blocks until an item arrives,
// and reports the channel closed once every sending end is gone and the queue is empty, or at once
// after close().
//
// Thread safety: a ChannelSender may be used by reference from any number of threads at once;
// clone() makes another sending end. The ChannelReceiver belongs to one thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace spotra {

namespace channel_detail {

template <typename T>
struct Shared {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // by ChannelSender::close: nothing more is delivered
};

}  // namespace channel_detail

template <typename T>
class ChannelReceiver;

template <typename T>
class ChannelSender {
 public:
  ChannelSender() = default;
  ChannelSender(ChannelSender&& other) noexcept : shared_(std::move(other.shared_)) {}
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() { release(); }

  // Another sending end of the same channel.
  ChannelSender clone() const {
    if (!shared_) return ChannelSender();
    std::lock_guard lock(shared_->mu);
    ++shared_->senders;
    return ChannelSender(shared_);
  }

  // Queues `item`. Returns false, dropping the item, when the receiving end is gone.
  bool send(T item) const {
    if (!shared_) return false;
    {
      std::lock_guard lock(shared_->mu);
      if (!shared_->receiver_alive || shared_->closed) return false;
      shared_->queue.push_back(std::move(item));
    }
    shared_->ready.notify_one();
    return true;
  }

  // Closes the channel for every end: drops what is queued, makes every later send fail, and lets
  // the receiver see the end at its next receive (a receive that is waiting returns at once). An
  // item the receiver already took is not affected.
  void close() const {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->mu);
      shared_->closed = true;
      dropped.swap(shared_->queue);
    }
    shared_->ready.notify_all();
  }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();
  explicit ChannelSender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  void release() {
    if (!shared_) return;
    bool last;
    {
      std::lock_guard lock(shared_->mu);
      last = --shared_->senders == 0;
    }
    if (last) shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&& other) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { release(); }

  // The next item in arrival order; blocks until one arrives. Nothing when the channel is closed
  // (every sending end gone and nothing left, or close() called).
  std::optional<T> receive() {
    std::unique_lock lock(shared_->mu);
    shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0 || shared_->closed; });
    if (shared_->queue.empty()) return std::nullopt;
    T item = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return item;
  }

  // The next item if one is queued; never blocks.
  std::optional<T> try_receive() {
    std::lock_guard lock(shared_->mu);
    if (shared_->queue.empty()) return std::nullopt;
    T item = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return item;
  }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();
  explicit ChannelReceiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  // Marks the receiver gone and drops what is still queued, so later sends fail.
  void release() {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->mu);
      shared_->receiver_alive = false;
      dropped.swap(shared_->queue);
    }
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  shared->senders = 1;
  return {ChannelSender<T>(shared), ChannelReceiver<T>(shared)};
}

}  // namespace spotra
