// A fresh empty folder for one test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string_view>

namespace pellix::test {

// A fresh empty folder under the system's temporary folder, removed by the
// destructor.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace pellix::test
