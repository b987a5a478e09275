/*
 * Connects the page in the main web view to the GTK windows around it. Page messages and file
 * drags both become commands that forward_ipc_message queues, and an idle callback later drains
 * the queue into handle_shell_event, which acts on the windows or answers the page through
 * run_script. Close requests skip the queue and reach handle_shell_event directly. Every callback
 * holds a plain pointer to the same ShellState, so that object must stay at one address and
 * outlive the windows. GTK has to be started before build_main_window, which has to come before
 * run_shell_loop.
 */
#include "shell/window.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/util.h"
#include "serve/page.h"

namespace pellix {

namespace {

// Defines window.ipc.postMessage in the main view; the one start-up script.
constexpr const char* kIpcShim =
    "window.ipc = Object.freeze({postMessage: function (m) {"
    " window.webkit.messageHandlers.ipc.postMessage(String(m)); }});";

void drain_pending(ShellState& state);

gboolean on_idle_drain(gpointer data) {
  auto* state = static_cast<ShellState*>(data);
  // Cleared before draining, because this source ends when the callback returns. A command queued
  // while a handler runs, for instance inside a dialog's nested loop, can then schedule a new
  // pass.
  state->idle_scheduled = false;
  drain_pending(*state);
  return G_SOURCE_REMOVE;
}

void schedule_drain(ShellState& state) {
  // Keeps at most one idle source outstanding: ten messages in a row give one callback, which
  // drains them all.
  if (state.idle_scheduled || state.pending.empty()) return;
  state.idle_scheduled = true;
  g_idle_add(on_idle_drain, &state);
}

void drain_pending(ShellState& state) {
  // The conditions are tested again after each command, since a command can change them. A close
  // request that arrives during a folder dialog sets exit_status, and the commands still queued
  // are then left unprocessed.
  while (!state.in_dialog && !state.pending.empty() && !state.exit_status) {
    // The command leaves the queue before it is handled. The handler may run a nested loop that
    // appends to the same queue or enters this function again, and neither may see this command a
    // second time.
    ShellCommand command = std::move(state.pending.front());
    state.pending.pop_front();
    handle_shell_event(state, ShellEvent{ShellEvent::Kind::User, nullptr, std::move(command)});
  }
}

// ---- folder dialogs

void pick_folder(ShellState& state, std::string_view title, bool for_export) {
  // The dialog has no parent window, so it gets its own icon below. The temporary title string
  // lives until the call ends, which is long enough for the C string passed here.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(std::string(title).c_str(), nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  if (GdkPixbuf* icon = load_window_icon()) {
    gtk_window_set_icon(GTK_WINDOW(dialog), icon);
    g_object_unref(icon);
  }
  // gtk_dialog_run keeps dispatching idle callbacks and page messages. With this flag set,
  // drain_pending returns at once, so a second pick command cannot open another dialog on top of
  // this one.
  state.in_dialog = true;
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  std::optional<std::filesystem::path> chosen;
  // Cancelling or closing the dialog gives another response. `chosen` then stays empty and the
  // page is sent no script.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  state.in_dialog = false;
  if (chosen) {
    const std::string folder = path_json(*chosen);
    run_script(state.main_view, for_export ? set_export_folder_script(folder) : set_folder_script(folder));
  }
  // Picks up commands whose idle pass came and went while the dialog was open. When the caller is
  // drain_pending, its own loop usually empties the queue first and the extra pass finds nothing.
  schedule_drain(state);
}

// ---- gallery window

gboolean on_gallery_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  handle_shell_event(*static_cast<ShellState*>(data), ShellEvent{ShellEvent::Kind::CloseRequested, widget, {}});
  // TRUE stops GTK's default handler from destroying the window; close_gallery has already done so
  // by way of handle_shell_event.
  return TRUE;
}

// Safe to call with no gallery open. Resetting the optional drops both pointers, which dangle once
// the window is destroyed, and lets open_gallery build a new window.
void close_gallery(ShellState& state) {
  if (!state.gallery) return;
  gtk_widget_destroy(state.gallery->window);
  state.gallery.reset();
}

