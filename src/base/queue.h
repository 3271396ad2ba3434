// A bounded multi-producer multi-consumer queue whose blocking calls wake on cancellation.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/clock.h"

namespace zl {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Adds `v` unless the queue is full or closed; never blocks.
  bool tryPush(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Adds `v`, waiting while the queue is full. Returns false when `stop` was requested or the
  // queue was closed before there was room.
  bool push(T v, std::stop_token stop = {}) {
    {
      std::unique_lock lock(mu_);
      if (!notFull_.wait(lock, stop, [this] { return closed_ || items_.size() < capacity_; }) ||
          closed_) {
        return false;
      }
      items_.push_back(std::move(v));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Takes the oldest item, waiting while the queue is empty. nullopt when `stop` was requested
  // first, or the queue is closed and drained.
  std::optional<T> pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait(lock, stop, [this] { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    return takeLocked(lock);
  }

  // As pop, but gives up after `d`.
  std::optional<T> popFor(Duration d, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_for(lock, stop, d, [this] { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    return takeLocked(lock);
  }

  std::optional<T> tryPop() {
    std::unique_lock lock(mu_);
    return takeLocked(lock);
  }

  // After close() pushes fail; pops drain what is left and then return nullopt.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> takeLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace zl
