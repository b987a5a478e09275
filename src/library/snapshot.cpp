#include "library/snapshot.h"

#include "library/events.h"

#include <array>

namespace pellix {

namespace {

constexpr std::string_view kNumbersSql =
    "SELECT asset_id, display_number, state FROM asset_numbers "
    "WHERE event_id = ?1 AND state IN ('confirmed', 'review') "
    "ORDER BY display_number";

constexpr std::string_view kLatestReadingSql =
    "SELECT r.asset_id, r.status, r.engine FROM recognition_results r "
    "JOIN (SELECT asset_id, MAX(rowid) AS last FROM recognition_results "
    "WHERE asset_id IN (SELECT id FROM assets WHERE event_id = ?1) GROUP BY asset_id) l "
    "ON r.rowid = l.last";

constexpr std::string_view kFilesSql =
    "SELECT f.asset_id, f.role, f.path, f.filename, f.extension, f.byte_size "
    "FROM files f JOIN assets a ON a.id = f.asset_id "
    "WHERE a.event_id = ?1 ORDER BY f.filename, f.path";

constexpr std::string_view kThumbsSql =
    "SELECT p.asset_id, p.path FROM previews p JOIN assets a ON a.id = p.asset_id "
    "WHERE a.event_id = ?1 AND p.kind = 'thumb' ORDER BY p.rowid DESC";

// The photos of the event carrying the grouping key ?2 confirmed.
#define PELLIX_KEY_PHOTOS \
  "(SELECT k.asset_id FROM asset_numbers k JOIN assets ka ON ka.id = k.asset_id " \
  "WHERE k.event_id = ?1 AND ka.event_id = ?1 AND k.grouping_key = ?2 AND k.state = 'confirmed')"

// "+event_id" keeps the planner off the event index, which would walk every
// number of the event for each photo; the photo's own index is the short way.
constexpr std::string_view kKeyNumbersSql =
    "SELECT asset_id, display_number, state FROM asset_numbers "
    "WHERE +event_id = ?1 AND state IN ('confirmed', 'review') AND asset_id IN " PELLIX_KEY_PHOTOS " "
    "ORDER BY display_number";

constexpr std::string_view kKeyLatestReadingSql =
    "SELECT r.asset_id, r.status, r.engine FROM recognition_results r "
    "JOIN (SELECT asset_id, MAX(rowid) AS last FROM recognition_results "
    "WHERE asset_id IN " PELLIX_KEY_PHOTOS " GROUP BY asset_id) l "
    "ON r.rowid = l.last";

constexpr std::string_view kKeyFilesSql =
    "SELECT f.asset_id, f.role, f.path, f.filename, f.extension, f.byte_size "
    "FROM files f WHERE f.asset_id IN " PELLIX_KEY_PHOTOS " ORDER BY f.filename, f.path";

constexpr std::string_view kKeyThumbsSql =
    "SELECT p.asset_id, p.path FROM previews p "
    "WHERE p.asset_id IN " PELLIX_KEY_PHOTOS " AND p.kind = 'thumb' ORDER BY p.rowid DESC";

#undef PELLIX_KEY_PHOTOS

// Per photo its lock, whether it has a confirmed number and a candidate, and
// the newest reading's status: what the photo status needs.
constexpr std::string_view kStatesSql =
    "SELECT a.manual_lock, "
    "EXISTS (SELECT 1 FROM asset_numbers n WHERE n.asset_id = a.id AND +n.event_id = ?1 AND n.state = 'confirmed'), "
    "EXISTS (SELECT 1 FROM asset_numbers n WHERE n.asset_id = a.id AND +n.event_id = ?1 AND n.state = 'review'), "
    "(SELECT r.status FROM recognition_results r WHERE r.asset_id = a.id ORDER BY r.rowid DESC LIMIT 1) "
    "FROM assets a WHERE a.event_id = ?1";

// A text column without a copy; valid until the next step.
std::string_view column_view(Stmt& st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col))) : std::string_view();
}

// The entry of the photo in column 0, created empty when missing. Rows of one
// photo mostly come together, so the last entry is tried first.
class Folder {
 public:
  explicit Folder(EventSnapshot& map) : map_(map) {}
  AssetSnapshot& at(Stmt& st) {
    const std::string_view key = column_view(st, 0);
    if (last_ && last_->first == key) return last_->second;
    auto it = map_.find(key);
    if (it == map_.end()) it = map_.try_emplace(std::string(key)).first;
    last_ = &*it;
    return last_->second;
  }

 private:
  EventSnapshot& map_;
  EventSnapshot::value_type* last_ = nullptr;
};

// resolve_thumb_path with a shortcut for the usual case, a path directly
// inside the current thumbnail folder, which it answers unchanged.
class ThumbResolver {
 public:
  explicit ThumbResolver(const Library& lib) : lib_(lib), prefix_(lib.thumbs_dir.string() + "/") {}
  std::string operator()(std::string_view stored) const {
    if (stored.size() > prefix_.size() && stored.starts_with(prefix_) && prefix_.size() > 1 &&
        prefix_[prefix_.size() - 2] != '/') {
      return std::string(stored);
    }
    return resolve_thumb_path(lib_, stored);
  }

