// The image routes of the local UI server: thumbnails, views and face
// pictures, answered as whole JPEG files from inside the thumbnail folder.
// Runs on the request thread with its Library.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "library/library.h"
#include "serve/answers.h"

namespace pellix {

// Status 200 with the file's bytes as image/jpeg when its canonical path lies
// inside the canonical root, component by component; AssetNotFound when it
// lies outside; Io when either cannot be resolved or the file cannot be read.
Result<UiAnswer> image_file_response(const std::filesystem::path& root, const std::filesystem::path& file);

// The stored thumbnail with the photo's own look; AssetNotFound without one.
Result<UiAnswer> serve_asset_thumbnail(Library& lib, std::string_view asset_id);

// The photo's view at 1600 pixels, with its look unless the query holds the
// key `original` (any value).
Result<UiAnswer> serve_view_image(Library& lib, std::string_view asset_id, std::string_view query);

// GET /thumbs/{id}: `try` "none" answers the stored thumbnail without look, a
// look name that look, any other value (or none) serve_asset_thumbnail.
Result<UiAnswer> serve_thumbs_route(Library& lib, std::string_view asset_id, std::string_view query);

// GET /faces/{id}: "faces/{id}.jpg" in the thumbnail folder.
Result<UiAnswer> serve_face_image(Library& lib, std::string_view face_id);

// The image route for a GET path with one of the three prefixes, or none when
// the path has none of them.
std::optional<Result<UiAnswer>> route_image_request(Library& lib, std::string_view path, std::string_view query);

}  // namespace pellix
