#include "transfer/flusher.h"

namespace zl::transfer {

Flusher::~Flusher() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::uint64_t Flusher::ask() {
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = ++asked_;
  }
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  wake_.notify_one();
  return n;
}

std::uint64_t Flusher::flushed() const {
  std::lock_guard lock(mu_);
  return flushed_;
}

std::optional<Error> Flusher::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void Flusher::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!wake_.wait(lock, stop, [this] { return asked_ > flushed_ && !error_; })) return;
    // Every ask made so far is older than the flush that starts now.
    const std::uint64_t covers = asked_;
    lock.unlock();
    std::optional<Error> failed;
    try {
      if (auto synced = out_.sync(); !synced) failed = synced.error();
    } catch (...) {
      failed = Error(ErrorKind::kOther, "sync: unexpected exception");
    }
    lock.lock();
    if (failed) {
      error_ = std::move(failed);
    } else {
      flushed_ = covers;
    }
  }
}

}  // namespace zl::transfer
