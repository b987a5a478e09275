/*
 * Builds the sidecar text from a fixed head, one escaped item per keyword and a fixed tail, then
 * puts it beside the photo. write_xmp_sidecar takes one of two paths: with no entry there it moves
 * a new file in without replacing anything, and with an existing file it replaces it only after
 * reading it and finding the creator mark. Both paths prepare a complete temporary file first, so
 * a failed write leaves the old state in place.
 */
#include "studio/xmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/text.h"
#include "base/util.h"
#include "studio/file_ops.h"

namespace pellix {

namespace fs = std::filesystem;

namespace {

// Must contain XmpSidecar::kCreatorMark character for character; otherwise sidecars written here
// would be taken for foreign on the next run and left alone.
constexpr std::string_view kHead =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:CreatorTool=\"Pellix\">\n"
    "<dc:subject><rdf:Bag>";
// Closes the elements kHead leaves open, in reverse order, so the two must be changed together.
constexpr std::string_view kTail =
    "</rdf:Bag></dc:subject>\n"
    "</rdf:Description>\n"
    "</rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>\n";

AppError not_plain(const fs::path& sidecar) {
  return AppError::io_text(fmt::format("not a plain file: {}", path_text(sidecar)));
}

// Writes the content to a temporary file beside the sidecar; answers its path.
Result<fs::path> write_temp(const fs::path& sidecar, std::string_view content) {
  detail::TempFile temp = detail::create_temp_beside(sidecar);
  if (temp.fd < 0) return fail(AppError::io(temp.error));
  int err = detail::write_all(temp.fd, content);
  // Some file systems report a failed write only at close, so its result counts too, but an
  // earlier write error is kept. On success the caller owns the temporary file and must rename or
  // remove it.
  if (::close(temp.fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temp.path.c_str());
    return fail(AppError::io(err));
  }
  return temp.path;
}

// Reads an existing entry that must be a regular file, without following a
// link or blocking on a FIFO. Answers none when it cannot be read.
Result<std::optional<std::string>> read_existing(const fs::path& sidecar) {
  const int fd = ::open(sidecar.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW makes open fail with ELOOP when the entry itself is a link.
    if (errno == ELOOP) return fail(not_plain(sidecar));
    return std::optional<std::string>{};
  }
  struct stat st {};
  // Examines the opened file itself, since the entry may have changed after the caller's lstat.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::optional<std::string>{};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(not_plain(sidecar));
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::optional<std::string>{};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(text)};
}

}  // namespace

std::string XmpSidecar::content(const std::vector<std::string>& keywords) {
  std::string out(kHead);
  xmp_keyword_items(keywords, out);
  out += kTail;
  return out;
}

fs::path XmpSidecar::path_for(const fs::path& photo) {
  const std::string name = photo.filename().string();
  const auto dot = name.rfind('.');
  // "IMG_1.CR3" gives "IMG_1.xmp" and ".hidden" gives ".hidden.xmp". "IMG_1.JPG" in the same
  // folder also gives "IMG_1.xmp", so files differing only in extension share a sidecar.
  if (dot == std::string::npos || dot == 0) return photo.parent_path() / (name + ".xmp");
  return photo.parent_path() / (name.substr(0, dot) + ".xmp");
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so entities just added are not escaped again: "A&B" becomes
  // "A&amp;B".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

void xmp_keyword_items(const std::vector<std::string>& keywords, std::string& out) {
  for (const auto& k : keywords) {
    out += "<rdf:li>";
    out += xml_escape(k);
    out += "</rdf:li>";
  }
}

Result<SidecarOutcome> write_xmp_sidecar(const fs::path& photo, const std::vector<std::string>& keywords) {
  const fs::path sidecar = XmpSidecar::path_for(photo);
  const std::string content = XmpSidecar::content(keywords);
  struct stat st {};
  // lstat sees a link itself, so even one pointing nowhere counts as an existing entry and is
  // refused below.
  if (::lstat(sidecar.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(AppError::io(errno));
    auto temp = write_temp(sidecar, content);
    if (!temp) return fail(temp.error());
    // An entry created since the lstat makes this fail with EEXIST; the temporary file is then
    // removed and the newcomer stays.
    if (int err = detail::move_into_place_noreplace(*temp, sidecar)) {
      ::unlink(temp->c_str());
      return fail(AppError::io(err));
    }
    return SidecarOutcome::Written;
  }
  if (!S_ISREG(st.st_mode)) return fail(not_plain(sidecar));
  auto existing = read_existing(sidecar);
  if (!existing) return fail(existing.error());
  if (!existing->has_value() || !is_valid_utf8(**existing)) return SidecarOutcome::LeftAlone;
  // Without the mark the file belongs to someone else and its content must survive.
  if ((*existing)->find(XmpSidecar::kCreatorMark) == std::string::npos) return SidecarOutcome::LeftAlone;
  auto temp = write_temp(sidecar, content);
  if (!temp) return fail(temp.error());
  // A plain rename, because here replacing is wanted; readers find either the old or the new file
  // whole.
  if (::rename(temp->c_str(), sidecar.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp->c_str());
    return fail(AppError::io(err));
  }
  return SidecarOutcome::Written;
}

}  // namespace pellix
