/*
 * Reads and changes photo rows through the library's connection, mostly with one statement per
 * call. The changes to lists of photos run inside a transaction, so an error on one photo returns
 * before the commit. Their updates match on event as well as photo id, so ids from elsewhere touch
 * nothing and add nothing to the counts. Choosing a look also consults thumbnails, and changing
 * visibility is followed by the burst routine once the rows are committed.
 */
#include "library/photos.h"

#include <system_error>

#include "base/text.h"
#include "edit/looks.h"
#include "library/burst_routine.h"
#include "library/events.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace fs = std::filesystem;

// SQLite sorts NULL before numbers, so the CASE term is what puts photos without a manual position
// last. The record is filled by column index, so the SELECT list and the AssetRecord fields must
// stay in the same order.
Result<std::vector<AssetRecord>> list_assets(Library& lib, std::string_view event_id) {
  std::vector<AssetRecord> out;
  auto r = lib.conn.for_each_row(
      "SELECT id, content_hash, width, height, manual_lock, hidden, display_name, edit_preset, "
      "quality_json, scene FROM assets WHERE event_id = ?1 "
      "ORDER BY CASE WHEN sort_order IS NULL THEN 1 ELSE 0 END, sort_order, rowid",
      [&](Stmt& st) {
        out.push_back(AssetRecord{st.text(0), st.opt_text(1), st.opt_int64(2), st.opt_int64(3), st.int64(4) != 0,
                                  st.int64(5) != 0, st.opt_text(6), st.opt_text(7), st.opt_text(8),
                                  st.opt_text(9)});
      },
      event_id);
  if (!r) return fail(r.error());
  return out;
}

Result<std::vector<FileRecord>> list_files(Library& lib, std::string_view asset_id) {
  std::vector<FileRecord> out;
  auto r = lib.conn.for_each_row(
      "SELECT role, path, filename, extension, byte_size FROM files WHERE asset_id = ?1 ORDER BY filename, path",
      [&](Stmt& st) {
        out.push_back(FileRecord{st.text(0), st.text(1), st.text(2), st.text(3), st.opt_int64(4).value_or(0)});
      },
      asset_id);
  if (!r) return fail(r.error());
  return out;
}

std::vector<FileRecord> keep_existing_files(std::vector<FileRecord> files) {
  std::erase_if(files, [](const FileRecord& f) {
    // The error_code overload makes a path that cannot be examined count as absent instead of
    // throwing.
    std::error_code ec;
    return !fs::is_regular_file(fs::path(f.path), ec);
  });
  return files;
}

// An unknown photo, one of another event and a hidden one all answer false; only a failed query is
// an error.
Result<bool> is_asset_visible_in_event(Library& lib, std::string_view event_id, std::string_view asset_id) {
  auto row = lib.conn.query_int("SELECT 1 FROM assets WHERE id = ?1 AND event_id = ?2 AND hidden = 0", asset_id,
                                event_id);
  if (!row) return fail(row.error());
  return row->has_value();
}

Result<std::optional<std::string>> get_asset_preset(Library& lib, std::string_view asset_id) {
  // Two kinds of absence are kept apart: a missing row is an error, while a NULL preset is a
  // successful empty answer.
  auto row = lib.conn.required_row(AppError::asset_not_found(), "SELECT edit_preset FROM assets WHERE id = ?1",
                                   asset_id);
  if (!row) return fail(row.error());
  return row->opt_text(0);
}

// Does not check that the photo exists, so an unknown id answers none, just like a photo without a
// thumbnail.
Result<std::optional<fs::path>> get_thumb_path(Library& lib, std::string_view asset_id) {
  auto stored = lib.conn.query_text(
      "SELECT path FROM previews WHERE asset_id = ?1 AND kind = 'thumb' ORDER BY rowid LIMIT 1", asset_id);
  if (!stored) return fail(stored.error());
  if (!stored->has_value()) return std::optional<fs::path>{};
  return std::optional<fs::path>{fs::path(resolve_thumb_path(lib, **stored))};
}

