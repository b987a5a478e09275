/*
 * Plans and writes the files of an export. The kind filters choose a photo's files, and
 * plan_export_copies gives each one its folders and a target name that is still free.
 * copy_export_files then carries out the plan, filling a temporary file beside each target and
 * moving it into place without replacing anything. Copies with a look go through a renderer with
 * the signature of export_rendered_photo; the others are copied byte for byte. A failed copy adds
 * a text to the result and the rest go on.
 */
#include "studio/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>
#include <unordered_set>

#include "edit/looks.h"
#include "library/number_rules.h"
#include "studio/file_ops.h"
#include "studio/views.h"
#include "thumbs/thumbs.h"

namespace pellix {

namespace fs = std::filesystem;

namespace {

// Compares exactly, so it expects a lower-case extension with its dot: ".JPG" and "jpg" both count
// as non-raster.
bool is_raster_extension(std::string_view ext) { return ext == ".jpg" || ext == ".jpeg" || ext == ".png"; }

// "{stem} ({n}).{ext}" for a file name split at its last dot.
std::string numbered_name(const std::string& file_name, unsigned n) {
  // With n = 2, "a.b.jpg" becomes "a.b (2).jpg" and "scan" becomes "scan (2)". A name that starts
  // with its only dot has an empty stem, so ".jpg" becomes "photo (2).jpg". A trailing dot is
  // dropped: "scan." gives "scan (2)".
  const auto dot = file_name.rfind('.');
  std::string stem = dot == std::string::npos ? file_name : file_name.substr(0, dot);
  if (stem.empty()) stem = "photo";
  if (dot == std::string::npos || dot + 1 == file_name.size()) return fmt::format("{} ({})", stem, n);
  return fmt::format("{} ({}).{}", stem, n, file_name.substr(dot + 1));
}

}  // namespace

std::optional<ExportKind> parse_export_kind(std::string_view text) {
  if (text == "both") return ExportKind::All;
  if (text == "jpeg") return ExportKind::Jpeg;
  if (text == "raw") return ExportKind::Raw;
  if (text == "looks") return ExportKind::Looks;
  return std::nullopt;
}

// Works byte by byte and keeps the length: "a/b:c" becomes "a-b-c". UTF-8 letters survive, since
// the bytes of multi-byte characters never equal these ASCII signs.
std::string sanitize_file_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '-';
        break;
      default:
        break;
    }
  }
  return out;
}

std::vector<FileRecord> keep_raster_files(const std::vector<FileRecord>& files) {
  std::vector<FileRecord> out;
  for (const auto& f : files) {
    if (is_raster_extension(f.extension)) out.push_back(f);
  }
  return out;
}

// The exact complement of keep_raster_files: each record lands in one of the two results, in its
// original order.
std::vector<FileRecord> keep_non_raster_files(const std::vector<FileRecord>& files) {
  std::vector<FileRecord> out;
  for (const auto& f : files) {
    if (!is_raster_extension(f.extension)) out.push_back(f);
  }
  return out;
}

ExportPlan plan_export_copies(const std::vector<ExportItem>& items, const fs::path& destination,
                              const std::optional<std::vector<std::string>>& numbers, bool collapse_leading_zeros,
                              std::string_view prefix, std::set<fs::path> taken) {
  // No `numbers` means no filter, while an empty list matches nothing and plans no copies.
  // Requested and photo numbers are compared by grouping key, with the same leading-zero setting
  // on both sides.
  std::unordered_set<std::string> keys;
  if (numbers) {
    for (const auto& n : *numbers) keys.insert(make_grouping_key(normalize_number_text(n), collapse_leading_zeros));
  }
  ExportPlan plan;
  for (const auto& item : items) {
    std::vector<std::string> folders;
    for (const auto& number : item.numbers) {
      if (numbers && !keys.contains(make_grouping_key(number, collapse_leading_zeros))) continue;
      std::string folder = fmt::format("{}{}", prefix, number);
      // A number listed twice on one photo still gives one copy, and folders keep the order in
      // which they were first seen.
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    }
    // Only an unfiltered export uses this folder. With a filter, a photo without a matching number
    // is left out.
    if (!numbers && folders.empty()) folders.emplace_back("Unknown");
    for (const auto& folder : folders) {
      fs::path target = destination / folder / item.file_name;
      if (taken.contains(target)) {
        // Only the first name is compared by content, not the numbered ones. A copy with a look is
        // rendered, so its source bytes say nothing about the target.
        if (!item.look && detail::same_content(item.source, target)) {
          ++plan.already;
          continue;
        }
        // If "IMG.jpg" and "IMG (2).jpg" are taken, the result is "IMG (3).jpg".
        for (unsigned n = 2;; ++n) {
          target = destination / folder / numbered_name(item.file_name, n);
          if (!taken.contains(target)) break;
        }
      }
      // `taken` is this function's own copy and grows with the plan, so two items with the same
      // file name cannot get the same target.
      taken.insert(target);
      plan.copies.push_back({item.asset_id, item.source, target, item.look});
    }
  }
  return plan;
}

