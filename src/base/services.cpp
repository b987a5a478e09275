/*
 * Supplies service base addresses with trailing slashes removed; the model hub's can be replaced
 * at run time through an override guarded by a mutex.
 */
#include "base/services.h"

#include <mutex>
#include <optional>
#include <string_view>

namespace pellix {

std::string base_url_without_trailing_slash(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string site_base_url() { return base_url_without_trailing_slash(PELLIX_SITE_BASE_URL); }

namespace {
std::mutex hub_mutex;
std::optional<std::string> hub_override;
}  // namespace

std::string model_hub_url() {
  std::lock_guard lock(hub_mutex);
  // The returned copy is made while the lock is held, so a concurrent set_model_hub_url cannot
  // change it midway.
  return base_url_without_trailing_slash(hub_override ? *hub_override : std::string_view(PELLIX_MODEL_HUB_URL));
}

void set_model_hub_url(std::string url) {
  std::lock_guard lock(hub_mutex);
  hub_override = std::move(url);
}

}  // namespace pellix
