/*
 * Imports photo files into an event, treating files that share a folder and a base name as one
 * photo. Walker gathers the supported files into a map sorted by group key; import_group then
 * takes one group at a time, does the slow work of hashing and making pictures, and writes the
 * rows in a transaction of its own. Trouble with a single file goes into the report and the run
 * continues. A database failure ends the run, but groups committed before it stay, and a repeated
 * import skips the paths the event already has.
 */
#include "library/import.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <system_error>

#include "base/text.h"
#include "library/events.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace fs = std::filesystem;

namespace {

// Entries are lower case and include the dot, to match what lowercase_extension gives.
constexpr std::string_view kRawExtensions[] = {".cr2", ".cr3", ".nef", ".nrw", ".arw",
                                              ".dng", ".raf", ".orf", ".rw2"};
constexpr std::string_view kRasterExtensions[] = {".jpg", ".jpeg", ".png"};

bool contains(std::span<const std::string_view> set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// A file the event does not have yet, with what its row in files needs and the hash that may
// identify its photo.
struct Candidate {
  fs::path path;
  std::string path_text;
  std::string filename;
  std::string extension;  // "." + lower-case extension, or empty
  std::int64_t byte_size = 0;
  std::int64_t mtime_ns = 0;
  std::string content_hash;
  bool is_raw = false;
};

std::int64_t mtime_ns_of(const struct stat& st) {
  // Times before 1970 are stored as 0.
  if (st.st_mtim.tv_sec < 0) return 0;
  // The product is formed in 128 bits because from 9,223,372,037 seconds on it no longer fits in
  // 64; such times are held at INT64_MAX. One second and 500,000,000 ns give 1,500,000,000.
  const __int128 ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return ns > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(ns);
}

Result<Candidate> examine(const fs::path& path) {
  struct stat st{};
  // stat comes before the hash, so a file that has vanished is reported with its errno without
  // being read.
  if (::stat(path.c_str(), &st) != 0) return fail(AppError::io(errno));
  auto hash = sha256_file(path);
  if (!hash) return fail(hash.error());
  Candidate c;
  c.path = path;
  c.path_text = path_text(path);
  c.filename = path.has_filename() ? path_text(path.filename()) : "photo";
  c.extension = lowercase_extension(path).value_or("");
  c.byte_size = st.st_size < 0 ? 0 : static_cast<std::int64_t>(st.st_size);
  c.mtime_ns = mtime_ns_of(st);
  c.content_hash = std::move(*hash);
  c.is_raw = is_raw_file(path);
  return c;
}

// Depth-first walk that reports folders it cannot list and goes on.
class Walker {
 public:
  Walker(ImportReport& report, std::map<std::string, std::vector<fs::path>>& groups)
      : report_(report), groups_(groups) {}

  void walk_root(const fs::path& root) {
    std::error_code ec;
    const auto st = fs::status(root, ec);  // a given link is followed
    if (ec) {
      report_.read_errors.push_back(fmt::format("{}: {}", path_text(root), ec.message()));
      return;
    }
    // Anything that is neither a folder nor a regular file, such as a socket, is passed over
    // without a report.
    if (fs::is_directory(st)) {
      walk_dir(root);
    } else if (fs::is_regular_file(st)) {
      add_file(root);
    }
  }

 private:
  void walk_dir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      report_.read_errors.push_back(fmt::format("{}: {}", path_text(dir), ec.message()));
      return;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::error_code sec;
      const auto st = entry.symlink_status(sec);
      if (sec) {
        report_.read_errors.push_back(fmt::format("{}: {}", path_text(entry.path()), sec.message()));
        continue;
      }
      // Links found inside a folder are skipped, so a link back to a parent folder cannot make the
      // walk endless.
      if (fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        walk_dir(entry.path());
      } else if (fs::is_regular_file(st)) {
        add_file(entry.path());
      }
    }
    // A failed increment ends the loop, so an error halfway through a folder is reported here;
    // files found before it stay in their groups.
    if (ec) report_.read_errors.push_back(fmt::format("{}: {}", path_text(dir), ec.message()));
  }

