#include "base/services.h"

#include <string_view>

namespace pellix {

namespace {
std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}
}  // namespace

std::string site_base_url() { return without_trailing_slashes(PELLIX_SITE_BASE_URL); }

std::string model_hub_url() { return without_trailing_slashes(PELLIX_MODEL_HUB_URL); }

}  // namespace pellix