 private:
  const Library& lib_;
  std::string prefix_;
};

Result<std::vector<std::string>> display_numbers(Library& lib, std::string_view sql, std::string_view asset_id) {
  return lib.conn.query_texts(sql, asset_id);
}

// Runs the four snapshot statements (numbers, latest reading, files,
// thumbnails), each taking the same parameters.
template <class... A>
Result<EventSnapshot> load_snapshot(Library& lib, const std::array<std::string_view, 4>& sql, const A&... args) {
  EventSnapshot map;
  Folder folder(map);
  auto r = lib.conn.for_each_row(
      sql[0],
      [&](Stmt& st) {
        auto& entry = folder.at(st);
        (column_view(st, 2) == number_state::kConfirmed ? entry.confirmed : entry.review)
            .emplace_back(column_view(st, 1));
      },
      args...);
  if (!r) return fail(r.error());
  r = lib.conn.for_each_row(
      sql[1],
      [&](Stmt& st) {
        auto& entry = folder.at(st);
        entry.last_status = st.text(1);
        entry.last_engine = st.text(2);
      },
      args...);
  if (!r) return fail(r.error());
  r = lib.conn.for_each_row(
      sql[2],
      [&](Stmt& st) {
        folder.at(st).files.push_back(
            FileRecord{st.text(1), st.text(2), st.text(3), st.text(4), st.opt_int64(5).value_or(0)});
      },
      args...);
  if (!r) return fail(r.error());
  const ThumbResolver resolve(lib);
  r = lib.conn.for_each_row(
      sql[3], [&](Stmt& st) { folder.at(st).thumb = resolve(column_view(st, 1)); }, args...);
  if (!r) return fail(r.error());
  return map;
}

}  // namespace

const std::vector<std::string_view>& detail::snapshot_queries() {
  static const std::vector<std::string_view> all = {kNumbersSql, kLatestReadingSql, kFilesSql, kThumbsSql};
  return all;
}

Result<EventSnapshot> load_event_snapshot(Library& lib, std::string_view event_id) {
  return load_snapshot(lib, {kNumbersSql, kLatestReadingSql, kFilesSql, kThumbsSql}, event_id);
}

Result<EventSnapshot> load_number_snapshot(Library& lib, std::string_view event_id, std::string_view grouping_key) {
  return load_snapshot(lib, {kKeyNumbersSql, kKeyLatestReadingSql, kKeyFilesSql, kKeyThumbsSql}, event_id,
                       grouping_key);
}

Result<std::vector<AssetState>> list_asset_states(Library& lib, std::string_view event_id) {
  std::vector<AssetState> out;
  auto r = lib.conn.for_each_row(
      kStatesSql,
      [&](Stmt& st) {
        out.push_back(AssetState{st.int64(0) != 0, st.int64(1) != 0, st.int64(2) != 0, st.opt_text(3)});
      },
      event_id);
  if (!r) return fail(r.error());
  return out;
}

Result<std::vector<ReviewItem>> list_review_items(Library& lib, std::string_view event_id) {
  auto snapshot = load_event_snapshot(lib, event_id);
  if (!snapshot) return fail(snapshot.error());
  auto assets = list_assets(lib, event_id);
  if (!assets) return fail(assets.error());
  // The few photos with candidates, in a small index, so that the walk over
  // all photos does not touch every entry of the large map.
  std::unordered_map<std::string_view, AssetSnapshot*, TextHash> with_review;
  for (auto& [id, entry] : *snapshot) {
    if (!entry.review.empty()) with_review.emplace(id, &entry);
  }
  std::vector<ReviewItem> out;
  out.reserve(with_review.size());
  for (auto& record : *assets) {
    if (record.hidden) continue;
    auto it = with_review.find(record.id);
    if (it == with_review.end()) continue;
    AssetSnapshot& entry = *it->second;
    ReviewItem item;
    item.asset_id = std::move(record.id);
    if (!entry.files.empty()) item.filename = std::move(entry.files.front().filename);
    item.confirmed = std::move(entry.confirmed);
    item.review = std::move(entry.review);
    item.edit_preset = std::move(record.edit_preset);
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<std::string>> list_confirmed_numbers(Library& lib, std::string_view asset_id) {
  return display_numbers(
      lib, "SELECT display_number FROM asset_numbers WHERE asset_id = ?1 AND state = 'confirmed' ORDER BY display_number",
      asset_id);
}

Result<std::vector<std::string>> list_review_candidates(Library& lib, std::string_view asset_id) {
  return display_numbers(
      lib, "SELECT display_number FROM asset_numbers WHERE asset_id = ?1 AND state = 'review' ORDER BY display_number",
      asset_id);
}

}  // namespace pellix
