// The one translation unit that talks to Exiv2.
#include <exiv2/exiv2.hpp>

#include <cstdio>
#include <mutex>

#include "thumbs/detail.h"

namespace pellix {

namespace {

// Exiv2 wants its XMP toolkit set up once before any thread uses it.
void init_exiv2() {
  // A thread that arrives during the first set-up waits in call_once until it is done, so both
  // readers below can call this on entry without a lock of their own.
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
#ifdef EXV_ENABLE_BMFF
    Exiv2::enableBMFF(true);
#endif
  });
}

// None when the key is missing, is stored with another type or has no elements, so callers do not
// parse text converted from numbers.
std::optional<std::string> first_ascii(const Exiv2::ExifData& exif, const char* key) {
  const auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end() || it->typeId() != Exiv2::asciiString || it->count() == 0) return std::nullopt;
  // An ASCII field may hold several NUL-separated strings; toString() gives the first.
  return it->toString();
}

ExifData extract(const Exiv2::ExifData& exif) {
  ExifData out;
  const auto o = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  if (o != exif.end() && o->count() >= 1) {
    const Exiv2::TypeId t = o->typeId();
    // Signed, rational or text values are ignored instead of converted. The number itself is not
    // checked: a 0 or 9 is passed on, and apply_exif_orientation leaves the picture as it is for
    // those.
    if (t == Exiv2::unsignedByte || t == Exiv2::unsignedShort || t == Exiv2::unsignedLong) {
      out.orientation = static_cast<std::uint32_t>(o->toLong(0));
    }
  }
  if (const auto dt = first_ascii(exif, "Exif.Photo.DateTimeOriginal")) {
    const auto sub = first_ascii(exif, "Exif.Photo.SubSecTimeOriginal");
    // parse_capture_time takes views, so dt and sub must own their strings until it returns.
    out.capture_time = thumbs_detail::parse_capture_time(
        *dt, sub ? std::optional<std::string_view>(*sub) : std::nullopt);
  }
  return out;
}

// Owns the image and lets it go on return, so extract() copies the values out. EXIF data without
// either tag still gives a result, with both fields empty.
std::optional<ExifData> read_from(Exiv2::Image::AutoPtr image) {
  if (!image.get()) return std::nullopt;
  image->readMetadata();
  const Exiv2::ExifData& exif = image->exifData();
  if (exif.empty()) return std::nullopt;
  return extract(exif);
}

}  // namespace

std::optional<ExifData> read_exif(const std::filesystem::path& path) {
  init_exiv2();
  try {
    // FileIo reads through its own buffer; the container is recognised by content.
    return read_from(Exiv2::ImageFactory::open(path.native()));
  } catch (...) {
    return std::nullopt;
  }
}

namespace thumbs_detail {

std::optional<ExifData> read_exif_bytes(std::string_view bytes) {
  init_exiv2();
  if (bytes.empty()) return std::nullopt;
  try {
    return read_from(Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                               static_cast<long>(bytes.size())));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace thumbs_detail

std::optional<std::uint32_t> read_exif_orientation(const std::filesystem::path& path) {
  // None covers both cases: no EXIF at all, and EXIF without a usable orientation.
  if (auto e = read_exif(path)) return e->orientation;
  return std::nullopt;
}

std::optional<std::string> read_capture_time(const std::filesystem::path& path) {
  if (auto e = read_exif(path)) return e->capture_time;
  return std::nullopt;
}

}  // namespace pellix