  void add_file(const fs::path& walked) {
    if (!is_supported_photo(walked)) return;
    // Counts each time a file is reached: one given both directly and through its folder counts
    // twice here, though it is imported once.
    ++report_.files_seen;
    std::error_code ec;
    // Resolving links and ".." gives a file one spelling whichever way it was reached. Both the
    // removal of duplicates and the lookup of known paths compare that text. If it fails, the path
    // is used as walked.
    fs::path path = fs::canonical(walked, ec);
    if (ec) path = walked;
    auto key = group_key_for_path(path);
    if (!key) {
      report_.read_errors.push_back(fmt::format("nome non indicizzabile: {}", path_text(path)));
      return;
    }
    groups_[*key].push_back(std::move(path));
  }

  ImportReport& report_;
  std::map<std::string, std::vector<fs::path>>& groups_;
};

Result<std::optional<std::string>> fetch_asset_id_by_path(Library& lib, std::string_view event_id,
                                                          std::string_view path) {
  // The search stays within the event, so the same file can belong to photos of several events.
  return lib.conn.query_text(
      "SELECT assets.id FROM files JOIN assets ON assets.id = files.asset_id "
      "WHERE assets.event_id = ?1 AND files.path = ?2",
      event_id, path);
}

Result<std::optional<std::string>> fetch_asset_id_by_hash(Library& lib, std::string_view event_id,
                                                          std::string_view hash) {
  return lib.conn.query_text("SELECT id FROM assets WHERE event_id = ?1 AND content_hash = ?2", event_id, hash);
}

Result<bool> fetch_has_thumb(Library& lib, std::string_view asset_id) {
  auto row = lib.conn.query_int("SELECT 1 FROM previews WHERE asset_id = ?1 AND kind = 'thumb' LIMIT 1", asset_id);
  if (!row) return fail(row.error());
  return row->has_value();
}

struct MadeThumb {
  WrittenPreview preview;
  std::string_view source;
};

