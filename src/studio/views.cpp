/*
 * Produces rendered JPEGs on demand, with the cache folder as the only state kept between calls.
 * Each render builds a file name from the photo id, look and size, answers at once if that file
 * exists, and otherwise decodes, applies the look and writes it. Views start from load_base_image,
 * while thumbnails with a look start from the stored thumbnail. Ids and looks are checked before
 * they become part of a file name.
 */
#include "studio/views.h"

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "base/util.h"
#include "edit/looks.h"
#include "library/photos.h"
#include "thumbs/thumbs.h"

namespace pellix {

namespace fs = std::filesystem;

namespace {

// Matches exactly, in lower case with the leading dot: ".JPG" or "jpg" does not count.
bool is_raster_extension(std::string_view ext) { return ext == ".jpg" || ext == ".jpeg" || ext == ".png"; }

Result<fs::path> cache_dir(Library& lib) {
  const fs::path dir = lib.thumbs_dir / "view";
  std::error_code ec;
  // An existing folder is not an error, so this can run on each request.
  fs::create_directories(dir, ec);
  if (ec) return fail(AppError::io(ec));
  return dir;
}

bool is_cached(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as not cached
  // and is rendered again.
  return fs::is_regular_file(path, ec);
}

// The stored look when it is one of the known looks; a foreign name counts as none.
Result<std::optional<std::string>> known_look(Library& lib, std::string_view asset_id) {
  auto preset = get_asset_preset(lib, asset_id);
  if (!preset) return fail(preset.error());
  // Clears only the inner optional, so the result is still a success, now without a look.
  if (*preset && !is_known_preset(**preset)) preset->reset();
  return *preset;
}

Result<void> write_render(const Image& image, const fs::path& target) {
  auto bytes = encode_jpeg(to_rgb(image), 75);
  if (!bytes) return fail(image_error_text(bytes.error()));
  if (auto w = write_file_atomic(target, *bytes); !w) {
    // A failed write is reported as an Image error, not Io, with the target path in its text.
    return fail(AppError::image(fmt::format("cannot write {}: {}", path_text(target), w.error().text)));
  }
  return {};
}

// Expects a UUID id and a known look, which both callers check first, because the two form the
// file name.
Result<fs::path> render_thumb_look(Library& lib, std::string_view asset_id, const fs::path& thumb,
                                   std::string_view look) {
  auto dir = cache_dir(lib);
  if (!dir) return fail(dir.error());
  const fs::path target = *dir / fmt::format("{}-{}-v3-thumb.jpg", asset_id, look);
  if (is_cached(target)) return target;
  auto image = decode_image_file(thumb);
  if (!image) return fail(image_error_text(image.error()));
  if (auto w = write_render(apply_preset(*image, look), target); !w) return fail(w.error());
  return target;
}

}  // namespace

// Leaves Image errors as they are, so passing one through twice changes nothing. Other kinds
// become Image with their own text, or with the general description when that text is empty.
AppError image_error_text(const AppError& error) {
  if (error.is(AppErrorKind::Image)) return error;
  return AppError::image(error.text.empty() ? describe_app_error(error) : error.text);
}

Result<Image> load_base_image(Library& lib, std::string_view asset_id) {
  if (!is_uuid_text(asset_id)) return fail(AppError::asset_not_found());
  auto listed = list_files(lib, asset_id);
  if (!listed) return fail(listed.error());
  const auto files = keep_existing_files(std::move(*listed));
  for (const auto& f : files) {
    // The first raster file decides: if it cannot be opened, its error is returned and neither
    // later files nor the RAW development are tried.
    if (is_raster_extension(f.extension)) return open_image_oriented(f.path);
  }
  auto dir = cache_dir(lib);
  if (!dir) return fail(dir.error());
  const fs::path developed = *dir / fmt::format("{}-raw.jpg", asset_id);
  if (!is_cached(developed)) {
    // Checked only when no development is cached, so a photo whose files have all gone still opens
    // from an earlier one.
    if (files.empty()) return fail(AppError::asset_not_found());
    if (auto made = make_raw_preview(files.front().path, developed, 8000); !made) return fail(made.error());
  }
  // The development is stored upright.
  auto image = decode_image_file(developed);
  if (!image) return fail(image_error_text(image.error()));
  return std::move(*image);
}

Result<fs::path> render_view(Library& lib, std::string_view asset_id, std::uint32_t size, bool with_look) {
  if (!is_uuid_text(asset_id)) return fail(AppError::asset_not_found());
  std::optional<std::string> look;
  if (with_look) {
    auto stored = known_look(lib, asset_id);
    if (!stored) return fail(stored.error());
    look = std::move(*stored);
  }
  auto dir = cache_dir(lib);
  if (!dir) return fail(dir.error());
  // A photo without a known look shares the file of the plain view: at size 2048 both requests use
  // "{id}-orig-v3-2048.jpg".
  const fs::path target = *dir / fmt::format("{}-{}-v3-{}.jpg", asset_id, look.value_or("orig"), size);
  if (is_cached(target)) return target;
  auto base = load_base_image(lib, asset_id);
  if (!base) return fail(base.error());
  std::optional<std::string_view> name;
  // The view points into look, which must stay alive and unchanged until the render is done.
  if (look) name = *look;
  const Image rendered = fit_and_apply_preset(*base, name, size);
  base->pixels.clear();
  if (auto w = write_render(rendered, target); !w) return fail(w.error());
  return target;
}

Result<std::optional<fs::path>> render_thumbnail(Library& lib, std::string_view asset_id) {
  // Answers none here, where the other render functions report AssetNotFound.
  if (!is_uuid_text(asset_id)) return std::optional<fs::path>{};
  auto thumb = get_thumb_path(lib, asset_id);
  if (!thumb) return fail(thumb.error());
  if (!thumb->has_value()) return std::optional<fs::path>{};
  auto look = known_look(lib, asset_id);
  if (!look) return fail(look.error());
  if (!look->has_value()) return *thumb;
  auto rendered = render_thumb_look(lib, asset_id, **thumb, **look);
  if (!rendered) return fail(rendered.error());
  return std::optional<fs::path>{std::move(*rendered)};
}

Result<fs::path> render_thumbnail_with_look(Library& lib, std::string_view asset_id, std::string_view look) {
  // Checked before the id, so an unknown look is the error reported when both are wrong. The
  // photo's stored look plays no part.
  if (!is_known_preset(look)) return fail(AppError::message(fmt::format("Effetto sconosciuto: {}", look)));
  if (!is_uuid_text(asset_id)) return fail(AppError::asset_not_found());
  auto thumb = get_thumb_path(lib, asset_id);
  if (!thumb) return fail(thumb.error());
  if (!thumb->has_value()) return fail(AppError::asset_not_found());
  return render_thumb_look(lib, asset_id, **thumb, look);
}

}  // namespace pellix
