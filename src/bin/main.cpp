// Pellix: starts the local UI server on the user's library and shows its page
// in the main window; closing the window ends the program.
#include <unistd.h>

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "serve/answers.h"
#include "serve/server.h"
#include "shell/bridge.h"
#include "shell/window.h"

namespace {

// $XDG_DATA_HOME, else ~/.local/share, else the current directory.
std::filesystem::path data_base() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return ".";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pellix;
  const std::filesystem::path data_dir = data_base() / "Pellix";
  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);
  const std::filesystem::path db_path = data_dir / "library.sqlite";

  auto started = start_ui_server(db_path);
  const std::string address = started ? *started : start_error_address(describe_app_error(started.error()));

  // No command-line arguments are read; GTK gets only the program name.
  int gtk_argc = argc > 0 ? 1 : 0;
  char** gtk_argv = argv;
  g_set_prgname("pellix");
  init_gtk_or_exit(gtk_argc, gtk_argv);

  ShellState state;
  state.ui_log_path = ui_log_path(db_path);
  build_main_window(state, address);
  const int status = run_shell_loop(state);
  // Detached server threads may still run: leave without static destructors.
  std::fflush(nullptr);
  _exit(status);
}
