// The program side of the page's text bridge, without the window system: the
// per-language shell texts, the page's commands, the callback scripts run in
// the page, the file-drag state machine, the UI log and the start-error page.
// Everything here runs on the UI thread; nothing keeps state of its own.
#pragma once

#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix {

// One message from the page or the drag handler.
using ShellCommand = std::string;

// The shell's texts in one language.
struct ShellTexts {
  std::string_view photos_folder_title;
  std::string_view export_folder_title;
  std::string_view gallery_word;
  std::string_view download_path;
};

// The texts of a language code (it, en, de, fr, es, nl); any other: English.
ShellTexts shell_texts(std::string_view code);

// A command the bridge carries out, with the text that follows its prefix.
struct ParsedCommand {
  enum class Kind {
    Lang,
    GalleryWindow,
    OpenDownload,
    GalleryWindowClose,
    Log,
    DragEnter,
    DragLeave,
    PickFolder,
    FullscreenOn,
    FullscreenOff,
    Over,
    Drop,
    PickExportFolder,
    Ignored,
  };
  Kind kind = Kind::Ignored;
  std::string_view argument;
};

// Matches a message against the commands in their fixed order (exact,
// case-sensitive); anything else is Ignored.
ParsedCommand parse_shell_command(std::string_view message);

// True for the address of a second-screen gallery share only:
// "http://127.0.0.1:{port}/g/{32 lower-case hex}/". The gallery window loads
// nothing else, so a page message cannot point it at another site.
bool is_gallery_window_address(std::string_view address);

// Callback scripts run in the page; each checks that its callback exists.
std::string set_folder_script(std::string_view folder_json);
std::string set_export_folder_script(std::string_view folder_json);
std::string dragging_script(bool dragging);
std::string drag_over_script(std::string_view position);
std::string dropped_script(std::string_view drop_json);
inline constexpr std::string_view kGalleryClosedScript = "window.pellixGalleryClosed && window.pellixGalleryClosed()";

// A path as a JSON string for a callback (invalid UTF-8 replaced).
std::string path_json(const std::filesystem::path& path);

// The paths as UTF-8 display strings, invalid sequences replaced by U+FFFD.
std::vector<std::string> display_paths(const std::vector<std::filesystem::path>& paths);

// "drop:" and the compact JSON {"paths":[...],"x":x,"y":y}.
std::string drop_message(const std::vector<std::filesystem::path>& paths, std::int32_t x, std::int32_t y);

// A drag position in physical pixels brought to page pixels: divided by the
// scale, rounded half away from zero, held in the signed 32-bit range; NaN: 0.
std::int32_t page_coordinate(double physical, double scale);

// One drag event as the window system reports it, positions in physical pixels.
struct FileDragEvent {
  enum class Kind { Entered, Over, Dropped, Left };
  Kind kind = Kind::Left;
  std::vector<std::filesystem::path> paths;
  double x = 0;
  double y = 0;
};

// The drag handler: sends "drag-enter", "over:x,y", the drop message or
// "drag-leave" and answers whether it handled the event (then the web view
// must not handle it). `dragging` is the flag shared between drag events.
bool handle_file_drag(const FileDragEvent& event, const std::function<void(ShellCommand)>& send, bool& dragging,
                      double scale);

// The first display in the list that differs from the current one.
template <class Display>
std::optional<Display> other_display(const std::vector<Display>& displays, const Display& current) {
  for (const Display& d : displays) {
    if (d != current) return d;
  }
  return std::nullopt;
}

// One UI log line: local time "%Y-%m-%d %H:%M:%S", a space, the first 2,000
// characters of the text, a line feed.
std::string ui_log_line(std::time_t when, std::string_view text);

// Appends the line for now to the log; failures are ignored.
void append_ui_log(const std::filesystem::path& log_path, std::string_view text);

// Every byte but ASCII letters and digits as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// The start-error document for the technical text of a start failure.
std::string start_error_page(std::string_view technical_text);

// The data address that shows start_error_page.
std::string start_error_address(std::string_view technical_text);

}  // namespace pellix
