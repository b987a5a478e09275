// File steps shared by the export and the keyword sidecars: a temporary file
// beside its target, moved into place without ever replacing an entry, and
// streamed copies. Every function reports failures as errno values.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pellix::detail {

// An open temporary file ".{target name}.tmp-{8 hex}" in the target's folder,
// created exclusively. fd is -1 and error set when it could not be created.
struct TempFile {
  int fd = -1;
  std::filesystem::path path;
  int error = 0;
};
TempFile create_temp_beside(const std::filesystem::path& target);

// Moves the temporary file to target unless an entry exists there (EEXIST);
// renameat2 with RENAME_NOREPLACE, or link then unlink where the file system
// lacks it. Answers 0 or the errno value; the temporary file stays on failure.
int move_into_place_noreplace(const std::filesystem::path& temp, const std::filesystem::path& target);

// Writes every byte; answers 0 or the errno value.
int write_all(int fd, std::string_view bytes);

// Copies everything from in (at its offset) to out: copy_file_range, falling
// back to read/write where the kernel refuses it. Answers 0 or the errno value.
int copy_all(int in, int out);

// Whether two files hold the same bytes: sizes first, then streamed chunks.
// False when either cannot be read.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);

// The system's text for an errno value.
std::string errno_text(int err);

}  // namespace pellix::detail
