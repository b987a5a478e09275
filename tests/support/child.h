// A program started by a test in the background: argv only, its own process
// group, optional environment changes, its standard input and output on
// pipes. Killed (the whole group) when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellix::test {

class Child {
 public:
  // Starts argv[0] (searched on PATH). `env` sets variables (an empty value
  // removes the variable). Standard error goes to `stderr_path` when given.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        const std::string& stderr_path = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status (128 + signal for a signal), or none if still running
  // after the wait.
  std::optional<int> wait(std::chrono::milliseconds wait);
  bool running();
  void write_line(const std::string& line);
  // One line of standard output (without its line feed), or none on time-out
  // or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds wait);
  // Stops the process group with SIGTERM, then SIGKILL.
  void stop();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace pellix::test
