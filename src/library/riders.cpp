/*
 * Keeps an event's rider list and finds the photos that belong to each rider. The grouping key
 * links the riders, asset_numbers and covers tables, so it has to be built with the event's own
 * collapse flag. An import goes from raw text through parse_rider_list and the header match to one
 * upsert per valid row, all in one transaction. The photo queries use confirmed numbers on photos
 * that are not hidden. A cover stored by set_rider_cover takes first place when pick_rider_covers
 * ranks the photos.
 */
#include "library/riders.h"

#include <algorithm>
#include <array>
#include <numeric>

#include <fmt/format.h>

#include "base/text.h"
#include "library/number_rules.h"
#include "library/policy.h"

namespace pellix {

namespace {

constexpr std::size_t kMaxRiderText = 120;

// Aliases in these lists must be lower case and trimmed, because header cells are brought to that
// form and then compared whole: "Bib" matches "bib", but "bib number" matches nothing. An alias
// with another accented letter also needs lower_header_cell extended.
constexpr std::array<std::string_view, 13> kNumberAliases = {
    "#", "n", "no", "nr", "no.", "num", "bib", "number", "numero", "dorsal", "dossard", "pettorale", "startnummer"};
constexpr std::array<std::string_view, 7> kNameAliases = {"name",   "nome",  "rider", "pilota",
                                                          "driver", "atleta", "athlete"};
constexpr std::array<std::string_view, 4> kTeamAliases = {"team", "club", "squadra", "società"};
constexpr std::array<std::string_view, 3> kClassAliases = {"class", "classe", "categoria"};

// Lower-cases ASCII letters and "À". Of all upper-case characters only these
// lower into a character that an alias holds.
std::string lower_header_cell(std::string_view cell) {
  std::string out = to_lower_ascii(cell);
  // "À" is the bytes C3 80 and "à" is C3 A0, so changing the second byte is enough and the length
  // stays the same. "SOCIETÀ" becomes "società".
  for (std::size_t at = out.find("\xC3\x80"); at != std::string::npos; at = out.find("\xC3\x80", at + 2)) {
    out[at + 1] = '\xA0';
  }
  return out;
}

// The leftmost matching column wins, whatever the order of the aliases: with the header
// "bib,number" the answer is column 0.
template <std::size_t N>
std::optional<std::size_t> find_column(const std::vector<std::string>& header,
                                       const std::array<std::string_view, N>& aliases) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (std::find(aliases.begin(), aliases.end(), header[i]) != aliases.end()) return i;
  }
  return std::nullopt;
}

// The trimmed cell cut to 120 characters, when the column exists, the row
// reaches it and the cell is not blank.
std::optional<std::string> given_value(const std::vector<std::string>& row, std::optional<std::size_t> column) {
  // Rows may be shorter than the header. None means "not given", which makes the import keep the
  // stored value.
  if (!column || *column >= row.size()) return std::nullopt;
  std::string v = trim_and_cut(row[*column], kMaxRiderText);
  if (v.empty()) return std::nullopt;
  return v;
}

// A value that was not given is no change; a given one is a change when nothing was stored or the
// texts differ.
bool changes(const std::optional<std::string>& given, const std::optional<std::string>& stored) {
  return given && (!stored || *given != *stored);
}

