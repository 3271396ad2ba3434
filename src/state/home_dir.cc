/*
 * Finds the user's home directory, from $HOME or else the passwd database. It also creates
 * directory paths parent first, treating an already existing directory as success.
 */
#include "state/home_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zl::state {

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to report; 16384 bytes is then used for the passwd
  // strings.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return fail(ErrorKind::kOther, "$HOME is not defined");
  }
  return std::string(found->pw_dir);
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // A non-directory already at the path is reported as ENOTDIR and left as it is.
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  // Create the parent first; a trailing slash is ignored.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // slash > 0 stops at the root: for "/x" the parent would be empty, so only "/x" itself is made.
  if (auto slash = trimmed.rfind('/'); slash != std::string::npos && slash > 0) {
    auto parent = MkdirAll(trimmed.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have created it in the meantime.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", trimmed, err));
  }
  return {};
}

}  // namespace zl::state
