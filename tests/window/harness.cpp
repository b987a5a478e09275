// Test harness: the shell's main window on a given address, with the same
// handlers as the program. Each line on standard input is "{id} {script}";
// the script runs in the page and its result is printed as one line
// "{id} = {JSON}" (or "{id} ! {error}"). PELLIX_HARNESS_LANGUAGES (comma
// separated) sets the web view's languages.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/window.h"

namespace {

void print_result(GObject* view, GAsyncResult* result, gpointer data) {
  char* id = static_cast<char*>(data);
  std::printf("%s ", id);
  g_free(id);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::printf("! %s\n", error != nullptr ? error->message : "failed");
    if (error != nullptr) g_error_free(error);
  } else {
    char* json = jsc_value_to_json(value, 0);
    std::printf("= %s\n", json != nullptr ? json : "undefined");
    g_free(json);
    g_object_unref(value);
  }
  std::fflush(stdout);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* state = static_cast<pellix::ShellState*>(data);
  do {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) return G_SOURCE_REMOVE;
    if (line == nullptr) break;
    std::string text(line, length);
    g_free(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::size_t space = text.find(' ');
    const std::string id = text.substr(0, space);
    const std::string script = space == std::string::npos ? std::string() : text.substr(space + 1);
    webkit_web_view_evaluate_javascript(state->main_view, script.c_str(), -1, nullptr, nullptr, nullptr, print_result,
                                        g_strdup(id.c_str()));
    // Lines already buffered by the channel raise no new event.
  } while (g_io_channel_get_buffer_condition(channel) & G_IO_IN);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ADDRESS UI_LOG\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  pellix::ShellState state;
  state.ui_log_path = argv[2];
  int gtk_argc = 1;
  g_set_prgname("pellix");
  pellix::init_gtk_or_exit(gtk_argc, argv);
  if (const char* langs = std::getenv("PELLIX_HARNESS_LANGUAGES")) {
    gchar** list = g_strsplit(langs, ",", -1);
    webkit_web_context_set_preferred_languages(webkit_web_context_get_default(), list);
    g_strfreev(list);
  }
  pellix::build_main_window(state, address);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, &state);
  std::printf("ready\n");
  std::fflush(stdout);
  const int status = pellix::run_shell_loop(state);
  std::fflush(nullptr);
  _exit(status);
}