// Loops because a text can start with more than one mark. One left in place would become part of
// the first header cell.
std::string_view strip_byte_order_marks(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace

nlohmann::ordered_json rider_list_report_json(const RiderListReport& report) {
  nlohmann::ordered_json out;
  out["added"] = report.added;
  out["updated"] = report.updated;
  out["skipped"] = report.skipped;
  out["problems"] = report.problems;
  return out;
}

// The map is ordered by key as text, so "10" comes before "2". An event without riders gives an
// empty map.
Result<std::map<std::string, Rider>> load_riders(Library& lib, std::string_view event_id) {
  std::map<std::string, Rider> out;
  auto r = lib.conn.for_each_row(
      "SELECT grouping_key, name, team, class FROM riders WHERE event_id = ?1",
      [&](Stmt& st) { out[st.text(0)] = Rider{st.text(1), st.opt_text(2), st.opt_text(3)}; }, event_id);
  if (!r) return fail(r.error());
  return out;
}

// A blank name clears the stored one. A rider with a team or class keeps the row with an empty
// name; a row left with nothing is removed.
Result<void> set_rider_name(Library& lib, std::string_view event_id, std::string_view grouping_key,
                            std::string_view name) {
  const std::string trimmed = trim_and_cut(name, kMaxRiderText);
  if (!trimmed.empty()) {
    auto r = lib.conn.execute(
        "INSERT INTO riders (event_id, grouping_key, name) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (event_id, grouping_key) DO UPDATE SET name = excluded.name",
        event_id, grouping_key, trimmed);
    if (!r) return fail(r.error());
    return {};
  }
  // The name has to be emptied first, since the DELETE below matches only rows whose name is
  // already ''.
  if (auto r = lib.conn.execute("UPDATE riders SET name = '' WHERE event_id = ?1 AND grouping_key = ?2", event_id,
                                grouping_key);
      !r)
    return fail(r.error());
  auto r = lib.conn.execute(
      "DELETE FROM riders WHERE event_id = ?1 AND grouping_key = ?2 AND name = '' AND team IS NULL AND class IS NULL",
      event_id, grouping_key);
  if (!r) return fail(r.error());
  return {};
}

std::vector<std::vector<std::string>> parse_rider_list(std::string_view text) {
  // Every byte acted on is ASCII, and no byte of a multi-byte UTF-8 sequence
  // is ASCII, so walking bytes walks characters.
  std::string_view first_line = text.substr(0, text.find('\n'));
  if (first_line.ends_with('\r') && first_line.size() < text.size()) first_line.remove_suffix(1);
  const auto semicolons = std::count(first_line.begin(), first_line.end(), ';');
  const auto commas = std::count(first_line.begin(), first_line.end(), ',');
  // Judged on the first line alone. "numero;nome,cognome;team" has two semicolons and one comma,
  // so ';' is taken; a tie, also at zero, gives a comma.
  const char delimiter = semicolons > commas ? ';' : ',';

  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes delimiters and line breaks are ordinary content, so one row can span several
    // lines of text.
    if (quoted) {
      if (c != '"') {
        field.push_back(c);
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        // A doubled quote stands for one literal quote, and the index steps over the second so
        // that it does not close the field.
        field.push_back('"');
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      // A quote opens a quoted part anywhere in a field, not just at its start: with ';' as
      // delimiter, ab"c;d" reads as abc;d.
      quoted = true;
    } else if (c == delimiter) {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\r') {
      // dropped
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      // An empty line becomes a row with one empty field. The import passes over it, but it still
      // counts in the row numbers.
      rows.push_back(std::move(row));
      row.clear();
    } else {
      field.push_back(c);
    }
  }
  // Adds a last line that has no line break. "a," still has a row pending and gives "a" and an
  // empty field, while a text ending in a line break gets no extra row.
  if (!field.empty() || !row.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<RiderListReport> import_rider_list(Library& lib, std::string_view event_id, std::string_view text) {
  auto rules = load_number_rules(lib, event_id);
  if (!rules) return fail(rules.error());
  const auto rows = parse_rider_list(strip_byte_order_marks(text));
  if (rows.empty()) return fail(AppError::message("Il file è vuoto."));

  std::vector<std::string> header;
  for (const auto& cell : rows.front()) header.push_back(lower_header_cell(trim_unicode(cell)));
  const auto number_col = find_column(header, kNumberAliases);
  const auto name_col = find_column(header, kNameAliases);
  const auto team_col = find_column(header, kTeamAliases);
  const auto class_col = find_column(header, kClassAliases);
  // The column checks come before the transaction, so a list with an unusable header writes
  // nothing.
  if (!number_col) return fail(AppError::message("Manca la colonna del numero (numero, pettorale, number, bib, #)."));
  if (!name_col && !team_col && !class_col)
    return fail(AppError::message("Servono nome, squadra o classe oltre al numero."));

  auto tx = Transaction::begin(lib.conn);
  if (!tx) return fail(tx.error());
  RiderListReport report;
  for (std::size_t index = 1; index < rows.size(); ++index) {
    const auto& row = rows[index];
    // Counts from 1 with the header as row 1, so the first data row is reported as "riga 2". These
    // are parsed rows, which differ from text lines when a quoted field holds a line break.
    const std::size_t row_number = index + 1;
    // Blank rows do not enter the report, not even as skipped.
    if (std::all_of(row.begin(), row.end(), [](const std::string& c) { return trim_unicode(c).empty(); })) continue;

    const std::string_view cell = *number_col < row.size() ? std::string_view(row[*number_col]) : std::string_view();
    // The typed-number check: the discipline's format test and the grouping key.
    auto number = validate_typed_number(*rules, cell);
    if (!number) {
      // A bad number costs only its own row; the import goes on with the next.
      ++report.skipped;
      report.problems.push_back(fmt::format("riga {}: numero non valido «{}»", row_number, trim_unicode(cell)));
      continue;
    }
    const std::string& key = number->second;
    const auto name = given_value(row, name_col);
    const auto team = given_value(row, team_col);
    const auto klass = given_value(row, class_col);

    // The old values must be read before the upsert, or added, updated and unchanged could not be
    // told apart. The read sees earlier rows of the same list: 7 as Rossi and then 7 as Bianchi,
    // with no rider 7 stored, count as one added and one updated, and Bianchi stays.
    std::optional<Rider> stored;
    auto st = lib.conn.prepare("SELECT name, team, class FROM riders WHERE event_id = ?1 AND grouping_key = ?2");
    if (!st) return fail(st.error());
    st->bind_all(event_id, key);
    auto found = st->step();
    if (!found) return fail(found.error());
    if (*found) stored = Rider{st->text(0), st->opt_text(1), st->opt_text(2)};
    // Ends the read, which step left open on its row, before the write to the same table.
    st->reset();

    // The name is bound twice. ?3 turns a missing name into '' for a new row, while ?6 stays NULL
    // so that COALESCE keeps the stored name. With Rossi and Team A stored, a row giving only Team
    // B leaves Rossi with Team B. An import can therefore replace values but not clear them.
    auto w = lib.conn.execute(
        "INSERT INTO riders (event_id, grouping_key, name, team, class) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (event_id, grouping_key) DO UPDATE SET "
        "name = COALESCE(?6, riders.name), team = COALESCE(?4, riders.team), class = COALESCE(?5, riders.class)",
        event_id, key, name.value_or(""), team, klass, name);
    if (!w) return fail(w.error());

    if (!stored) {
      ++report.added;
    } else if ((name && *name != stored->name) || changes(team, stored->team) || changes(klass, stored->rider_class)) {
      ++report.updated;
    } else {
      // Nothing given differs from what was stored. Skipped thus counts unchanged riders as well
      // as bad numbers, and may exceed the number of problems.
      ++report.skipped;
    }
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return report;
}

Result<std::vector<RiderCount>> count_rider_photos(Library& lib, std::string_view event_id) {
  std::vector<RiderCount> counts;
  // Groups by display number as well as key, so two spellings under one key, such as "07" and "7"
  // with collapsing on, give two entries with their own counts.
  auto r = lib.conn.for_each_row(
      "SELECT asset_numbers.grouping_key, asset_numbers.display_number, COUNT(*) FROM asset_numbers "
      "JOIN assets ON assets.id = asset_numbers.asset_id "
      "WHERE asset_numbers.event_id = ?1 AND asset_numbers.state = 'confirmed' AND assets.hidden = 0 "
      "GROUP BY asset_numbers.grouping_key, asset_numbers.display_number",
      [&](Stmt& st) { counts.push_back(RiderCount{st.text(0), st.text(1), st.int64(2)}); }, event_id);
  if (!r) return fail(r.error());
  std::vector<RiderSortKey> keys;
  keys.reserve(counts.size());
  // Each sort key is built once, not at every comparison. Sorting the indexes leaves keys and
  // counts lined up by position.
  for (std::size_t i = 0; i < counts.size(); ++i) keys.push_back(rider_sort_key(counts[i].display_number, i));
  std::vector<std::size_t> order(counts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<RiderCount> out;
  out.reserve(counts.size());
  // Each index occurs once in the order, so no count is read again after it has been moved out.
  for (std::size_t i : order) out.push_back(std::move(counts[i]));
  return out;
}

Result<std::vector<RiderPhoto>> list_rider_photos(Library& lib, std::string_view event_id,
                                                  std::string_view number_text, bool collapse_leading_zeros) {
  // The typed text is normalised before its key is made. The flag must be the one the event's
  // numbers were stored with, or the key can miss them; list_rider_photos_for_event reads it from
  // the event.
  const std::string key = make_grouping_key(normalize_number_text(number_text), collapse_leading_zeros);
  std::vector<RiderPhoto> out;
  // A photo can have several files, so grouping by photo gives one row with the first path in text
  // order. A photo without a file row is left out, and photos without a sort_order come last, in
  // rowid order.
  auto r = lib.conn.for_each_row(
      "SELECT assets.id, MIN(files.path), asset_numbers.display_number FROM asset_numbers "
      "JOIN assets ON assets.id = asset_numbers.asset_id JOIN files ON files.asset_id = assets.id "
      "WHERE asset_numbers.event_id = ?1 AND asset_numbers.grouping_key = ?2 AND asset_numbers.state = 'confirmed' "
      "AND assets.hidden = 0 GROUP BY assets.id "
      "ORDER BY CASE WHEN assets.sort_order IS NULL THEN 1 ELSE 0 END, assets.sort_order, assets.rowid",
      [&](Stmt& st) { out.push_back(RiderPhoto{st.text(0), st.text(1), st.text(2)}); }, event_id, key);
  if (!r) return fail(r.error());
  return out;
}

Result<std::vector<RiderPhoto>> list_rider_photos_for_event(Library& lib, std::string_view event_id,
                                                            std::string_view number_text) {
  auto collapse = get_collapse_flag(lib, event_id);
  if (!collapse) return fail(collapse.error());
  return list_rider_photos(lib, event_id, number_text, *collapse);
}

Result<void> set_rider_cover(Library& lib, std::string_view event_id, std::string_view grouping_key,
                             std::string_view asset_id) {
  auto carries = lib.conn.query_int(
      "SELECT EXISTS (SELECT 1 FROM asset_numbers WHERE event_id = ?1 AND grouping_key = ?2 AND asset_id = ?3 "
      "AND state = 'confirmed')",
      event_id, grouping_key, asset_id);
  if (!carries) return fail(carries.error());
  // EXISTS answers 0 or 1. A number still in review does not qualify, so the cover has to carry
  // the number as confirmed.
  if (carries->value_or(0) == 0) return fail(AppError::message("Questa foto non ha quel numero confermato."));
  // An event and key hold one cover, so a second choice replaces the first.
  auto r = lib.conn.execute(
      "INSERT INTO covers (event_id, grouping_key, asset_id) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (event_id, grouping_key) DO UPDATE SET asset_id = excluded.asset_id",
      event_id, grouping_key, asset_id);
  if (!r) return fail(r.error());
  return {};
}

Result<std::map<std::string, std::string>> pick_rider_covers(Library& lib, std::string_view event_id) {
  std::map<std::string, std::string> out;
  // IS NULL and EXISTS give 0 or 1 and 0 sorts first, so the order is: the cover set by hand,
  // fewest confirmed numbers, none in review, scene, sharpness known, sharpest, then sort order
  // and rowid. A blurred photo with one number thus beats a sharp one with two. A chosen cover
  // that is hidden or has no thumbnail is filtered out before ranking, and the next best photo
  // takes its place. A key without any eligible photo is missing from the map.
  auto r = lib.conn.for_each_row(
      "SELECT grouping_key, asset_id FROM ( SELECT n.grouping_key, n.asset_id, ROW_NUMBER() OVER ("
      "PARTITION BY n.grouping_key ORDER BY c.asset_id IS NULL, "
      "(SELECT COUNT(*) FROM asset_numbers m WHERE m.asset_id = n.asset_id AND m.state = 'confirmed'), "
      "EXISTS (SELECT 1 FROM asset_numbers r WHERE r.asset_id = n.asset_id AND r.state = 'review'), "
      "CASE a.scene WHEN 'pack' THEN 2 WHEN 'people' THEN 1 ELSE 0 END, "
      // A quality text that is not JSON ranks as unmeasured instead of failing the query.
      "CASE WHEN json_valid(a.quality_json) THEN json_extract(a.quality_json, '$.sharpness') END IS NULL, "
      "CASE WHEN json_valid(a.quality_json) THEN json_extract(a.quality_json, '$.sharpness') END DESC, "
      "a.sort_order IS NULL, a.sort_order, a.rowid) AS rank "
      "FROM asset_numbers n JOIN assets a ON a.id = n.asset_id "
      "LEFT JOIN covers c ON c.event_id = n.event_id AND c.grouping_key = n.grouping_key AND c.asset_id = n.asset_id "
      "WHERE n.event_id = ?1 AND n.state = 'confirmed' AND a.hidden = 0 "
      "AND EXISTS (SELECT 1 FROM previews p WHERE p.asset_id = a.id AND p.kind = 'thumb') ) WHERE rank = 1",
      [&](Stmt& st) { out[st.text(0)] = st.text(1); }, event_id);
  if (!r) return fail(r.error());
  return out;
}

}  // namespace pellix
