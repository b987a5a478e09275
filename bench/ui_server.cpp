// The local UI server under wrk: GET of an unknown /api/ path with the token
// (every check, the hand-off to the request thread, the route table, the 404)
// at 1, 6 and 32 connections, beside a minimal cpp-httplib server that gives
// the same bytes, in the same run.
#include <httplib.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/process.h"
#include "serve/server.h"
#include "support/seed.h"
#include "support/ui_server.h"

namespace {

struct WrkFigures {
  double requests_per_second = 0;
  double p99_ms = 0;
};

// Brings a wrk latency to milliseconds: "250us" gives 0.25 and "1.2s" gives 1200, while a value in
// "ms" passes unchanged.
double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

std::optional<WrkFigures> run_wrk(std::uint16_t port, int connections, const std::string& token) {
  // wrk refuses to run with fewer connections than threads, so 1 connection gets 1 thread, while 6
  // and 32 get 4.
  const int threads = connections < 4 ? connections : 4;
  pellix::ProcessSpec spec;
  spec.args = {"wrk", "-t", std::to_string(threads), "-c", std::to_string(connections), "-d", "3s", "--latency"};
  // The peer is called with an empty token and so gets no header.
  if (!token.empty()) {
    spec.args.push_back("-H");
    spec.args.push_back("X-Pellix-Token: " + token);
  }
  spec.args.push_back("http://127.0.0.1:" + std::to_string(port) + "/api/unknown");
  spec.stdout_mode = pellix::ChildOutput::Capture;
  auto out = pellix::run_process(spec, std::chrono::seconds(30));
  if (!out || !out->status.success()) return std::nullopt;
  std::smatch rps, p99;
  if (!std::regex_search(out->out, rps, std::regex("Requests/sec:\\s+([0-9.]+)"))) return std::nullopt;
  // This is the 99% line that --latency adds; its number and unit are captured apart for to_ms.
  if (!std::regex_search(out->out, p99, std::regex("99%\\s+([0-9.]+)(us|ms|s)"))) return std::nullopt;
  // The path is unknown, so 404 is the right answer and wrk must report non-2xx responses. Without
  // that line the run measured something else and its figures are dropped.
  if (out->out.find("Non-2xx or 3xx responses") == std::string::npos) {
    std::fprintf(stderr, "wrk saw no 404 answers:\n%s\n", out->out.c_str());
    return std::nullopt;
  }
  return WrkFigures{std::stod(rps[1]), to_ms(std::stod(p99[1]), p99[2])};
}

}  // namespace

int main() {
  pellix::ProcessSpec probe;
  probe.args = {"wrk", "-v"};
  // Asks only whether wrk could be run; its exit status is not looked at.
  if (!pellix::run_process(probe)) {
    std::printf("ui_server: wrk is not installed\n");
    return 0;
  }
  pellix::test::TempLibrary dir;
  // Port 0 lets the system pick a free port, which is read back through ours.port().
  pellix::test::TestUiServer ours(pellix::build_server_state(dir.db_path(), "127.0.0.1:0"));

  // The peer gets TCP_NODELAY too: without it each answer waits ~40 ms for
  // a delayed ACK and the comparison would say nothing.
  httplib::Server peer;
  peer.set_tcp_nodelay(true);
  peer.Get("/api/unknown", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"non trovato"})", "application/json");
  });
  // Binding happens before the thread starts, so the port is known here; the loop below then waits
  // until the peer accepts requests.
  const int peer_port = peer.bind_to_any_port("127.0.0.1");
  std::thread peer_thread([&] { peer.listen_after_bind(); });
  while (!peer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::printf("ui_server: GET /api/unknown with the token, wrk 3 s per run\n");
  std::printf("%-12s %14s %14s %8s %12s %12s %8s\n", "connections", "ours req/s", "peer req/s", "ratio", "ours p99 ms",
              "peer p99 ms", "ratio");
  bool targets_met = true;
  for (int connections : {1, 6, 32}) {
    // The two servers are loaded one after the other, so they don't compete for the processor
    // during a run.
    const auto a = run_wrk(ours.port(), connections, ours.token());
    const auto b = run_wrk(static_cast<std::uint16_t>(peer_port), connections, {});
    if (!a || !b) {
      std::printf("%-12d wrk failed\n", connections);
      targets_met = false;
      continue;
    }
    const double rps_ratio = a->requests_per_second / b->requests_per_second;
    const double p99_ratio = a->p99_ms / b->p99_ms;
    std::printf("%-12d %14.0f %14.0f %8.2f %12.3f %12.3f %8.2f\n", connections, a->requests_per_second,
                b->requests_per_second, rps_ratio, a->p99_ms, b->p99_ms, p99_ratio);
    // The ratios are judged at 6 connections alone. For example, 60000 against 100000 req/s gives
    // 0.60, and a p99 of 2 ms against 1 ms gives 2.0, which meets both targets.
    if (connections == 6) targets_met = rps_ratio >= 0.5 && p99_ratio <= 3.0;
  }
  std::printf("targets at 6 connections (>= 0.5 x peer req/s, p99 <= 3 x peer): %s\n",
              targets_met ? "met" : "NOT met");
  // stop() makes listen_after_bind return, so the join can finish; destroying a thread that is
  // still joinable would end the program.
  peer.stop();
  peer_thread.join();
  return 0;
}
