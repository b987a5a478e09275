// Rendered views of photos: a large view at a given size with or without the
// photo's look, the stored thumbnail with a look, and the full-size upright
// image these start from. Every render is kept as a JPEG (quality 75) in the
// folder "view" of the library's thumbnail folder and answered from there on
// later requests; a cached file is valid as long as it exists:
//   "{id}-{look or orig}-v3-{size}.jpg"  views
//   "{id}-{look}-v3-thumb.jpg"           thumbnails with a look
//   "{id}-raw.jpg"                       the development of a RAW-only photo
// Files are written under a temporary name and renamed into place, so a
// failed write never leaves a file that would be taken as a cached render.
//
// Stateless; any number of threads may call these at once, each with its own
// Library. Photo ids must have the UUID form; any other id is an unknown photo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "image/image.h"
#include "library/library.h"

namespace pellix {

// The path of the photo's view fitted into size × size (never enlarged), with
// the photo's look when with_look and it has a known one. Errors: AssetNotFound,
// Sqlite, Io (cache folder), those of load_base_image, Image (encode or write).
Result<std::filesystem::path> render_view(Library& lib, std::string_view asset_id, std::uint32_t size,
                                          bool with_look);

// None when the photo has no stored thumbnail (or its id is not a UUID); the
// stored thumbnail's path when it has no known look; else the path of the
// thumbnail with its look. Errors: AssetNotFound, Sqlite, Io, Image.
Result<std::optional<std::filesystem::path>> render_thumbnail(Library& lib, std::string_view asset_id);

// The path of the stored thumbnail with the named look. Errors: Message
// "Effetto sconosciuto: {}" for a name that is not a look; AssetNotFound
// without a stored thumbnail; Sqlite, Io, Image.
Result<std::filesystem::path> render_thumbnail_with_look(Library& lib, std::string_view asset_id,
                                                         std::string_view look);

// The photo's full-size upright image: its first existing JPEG/PNG file, else
// the cached development of its RAW ("{id}-raw.jpg", made once at size 8000
// from its first existing file). Errors: AssetNotFound when no file exists and
// nothing is cached; those of open_image_oriented and make_raw_preview; Image
// when the cached file cannot be decoded; Io, Sqlite.
Result<Image> load_base_image(Library& lib, std::string_view asset_id);

// An image-library failure as AppError Image with the failure's display text.
AppError image_error_text(const AppError& error);

}  // namespace pellix
