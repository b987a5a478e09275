/*
 * Starts a program with pipes on its standard input and output, exchanges lines with it under time
 * limits, and ends it together with its process group. The constructor keeps the process id and
 * the parent's pipe ends. wait collects the exit status once and stores it in status_, which
 * running and stop rely on. Output read beyond the current line stays in buffer_ for the next
 * read_line.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace pellix::test {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& stderr_path) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    // An empty value removes the variable from the child's environment instead of setting it to
    // nothing.
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers lead into env_text, so it must be complete by now: adding to it later could move
  // the strings.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; only the copies made by dup2 stay
  // open there. Otherwise the child would hold a write end of its own input and never see it end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_path.empty() ? "/dev/null" : stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // Group 0 makes the child the leader of a new group, so stop can signal its descendants too
  // without hitting the test process.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // The child would otherwise inherit signals blocked in the parent, perhaps SIGTERM.
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While the parent held this end of the output pipe, read_line would not see end of file after
  // the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

Child::~Child() {
  stop();
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

std::optional<int> Child::wait(std::chrono::milliseconds wait) {
  // A collected process cannot be waited for again, so the stored status is the answer from then
  // on.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Child::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

void Child::write_line(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (in_ >= 0 && done < text.size()) {
    // A pipe may take only part of the text, so the loop goes on from the first unsent byte.
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    // Looked at before the deadline, so a line already buffered is returned even with a wait of
    // zero. From "a\nb" it returns "a" and keeps "b".
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // The deadline covers the whole call: output that arrives in pieces without a newline does not
    // extend it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::stop() {
  // Once collected, the process id may belong to another process, so nothing is signalled.
  if (pid_ <= 0 || status_) return;
  kill(-pid_, SIGTERM);
  if (!wait(std::chrono::seconds(3))) {
    kill(-pid_, SIGKILL);
    // Waits again after SIGKILL to collect the child, which would otherwise remain a zombie.
    wait(std::chrono::seconds(3));
  }
}

}  // namespace pellix::test
