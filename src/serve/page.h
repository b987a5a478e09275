// The page and the icon, built into the program from src/ui.
#pragma once

#include <string_view>

namespace pellix {

// The page document, with "__PELLIX_TOKEN__" where the token goes.
extern const std::string_view UiPage;

// The 256 x 256 RGBA PNG application icon.
extern const std::string_view AppIconPng;

}  // namespace pellix
