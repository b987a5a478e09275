/*
 * Runs real /bin/sh children through the process API and checks exit texts, captured streams,
 * error values, inherited state and what becomes of the process. Cases start from the ProcessSpec
 * that shell() builds, change its streams, input or environment, and then either let run_process
 * do the whole exchange or keep the ChildProcess and drive it by hand. Where the end of a child
 * matters, its pid is copied first and process_gone() asks the kernel about it afterwards. Time
 * bounds sit far below the 30 s sleeps, so a child that ended by itself cannot pass for one that
 * was stopped.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "support/scratch_dir.h"

namespace pellix {
namespace {

using namespace std::chrono_literals;

ProcessSpec shell(const std::string& script) {
  ProcessSpec s;
  s.args = {"/bin/sh", "-c", script};
  s.stdout_mode = ChildOutput::Capture;
  s.stderr_mode = ChildOutput::Capture;
  return s;
}

// Signal 0 delivers nothing and only tests whether the pid exists. A killed child that nobody has
// waited for is still a zombie and still counts as existing, so true here means reaped as well as
// dead.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Process, ExecFailuresCarryTheSystemText) {
  test::ScratchDir dir;
  const auto plain = dir / "not-executable";
  { std::ofstream(plain) << "#!/bin/sh\necho hi\n"; }
  ::chmod(plain.c_str(), 0644);
  // The plain file has no execute bit at all, so exec refuses it with EACCES even for root. The
  // last program has no slash and goes through the PATH search instead.
  struct Case {
    std::string program;
    int err;
  } cases[] = {
      {(dir / "missing").string(), ENOENT},
      {plain.string(), EACCES},
      {dir.path().string(), EACCES},
      {"pellix-no-such-program-on-path", ENOENT},
  };
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.args = {c.program};
    auto child = spawn_process(spec);
    // The failure has to come back from the spawn call itself, not later as the exit status of a
    // child that could not exec.
    ASSERT_FALSE(child.has_value()) << c.program;
    EXPECT_EQ(child.error().kind, AppErrorKind::Io);
    EXPECT_EQ(child.error().code, c.err) << c.program;
    EXPECT_EQ(child.error().text, std::strerror(c.err)) << c.program;
  }
}

TEST(Process, ExitTextsAndExitCheckWithoutWaiting) {
  auto seven = run_process(shell("exit 7"));
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->status.text(), "exit code: 7");
  EXPECT_FALSE(seven->status.success());

  auto child = spawn_process(shell("sleep 30"));
  ASSERT_TRUE(child.has_value());
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  // Two layers: the outer result says whether the call worked, the inner optional stays empty
  // while the child runs.
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->kill().has_value());
  auto st = child->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->text(), "signal 9");
  // The kernel hands out an exit status once, so a call after wait() must answer from a remembered
  // status.
  auto again = child->try_wait();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->text(), "signal 9");
  EXPECT_TRUE(child->kill().has_value());  // reaped: no signal to a reused pid
}

TEST(Process, LargeStdoutAndStderrTogetherWithLargeStdin) {
  // 3 MiB is far more than a pipe holds, so all three streams fill up during the exchange.
  std::string input(3 << 20, '\0');
  // The repeating alphabet exposes lost or reordered pieces: 65536 % 26 is 16, so dropping 64 KiB
  // shifts every later letter by 16.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  // The child echoes its input to both streams while it is still being fed;
  // writing or reading one stream at a time would deadlock.
  auto spec = shell("tee /dev/stderr");
  spec.stdin_mode = ChildInput::Bytes;
  spec.input = input;
  auto out = run_process(spec, 60s);
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdin_error, 0);
  // Compared as a bool so that a mismatch prints the size and not megabytes of text.
  EXPECT_TRUE(out->out == input) << out->out.size();
  EXPECT_TRUE(out->err == input) << out->err.size();
}

TEST(Process, ChildThatNeverReadsStdin) {
  auto spec = shell("echo done; exit 3");
  spec.stdin_mode = ChildInput::Bytes;
  // 4 MiB cannot fit in the pipe, so bytes are still unwritten when the shell exits. The broken
  // pipe is then reported in stdin_error next to a normal result, not as a failure of the run.
  spec.input = std::string(4 << 20, 'x');
  auto out = run_process(spec, 30s);
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_EQ(out->status.text(), "exit code: 3");
  EXPECT_EQ(out->out, "done\n");
  EXPECT_EQ(out->stdin_error, EPIPE);

  // One that neither reads nor ends is stopped by the time limit.
  auto stuck = shell("exec sleep 30");
  stuck.stdin_mode = ChildInput::Bytes;
  stuck.input = std::string(1 << 20, 'x');
  auto child = spawn_process(stuck);
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  const auto t0 = std::chrono::steady_clock::now();
  auto timed = child->communicate(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().text, "time limit of 300 ms passed");
  // Holds as soon as communicate() returns, so the time limit both kills the child and waits for
  // it.
  EXPECT_TRUE(process_gone(pid));

  // Asked to keep its output, the answer holds what it printed before the limit.
  auto talker = shell("echo early; echo late >&2; exec sleep 30");
  talker.stdout_mode = ChildOutput::Capture;
  talker.stderr_mode = ChildOutput::Capture;
  auto kept_child = spawn_process(talker);
  ASSERT_TRUE(kept_child.has_value());
  const pid_t kept_pid = kept_child->pid();
  // With KeepOutput the limit is no longer an error: the call succeeds, sets timed_out and reports
  // the kill as the status.
  auto kept = kept_child->communicate(300ms, AtTimeLimit::KeepOutput);
  ASSERT_TRUE(kept.has_value()) << kept.error().text;
  EXPECT_TRUE(kept->timed_out);
  EXPECT_EQ(kept->status.text(), "signal 9");
  EXPECT_EQ(kept->out, "early\n");
  EXPECT_EQ(kept->err, "late\n");
  EXPECT_TRUE(process_gone(kept_pid));
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
  // Descriptors opened without close-on-exec, as a library might.
  const int raw = ::open("/dev/null", O_RDONLY);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // F_DUPFD takes the lowest free number from 40 up, which leaves a gap after the low descriptors.
  // Closing that stopped at the first unused number would miss this one.
  const int high = ::fcntl(raw, F_DUPFD, 40);
  ASSERT_GE(high, 40);
  auto out = run_process(shell("ls /proc/self/fd"));
  ::close(raw);
  ::close(p[0]);
  ::close(p[1]);
  ::close(high);
  ASSERT_TRUE(out.has_value());
  std::set<int> fds;
  std::istringstream lines(out->out);
  for (std::string l; std::getline(lines, l);) fds.insert(std::stoi(l));
  // ls itself: its three streams and the folder it lists.
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2, 3})) << out->out;
}

TEST(Process, EnvironmentAddedAndReplacedStreamsDiscarded) {
  ::setenv("PELLIX_TEST_OLD", "old", 1);
  auto spec = shell("printf '%s|%s|' \"$PELLIX_TEST_OLD\" \"$PELLIX_TEST_NEW\"; env | grep -c PELLIX_TEST_OLD; "
                    "echo noise >&2");
  // The value holds a space and a second equals sign; only the first one separates name from
  // value.
  spec.env = {{"PELLIX_TEST_OLD", "replaced"}, {"PELLIX_TEST_NEW", "a b=c"}};
  spec.stderr_mode = ChildOutput::Discard;
  auto out = run_process(spec);
  ::unsetenv("PELLIX_TEST_OLD");
  ASSERT_TRUE(out.has_value());
  // The 1 is grep's count of the replaced variable; an old entry left beside the new one would
  // give 2.
  EXPECT_EQ(out->out, "replaced|a b=c|1\n");
  EXPECT_EQ(out->err, "");

  // The null device as stdin: the child reads end of file at once.
  auto null_in = run_process(shell("wc -c"), 10s);
  ASSERT_TRUE(null_in.has_value());
  EXPECT_EQ(null_in->out, "0\n");
  // The child's SIGPIPE is back at its default although ours is ignored.
  auto pipe_sig = run_process(shell("kill -PIPE $$; echo survived"), 10s);
  ASSERT_TRUE(pipe_sig.has_value());
  // An ignored signal stays ignored across exec, so without a reset the shell would outlive its
  // own kill and print the word.
  EXPECT_EQ(pipe_sig->status.text(), "signal 13");
  EXPECT_EQ(pipe_sig->out, "");
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  pid_t pid = -1;
  {
    auto child = spawn_process(shell("exec sleep 30"));
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    EXPECT_FALSE(process_gone(pid));
  }
  // The block above ended the ChildProcess, so its destructor must have killed and also waited.
  EXPECT_TRUE(process_gone(pid));
}

TEST(Process, ChildEndsWithTheThreadThatStartedIt) {
  ChildProcess child;
  std::thread starter([&] {
    auto c = spawn_process(shell("exec sleep 30"));
    if (c) child = std::move(*c);
  });
  starter.join();
  // The thread leaves child untouched when spawning fails, and this check catches that. The join
  // above makes the moved object visible here.
  ASSERT_GT(child.pid(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto st = child.wait();
  ASSERT_TRUE(st.has_value());
  // Nobody called kill() and the ChildProcess is still alive, so the signal can only follow from
  // the end of the starting thread.
  EXPECT_EQ(st->text(), "signal 9");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
}  // namespace pellix