Result<void> rename_photo(Library& lib, std::string_view asset_id, std::string_view name) {
  std::optional<std::string> stored = trim_and_cut(name, 120);
  if (stored->empty()) stored.reset();  // a blank name removes it
  auto changed = lib.conn.execute("UPDATE assets SET display_name = ?2 WHERE id = ?1", asset_id, stored);
  if (!changed) return fail(changed.error());
  // SQLite counts matched rows even when the value stays the same, so zero means that the photo is
  // unknown, not that the name was already set.
  if (*changed == 0) return fail(AppError::asset_not_found());
  return {};
}

Result<std::int64_t> set_photos_hidden(Library& lib, std::string_view event_id,
                                       const std::vector<std::string>& asset_ids, bool hidden,
                                       std::optional<std::string_view> reason) {
  // The inner block ends the transaction before the burst routine starts. If that routine fails,
  // its error is returned although the visibility change is already stored.
  std::int64_t matched = 0;
  {
    auto tx = Transaction::begin(lib.conn);
    if (!tx) return fail(tx.error());
    const std::optional<std::string_view> stored_reason = hidden ? reason : std::nullopt;
    for (const auto& id : asset_ids) {
      auto n = lib.conn.execute("UPDATE assets SET hidden = ?3, hidden_reason = ?4 WHERE id = ?1 AND event_id = ?2",
                                id, event_id, hidden ? 1 : 0, stored_reason);
      if (!n) return fail(n.error());
      // An id listed twice is counted twice, since its second update matches the row again.
      matched += *n;
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
  }
  if (auto r = propagate_burst_numbers(lib, event_id); !r) return fail(r.error());
  return matched;
}

Result<void> set_photo_order(Library& lib, std::string_view event_id, const std::vector<std::string>& asset_ids) {
  auto tx = Transaction::begin(lib.conn);
  if (!tx) return fail(tx.error());
  // Clearing first keeps old positions from mixing with the new ones; photos left out of the list
  // return to import order. An empty list therefore removes the whole manual order.
  if (auto r = lib.conn.execute("UPDATE assets SET sort_order = NULL WHERE event_id = ?1", event_id); !r)
    return fail(r.error());
  std::int64_t position = 0;
  for (const auto& id : asset_ids) {
    auto r = lib.conn.execute("UPDATE assets SET sort_order = ?3 WHERE id = ?1 AND event_id = ?2", id, event_id,
                              position++);
    if (!r) return fail(r.error());
  }
  return tx->commit();
}

Result<std::int64_t> set_photos_look(Library& lib, std::string_view event_id,
                                     const std::vector<std::string>& asset_ids,
                                     std::optional<std::string_view> preset) {
  if (preset && !is_known_preset(*preset))
    return fail(AppError::message("Effetto sconosciuto: " + std::string(*preset)));

  // An empty request is expanded to the whole event, hidden photos included, before the filter
  // below. A list emptied by that filter thus changes nothing instead of meaning every photo.
  std::vector<std::string> targets = asset_ids;
  if (targets.empty()) {
    auto all = list_assets(lib, event_id);
    if (!all) return fail(all.error());
    for (auto& a : *all) targets.push_back(std::move(a.id));
  }

  // Thumbnails are opened and tested before the transaction begins, so it does not stay open
  // during image work. Removing a look needs no such test.
  if (preset) {
    std::vector<std::string> kept;
    kept.reserve(targets.size());
    for (auto& id : targets) {
      auto thumb = get_thumb_path(lib, id);
      if (!thumb) return fail(thumb.error());
      if (thumb->has_value()) {
        auto image = open_image_oriented(**thumb);
        // Only a thumbnail that opens and shows no visible effect excludes its photo, which keeps
        // the look it had. A photo without a thumbnail, or with one that cannot be opened, still
        // receives the new look.
        if (image && !preset_has_visible_effect(*image, *preset)) continue;
      }
      kept.push_back(std::move(id));
    }
    targets = std::move(kept);
  }

  auto tx = Transaction::begin(lib.conn);
  if (!tx) return fail(tx.error());
  std::int64_t changed = 0;
  for (const auto& id : targets) {
    auto n = lib.conn.execute("UPDATE assets SET edit_preset = ?3 WHERE id = ?1 AND event_id = ?2", id, event_id,
                              preset);
    if (!n) return fail(n.error());
    changed += *n;
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return changed;
}

}  // namespace pellix