std::vector<std::string> copy_export_files(const std::vector<ExportCopy>& copies, Library& lib,
                                           const ExportRenderer& renderer, const JobProgress& progress) {
  std::vector<std::string> failures;
  const std::uint64_t n = copies.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (progress) progress(i, n);
    const ExportCopy& copy = copies[i];
    const std::string target_text = path_text(copy.target);
    const std::string source_text = path_text(copy.source);
    std::error_code ec;
    fs::create_directories(copy.target.parent_path(), ec);
    if (ec) {
      failures.push_back(ec.message());
      continue;
    }
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link counts as existing. This check
    // spares the copying work; the move at the end still catches a file that appears in the
    // meantime.
    if (::lstat(copy.target.c_str(), &st) == 0) {
      failures.push_back(fmt::format("{}: esiste già, non sovrascritto", target_text));
      continue;
    }
    detail::TempFile temp = detail::create_temp_beside(copy.target);
    if (temp.fd < 0) {
      failures.push_back(fmt::format("{}: {}", target_text, detail::errno_text(temp.error)));
      continue;
    }
    std::optional<std::string> failure;
    if (copy.look) {
      // A missing renderer fails only the copies with a look; plain copies do not need one.
      failure = renderer ? renderer(lib, copy, temp.fd) : std::optional<std::string>("no renderer");
    } else {
      const int in = ::open(copy.source.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) {
        failure = detail::errno_text(errno);
      } else {
        if (int err = detail::copy_all(in, temp.fd)) failure = detail::errno_text(err);
        ::close(in);
      }
    }
    // Some file systems report a write error only at close, so its result counts too. The
    // descriptor is closed in either case, and an earlier failure keeps its text.
    if (::close(temp.fd) != 0 && !failure) failure = detail::errno_text(errno);
    if (failure) {
      ::unlink(temp.path.c_str());
      failures.push_back(fmt::format("{}: {}", source_text, *failure));
      continue;
    }
    // Zero means success. EEXIST means the target appeared after the first check; it is kept, and
    // the temporary file is removed.
    if (int err = detail::move_into_place_noreplace(temp.path, copy.target)) {
      ::unlink(temp.path.c_str());
      failures.push_back(err == EEXIST ? fmt::format("{}: esiste già, non sovrascritto", target_text)
                                       : fmt::format("{}: {}", target_text, detail::errno_text(err)));
    }
  }
  // Reported even when copies failed, and as (0, 0) for an empty plan.
  if (progress) progress(n, n);
  return failures;
}

// Leaves fd open on every path, because copy_export_files closes it and removes the temporary file
// if a text is returned.
std::optional<std::string> export_rendered_photo(Library& lib, const ExportCopy& copy, int fd) {
  auto base = load_base_image(lib, copy.asset_id);
  if (!base) return describe_app_error(base.error());
  const Image rendered = apply_preset(*base, copy.look.value_or(""));
  base->pixels.clear();
  auto bytes = encode_jpeg(rendered, 75);
  if (!bytes) return bytes.error().text;
  if (int err = detail::write_all(fd, *bytes)) return detail::errno_text(err);
  return std::nullopt;
}

}  // namespace pellix
