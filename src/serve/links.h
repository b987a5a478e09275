// Handing things to the desktop: a web address to the default browser and a
// photo's file to the file manager. Both start their helper and return
// without waiting for it; the helper is reaped by a background thread. Safe
// from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace pellix {

// Opens the address with `xdg-open` (one argv value, no shell) when it is the
// base address, lies under it ("{base}/..."), or begins with "https://".
// Message "Link non valido." otherwise; "Il browser non si è aperto: {}"
// with the system's text when the program cannot be started.
Result<void> open_web_link(std::string_view address, std::string_view base_url);

// Shows the file selected in the file manager: org.freedesktop.FileManager1
// ShowItems with the file's URI on the session bus (at most 2 s); when that
// fails, `xdg-open` on the file's folder. Message "Esplora risorse non si è
// aperto: {}" with the system's text when neither can be started.
Result<void> reveal_in_explorer(const std::filesystem::path& file);

}  // namespace pellix