// Handles one group: examines and hashes its new files, makes the thumbnail,
// then writes the photo, its preview and its files in one transaction.
Result<void> import_group(Library& lib, std::string_view event_id, const std::string& key,
                          const std::vector<fs::path>& paths, ImportReport& report) {
  std::vector<Candidate> candidates;
  for (const fs::path& path : paths) {
    const std::string text = path_text(path);
    auto known = fetch_asset_id_by_path(lib, event_id, text);
    if (!known) return fail(known.error());
    if (known->has_value()) {
      ++report.skipped_paths;
      continue;
    }
    auto c = examine(path);
    if (!c) {
      // An unreadable file is reported and left out; the rest of its group is still imported.
      report.read_errors.push_back(fmt::format("{}: {}", text, describe_app_error(c.error())));
      continue;
    }
    candidates.push_back(std::move(*c));
  }
  if (candidates.empty()) return {};

  const auto raw_it = std::find_if(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.is_raw; });
  const auto raster_it =
      std::find_if(candidates.begin(), candidates.end(), [](const Candidate& c) { return !c.is_raw; });
  // A RAW file's hash stands for the photo when there is one, else that of the first path in
  // sorted order. From here on candidates must not grow, because the iterators and this reference
  // point into it.
  const Candidate& hash_file = raw_it != candidates.end() ? *raw_it : candidates.front();

  // A file with the same content under another path joins the photo already stored instead of
  // creating a second one.
  auto existing = fetch_asset_id_by_hash(lib, event_id, hash_file.content_hash);
  if (!existing) return fail(existing.error());
  const bool created = !existing->has_value();
  const std::string asset_id = created ? new_uuid_v4() : **existing;

  auto had_thumb = fetch_has_thumb(lib, asset_id);
  if (!had_thumb) return fail(had_thumb.error());
  const fs::path thumb_path = lib.thumbs_dir / (asset_id + ".jpg");
  std::optional<MadeThumb> made;
  if (!*had_thumb) {
    if (raster_it != candidates.end()) {
      auto thumb = make_thumbnail(raster_it->path, thumb_path);
      if (thumb) {
        made = MadeThumb{*thumb, preview_source::kLocalRaster};
      } else {
        report.thumbnail_errors.push_back(
            fmt::format("{}: {}", raster_it->path_text, describe_app_error(thumb.error())));
      }
    }
    // The RAW file is used when the group has no raster file or its thumbnail failed. A failure
    // here adds nothing to thumbnail_errors; it shows up in raw_without_preview.
    if (!made && raw_it != candidates.end()) {
      auto thumb = make_raw_preview(raw_it->path, thumb_path, 512);
      if (thumb)
        made = MadeThumb{*thumb, thumb->developed ? preview_source::kRawDeveloped : preview_source::kRawEmbedded};
    }
  }
  const bool thumb_present = *had_thumb || made.has_value();

  const Candidate& time_source = raster_it != candidates.end() ? *raster_it : candidates.front();
  const std::optional<std::string> captured_at = read_capture_time(time_source.path);
  const std::string now = now_utc_text();

  // Opened only now, so the database is not held while files are hashed and pictures are made.
  auto tx = Transaction::begin(lib.conn);
  if (!tx) return fail(tx.error());
  if (created) {
    auto r = lib.conn.execute(
        "INSERT INTO assets (id, event_id, content_hash, logical_group_id, import_status, manual_lock, created_at) "
        "VALUES (?1, ?2, ?3, ?4, 'indexed', 0, ?5)",
        asset_id, event_id, hash_file.content_hash, key, now);
    if (!r) return fail(r.error());
    // The counters run ahead of the commit. That does no harm, since a later failure makes
    // import_files return the error and drop the report.
    ++report.assets_created;
  }
  // COALESCE keeps a time that is already stored, so files joining an existing photo can only fill
  // a gap. When no time was read, the column stays as it is.
  if (auto r = lib.conn.execute("UPDATE assets SET captured_at = COALESCE(captured_at, ?1) WHERE id = ?2",
                                captured_at, asset_id);
      !r)
    return fail(r.error());
  if (made) {
    const WrittenPreview& p = made->preview;
    // The photo's size and orientation are taken from a raster source only, and again only where
    // none is stored.
    if (made->source == preview_source::kLocalRaster) {
      auto r = lib.conn.execute(
          "UPDATE assets SET width = COALESCE(width, ?1), height = COALESCE(height, ?2), "
          "orientation = COALESCE(orientation, ?3) WHERE id = ?4",
          p.upright_width, p.upright_height, p.orientation, asset_id);
      if (!r) return fail(r.error());
    }
    auto r = lib.conn.execute(
        "INSERT INTO previews (id, asset_id, kind, path, width, height, source, created_at) "
        "VALUES (?1, ?2, 'thumb', ?3, ?4, ?5, ?6, ?7)",
        new_uuid_v4(), asset_id, path_text(thumb_path), p.written_width,
        p.written_height, made->source, now);
    if (!r) return fail(r.error());
    ++report.thumbnails;
  }
  for (const Candidate& c : candidates) {
    // Comparing addresses picks exactly the file whose hash identifies a new photo; when the photo
    // existed already, all its added files are siblings.
    const bool original = created && &c == &hash_file;
    auto r = lib.conn.execute(
        "INSERT INTO files (id, asset_id, role, path, path_status, filename, extension, byte_size, mtime_ns) "
        "VALUES (?1, ?2, ?3, ?4, 'present', ?5, ?6, ?7, ?8)",
        new_uuid_v4(), asset_id, original ? file_role::kOriginal : file_role::kSibling, c.path_text, c.filename,
        c.extension, c.byte_size, c.mtime_ns);
    if (!r) return fail(r.error());
    ++report.files_added;
    // Counts RAW files, not photos: a .cr2 and a .dng in one group without a thumbnail add two.
    if (c.is_raw && !thumb_present) ++report.raw_without_preview;
  }
  return tx->commit();
}

}  // namespace

