// SHA-256 of files, streamed through one 1 MiB buffer.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace pellix {

// The SHA-256 digest of the whole file as 64 lower-case hex characters; Io
// when the file cannot be opened or read.
Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace pellix
