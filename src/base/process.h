// Child processes: fork and exec with an argv (never a shell).
//
// Rules every child gets:
// - every descriptor of this program other than the child's standard streams
//   is closed at exec (pipes are made close-on-exec, and the child marks all
//   descriptors from 3 up close-on-exec before it execs);
// - PR_SET_PDEATHSIG(SIGKILL) is set in the child before exec, so no child
//   outlives the program. Linux sends that signal when the *thread* that
//   forked ends, not only the process: the thread that starts a child owns it
//   to its end (start it on a thread that lives at least as long as the
//   child, and drop the ChildProcess on that thread);
// - the child starts with an empty signal mask and SIGPIPE at its default;
//   this program ignores SIGPIPE from the first spawn on (a child that closes
//   its stdin then gives EPIPE, not a signal).
// - a failure between fork and exec (program missing, not executable, ...)
//   reaches the parent through a close-on-exec pipe and is answered as the
//   Io error of that errno, so its text is the system's (strerror).
//
// Threading: spawn_process and run_process may be called from any number of
// threads at once. A ChildProcess is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pellix {

// Where a child's standard input comes from.
enum class ChildInput {
  Null,   // the null device
  Bytes,  // ProcessSpec::input, written through a pipe by communicate, then closed
};

// What becomes of a child's standard output or error.
enum class ChildOutput {
  Discard,  // the null device
  Capture,  // a pipe, collected by ChildProcess::communicate
};

struct ProcessSpec {
  // args[0] is the program: a path when it holds a "/", else looked up in the
  // folders of this program's PATH (the first executable regular file wins).
  // The child's argv is args as given.
  std::vector<std::string> args;
  // Variables added to (or replacing those of) this program's environment.
  std::vector<std::pair<std::string, std::string>> env;
  ChildInput stdin_mode = ChildInput::Null;
  std::string input;  // used with ChildInput::Bytes
  ChildOutput stdout_mode = ChildOutput::Discard;
  ChildOutput stderr_mode = ChildOutput::Discard;
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;  // ended by a signal
  int code = 0;           // the exit code (when !signaled)
  int signal = 0;         // the signal number (when signaled)

  bool success() const { return !signaled && code == 0; }
  // "exit code: N" for an exit, "signal N" for a signal.
  std::string text() const;
};

// What run_process / communicate collected.
struct ProcessOutput {
  ExitStatus status;
  std::string out;  // standard output (empty unless captured)
  std::string err;  // standard error (empty unless captured)
  // errno of the first failed write to the child's stdin (EPIPE when the
  // child closed it or ended without reading it all); 0 when all was written.
  int stdin_error = 0;
  // True when the child was killed at the time limit (AtTimeLimit::KeepOutput).
  bool timed_out = false;
};

// What communicate answers for a child still running at its time limit.
enum class AtTimeLimit {
  Fail,        // the Io error "time limit of N ms passed"
  KeepOutput,  // the output read until then, with timed_out set
};

// A started child. Dropping it kills (SIGKILL) and reaps a child that has not
// been waited for, so it never leaves a process or a zombie behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The child's process id; -1 for an empty handle.
  pid_t pid() const { return pid_; }

  // Without blocking: none while the child runs, its ExitStatus once it has
  // ended (reaped then; later calls answer the same status). Io error when
  // the system call fails.
  Result<std::optional<ExitStatus>> try_wait();

  // Blocks until the child ends; answers its ExitStatus (the stored one when
  // already reaped).
  Result<ExitStatus> wait();

  // Sends SIGKILL; does nothing once the child has been reaped.
  Result<void> kill();

  // Writes the pending stdin bytes (then closes stdin) while draining the
  // captured stdout and stderr together with poll, then waits for the child.
  // With a time limit, a child still running when it passes is killed and
  // reaped, and the answer is the Io error "time limit of N ms passed", or
  // with AtTimeLimit::KeepOutput what it printed until then.
  // Call at most once; needs no capture (it then only feeds stdin and waits).
  Result<ProcessOutput> communicate(std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
                                    AtTimeLimit at_limit = AtTimeLimit::Fail);

 private:
  friend Result<ChildProcess> spawn_process(const ProcessSpec& spec);
  void close_fds();

  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string pending_input_;
};

// Starts the child. Answers the Io error of the system's errno when the
// program cannot be found or started (exec failure included).
Result<ChildProcess> spawn_process(const ProcessSpec& spec);

// spawn_process + communicate.
Result<ProcessOutput> run_process(const ProcessSpec& spec,
                                  std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Ignores SIGPIPE for the whole program (once; later calls do nothing).
void ignore_sigpipe();

}  // namespace pellix
