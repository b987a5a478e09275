// The TrueType font compiled into the program (Roboto Condensed Bold, Apache
// License 2.0; see RobotoCondensed-LICENSE.txt beside this file). Read in
// place, never written out.
#pragma once

#include <cstddef>

namespace pellix::text_detail {

extern const unsigned char kEmbeddedFont[];
extern const std::size_t kEmbeddedFontSize;

}  // namespace pellix::text_detail
