// The single-instance lock: ~/.zephlark/instance.lock, held for the life of the process.
#pragma once

#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace zl::state {

inline constexpr std::string_view kInstanceLockHeld =
    "another ZephLark instance is already running, please close it first";

// Owned by main. The lock lasts until Unlock(), the destructor, or the end of the process.
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock() { Unlock(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes an exclusive, non-blocking lock on home/.zephlark/instance.lock and writes our
  // process ID into it. Fails only when another process holds the lock. When no home
  // directory is known or the file cannot be opened, it succeeds without holding a lock.
  [[nodiscard]] Result<void> Lock();
  [[nodiscard]] Result<void> Lock(const std::string& home);
  // Releases the lock and closes the file, which stays on disk. Does nothing when no lock is held.
  void Unlock();
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

}  // namespace zl::state
