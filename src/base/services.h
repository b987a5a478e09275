// Services of the local server that long operations use: the running job's
// progress callback, the product web service's base address and the model
// hub's address.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pellix {

// progress(done, total): replaces the running job's counters. Called from the
// job's own thread; never fails; may be called any number of times.
using JobProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The product web service's base address (a build setting), without trailing "/".
std::string site_base_url();

// The public model hub's address (a build setting), without trailing "/";
// model files lie at paths below it. The build setting, unless the process
// replaced it with set_model_hub_url.
std::string model_hub_url();

// Replaces the model hub's address for the whole process (tests point it at a
// loopback port). Safe to call from any thread.
void set_model_hub_url(std::string url);

// A configured base address with every trailing "/" removed.
std::string base_url_without_trailing_slash(std::string_view configured);

}  // namespace pellix
