// A bounded queue between threads, closed by its owner: the pool's job queue and the results queues that
// jobs report on. Senders wait while it is full; receivers wait while it is empty. With a capacity of 0 a
// send waits until a receiver has taken the item, so a sender never runs ahead of the receiver.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace nolvo::pool {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room, then queues `item`; false when the channel is (or becomes) closed.
  bool Send(T item) {
    std::unique_lock lock(mu_);
    const std::size_t room = capacity_ == 0 ? 1 : capacity_;
    notFull_.wait(lock, [&] { return closed_ || items_.size() < room; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    const std::uint64_t mine = ++sent_;
    notEmpty_.notify_one();
    if (capacity_ == 0) {
      taken_.wait(lock, [&] { return closed_ || received_ >= mine; });
      return received_ >= mine;
    }
    return true;
  }

  // Waits for an item; nullopt once the channel is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    ++received_;
    notFull_.notify_one();
    taken_.notify_all();
    return item;
  }

  // Takes an item if one is queued, without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    ++received_;
    notFull_.notify_one();
    taken_.notify_all();
    return item;
  }

  // Wakes every waiter; later sends fail, queued items can still be received.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
    taken_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_, taken_;
  std::deque<T> items_;
  std::uint64_t sent_ = 0, received_ = 0;
  bool closed_ = false;
};

}  // namespace nolvo::pool
