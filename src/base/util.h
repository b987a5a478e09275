// Identifiers, time texts and atomic file writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellix {

// A random UUID version 4 from the OS random source, 36 lower-case characters.
std::string new_uuid_v4();

// True when the text has the 8-4-4-4-12 lower- or upper-case hex form.
bool is_uuid_text(std::string_view s);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string now_utc_text();

// Writes bytes to a temporary file in the target's folder, then renames it
// over the target, so readers never see a partly written file.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// The path as text; bytes that are not valid UTF-8 are replaced.
std::string path_text(const std::filesystem::path& p);

// The file name's extension with its dot, in ASCII lower case (".jpg"); none
// when there is none (a lone dot included) or it is not valid UTF-8.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);

}  // namespace pellix
