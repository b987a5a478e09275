#include <gtest/gtest.h>

#include <fstream>

#include "base/util.h"
#include "support/image_fixtures.h"

namespace pellix {
namespace {

TEST(ReadFile, WholeFilesOfAnySizeAndIoErrors) {
  test::ScratchDir dir;
  // Sizes around the first read and its growth, with bytes that vary.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537},
                                 std::size_t{3u << 20}}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const auto path = dir / ("f" + std::to_string(size));
    test::write_bytes(path, bytes);
    auto got = read_file(path);
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(got->size(), size);
    EXPECT_TRUE(*got == bytes) << size;
  }
  // A file without a size (procfs) is read to its end.
  auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);

  auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::Io);
  EXPECT_EQ(missing.error().code, ENOENT);
  auto folder = read_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, EISDIR);
}

}  // namespace
}  // namespace pellix
