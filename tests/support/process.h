// Running other programs from tests and benchmarks: argv only, no shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pellix::test {

// Whether the tool is in /usr/local/bin, /usr/bin or /bin.
bool tool_installed(const std::string& tool);

// Runs argv (searched on PATH) with its output discarded; true on exit status 0.
bool run_quiet(const std::vector<std::string>& args);

// Runs argv (searched on PATH) and answers its standard output when it exits
// with status 0; standard error is discarded.
std::optional<std::string> run_capture(const std::vector<std::string>& args);

}  // namespace pellix::test
