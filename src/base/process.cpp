/*
 * Starts a child with fork and execve, feeds and drains its standard streams, and collects how it
 * ended. spawn_process does the allocating work before the fork, run_child finishes the setup in
 * the child, and a pipe that exec closes tells the parent whether that worked. The resulting
 * ChildProcess owns the pid and the parent's pipe ends, which communicate serves with poll before
 * it waits. Once reaped_ is set the pid must not be used again, since the system may give it to
 * another process.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace pellix {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1U << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

// Setting the variable to -1 turns a second call into a no-op; the old number may by then belong
// to another descriptor.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// access alone would accept a folder, where X_OK means permission to search, hence the
// regular-file test.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to exec: args[0] itself when it names a path, else the first
// executable regular file of that name in PATH's folders.
Result<std::string> resolve_program(const std::string& name) {
  if (name.empty()) return fail(AppError::io(ENOENT));
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    // An empty PATH entry means the current folder: "/a::/b" with the name x gives /a/x, ./x and
    // /b/x.
    std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return fail(AppError::io(ENOENT));
}

// Drops inherited entries that spec.env replaces, then appends spec.env, so no old value stays
// beside the new one. Inheriting A=1 and B=2 with B=3 in spec.env gives A=1, B=3.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view key = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : spec.env) {
      if (k == key) replaced = true;
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : spec.env) out.push_back(k + "=" + v);
  return out;
}

// Only async-signal-safe calls from here on: the child of a threaded program.
[[noreturn]] void child_fail(int report_fd) {
  const int e = errno;
  ssize_t ignored = ::write(report_fd, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(const char* program, char* const* argv, char* const* envp, const int (&sources)[3],
                            int report_fd, pid_t parent) {
  // The signal mask and ignored signals survive execve, so without these resets the program would
  // inherit blocked signals and the SIG_IGN from ignore_sigpipe.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);

  // The signal covers only a parent that ends after this call; one that ended between fork and
  // here is caught by the getppid check below.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd);
  if (getppid() != parent) ::_exit(127);  // the parent thread is already gone

  // Move the sources above the standard numbers first, so a source that
  // happens to be 0..2 is not overwritten before it is used.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) child_fail(report_fd);
  }
  for (int i = 0; i < 3; ++i) {
    // dup2 clears close-on-exec on the copy, so 0 to 2 stay open across execve while the moved
    // descriptors, numbered 3 or higher, close.
    if (dup2(moved[i], i) < 0) child_fail(report_fd);
  }
  // Marking instead of closing keeps report_fd usable until execve: success closes it, and a
  // failure can still be written to it. If the call fails, the loop marks descriptors one by one
  // up to the soft limit, or 65536 when that is unlimited or unknown.
  if (syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
    struct rlimit rl {};
    long max_fd = 65536;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) max_fd = static_cast<long>(rl.rlim_cur);
    for (long fd = 3; fd < max_fd; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  execve(program, argv, envp);
  child_fail(report_fd);
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);
  });
}

std::string ExitStatus::text() const {
  return signaled ? fmt::format("signal {}", signal) : fmt::format("exit code: {}", code);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

// Swapping hands this object's former child to other, whose destructor then kills and reaps it if
// needed. The move constructor swaps with a fresh object, leaving its source an empty handle.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    std::swap(pid_, other.pid_);
    std::swap(reaped_, other.reaped_);
    std::swap(status_, other.status_);
    std::swap(stdin_fd_, other.stdin_fd_);
    std::swap(stdout_fd_, other.stdout_fd_);
    std::swap(stderr_fd_, other.stderr_fd_);
    std::swap(pending_input_, other.pending_input_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_fds();
  // A child that has ended but is not reaped still holds its pid, so the signal cannot reach an
  // unrelated process.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

void ChildProcess::close_fds() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

namespace {
ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFSIGNALED(st)) {
    s.signaled = true;
    s.signal = WTERMSIG(st);
  } else {
    s.code = WEXITSTATUS(st);
  }
  return s;
}
}  // namespace

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  // waitpid with -1 would collect any child of the program, so an empty handle is turned away
  // first.
  if (pid_ <= 0) return fail(AppError::io(ECHILD));
  if (reaped_) return std::optional<ExitStatus>(status_);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(AppError::io(errno));
  if (r == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  status_ = decode_status(st);
  return std::optional<ExitStatus>(status_);
}

Result<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0) return fail(AppError::io(ECHILD));
  if (reaped_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(AppError::io(errno));
  reaped_ = true;
  status_ = decode_status(st);
  return status_;
}

Result<void> ChildProcess::kill() {
  if (pid_ <= 0) return fail(AppError::io(ECHILD));
  if (reaped_) return {};
  if (::kill(pid_, SIGKILL) != 0) return fail(AppError::io(errno));
  return {};
}

Result<ProcessOutput> ChildProcess::communicate(std::optional<std::chrono::milliseconds> time_limit,
                                                AtTimeLimit at_limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = time_limit ? Clock::now() + *time_limit : Clock::time_point::max();
  ProcessOutput out;
  // The wait after the kill blocks only until SIGKILL takes effect, and reaps the child. If it
  // fails, KeepOutput gets the error too.
  auto timed_out = [&]() -> Result<ProcessOutput> {
    close_fds();
    (void)kill();
    auto st = wait();
    if (at_limit == AtTimeLimit::KeepOutput && st) {
      out.status = *st;
      out.timed_out = true;
      return out;
    }
    return fail(AppError::io_text(fmt::format("time limit of {} ms passed", time_limit->count())));
  };

  std::size_t written = 0;
  if (stdin_fd_ >= 0 && pending_input_.empty()) close_fd(stdin_fd_);
  char buf[65536];
  while (stdin_fd_ >= 0 || stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    // Rebuilt on each pass because streams close along the way. owners maps a slot back to its
    // member, so close_fd can set that member to -1 and let the loop end.
    pollfd fds[3];
    int* owners[3];
    int n = 0;
    if (stdin_fd_ >= 0) {
      fds[n] = {stdin_fd_, POLLOUT, 0};
      owners[n++] = &stdin_fd_;
    }
    if (stdout_fd_ >= 0) {
      fds[n] = {stdout_fd_, POLLIN, 0};
      owners[n++] = &stdout_fd_;
    }
    if (stderr_fd_ >= 0) {
      fds[n] = {stderr_fd_, POLLIN, 0};
      owners[n++] = &stderr_fd_;
    }
    int wait_ms = -1;
    if (time_limit) {
      // Rounding up turns 0.4 ms left into 1, where rounding down would give 0 and stop early. The
      // cap below keeps the value within poll's int; a wait cut at 1 << 30 ms, about 12 days, just
      // goes round again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return timed_out();
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    const int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      close_fds();
      return fail(AppError::io(e));
    }
    if (r == 0) continue;  // the deadline check above ends the loop
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = *owners[i];
      if (&fd == &stdin_fd_) {
        const ssize_t w = ::write(fd, pending_input_.data() + written, pending_input_.size() - written);
        if (w < 0) {
          // The parent's ends are non-blocking, so a full pipe gives a short write or EAGAIN
          // instead of stalling the loop while output waits to be drained.
          if (errno == EINTR || errno == EAGAIN) continue;
          // Recorded without failing the call: a child may end before reading all its input, and
          // its output and status still count.
          out.stdin_error = errno;
          close_fd(fd);
        } else {
          written += static_cast<std::size_t>(w);
          if (written == pending_input_.size()) close_fd(fd);
        }
      } else {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          close_fd(fd);
        } else if (got == 0) {
          close_fd(fd);
        } else {
          (&fd == &stdout_fd_ ? out.out : out.err).append(buf, static_cast<std::size_t>(got));
        }
      }
    }
  }
  pending_input_.clear();

  if (!time_limit) {
    auto st = wait();
    if (!st) return fail(st.error());
    out.status = *st;
    return out;
  }
  // Closed pipes do not prove that the child has ended. waitpid takes no timeout, so the status is
  // checked about every 5 ms.
  while (true) {
    auto st = try_wait();
    if (!st) return fail(st.error());
    if (*st) {
      out.status = **st;
      return out;
    }
    if (Clock::now() >= deadline) return timed_out();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<ChildProcess> spawn_process(const ProcessSpec& spec) {
  ignore_sigpipe();
  if (spec.args.empty()) return fail(AppError::io(EINVAL));
  auto program = resolve_program(spec.args[0]);
  if (!program) return fail(program.error());

  // Built before fork, since the child may not allocate. The pointers lead into spec.args and env,
  // which must stay unchanged until execve.
  std::vector<char*> argv;
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Descriptors the child's streams come from, and the parent's ends.
  int child_side[3] = {-1, -1, -1};
  int parent_side[3] = {-1, -1, -1};
  int report[2] = {-1, -1};
  auto cleanup = [&] {
    for (int i = 0; i < 3; ++i) {
      close_fd(child_side[i]);
      close_fd(parent_side[i]);
    }
    close_fd(report[0]);
    close_fd(report[1]);
  };
  auto sys_fail = [&](int e) {
    cleanup();
    return fail(AppError::io(e));
  };

  if (spec.stdin_mode == ChildInput::Bytes) {
    int p[2];
    // O_CLOEXEC at creation leaves no gap in which another thread's fork and exec could inherit
    // the pipe and hold back end of file.
    if (::pipe2(p, O_CLOEXEC) != 0) return sys_fail(errno);
    child_side[0] = p[0];
    parent_side[0] = p[1];
    ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  } else {
    child_side[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (child_side[0] < 0) return sys_fail(errno);
  }
  const ChildOutput modes[2] = {spec.stdout_mode, spec.stderr_mode};
  for (int i = 1; i < 3; ++i) {
    if (modes[i - 1] == ChildOutput::Capture) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return sys_fail(errno);
      child_side[i] = p[1];
      parent_side[i] = p[0];
      ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    } else {
      child_side[i] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (child_side[i] < 0) return sys_fail(errno);
    }
  }
  if (::pipe2(report, O_CLOEXEC) != 0) return sys_fail(errno);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return sys_fail(errno);
  if (pid == 0) run_child(program->c_str(), argv.data(), envp.data(), child_side, report[1], parent);

  // The parent must drop its copies of the child's ends: a write end left open here would keep its
  // reads from reaching end of file.
  for (int i = 0; i < 3; ++i) close_fd(child_side[i]);
  close_fd(report[1]);
  int child_errno = 0;
  std::size_t got = 0;
  while (got < sizeof child_errno) {
    const ssize_t r = ::read(report[0], reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
    if (r < 0 && errno == EINTR) continue;
    // End of file with nothing read is taken as a successful exec; a failed one sends its errno
    // first.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  close_fd(report[0]);

  ChildProcess child;
  child.pid_ = pid;
  if (got > 0) {
    (void)child.wait();
    cleanup();
    return fail(AppError::io(got == sizeof child_errno ? child_errno : EIO));
  }
  child.stdin_fd_ = parent_side[0];
  child.stdout_fd_ = parent_side[1];
  child.stderr_fd_ = parent_side[2];
  parent_side[0] = parent_side[1] = parent_side[2] = -1;
  if (spec.stdin_mode == ChildInput::Bytes) child.pending_input_ = spec.input;
  return child;
}

Result<ProcessOutput> run_process(const ProcessSpec& spec, std::optional<std::chrono::milliseconds> time_limit) {
  auto child = spawn_process(spec);
  if (!child) return fail(child.error());
  // If communicate returns early on an error, the local ChildProcess kills and reaps the child as
  // it goes out of scope.
  return child->communicate(time_limit);
}

}  // namespace pellix
