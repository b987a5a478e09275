/*
 * Turns a /faces/, /thumbs/ or /view/ path into a JPEG answer. route_image_request checks the id
 * and picks a serve function, which finds or renders a file and gets its path. They all end in
 * image_file_response, which resolves that path, confirms that it is inside the thumbnail folder
 * and reads the whole file into memory.
 */
#include "serve/image_routes.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "edit/looks.h"
#include "library/photos.h"
#include "studio/views.h"

namespace pellix {

namespace {

// True when every component of root begins path, in order.
bool lies_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  // Whole components are compared because a text prefix would accept a sibling folder. With root
  // /a/thumbs and path /a/thumbs2/x.jpg, "/" and "a" match, then "thumbs" differs from "thumbs2"
  // and the answer is false.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

Result<UiAnswer> image_file_response(const std::filesystem::path& root, const std::filesystem::path& file) {
  std::error_code ec;
  // canonical resolves symbolic links and ".." on both sides, so a link inside the folder is
  // judged by its target. It also needs the path to exist, so a missing file ends as an Io error
  // and not as AssetNotFound.
  const std::filesystem::path canon_root = std::filesystem::canonical(root, ec);
  if (ec) return fail(AppError::io(ec));
  const std::filesystem::path canon_file = std::filesystem::canonical(file, ec);
  if (ec) return fail(AppError::io(ec));
  if (!lies_within(canon_root, canon_file)) return fail(AppError::asset_not_found());
  std::ifstream in(canon_file, std::ios::binary);
  if (!in) return fail(AppError::io(std::make_error_code(std::errc::io_error)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(AppError::io(std::make_error_code(std::errc::io_error)));
  return UiAnswer{200, {{"Content-Type", "image/jpeg"}}, std::move(bytes)};
}

Result<UiAnswer> serve_asset_thumbnail(Library& lib, std::string_view asset_id) {
  auto path = render_thumbnail(lib, asset_id);
  if (!path) return fail(path.error());
  // The result has two layers: an error means the rendering failed, an empty optional means there
  // is no thumbnail to show.
  if (!*path) return fail(AppError::asset_not_found());
  return image_file_response(lib.thumbs_dir, **path);
}

Result<UiAnswer> serve_view_image(Library& lib, std::string_view asset_id, std::string_view query) {
  const bool with_look = !query_param(query, "original").has_value();
  auto path = render_view(lib, asset_id, 1600, with_look);
  if (!path) return fail(path.error());
  return image_file_response(lib.thumbs_dir, *path);
}

Result<UiAnswer> serve_thumbs_route(Library& lib, std::string_view asset_id, std::string_view query) {
  const std::optional<std::string> look = query_param(query, "try");
  // Tested before the look names, so "none" keeps its meaning whatever is_known_preset says about
  // it.
  if (look && *look == "none") {
    auto path = get_thumb_path(lib, asset_id);
    if (!path) return fail(path.error());
    if (!*path) return fail(AppError::asset_not_found());
    return image_file_response(lib.thumbs_dir, **path);
  }
  if (look && is_known_preset(*look)) {
    auto path = render_thumbnail_with_look(lib, asset_id, *look);
    if (!path) return fail(path.error());
    return image_file_response(lib.thumbs_dir, *path);
  }
  return serve_asset_thumbnail(lib, asset_id);
}

Result<UiAnswer> serve_face_image(Library& lib, std::string_view face_id) {
  // The id goes into the file name unchanged. route_image_request has checked it by then; any
  // other caller must do the same.
  return image_file_response(lib.thumbs_dir, lib.thumbs_dir / "faces" / (std::string(face_id) + ".jpg"));
}

std::optional<Result<UiAnswer>> route_image_request(Library& lib, std::string_view path, std::string_view query) {
  if (path.starts_with("/faces/")) {
    // 7 is the length of "/faces/", as 8 and 6 below are those of "/thumbs/" and "/view/"; a
    // changed prefix needs its number changed too. All the rest is the id, so "/faces/ab/c" hands
    // "ab/c" to the check.
    const std::string_view id = path.substr(7);
    // A bad id is answered here as not found. Returning none would tell the caller that the path
    // is no image route.
    if (!is_valid_asset_id(id)) return Result<UiAnswer>(fail(AppError::asset_not_found()));
    return serve_face_image(lib, id);
  }
  if (path.starts_with("/thumbs/")) {
    const std::string_view id = path.substr(8);
    if (!is_valid_asset_id(id)) return Result<UiAnswer>(fail(AppError::asset_not_found()));
    return serve_thumbs_route(lib, id, query);
  }
  if (path.starts_with("/view/")) {
    const std::string_view id = path.substr(6);
    if (!is_valid_asset_id(id)) return Result<UiAnswer>(fail(AppError::asset_not_found()));
    return serve_view_image(lib, id, query);
  }
  return std::nullopt;
}

}  // namespace pellix
