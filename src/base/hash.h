// SHA-256 of files, streamed through one 1 MiB buffer, and Base64.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellix {

// The SHA-256 digest of the whole file as 64 lower-case hex characters; Io
// when the file cannot be opened or read.
Result<std::string> sha256_file(const std::filesystem::path& path);

// The bytes in Base64 (standard alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

}  // namespace pellix
