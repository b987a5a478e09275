// Pieces of the online reader shared by its translation units.
#pragma once

#include <string>
#include <string_view>

#include "base/discipline.h"

namespace pellix::cloud_detail {

// RFC 4648 Base64, standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// {"discipline":"…","image_base64":"…"} in key order; no discipline for moto.
std::string online_request_body(std::string_view jpeg, Discipline discipline);

}  // namespace pellix::cloud_detail
