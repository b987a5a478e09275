/*
 * Tries the possible sources of a photo's picture in turn and returns at the first that works. A
 * RAW preview that cannot be made only moves the search on to the next file, while an error from
 * the file list or the thumbnail lookup ends it.
 */
#include "library/analysis_image.h"

#include <string>
#include <system_error>

#include "base/util.h"
#include "library/photos.h"
#include "thumbs/thumbs.h"

namespace pellix {

namespace fs = std::filesystem;

namespace {
bool is_raster_extension(std::string_view ext) { return ext == ".jpg" || ext == ".jpeg" || ext == ".png"; }
}  // namespace

Result<fs::path> prepare_analysis_image(Library& lib, std::string_view asset_id) {
  auto listed = list_files(lib, asset_id);
  if (!listed) return fail(listed.error());
  const auto files = keep_existing_files(std::move(*listed));
  for (const auto& f : files) {
    if (is_raster_extension(f.extension)) return fs::path(f.path);
  }
  // The id becomes a file name here, so any other form goes straight to the thumbnail.
  if (is_uuid_text(asset_id)) {
    const fs::path copy = lib.thumbs_dir / "analysis" / (std::string(asset_id) + ".jpg");
    std::error_code ec;
    if (fs::exists(copy, ec)) return copy;
    for (const auto& f : files) {
      if (make_raw_preview(f.path, copy, 1280)) return copy;
    }
  }
  auto thumb = get_thumb_path(lib, asset_id);
  if (!thumb) return fail(thumb.error());
  if (thumb->has_value()) return **thumb;
  return fail(AppError::message("Nessun JPEG o RAW leggibile per questa foto."));
}

}  // namespace pellix
