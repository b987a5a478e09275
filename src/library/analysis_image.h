// The image file a photo is measured and read from: its JPEG/PNG original, a
// cached 1280-pixel development of its RAW file, or its thumbnail.
#pragma once

#include <filesystem>
#include <string_view>

#include "library/library.h"

namespace pellix {

// The analysis image of a photo, chosen in this order: the first existing
// file stored as ".jpg", ".jpeg" or ".png"; the copy "analysis/{id}.jpg" in
// the thumbnail folder when it exists; a new such copy made from the first
// existing file that gives a RAW preview (written once, under a temporary
// name, then reused); the stored thumbnail. The copy is used only for an id in
// UUID form. Errors: those of list_files and get_thumb_path; Message "Nessun
// JPEG o RAW leggibile per questa foto." when nothing could be found or made.
Result<std::filesystem::path> prepare_analysis_image(Library& lib, std::string_view asset_id);

}  // namespace pellix