void open_gallery(ShellState& state, std::string_view address) {
  const std::string uri(address);
  // There is at most one gallery: a second request loads the new address into the open window and
  // leaves its position alone.
  if (state.gallery) {
    webkit_web_view_load_uri(state.gallery->view, uri.c_str());
    return;
  }
  GdkDisplay* display = gtk_widget_get_display(state.main_window);
  // Needs a realized main window, because the current monitor is looked up from its GDK window.
  GdkMonitor* current = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(state.main_window));
  std::vector<GdkMonitor*> monitors;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) monitors.push_back(gdk_display_get_monitor(display, i));
  const std::optional<GdkMonitor*> other = other_display(monitors, current);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return;
  gtk_window_set_title(GTK_WINDOW(window), ("Pellix · " + std::string(state.texts.gallery_word)).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  if (GdkPixbuf* icon = load_window_icon()) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  GtkWidget* view = webkit_web_view_new();
  if (view == nullptr) {
    gtk_widget_destroy(window);
    return;
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  // With another monitor to use, the gallery fills it without a frame. Otherwise it stays an
  // ordinary 1100 by 760 window.
  if (other) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(*other, &area);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_move(GTK_WINDOW(window), area.x, area.y);
    // GTK wants a monitor number, not a pointer. The vector was filled in number order, so the
    // position of the match is that number: a match at monitors[1] gives 1.
    int index = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      if (monitors[i] == *other) index = static_cast<int>(i);
    }
    gtk_window_fullscreen_on_monitor(GTK_WINDOW(window), gtk_widget_get_screen(window), index);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_gallery_delete), &state);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_widget_show_all(window);
  // Recorded only once the window is complete, so the early returns above leave state.gallery
  // empty and a later request can try again.
  state.gallery = GalleryWindow{window, WEBKIT_WEB_VIEW(view)};
}

// ---- main window handlers

gboolean on_main_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  handle_shell_event(*static_cast<ShellState*>(data), ShellEvent{ShellEvent::Kind::CloseRequested, widget, {}});
  // TRUE keeps the window alive. Closing only sets the exit status and quits the loop; it does not
  // destroy the widgets the state points to.
  return TRUE;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void on_ipc_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The shim wraps its argument in String(), so its messages pass this test. A value of another
  // type, posted straight to the handler, is dropped.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  forward_ipc_message(*static_cast<ShellState*>(data), text);
  g_free(text);
}
#pragma GCC diagnostic pop

// GTK's drag events brought to the bridge's drag machine: only drags from
// another program that offer file URIs; the page's own drags stay WebKit's.
struct DragGlue {
  ShellState* state = nullptr;
  double scale = 1;
  // Handed to handle_file_drag with each event and not assigned by the handlers here.
  // on_drag_motion reads it to decide whether to report movement.
  bool dragging = false;
  bool probed = false;      // the first motion asked for the URIs
  bool not_files = false;   // the drag offers no file URIs: WebKit's
  bool dropping = false;
  double x = 0, y = 0;      // last position, logical pixels
  guint pending_leave = 0;  // a leave held until idle

  void send(ShellCommand c) { forward_ipc_message(*state, std::move(c)); }
  // Takes logical pixels and converts them to device pixels: at scale 2, position (100, 50)
  // becomes (200, 100). Callers must not scale beforehand. The result tells them whether the drag
  // was accepted.
  bool feed(FileDragEvent e) {
    e.x *= scale;
    e.y *= scale;
    return handle_file_drag(e, [this](ShellCommand c) { send(std::move(c)); }, dragging, scale);
  }
  // Prepares for the next drag, which must ask for its URIs again. The last position and any held
  // leave are not touched.
  void reset() {
    probed = false;
    not_files = false;
    dropping = false;
  }
};

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool is_foreign_uri_drag(GdkDragContext* ctx) {
  // GTK knows the source widget only for drags that began in this program, so a non-null result
  // means the page's own drag.
  if (gtk_drag_get_source_widget(ctx) != nullptr) return false;
  for (GList* t = gdk_drag_context_list_targets(ctx); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

std::vector<std::filesystem::path> file_paths(GtkSelectionData* data) {
  std::vector<std::filesystem::path> out;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u != nullptr; ++u) {
      // Other schemes, and URIs that g_filename_from_uri cannot convert, are skipped. The result
      // can therefore be shorter than the list offered, or empty.
      if (g_ascii_strncasecmp(*u, "file:", 5) != 0) continue;
      if (gchar* name = g_filename_from_uri(*u, nullptr, nullptr)) {
        out.emplace_back(name);
        g_free(name);
      }
    }
    g_strfreev(uris);
  }
  return out;
}

