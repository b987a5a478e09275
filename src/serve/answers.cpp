/*
 * Turns results into HTTP answers and request text into checked values. On the way out, json_ok
 * and error_response both go through dump_json and json_response, so serialization and content
 * type are decided in one place. On the way in, parse_json_body yields the JSON value that
 * required_text_field and the collect functions read; the collectors build on
 * collect_json_strings, which finds its array through array_member. No state is kept between
 * calls, and unusable input comes back as a failed Result, an empty optional or a shorter list.
 */
#include "serve/answers.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"

namespace pellix {

namespace {

using nlohmann::json;

// The returned pointer refers into `body`, so it is valid only while `body` lives unchanged.
const json* array_member(const json& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(std::string(name));
  if (it == body.end() || !it->is_array()) return nullptr;
  return &*it;
}

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). Bytes from 0x80
  // up stay above 'z' and are not in the ASCII list below, so they are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// -1 marks a non-digit, so callers test the sign before using the value in arithmetic.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UiAnswer json_response(int status, std::string json_text) {
  return UiAnswer{status, {{"Content-Type", "application/json"}}, std::move(json_text)};
}

// The replace handler is needed because the library's default one throws on invalid UTF-8. Indent
// -1 keeps the text on one line, and `false` leaves non-ASCII characters unescaped.
std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

UiAnswer json_ok(const json& value) { return json_response(200, dump_json(value)); }

// Each error kind gets status 400, the not-found kinds included; only the text tells them apart.
UiAnswer error_response(const AppError& e) {
  return json_response(400, dump_json(json{{"error", user_error_text(e)}}));
}

Result<Header> make_header(std::string_view name, std::string_view value) {
  bool ok = !name.empty();
  for (unsigned char c : name) ok = ok && is_tchar(c);
  // Reading bytes as unsigned keeps those from 0x80 up above 0x20, so UTF-8 values pass. CR and LF
  // fail, so a value cannot start a new header line.
  for (unsigned char c : value) ok = ok && (c == '\t' || (c >= 0x20 && c != 0x7f));
  if (!ok) return fail(AppError::message("intestazione non valida"));
  return Header{std::string(name), std::string(value)};
}

std::string user_error_text(const AppError& e) {
  switch (e.kind) {
    case AppErrorKind::Sqlite: return "Errore della libreria: " + e.text;
    case AppErrorKind::Io:
      if (e.code == ENOENT) return "File o cartella non trovati. Controlla il percorso.";
      if (e.code == EACCES || e.code == EPERM) return "Il programma non ha il permesso di leggere questa cartella.";
      return "Errore di lettura: " + e.text;
    case AppErrorKind::InvalidManualNumber:
      if (e.discipline == Discipline::Aviation) {
        return fmt::format("«{}» non è una marca né un numero di gara: fino a 7 lettere o cifre.", e.text);
      }
      return fmt::format("«{}» non è un numero di gara: da 1 a {} cifre, con al massimo una lettera.", e.text,
                         discipline_code(e.discipline) <= 4 ? 4 : 5);
    case AppErrorKind::Image: return "Errore nell'immagine: " + e.text;
    case AppErrorKind::EventNotFound: return "Evento non trovato.";
    case AppErrorKind::AssetNotFound: return "Foto non trovata.";
    case AppErrorKind::Message: return e.text;
  }
  // Reached only when `kind` holds a value that no case above names.
  return e.text;
}

Result<json> parse_json_body(std::string_view body) {
  // The final `false` turns exceptions off: bad text yields a discarded value, which must be
  // tested before any use.
  json v = json::parse(body.begin(), body.end(), nullptr, false);
  if (v.is_discarded()) return fail(AppError::message("Richiesta non valida."));
  return v;
}

