// Flushes the output directory's file system to stable storage on a thread of its own, while
// the transfer goes on: asks that arrive during a flush are served together by the next one,
// so that a slow disk costs flushes, not waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "base/result.h"
#include "transfer/output_dir.h"

namespace zl::transfer {

class Flusher {
 public:
  // `out` must outlive the flusher. The thread starts with the first ask.
  explicit Flusher(const OutputDir& out) : out_(out) {}
  // Lets the flush in progress finish, starts no other.
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Asks for a flush that starts after this call, covering everything written before it.
  // Returns the ask's number, which grows by one with every ask. Does not block.
  std::uint64_t ask();
  // The highest ask number whose flush has ended well; does not block.
  std::uint64_t flushed() const;
  // The error of a flush that failed, if one has.
  std::optional<Error> error() const;

 private:
  void run(std::stop_token stop);

  const OutputDir& out_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::uint64_t asked_ = 0;     // guarded by mu_
  std::uint64_t flushed_ = 0;   // guarded by mu_
  std::optional<Error> error_;  // guarded by mu_
  std::jthread thread_;         // last: stops before what it uses goes
};

}  // namespace zl::transfer
