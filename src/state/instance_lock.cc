/*
 * Takes a per-user single-instance lock by flocking a file under the home directory, keeping the
 * descriptor in fd_ for as long as the lock lasts. Unlock() releases both.
 */
#include "state/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "state/home_dir.h"

namespace zl::state {

Result<void> InstanceLock::Lock() {
  auto home = HomeDir();
  if (!home) return {};
  return Lock(*home);
}

Result<void> InstanceLock::Lock(const std::string& home) {
  if (home.empty()) return {};
  // Any lock already held is released first, so a second Lock() call replaces it.
  Unlock();
  const std::string dir = home + "/.zephlark";
  (void)MkdirAll(dir, 0755);
  const std::string path = dir + "/instance.lock";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return {};
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Only a failed flock is an error; earlier failures returned success with held() false.
  if (rc != 0) return fail(ErrorKind::kOther, std::string(kInstanceLockHeld));

  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) {
    (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  }
  fd_ = std::move(fd);
  return {};
}

void InstanceLock::Unlock() {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

}  // namespace zl::state
