// A stand-in for llama-server in tests: it takes llama-server's command line,
// answers GET /health (503 while "loading", then 200) and streams a
// chat-completion answer with token probabilities on POST
// /v1/chat/completions for the bearer key found in LLAMA_API_KEY.
//
// Everything it does is set by environment variables:
//   FAKE_LLAMA_LOG        file that receives one JSON object per line: the
//                         start (argv, LLAMA_API_KEY, pid), each chat request
//                         (Authorization, model, the image's longer side) and
//                         the end of each stream ("completed" or "hangup")
//   FAKE_LLAMA_EXIT       exit at once with this code
//   FAKE_LLAMA_GPU_EXIT   exit with this code unless the program lies in a
//                         folder named "cpu" (the GPU build fails, the CPU
//                         build works)
//   FAKE_LLAMA_READY_MS   /health answers 503 for this long after the start
//   FAKE_LLAMA_DIE_AFTER  exit when a chat request comes after this many
//   FAKE_LLAMA_FIRST      tokens for images whose longer side exceeds 640,
//                         a JSON array of [text, probability] pairs
//   FAKE_LLAMA_SECOND     tokens for images of at most 640 (default: FIRST)
//   FAKE_LLAMA_SCRIPT     a file read at every chat request; its members
//                         "first" and "second", when present, replace the two
//                         token lists above
//   FAKE_LLAMA_TOKEN_MS   pause before each token chunk
//   FAKE_LLAMA_ANSWERS    a JSON array of token lists: the n-th chat request
//                         gets the n-th (the last repeats), over FIRST/SECOND
//   FAKE_LLAMA_DEVICES    what "--list-devices" prints (on stdout, or on
//                         stderr when FAKE_LLAMA_DEVICES_STDERR is set) before
//                         it waits FAKE_LLAMA_DEVICES_HANG_MS and exits 0
//   FAKE_LLAMA_MODE       comma-separated flags:
//     never_ready  /health always 503
//     no_logprobs  chunks carry content only
//     crlf         lines end in "\r\n"
//     keepalive    a ": keep-alive" line before every chunk
//     long_line    the first token chunk carries padding beyond 8 KiB
//     bad_json     a data line that is not JSON after the role chunk
//     bad_utf8     a data line holding a byte that is not UTF-8
//     status500    the chat route answers 500
//     stall        the chat stream sends its role chunk, then nothing for 30 s
//     squatter     exit 50 ms after the start, leaving behind a process that
//                  takes the port and answers /health 200 (it logs its pid,
//                  and ends by itself after 20 s)
// A command line holding "--api-key" makes it exit at once with code 3: the
// key must come through the environment only.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

std::mutex log_mutex;

void log_line(const json& j) {
  const std::string path = env("FAKE_LLAMA_LOG");
  if (path.empty()) return;
  std::lock_guard lock(log_mutex);
  const std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::set<std::string> modes() {
  std::set<std::string> out;
  std::stringstream ss(env("FAKE_LLAMA_MODE"));
  for (std::string m; std::getline(ss, m, ',');)
    if (!m.empty()) out.insert(m);
  return out;
}

std::string base64_decode(std::string_view in) {
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else break;
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xFF));
    }
  }
  return out;
}

// Width and height from a JPEG's frame header, or zeros.
std::pair<int, int> jpeg_size(std::string_view b) {
  std::size_t i = 2;
  while (i + 9 < b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return {0, 0};
    const unsigned m = static_cast<unsigned char>(b[i + 1]);
    const std::size_t len = (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      const int h = (static_cast<unsigned char>(b[i + 5]) << 8) | static_cast<unsigned char>(b[i + 6]);
      const int w = (static_cast<unsigned char>(b[i + 7]) << 8) | static_cast<unsigned char>(b[i + 8]);
      return {w, h};
    }
    i += 2 + len;
  }
  return {0, 0};
}

json tokens_from(const std::string& text, const char* fallback) {
  const std::string t = text.empty() ? fallback : text;
  return json::parse(t, nullptr, false);
}

json token_chunk(const std::string& text, double probability, bool logprobs, std::size_t pad) {
  json choice = {{"delta", {{"content", text}}}, {"index", 0}};
  if (logprobs) {
    const double lp = probability > 0 ? std::log(probability) : -1e9;
    choice["logprobs"] = {{"content", json::array({{{"token", text}, {"logprob", lp}, {"bytes", json::array()}}})}};
  }
  json chunk = {{"choices", json::array({choice})}, {"object", "chat.completion.chunk"}};
  if (pad) chunk["padding"] = std::string(pad, 'x');
  return chunk;
}

