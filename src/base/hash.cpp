/*
 * Digests a file through OpenSSL's EVP interface and encodes bytes as Base64. The two functions
 * are independent and share no state; the file is read with plain POSIX calls, so its descriptor
 * is closed by hand on each way out.
 */
#include "base/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace pellix {

Result<std::string> sha256_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(AppError::io(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return fail(AppError::io_text("sha256 unavailable"));
  }
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<unsigned char> buf(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it delivered a byte, so trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(AppError::io(err));
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // The high half of a byte goes first: 0xA3 becomes "a3".
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Each started group of 3 bytes takes 4 characters: 4 bytes need 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after its output, which for the last piece falls on the
  // string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length; encode in pieces of a multiple of 3 bytes.
  constexpr std::size_t kPiece = 3u << 20;
  std::size_t in = 0, at = 0;
  while (in < bytes.size()) {
    const std::size_t n = std::min(kPiece, bytes.size() - in);
    at += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                                   reinterpret_cast<const unsigned char*>(bytes.data() + in),
                                                   static_cast<int>(n)));
    in += n;
  }
  out.resize(at);
  return out;
}

}  // namespace pellix
