// A temporary home directory for tests of the per-user state files, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zl::state::testing {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zl-state-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempHome() {
    std::error_code ec;
    // Tests may leave read-only directories behind; make them removable first.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zl::state::testing
