// The program's windows on GTK 3 and WebKitGTK: the main window with the
// page's web view, its message and drag handlers, the gallery window, and the
// event handler that carries out the page's commands. UI thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge.h"

namespace pellix {

// The second window: its own web view, no handlers.
struct GalleryWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// One event of the loop: a window asked to close, or a command arrived.
struct ShellEvent {
  enum class Kind { CloseRequested, User };
  Kind kind = Kind::User;
  GtkWidget* window = nullptr;  // CloseRequested
  ShellCommand command;         // User
};

// Owned by the event handler.
struct ShellState {
  GtkWidget* main_window = nullptr;
  WebKitWebView* main_view = nullptr;
  std::filesystem::path ui_log_path;
  ShellTexts texts = shell_texts("en");
  std::optional<GalleryWindow> gallery;

  // Commands wait here for the loop; they also wait while a folder dialog
  // runs its own nested loop.
  std::deque<ShellCommand> pending;
  bool idle_scheduled = false;
  bool in_dialog = false;
  // Set when the loop is to end, with the exit status.
  std::optional<int> exit_status;
};

// Carries out one event (see the command table of the bridge).
void handle_shell_event(ShellState& state, const ShellEvent& event);

// Queues the page's message as a user event of the loop.
void forward_ipc_message(ShellState& state, ShellCommand message);

// The icon decoded from the embedded PNG, or null (the caller owns it).
GdkPixbuf* load_window_icon();

// The window, or a stop: "la finestra non si è aperta: {reason}", exit 1.
GtkWidget* expect_window(GtkWidget* window, std::string_view reason);

// The web view, or a stop: "la vista non si è aperta: {reason}", exit 1.
WebKitWebView* expect_webview(WebKitWebView* view, std::string_view reason);

// Starts GTK; on failure prints "la finestra non si è aperta: " with GTK's
// reason and exits 1.
void init_gtk_or_exit(int& argc, char**& argv);

// Builds and shows the main window (title "Pellix", 1120 x 780, the icon) with
// its web view on the address, the message bridge and the drag handler.
void build_main_window(ShellState& state, const std::string& address);

// Runs the loop until the main window closes; answers the exit status.
int run_shell_loop(ShellState& state);

// Runs a script in a web view; failures are ignored.
void run_script(WebKitWebView* view, const std::string& script);

}  // namespace pellix
