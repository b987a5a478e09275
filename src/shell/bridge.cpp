/*
 * Converts between three forms of the same traffic: text messages, ParsedCommand values and
 * JavaScript calls for the page. handle_file_drag turns window events into messages that
 * parse_shell_command can split again, and the argument left after the prefix has the shape the
 * matching script builder inserts: a number pair for drag_over_script, a JSON object for
 * dropped_script. The only state carried between calls is the drag flag, which the caller owns.
 * The start-error functions form a chain of their own, from page text through percent_encode to a
 * data address.
 */
#include "shell/bridge.h"

#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/util.h"

namespace pellix {

namespace {

using nlohmann::json;

// The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw on
// it.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// Codes are compared whole, so "de-AT" gets the English texts. The views point at string literals
// and stay valid for the life of the program.
ShellTexts shell_texts(std::string_view code) {
  if (code == "it") return {"Cartella delle foto", "Cartella di esportazione", "Galleria", "/scarica"};
  if (code == "de") return {"Fotoordner", "Exportordner", "Galerie", "/de/download"};
  if (code == "fr") return {"Dossier des photos", "Dossier d'exportation", "Galerie", "/fr/telecharger"};
  if (code == "es") return {"Carpeta de las fotos", "Carpeta de exportación", "Galería", "/es/descargar"};
  if (code == "nl") return {"Fotomap", "Exportmap", "Galerij", "/nl/downloaden"};
  return {"Photos folder", "Export folder", "Gallery", "/en/download"};
}

bool is_gallery_window_address(std::string_view address) {
  constexpr std::string_view head = "http://127.0.0.1:";
  if (!address.starts_with(head)) return false;
  std::string_view rest = address.substr(head.size());
  std::size_t digits = 0;
  unsigned long port = 0;
  // Stopping after six digits keeps the value at 999999 or less, so the sum cannot overflow, while
  // 65536 and longer numbers still reach the range test below.
  while (digits < rest.size() && digits < 6 && rest[digits] >= '0' && rest[digits] <= '9') {
    port = port * 10 + static_cast<unsigned long>(rest[digits] - '0');
    ++digits;
  }
  // The digit count is tested first because rest may be empty. Refusing a leading zero rules out
  // port 0 as well as spellings such as "08080".
  if (digits == 0 || rest[0] == '0' || port > 65535) return false;
  rest.remove_prefix(digits);
  constexpr std::string_view prefix = "/g/";
  if (!rest.starts_with(prefix)) return false;
  rest.remove_prefix(prefix.size());
  // 32 hex digits plus the closing slash. The exact length also refuses a query or further path
  // after the slash, and it keeps the indexing below in bounds.
  if (rest.size() != 33 || rest.back() != '/') return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = rest[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The returned argument is a view into m, so the message must outlive the ParsedCommand.
ParsedCommand parse_shell_command(std::string_view m) {
  using K = ParsedCommand::Kind;
  auto prefixed = [&](std::string_view prefix, K kind) -> std::optional<ParsedCommand> {
    if (m.starts_with(prefix)) return ParsedCommand{kind, m.substr(prefix.size())};
    return std::nullopt;
  };
  if (auto c = prefixed("lang:", K::Lang)) return *c;
  // The colon belongs to the prefix, so "gallery-window-close" does not match here and reaches its
  // exact test below.
  if (auto c = prefixed("gallery-window:", K::GalleryWindow)) return *c;
  if (m == "open-download") return {K::OpenDownload, {}};
  if (m == "gallery-window-close") return {K::GalleryWindowClose, {}};
  if (auto c = prefixed("log:", K::Log)) return *c;
  if (m == "drag-enter") return {K::DragEnter, {}};
  if (m == "drag-leave") return {K::DragLeave, {}};
  if (m == "pick-folder") return {K::PickFolder, {}};
  if (m == "fullscreen-on") return {K::FullscreenOn, {}};
  if (m == "fullscreen-off") return {K::FullscreenOff, {}};
  if (auto c = prefixed("over:", K::Over)) return *c;
  if (auto c = prefixed("drop:", K::Drop)) return *c;
  if (m == "pick-export-folder") return {K::PickExportFolder, {}};
  return {K::Ignored, {}};
}

// The text is inserted unquoted, so it must already be a JavaScript expression; path_json yields a
// quoted and escaped one.
std::string set_folder_script(std::string_view folder_json) {
  return "window.pellixSetFolder && window.pellixSetFolder(" + std::string(folder_json) + ")";
}
std::string set_export_folder_script(std::string_view folder_json) {
  return "window.pellixSetExportFolder && window.pellixSetExportFolder(" + std::string(folder_json) + ")";
}
std::string dragging_script(bool dragging) {
  return std::string("window.pellixDragging && window.pellixDragging(") + (dragging ? "true" : "false") + ")";
}
// A position such as "151,45" becomes two arguments of the callback.
std::string drag_over_script(std::string_view position) {
  return "window.pellixDragOver && window.pellixDragOver(" + std::string(position) + ")";
}
// The arrow function evaluates the JSON object once and passes its three fields as separate
// arguments.
std::string dropped_script(std::string_view drop_json) {
  return "(d => window.pellixDropped && window.pellixDropped(d.paths, d.x, d.y))(" + std::string(drop_json) + ")";
}

std::string path_json(const std::filesystem::path& path) { return dump(json(path_text(path))); }

std::vector<std::string> display_paths(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(to_valid_utf8(p.native()));
  return out;
}

std::string drop_message(const std::vector<std::filesystem::path>& paths, std::int32_t x, std::int32_t y) {
  return "drop:" + dump(json{{"paths", display_paths(paths)}, {"x", x}, {"y", y}});
}

std::int32_t page_coordinate(double physical, double scale) {
  const double v = physical / scale;
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  // Clamping comes before the cast because converting an out-of-range double to an integer is
  // undefined. It also catches the infinity that a zero scale gives for a nonzero position.
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

bool handle_file_drag(const FileDragEvent& event, const std::function<void(ShellCommand)>& send, bool& dragging,
                      double scale) {
  using K = FileDragEvent::Kind;
  switch (event.kind) {
    case K::Entered:
      if (event.paths.empty()) {
        // A drag without files clears the flag, so the Over and Left events that follow are
        // reported as unhandled.
        dragging = false;
        return false;
      }
      dragging = true;
      send("drag-enter");
      return true;
    case K::Over:
      if (!dragging) return false;
      // With scale 2, the position 301, 90 is sent as "over:151,45", since 150.5 rounds up.
      send("over:" + std::to_string(page_coordinate(event.x, scale)) + "," +
           std::to_string(page_coordinate(event.y, scale)));
      return true;
    case K::Dropped:
      if (event.paths.empty()) return false;
      // A drop ends the drag without sending "drag-leave", and a Left event arriving afterwards is
      // unhandled.
      dragging = false;
      send(drop_message(event.paths, page_coordinate(event.x, scale), page_coordinate(event.y, scale)));
      return true;
    case K::Left:
      if (!dragging) return false;
      dragging = false;
      send("drag-leave");
      return true;
  }
  return false;
}

std::string ui_log_line(std::time_t when, std::string_view text) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = stamp;
  line += ' ';
  line += cut_scalars(text, 2000);
  line += '\n';
  return line;
}

void append_ui_log(const std::filesystem::path& log_path, std::string_view text) {
  const std::string line = ui_log_line(std::time(nullptr), text);
  if (std::FILE* f = std::fopen(log_path.c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The unsigned type keeps bytes from 0x80 up positive, so the shift gives an index from 8 to 15.
  // The two UTF-8 bytes of "é" become "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string start_error_page(std::string_view technical_text) {
  std::string message;
  try {
    // This dump uses the strict default handler, so invalid UTF-8 throws and the fixed word below
    // is shown instead.
    message = json(std::string(technical_text)).dump();
  } catch (...) {
    message = "\"errore\"";
  }
  std::string safe;
  for (char c : message) {
    // A "</script>" inside the text would end the script element early. The escape hides it from
    // the HTML parser, and JavaScript reads it back as "<".
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  // The heading follows the first two letters of the browser language: "de-AT" picks German, "pt"
  // falls back to English. Assigning textContent shows the message as plain text, not markup.
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Pellix</title></head>"
         "<body style=\"font:16px sans-serif;background:#12110e;color:#f3f0e8;padding:2rem\">"
         "<h1 id=\"h\"></h1><p id=\"m\"></p><script>"
         "var t={it:\"Pellix non si è aperta\",en:\"Pellix did not open\",de:\"Pellix konnte nicht starten\","
         "fr:\"Pellix ne s'est pas ouvert\",es:\"Pellix no se ha abierto\",nl:\"Pellix kon niet starten\"};"
         "var l=(navigator.language||\"\").slice(0,2);if(!t.hasOwnProperty(l))l=\"en\";"
         "document.documentElement.lang=l;"
         "document.getElementById(\"h\").textContent=t[l];"
         "document.getElementById(\"m\").textContent=" +
         safe + ";</script></body></html>";
}

std::string start_error_address(std::string_view technical_text) {
  // Encoding the whole page matters because a bare "#", as in its colours, would start the
  // fragment and cut the document short.
  return "data:text/html;charset=utf-8," + percent_encode(start_error_page(technical_text));
}

}  // namespace pellix
