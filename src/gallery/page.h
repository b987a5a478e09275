// The gallery page: one self-contained HTML document (style and script
// inline), embedded at build time from gallery_page.html with CRLF line ends.
// Every "__BASE__" in it stands for the share's secret prefix.
#pragma once

#include <string_view>

namespace pellix {

extern const std::string_view GalleryPage;

}  // namespace pellix