nlohmann::ordered_json import_report_json(const ImportReport& r) {
  // The ordered type writes members in the order they are added here.
  nlohmann::ordered_json j;
  j["files_seen"] = r.files_seen;
  j["files_added"] = r.files_added;
  j["assets_created"] = r.assets_created;
  j["skipped_paths"] = r.skipped_paths;
  j["thumbnails"] = r.thumbnails;
  j["raw_without_preview"] = r.raw_without_preview;
  j["thumbnail_errors"] = r.thumbnail_errors;
  j["read_errors"] = r.read_errors;
  return j;
}

bool is_raw_file(const fs::path& path) {
  const auto ext = lowercase_extension(path);
  return ext && contains(kRawExtensions, *ext);
}

bool is_supported_photo(const fs::path& path) {
  const auto ext = lowercase_extension(path);
  return ext && (contains(kRawExtensions, *ext) || contains(kRasterExtensions, *ext));
}

std::optional<std::string> group_key_for_path(const fs::path& path) {
  // A bare file name has no parent path and therefore gets no key.
  if (!is_supported_photo(path) || !path.has_parent_path()) return std::nullopt;
  const std::string parent = path.parent_path().string();
  const std::string stem = path.stem().string();
  // A name that is not valid UTF-8 could never be opened again from its stored text.
  if (stem.empty() || !is_valid_utf8(stem) || !is_valid_utf8(parent)) return std::nullopt;
  // "/card/IMG_1.JPG" and "/card/img_1.cr2" both give "/card|img_1". Only the file name is
  // lowered, so folders that differ in case stay apart.
  return fmt::format("{}|{}", parent, to_lower_ascii(stem));
}

Result<void> check_import_request(Library& lib, std::string_view event_id, const std::vector<fs::path>& paths) {
  if (auto r = require_event(lib, event_id); !r) return r;
  if (paths.empty()) return fail(AppError::message("Nessun file da importare."));
  for (const auto& p : paths) {
    std::error_code ec;
    (void)fs::status(p, ec);
    if (ec) {
      AppError e = AppError::io_text(fmt::format("import path not found: {}", path_text(p)));
      // The code is ENOENT whatever the reason the status call failed.
      e.code = ENOENT;
      return fail(std::move(e));
    }
  }
  return {};
}

Result<void> check_import_folder(Library& lib, std::string_view event_id, const fs::path& folder) {
  if (auto r = require_event(lib, event_id); !r) return r;
  std::error_code ec;
  // A link to a folder passes, since is_directory follows links.
  if (!fs::is_directory(folder, ec)) {
    AppError e = AppError::io_text(fmt::format("import root is not a directory: {}", path_text(folder)));
    e.code = ENOENT;
    return fail(std::move(e));
  }
  return {};
}

Result<ImportReport> import_files(Library& lib, std::string_view event_id, const std::vector<fs::path>& paths,
                                  const JobProgress& progress) {
  if (auto r = check_import_request(lib, event_id, paths); !r) return fail(r.error());
  ImportReport report;
  std::map<std::string, std::vector<fs::path>> groups;
  Walker walker(report, groups);
  for (const auto& p : paths) walker.walk_root(p);
  for (auto& [key, list] : groups) {
    // unique drops equal neighbours only, so the sort has to come first. It also settles which
    // file is at the front of its group.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }

  const std::uint64_t total = groups.size();
  // Reported before any work, then once per group, including groups with nothing new, so the count
  // reaches the total on success. An empty progress function is allowed.
  if (progress) progress(0, total);
  std::uint64_t done = 0;
  for (const auto& [key, list] : groups) {
    if (auto r = import_group(lib, event_id, key, list, report); !r) return fail(r.error());
    if (progress) progress(++done, total);
  }
  return report;
}

}  // namespace pellix
