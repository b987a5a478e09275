#include "base/services.h"

#include <string_view>

namespace pellix {

std::string site_base_url() {
  std::string_view url = PELLIX_SITE_BASE_URL;
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace pellix