void run_squatter(int port) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return;
  setsid();
  while (getppid() == parent) usleep(5000);
  httplib::Server s;
  s.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"ok\"}", "application/json");
  });
  log_line({{"event", "squatter"}, {"pid", getpid()}});
  std::thread([&s] {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    s.stop();
  }).detach();
  s.listen("127.0.0.1", port);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  const char* key_env = std::getenv("LLAMA_API_KEY");
  log_line({{"event", "start"},
            {"argv", args},
            {"api_key", key_env ? json(key_env) : json(nullptr)},
            {"pid", getpid()}});

  std::string host = "127.0.0.1", gpu_layers;
  int port = 0;
  bool key_arg = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--host" && has_value) host = args[i + 1];
    if (args[i] == "--port" && has_value) port = std::atoi(args[i + 1].c_str());
    if (args[i] == "--n-gpu-layers" && has_value) gpu_layers = args[i + 1];
    if (args[i] == "--api-key") key_arg = true;
  }
  if (args.size() == 2 && args[1] == "--list-devices") {
    const std::string text = env("FAKE_LLAMA_DEVICES");
    std::FILE* stream = std::getenv("FAKE_LLAMA_DEVICES_STDERR") ? stderr : stdout;
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
    std::this_thread::sleep_for(std::chrono::milliseconds(env_long("FAKE_LLAMA_DEVICES_HANG_MS", 0)));
    return 0;
  }
  if (key_arg) return 3;
  if (const long code = env_long("FAKE_LLAMA_EXIT", -1); code >= 0) return static_cast<int>(code);
  if (const long code = env_long("FAKE_LLAMA_GPU_EXIT", -1); code >= 0) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.parent_path().filename() != "cpu") return static_cast<int>(code);
  }
  const auto mode = modes();
  if (mode.contains("squatter")) {
    run_squatter(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 1;
  }

  const std::string key = key_env ? key_env : "";
  const auto started = Clock::now();
  const auto ready_after = std::chrono::milliseconds(env_long("FAKE_LLAMA_READY_MS", 0));
  const long die_after = env_long("FAKE_LLAMA_DIE_AFTER", -1);
  const long token_ms = env_long("FAKE_LLAMA_TOKEN_MS", 0);
  const json first = tokens_from(env("FAKE_LLAMA_FIRST"), "[[\"NONE\",0.9]]");
  const json second = tokens_from(env("FAKE_LLAMA_SECOND"), env("FAKE_LLAMA_FIRST", "[[\"NONE\",0.9]]").c_str());
  std::atomic<long> requests{0};
  const json answers = tokens_from(env("FAKE_LLAMA_ANSWERS"), "null");
  std::atomic<std::size_t> answered{0};

  httplib::Server server;
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    if (mode.contains("never_ready") || Clock::now() - started < ready_after) {
      res.status = 503;
      res.set_content("{\"error\":{\"code\":503,\"message\":\"Loading model\"}}", "application/json");
      return;
    }
    res.set_content("{\"status\":\"ok\"}", "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    if (die_after >= 0 && ++requests > die_after) _exit(4);
    const std::string auth = req.get_header_value("Authorization");
    const json body = json::parse(req.body, nullptr, false);
    int side = 0, width = 0, height = 0;
    std::string model;
    if (!body.is_discarded()) {
      model = body.value("model", "");
      const auto url = body.value(json::json_pointer("/messages/0/content/1/image_url/url"), std::string());
      const std::string prefix = "data:image/jpeg;base64,";
      if (url.starts_with(prefix)) {
        std::tie(width, height) = jpeg_size(base64_decode(std::string_view(url).substr(prefix.size())));
        side = std::max(width, height);
      }
    }
    log_line({{"event", "chat"}, {"auth", auth}, {"model", model}, {"side", side}, {"width", width}, {"height", height}, {"bytes", req.body.size()}});
    if (key.empty() || auth != "Bearer " + key) {
      res.status = 401;
      res.set_content("{\"error\":{\"code\":401,\"message\":\"Invalid API Key\"}}", "application/json");
      return;
    }
    if (mode.contains("status500")) {
      res.status = 500;
      res.set_content("{\"error\":{\"code\":500,\"message\":\"boom\"}}", "application/json");
      return;
    }
    const std::string eol = mode.contains("crlf") ? "\r\n" : "\n";
    std::vector<std::string> lines;
    const auto data = [&](const std::string& payload) {
      if (mode.contains("keepalive")) lines.push_back(": keep-alive" + eol + eol);
      lines.push_back("data: " + payload + eol + eol);
    };
    data(json{{"choices", json::array({{{"delta", {{"role", "assistant"}}}, {"index", 0}}})}}.dump());
    if (mode.contains("bad_json")) lines.push_back("data: {\"choices\": [" + eol + eol);
    if (mode.contains("bad_utf8")) lines.push_back("data: {\"x\":\"\xff\xfe\"}" + eol + eol);
    const std::size_t stall_at = lines.size();
    const bool small = side > 0 && side <= 640;
    json tokens = small ? second : first;
    if (const std::string script = env("FAKE_LLAMA_SCRIPT"); !script.empty()) {
      std::ifstream in(script);
      const json j = json::parse(in, nullptr, false);
      const char* member = small ? "second" : "first";
      if (!j.is_discarded() && j.contains(member)) tokens = j[member];
    }
    if (answers.is_array() && !answers.empty()) {
      tokens = answers[std::min<std::size_t>(answered++, answers.size() - 1)];
    }
    bool padded = false;
    for (const auto& t : tokens) {
      const std::size_t pad = mode.contains("long_line") && !padded ? 9000 : 0;
      padded = true;
      data(token_chunk(t.at(0).get<std::string>(), t.at(1).get<double>(), !mode.contains("no_logprobs"), pad)
               .dump());
    }
    data(json{{"choices", json::array({{{"delta", json::object()}, {"finish_reason", "stop"}, {"index", 0}}})}}
             .dump());
    lines.push_back("data: [DONE]" + eol + eol);
    const bool stall = mode.contains("stall");
    res.set_chunked_content_provider(
        "text/event-stream", [lines, stall, stall_at, token_ms](std::size_t, httplib::DataSink& sink) {
          for (std::size_t i = 0; i < lines.size(); ++i) {
            if (stall && i == stall_at) std::this_thread::sleep_for(std::chrono::seconds(30));
            if (i > 0 && token_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(token_ms));
            if (!sink.write(lines[i].data(), lines[i].size())) {
              log_line({{"event", "hangup"}, {"sent", i}});
              return false;
            }
          }
          log_line({{"event", "completed"}});
          sink.done();
          return true;
        });
  });
  if (!server.bind_to_port(host, port)) return 1;
  server.listen_after_bind();
  return 0;
}