Result<std::string> required_text_field(const json& value, std::string_view name) {
  if (value.is_object()) {
    auto it = value.find(std::string(name));
    if (it != value.end() && it->is_string()) {
      std::string_view trimmed = trim_unicode(it->get_ref<const std::string&>());
      // `trimmed` is a view into the string inside `value`; the copy lets the result outlive it.
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  if (name == "path") return fail(AppError::message("Scrivi il percorso della cartella."));
  if (name == "event_id") return fail(AppError::message("Scegli o crea un evento."));
  return fail(AppError::message(fmt::format("Manca il campo {}.", name)));
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = query.find('&', start);
    std::string_view pair = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t eq = pair.find('=');
    // Without "=" `eq` is npos and the key is the whole pair, so for "a&b=1" the name "a" gives an
    // empty string, not nullopt. Keys are compared without decoding.
    std::string_view key = pair.substr(0, eq);
    if (key == name) {
      std::string_view raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      std::string out;
      out.reserve(raw.size());
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
          // For "%41+x" this adds 4 * 16 + 1 = 65, 'A'; skipping both digits leaves "+x", so the
          // result is "A x". A cut-off "%4" fails the length test and is copied as it stands.
          out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      // Repaired after decoding, because escapes can produce invalid bytes, such as a lone %FF.
      return to_valid_utf8(out);
    }
    if (end == std::string_view::npos) return std::nullopt;
    // After a trailing "&" `start` equals the query size, where substr still gives an empty pair
    // instead of throwing.
    start = end + 1;
  }
}

std::optional<std::string> find_content_type_header(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    if (iequals_ascii(h.name, "content-type")) return h.value;
  }
  return std::nullopt;
}

bool is_json_content_type(std::string_view value) {
  // 16 is the length of "application/json"; comparing only that prefix lets "application/json;
  // charset=utf-8" pass.
  return value.size() >= 16 && to_lower_ascii(value.substr(0, 16)) == "application/json";
}

std::filesystem::path ui_log_path(const std::filesystem::path& db_path) {
  std::filesystem::path p = db_path;
  p.replace_filename("ui.log");
  return p;
}

std::vector<std::string> collect_json_strings(const json& body, std::string_view name) {
  std::vector<std::string> out;
  if (const json* a = array_member(body, name)) {
    for (const json& v : *a) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

std::vector<std::string> collect_trimmed_json_strings(const json& body, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& s : collect_json_strings(body, name)) {
    std::string_view t = trim_unicode(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::filesystem::path> collect_json_paths(const json& body, std::string_view name) {
  std::vector<std::filesystem::path> out;
  // The range-for keeps the temporary list alive for the whole loop, so its strings can be moved
  // out.
  for (std::string& s : collect_json_strings(body, name)) out.emplace_back(std::move(s));
  return out;
}

std::vector<std::string> collect_valid_asset_ids(const json& body, std::string_view name) {
  std::vector<std::string> out;
  for (std::string& s : collect_json_strings(body, name)) {
    // Rejected ids are dropped without an error, and ids are not trimmed first: " ab" is lost
    // because of its space. Order and duplicates are kept.
    if (is_valid_asset_id(s)) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> asset_ids_field(const json& body) { return collect_valid_asset_ids(body, "asset_ids"); }

std::optional<std::vector<std::string>> non_empty_list(std::optional<std::vector<std::string>> list) {
  if (list && list->empty()) return std::nullopt;
  return list;
}

std::vector<AssetRecord> drop_hidden_assets(std::vector<AssetRecord> assets) {
  std::erase_if(assets, [](const AssetRecord& a) { return a.hidden; });
  return assets;
}

std::string thumb_url(std::string_view asset_id) { return "/thumbs/" + std::string(asset_id); }

AppError unknown_discipline_error(const json& value) {
  return AppError::message("Disciplina sconosciuta: " + (value.is_string() ? value.get<std::string>() : std::string()));
}

bool is_valid_asset_id(std::string_view id) {
  if (id.empty() || id.size() > 79) return false;
  for (char c : id) {
    if (!(hex_value(c) >= 0 || c == '-')) return false;
  }
  return true;
}

}  // namespace pellix
