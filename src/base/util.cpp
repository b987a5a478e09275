/*
 * Wraps operating system calls for random identifiers, the clock and whole-file reads and writes.
 * File failures come back as AppError values built from errno, while a missing random source ends
 * the program. The atomic write takes its temporary name from the UUID generator, and the path
 * helpers rely on the UTF-8 functions of base/text.h.
 */
#include "base/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "base/text.h"

namespace pellix {

std::string new_uuid_v4() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    // May deliver fewer bytes than asked, so the loop goes on from got. An EINTR matches neither
    // branch below and simply tries again.
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No getrandom (old kernel, filtered system call): the random device.
      const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      const ssize_t r = fd >= 0 ? ::read(fd, b + got, sizeof b - got) : -1;
      if (fd >= 0) ::close(fd);
      if (r <= 0) {
        std::fputs("pellix: no source of random numbers\n", stderr);
        std::abort();
      }
      got += static_cast<std::size_t>(r);
    }
  }
  // Sets the version digit to 4 and the top two bits of byte 8 to 10: FF becomes 4F here and BF in
  // the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the ones
    // is_uuid_text checks.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

// Checks the shape alone; version and variant digits may hold any hex value.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string now_utc_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // A fresh random name, created exclusively with the usual mode (umask applies).
  std::string tmpl;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    // In the target's own folder because rename cannot move a file across file systems.
    tmpl = (dir / ("." + target.filename().string() + ".tmp-" + new_uuid_v4().substr(0, 8))).string();
    fd = ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name already taken is worth another random name; other errors would repeat.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(AppError::io(errno));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return fail(AppError::io(err));
    }
    // A write may take only part of the bytes; the rest goes out in the next round.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Closing can still report a write error, so it comes before the rename, while the old target is
  // untouched.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return fail(AppError::io(err));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return fail(AppError::io(err));
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(AppError::io(errno));
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  std::string data;
  // One read of the size fstat reports, then on until end of file in case the file grew.
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      // The extra byte leaves room for the read that finds end of file: a 100000-byte file gets a
      // 100001-byte buffer and never grows. A reported size of 0 starts with 64 KiB.
      const std::size_t want = std::max<std::size_t>(got == 0 ? expected + 1 : got * 2, 64 * 1024);
      data.resize(want);
    }
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(AppError::io(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Drops the unused tail of the buffer.
  data.resize(got);
  return data;
}

std::string path_text(const std::filesystem::path& p) { return to_valid_utf8(p.native()); }

std::optional<std::string> lowercase_extension(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() < 2 || !is_valid_utf8(ext)) return std::nullopt;
  return to_lower_ascii(ext);
}

}  // namespace pellix
