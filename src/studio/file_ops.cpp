/*
 * Implements the file steps directly on POSIX descriptors. A writer takes a descriptor from
 * create_temp_beside, fills it with write_all or copy_all, closes it, and then moves the file into
 * place; the descriptor and the temporary file belong to the caller from creation on. Reads,
 * writes and copies interrupted by a signal are retried.
 */
#include "studio/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/util.h"

namespace pellix::detail {

namespace fs = std::filesystem;

namespace {

// Closes its descriptor on every return path of same_content; -1 means there is nothing to close.
// Copying one would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to n bytes, retrying short reads; answers the count or -1.
ssize_t read_full(int fd, char* buf, std::size_t n) {
  // A count below n therefore means end of file, which lets same_content compare chunks from two
  // files at equal offsets.
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

TempFile create_temp_beside(const fs::path& target) {
  TempFile t;
  // Staying in the target's folder keeps the later rename or link within one file system. A bare
  // name such as "a.jpg" has no parent, so "." is used.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  for (int attempt = 0; attempt < 8; ++attempt) {
    t.path = dir / ("." + target.filename().string() + ".tmp-" + new_uuid_v4().substr(0, 8));
    t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (t.fd >= 0) return t;
    // Only a name already taken is worth another try with a fresh suffix; any other error would
    // repeat.
    if (errno != EEXIST) break;
  }
  t.error = errno;
  return t;
}

int move_into_place_noreplace(const fs::path& temp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // link fails with EEXIST when the target exists, so the fallback keeps the rule of never
  // replacing an entry.
  if (::link(temp.c_str(), target.c_str()) != 0) return errno;
  ::unlink(temp.c_str());
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may accept fewer bytes than asked, so the next call starts after those taken.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int copy_all(int in, int out) {
  for (;;) {
    // Null offsets make the call advance both descriptors' own positions, so the read loop below
    // continues exactly where this one stopped.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // Refused for this pair (other file system, special file, old kernel):
    // copy the rest by hand, as cp does.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM ||
        errno == EBADF) {
      break;
    }
    return errno;
  }
  constexpr std::size_t kChunk = 256 * 1024;
  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    const ssize_t n = ::read(in, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int err = write_all(out, std::string_view(buf.get(), static_cast<std::size_t>(n)))) return err;
  }
}

bool same_content(const fs::path& a, const fs::path& b) {
  Fd fa{::open(a.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fa.fd < 0) return false;
  Fd fb{::open(b.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fb.fd < 0) return false;
  struct stat sa {}, sb {};
  if (::fstat(fa.fd, &sa) != 0 || ::fstat(fb.fd, &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  // Two names for one file, such as hard links, are equal without reading.
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  ::posix_fadvise(fa.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  ::posix_fadvise(fb.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  constexpr std::size_t kChunk = 256 * 1024;
  auto buf = std::make_unique<char[]>(2 * kChunk);
  char* pa = buf.get();
  char* pb = buf.get() + kChunk;
  for (;;) {
    const ssize_t na = read_full(fa.fd, pa, kChunk);
    const ssize_t nb = read_full(fb.fd, pb, kChunk);
    // The counts can differ despite equal sizes if a file changes while being read.
    if (na < 0 || nb < 0 || na != nb) return false;
    // Both ended together with no difference found; two empty files arrive here on the first pass.
    if (na == 0) return true;
    if (std::memcmp(pa, pb, static_cast<std::size_t>(na)) != 0) return false;
  }
}

}  // namespace pellix::detail
