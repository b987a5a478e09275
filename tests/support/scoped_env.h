// Small helpers for tests that change the process environment or need a
// loopback port with nothing behind it.
#pragma once

#include <optional>
#include <string>

namespace pellix::test {

// Sets an environment variable for one scope (none: unsets it) and restores
// the earlier value, or its absence, in the destructor. Not thread-safe, like
// setenv itself.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A loopback port that nothing listens on (bound once, then closed).
int closed_loopback_port();

}  // namespace pellix::test
