#include "serve/links.h"

#include <gio/gio.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/process.h"

namespace pellix {

namespace {

// Starts the program with one argument on a thread that then waits for it, so
// the child is reaped and, owned by that thread, never outlives the program.
Result<void> start_detached(std::string program, std::string argument) {
  std::promise<Result<void>> started;
  std::future<Result<void>> ready = started.get_future();
  std::thread([program = std::move(program), argument = std::move(argument),
               started = std::move(started)]() mutable {
    ProcessSpec spec;
    spec.args = {program, argument};
    auto child = spawn_process(spec);
    if (!child) {
      started.set_value(fail(child.error()));
      return;
    }
    started.set_value({});
    (void)child->wait();
  }).detach();
  return ready.get();
}

std::string system_text(const AppError& e) { return e.text; }

// ShowItems over the session bus; false on any failure (no bus, no service,
// an error answer or no answer within 2 s).
bool show_items_over_dbus(const std::filesystem::path& file) {
  GError* error = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(file.c_str(), nullptr, &error), g_free);
  if (!uri) {
    g_clear_error(&error);
    return false;
  }
  // A private connection per call: the shared one would outlive a bus that
  // goes away and is never reset.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const gchar* uris[] = {uri.get(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

Result<void> open_web_link(std::string_view address, std::string_view base_url) {
  const bool under_base = address == base_url || (address.size() > base_url.size() && address.starts_with(base_url) &&
                                                  address[base_url.size()] == '/');
  if (!under_base && !address.starts_with("https://")) return fail(AppError::message("Link non valido."));
  if (auto r = start_detached("xdg-open", std::string(address)); !r) {
    return fail(AppError::message("Il browser non si è aperto: " + system_text(r.error())));
  }
  return {};
}

Result<void> reveal_in_explorer(const std::filesystem::path& file) {
  if (show_items_over_dbus(file)) return {};
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  if (auto r = start_detached("xdg-open", folder.string()); !r) {
    return fail(AppError::message("Esplora risorse non si è aperto: " + system_text(r.error())));
  }
  return {};
}

}  // namespace pellix
