// Answers of the local UI server and the readers its routes share: JSON and
// error answers, the Italian user text of an AppError, request body, query and
// header readers, and the validators and collectors used on JSON members.
// Everything here is pure and safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/discipline.h"
#include "base/error.h"
#include "library/photos.h"

namespace pellix {

// One header of a request or an answer.
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// One answer: status, the program's own headers and the body bytes.
struct UiAnswer {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
};

// An answer with the text as body and Content-Type "application/json".
UiAnswer json_response(int status, std::string json_text);

// Status 200 with the value written compactly (object keys in byte order).
UiAnswer json_ok(const nlohmann::json& value);

// Status 400 with {"error": user_error_text(e)}.
UiAnswer error_response(const AppError& e);

// A header; Message "intestazione non valida" when the name is not an HTTP
// token or the value holds a control character other than a tab.
Result<Header> make_header(std::string_view name, std::string_view value);

// The Italian text the page shows for an error.
std::string user_error_text(const AppError& e);

// The compact JSON text of a value; invalid UTF-8 in strings is replaced.
std::string dump_json(const nlohmann::json& value);

// The body as one JSON value of any kind; Message "Richiesta non valida." when
// it is not JSON (an empty body included).
Result<nlohmann::json> parse_json_body(std::string_view body);

// The string member trimmed of Unicode white space; when missing, not a string
// or blank: "Scrivi il percorso della cartella." (path), "Scegli o crea un
// evento." (event_id), else "Manca il campo {name}.".
Result<std::string> required_text_field(const nlohmann::json& value, std::string_view name);

// The decoded value of the first pair of the query whose key is `name`
// ("+" is a space, %XX a byte, other "%" kept, invalid UTF-8 replaced).
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The value of the first header named Content-Type (any ASCII case).
std::optional<std::string> find_content_type_header(const std::vector<Header>& headers);

// True when the lower-cased value begins with "application/json".
bool is_json_content_type(std::string_view value);

// "ui.log" in the folder of the library database.
std::filesystem::path ui_log_path(const std::filesystem::path& db_path);

// Members of a body: a missing or non-array member gives an empty list.
// Every string element, unchanged.
std::vector<std::string> collect_json_strings(const nlohmann::json& body, std::string_view name);
// Every string element trimmed; empty results skipped.
std::vector<std::string> collect_trimmed_json_strings(const nlohmann::json& body, std::string_view name);
// Every string element as a path.
std::vector<std::filesystem::path> collect_json_paths(const nlohmann::json& body, std::string_view name);
// Every string element that is_valid_asset_id accepts.
std::vector<std::string> collect_valid_asset_ids(const nlohmann::json& body, std::string_view name);
// collect_valid_asset_ids of the member "asset_ids".
std::vector<std::string> asset_ids_field(const nlohmann::json& body);

// A present but empty list becomes absent.
std::optional<std::vector<std::string>> non_empty_list(std::optional<std::vector<std::string>> list);

// The records whose hidden flag is clear, in order.
std::vector<AssetRecord> drop_hidden_assets(std::vector<AssetRecord> assets);

// "/thumbs/" followed by the photo id.
std::string thumb_url(std::string_view asset_id);

// discipline_name (the name of a Discipline code) is in base/discipline.h.

// Message "Disciplina sconosciuta: {}" with the value when it is a string,
// else with the empty text.
AppError unknown_discipline_error(const nlohmann::json& value);

// 1 to 79 bytes of 0-9, a-f, A-F and "-".
bool is_valid_asset_id(std::string_view id);

}  // namespace pellix