gboolean on_leave_idle(gpointer data) {
  auto* g = static_cast<DragGlue*>(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first; otherwise
  // cancel_pending_leave would later try to remove a source that no longer exists.
  g->pending_leave = 0;
  g->feed({FileDragEvent::Kind::Left, {}, g->x, g->y});
  g->reset();
  return G_SOURCE_REMOVE;
}

void cancel_pending_leave(DragGlue* g) {
  if (g->pending_leave != 0) {
    g_source_remove(g->pending_leave);
    g->pending_leave = 0;
  }
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* g = static_cast<DragGlue*>(data);
  if (!is_foreign_uri_drag(ctx)) return FALSE;
  // Also keeps `probed` set, so a leave followed at once by motion carries on the same drag
  // without a second Entered.
  cancel_pending_leave(g);  // still over the window
  g->x = x;
  g->y = y;
  if (g->not_files) return FALSE;
  // The paths are not known during motion. The first motion requests them, and
  // on_drag_data_received reports Entered when they arrive; until then, further motions send no
  // Over.
  if (!g->probed) {
    g->probed = true;
    gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
  } else if (g->dragging) {
    g->feed({FileDragEvent::Kind::Over, {}, static_cast<double>(x), static_cast<double>(y)});
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  // Stops the web view's own handling from also answering this drag. The FALSE returns above leave
  // the signal to it.
  g_signal_stop_emission_by_name(widget, "drag-motion");
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
  auto* g = static_cast<DragGlue*>(data);
  if (!is_foreign_uri_drag(ctx) || g->not_files) {
    g->reset();
    return;
  }
  g_signal_stop_emission_by_name(widget, "drag-leave");
  cancel_pending_leave(g);
  // GTK emits drag-leave just before drag-drop as well. Holding the leave until idle lets
  // on_drag_drop cancel it, so a drop is not reported as Left first.
  g->pending_leave = g_idle_add(on_leave_idle, g);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* g = static_cast<DragGlue*>(data);
  if (!is_foreign_uri_drag(ctx) || g->not_files) return FALSE;
  cancel_pending_leave(g);
  // The drop requests the data a second time. This flag tells on_drag_data_received that the
  // answer belongs to the drop and not to the first probe.
  g->dropping = true;
  g->x = x;
  g->y = y;
  gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
  g_signal_stop_emission_by_name(widget, "drag-drop");
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  auto* g = static_cast<DragGlue*>(data);
  if (!is_foreign_uri_drag(ctx)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const auto paths = file_paths(selection);
  if (g->dropping) {
    const bool handled = g->feed({FileDragEvent::Kind::Dropped, paths, g->x, g->y});
    // Ends the drag for the source program with the outcome. The FALSE argument tells it not to
    // delete the dragged originals.
    gtk_drag_finish(ctx, handled, FALSE, time);
    g->reset();
    return;
  }
  // A refused Entered marks the drag as not ours, and later motion and drop signals pass through
  // to WebKit until a leave resets the mark.
  if (!g->feed({FileDragEvent::Kind::Entered, paths, g->x, g->y})) g->not_files = true;
}

}  // namespace

void run_script(WebKitWebView* view, const std::string& script) {
  if (view == nullptr) return;
  // The length is passed explicitly. With no callback given, the script's result and errors are
  // discarded.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Queues even when called on the UI thread, so a command never runs inside the WebKit or drag
// signal that produced it.
void forward_ipc_message(ShellState& state, ShellCommand message) {
  state.pending.push_back(std::move(message));
  schedule_drain(state);
}

void handle_shell_event(ShellState& state, const ShellEvent& event) {
  if (event.kind == ShellEvent::Kind::CloseRequested) {
    // Only a close made through the gallery's own window notifies the page; the GalleryWindowClose
    // command closes it without that script. A close request for any other window ends the
    // program.
    if (state.gallery && event.window == state.gallery->window) {
      close_gallery(state);
      run_script(state.main_view, std::string(kGalleryClosedScript));
    } else {
      // Set before quitting, because run_shell_loop starts gtk_main again for as long as no status
      // is present.
      state.exit_status = 0;
      gtk_main_quit();
    }
    return;
  }
  using K = ParsedCommand::Kind;
  const ParsedCommand c = parse_shell_command(event.command);
  switch (c.kind) {
    case K::Lang: state.texts = shell_texts(c.argument); break;
    case K::GalleryWindow:
      if (is_gallery_window_address(c.argument)) open_gallery(state, c.argument);
      break;
    case K::OpenDownload: break;  // opens the download page once web links exist
    case K::GalleryWindowClose: close_gallery(state); break;
    case K::Log: append_ui_log(state.ui_log_path, c.argument); break;
    case K::DragEnter: run_script(state.main_view, dragging_script(true)); break;
    case K::DragLeave: run_script(state.main_view, dragging_script(false)); break;
    case K::PickFolder: pick_folder(state, state.texts.photos_folder_title, false); break;
    case K::FullscreenOn: gtk_window_fullscreen(GTK_WINDOW(state.main_window)); break;
    case K::FullscreenOff: gtk_window_unfullscreen(GTK_WINDOW(state.main_window)); break;
    case K::Over: run_script(state.main_view, drag_over_script(c.argument)); break;
    case K::Drop: run_script(state.main_view, dropped_script(c.argument)); break;
    case K::PickExportFolder: pick_folder(state, state.texts.export_folder_title, true); break;
    case K::Ignored: break;
  }
}

GdkPixbuf* load_window_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* icon = nullptr;
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(AppIconPng.data()),
                                          AppIconPng.size(), nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
  if (ok) {
    // The loader owns the decoded image, so it would go away with the unref below.
    // gdk_pixbuf_add_alpha returns a new image that the caller owns, and FALSE means no colour is
    // turned transparent.
    if (GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader)) icon = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

GtkWidget* expect_window(GtkWidget* window, std::string_view reason) {
  if (window != nullptr) return window;
  std::fprintf(stderr, "la finestra non si è aperta: %.*s\n", static_cast<int>(reason.size()), reason.data());
  std::exit(1);
}

WebKitWebView* expect_webview(WebKitWebView* view, std::string_view reason) {
  if (view != nullptr) return view;
  std::fprintf(stderr, "la vista non si è aperta: %.*s\n", static_cast<int>(reason.size()), reason.data());
  std::exit(1);
}

void init_gtk_or_exit(int& argc, char**& argv) {
  GError* error = nullptr;
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
    // Copied into a string before the error that holds the message is freed.
    const std::string reason = error != nullptr && error->message != nullptr ? error->message : "display not found";
    if (error != nullptr) g_error_free(error);
    std::fprintf(stderr, "la finestra non si è aperta: %s\n", reason.c_str());
    std::exit(1);
  }
}

void build_main_window(ShellState& state, const std::string& address) {
  GtkWidget* window = expect_window(gtk_window_new(GTK_WINDOW_TOPLEVEL), "gtk_window_new failed");
  gtk_window_set_title(GTK_WINDOW(window), "Pellix");
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 780);
  if (GdkPixbuf* icon = load_window_icon()) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_main_delete), &state);
  state.main_window = window;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* shim = webkit_user_script_new(kIpcShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_script_unref(shim);
  // Connected before the handler is registered, so no message can arrive without a listener.
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_ipc_message), &state);
  webkit_user_content_manager_register_script_message_handler(content, "ipc");
  WebKitWebView* view = expect_webview(
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr)),
      "webkit_web_view_new failed");
  // The view holds its own reference to the manager, so the one from
  // webkit_user_content_manager_new is released here.
  g_object_unref(content);
  state.main_view = view;

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Realizing creates the GDK window, from which the scale factor below is read.
  gtk_widget_realize(window);

  // The scale is read once; drag positions are converted with it.
  auto* glue = new DragGlue{};
  glue->state = &state;
  glue->scale = gtk_widget_get_scale_factor(window);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), glue);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), glue);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), glue);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), glue);
  // Ties the glue's lifetime to the view, whose signals use it: GTK deletes it when the view is
  // finalized.
  g_object_set_data_full(G_OBJECT(view), "pellix-drag", glue, [](gpointer p) { delete static_cast<DragGlue*>(p); });

  webkit_web_view_load_uri(view, address.c_str());
  gtk_widget_show_all(window);
}

// Expects build_main_window to have run, since a close request is what sets the status. If
// gtk_main returns without one, it is entered again.
int run_shell_loop(ShellState& state) {
  while (!state.exit_status) gtk_main();
  return *state.exit_status;
}

}  // namespace pellix
