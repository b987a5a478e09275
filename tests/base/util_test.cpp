/*
 * Checks the base helpers for ids, time text, atomic files, hashes, Base64, URLs and file
 * extensions, partly on fixed vectors and partly on real files in a scratch folder. The atomic
 * write and the whole-file read are tested here and also serve as tools for the hash case, so a
 * fault in them shows up there too. No case depends on another having run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <regex>
#include <set>

#include "base/util.h"
#include "support/scratch_dir.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;

TEST(Util, UuidV4Form) {
  // The fixed 4 is the version digit, and [89ab] is the variant digit, whose top two bits are 10.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(is_uuid_text(id));
    seen.insert(id);
  }
  // A repeated id would collapse in the set and lower the count.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_FALSE(is_uuid_text("../../etc/passwd-aaaa-bbbb-cccc-dddddddd"));
  // The last group has 11 digits where 12 are needed.
  EXPECT_FALSE(is_uuid_text("12345678-1234-1234-1234-12345678901"));
}

TEST(Util, NowUtcTextFormat) {
  EXPECT_TRUE(std::regex_match(now_utc_text(), std::regex("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$")));
}

TEST(Util, AtomicWriteReplacesAndLeavesNoTemporary) {
  test::ScratchDir scratch;
  const fs::path& dir = scratch.path();
  const fs::path target = dir / "a.jpg";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(*read_file(target), "second");
  // After two writes the folder holds just the target, so the second write replaced the first and
  // no helper file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // A missing parent folder is an error; the write does not create it.
  auto bad = write_file_atomic(dir / "missing" / "x.jpg", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, AppErrorKind::Io);
}

}  // namespace
}  // namespace pellix

#include "base/hash.h"
#include "base/services.h"

namespace pellix {
namespace {

TEST(Hash, Sha256FileAcrossChunkBoundaries) {
  test::ScratchDir scratch;
  const std::filesystem::path& dir = scratch.path();
  ASSERT_TRUE(write_file_atomic(dir / "empty", ""));
  ASSERT_TRUE(write_file_atomic(dir / "abc", "abc"));
  // 1 MiB + 3 bytes of 'a' crosses the read buffer once.
  ASSERT_TRUE(write_file_atomic(dir / "big", std::string((1 << 20) + 3, 'a')));
  EXPECT_EQ(*sha256_file(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*sha256_file(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string cmd = "sha256sum " + (dir / "big").string() + " > " + (dir / "sum").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // sha256sum prints the digest before the file name, and 32 bytes in hex make 64 characters.
  EXPECT_EQ(*sha256_file(dir / "big"), read_file(dir / "sum")->substr(0, 64));
  auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::Io);
}

TEST(Hash, Base64PaddingAndLongInput) {
  // The last input needs an explicit length because its third byte is zero, which would end a
  // plain C string.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},     {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {std::string_view("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
  // Longer than one internal piece: no line breaks, and the output has the exact length.
  const std::string big((3u << 20) + 1, 'a');
  const std::string enc = base64_encode(big);
  // The input is 3145729 bytes, one more than a multiple of three, so the size is 4 * 1048577 =
  // 4194308 and the final group carries one byte and two padding signs. Padding in the middle,
  // from pieces not divisible by three, would break this length.
  EXPECT_EQ(enc.size(), 4 * ((big.size() + 2) / 3));
  EXPECT_EQ(enc.find('\n'), std::string::npos);
  EXPECT_EQ(enc.substr(enc.size() - 4), "YQ==");
  EXPECT_EQ(enc.substr(0, 8), "YWFhYWFh");
}

TEST(Services, BaseUrlLosesEveryTrailingSlash) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://site.example/", "https://site.example"},
      {"https://site.example///", "https://site.example"},
      {"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api"},
      {"https://site.example", "https://site.example"},
      {"/", ""},
  };
  // A lone slash is stripped as well and leaves an empty string.
  for (const auto& [configured, expected] : cases)
    EXPECT_EQ(base_url_without_trailing_slash(configured), expected) << configured;
  EXPECT_EQ(site_base_url(), base_url_without_trailing_slash(PELLIX_SITE_BASE_URL));
}

TEST(Util, LowercaseExtension) {
  // Only the last suffix counts, so x.tar.GZ gives .gz. A name ending in a dot, or a suffix that
  // is not valid UTF-8, gives no extension.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/p/A.DnG", ".dng"},
      {"/p/IMG_1.JPG", ".jpg"},
      {"/p/x.tar.GZ", ".gz"},
      {"/p/noext", std::nullopt},
      {"/p/.jpg", std::nullopt},  // a hidden file without extension
      {"/p/ends.", std::nullopt},
      {"/p/x.J\xffG", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(lowercase_extension(path), expected) << path;
}

}  // namespace
}  // namespace pellix
