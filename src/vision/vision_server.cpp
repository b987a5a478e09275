// The reader handle and the llama-server child process: locating the program,
// starting it on a free loopback port and waiting until it is ready.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/http.h"
#include "base/text.h"
#include "base/util.h"
#include "vision/models.h"
#include "vision/vision.h"

namespace pellix {

namespace {

using Clock = std::chrono::steady_clock;

// The value of an environment variable that exists and is valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Readable metadata, neither a folder nor a symbolic link.
bool is_plain_file(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(p, ec);
  if (ec || !std::filesystem::exists(st)) return false;
  return st.type() != std::filesystem::file_type::directory && st.type() != std::filesystem::file_type::symlink;
}

// A free TCP port on 127.0.0.1, chosen by the system (the listener is closed again).
Result<int> pick_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(AppError::io(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(AppError::io(err));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

// The exit check of the readiness wait: the error for a child that has
// ended; none while it runs or when the check itself fails.
std::optional<AppError> stopped_at_start(ChildProcess& child) {
  auto status = child.try_wait();
  if (!status || !*status) return std::nullopt;
  return AppError::message(fmt::format("Il lettore dei numeri si è fermato all'avvio ({}).", (*status)->text()));
}

}  // namespace

VisionReader::VisionReader(VisionReader&& other) noexcept
    : server_process(std::exchange(other.server_process, std::nullopt)),
      base_url(std::move(other.base_url)),
      model_name(std::move(other.model_name)),
      api_key(std::move(other.api_key)),
      prefetched(std::move(other.prefetched)) {}

VisionReader& VisionReader::operator=(VisionReader&& other) noexcept {
  if (this != &other) {
    stop_llama_server(*this);
    server_process = std::exchange(other.server_process, std::nullopt);
    base_url = std::move(other.base_url);
    model_name = std::move(other.model_name);
    api_key = std::move(other.api_key);
    prefetched = std::move(other.prefetched);
  }
  return *this;
}

VisionReader::~VisionReader() { stop_llama_server(*this); }

void stop_llama_server(VisionReader& reader) {
  if (!reader.server_process) return;
  (void)reader.server_process->kill();
  (void)reader.server_process->wait();
  reader.server_process.reset();
}

std::optional<std::filesystem::path> running_program_dir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path() || self.parent_path().empty()) return std::nullopt;
  return self.parent_path();
}

std::optional<VisionReader> vision_reader_from_env() {
  auto url = env_text("PELLIX_VISION_URL");
  if (!url) return std::nullopt;
  while (!url->empty() && url->back() == '/') url->pop_back();
  VisionReader reader;
  reader.base_url = std::move(*url);
  reader.model_name = env_text("PELLIX_VISION_MODEL").value_or("");
  return reader;
}

std::optional<std::filesystem::path> locate_llama_server(const std::optional<std::filesystem::path>& program_dir) {
  if (auto named = env_text("PELLIX_LLAMA_SERVER")) {
    if (is_plain_file(*named)) return std::filesystem::path(*named);
    return std::nullopt;
  }
  if (!program_dir) return std::nullopt;
  for (const char* rel : {"../Resources/llama/llama-server", "llama/llama-server", "llama-server"}) {
    const auto p = *program_dir / rel;
    if (is_plain_file(p)) return p;
  }
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // An empty entry would mean the current folder; it is not searched.
    if (!folder.empty()) {
      const auto p = std::filesystem::path(folder) / "llama-server";
      if (is_plain_file(p)) return p;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<VisionReader> spawn_llama_server(const std::filesystem::path& program, const std::filesystem::path& models_dir,
                                        const LlamaServerTimings& timings) {
  auto port = pick_free_port();
  if (!port) return fail(port.error());
  const std::string key = new_uuid_v4();
  const bool cpu_only = std::getenv("PELLIX_LLAMA_CPU") != nullptr;

  ProcessSpec spec;
  spec.args = {program.string(),
               "--model",
               (models_dir / kVisionLanguageModelFile).string(),
               "--mmproj",
               (models_dir / kVisionProjectorFile).string(),
               "--host",
               "127.0.0.1",
               "--port",
               std::to_string(*port),
               "--ctx-size",
               "4096",
               "--parallel",
               "1",
               "--no-webui",
               "--jinja",
               "--n-gpu-layers",
               cpu_only ? "0" : "99"};
  if (cpu_only) spec.args.push_back("--no-mmproj-offload");
  // llama-server reads LLAMA_API_KEY for its key; on the command line it
  // would be visible to every local user in the process list.
  spec.env = {{"LLAMA_API_KEY", key}};
  auto child = spawn_process(spec);
  if (!child) return fail(AppError::message(fmt::format("Il lettore dei numeri non è partito: {}", child.error().text)));

  VisionReader reader;
  reader.server_process = std::move(*child);
  reader.base_url = fmt::format("http://127.0.0.1:{}", *port);
  reader.api_key = key;

  const auto deadline = Clock::now() + timings.ready_limit;
  HttpRequest probe;
  probe.url = reader.base_url + "/health";
  probe.total_limit = timings.probe_limit;
  while (true) {
    if (Clock::now() >= deadline) {
      return fail(AppError::message("Il lettore dei numeri non ha risposto in tempo."));  // the reader stops the server
    }
    auto answer = http_request(probe);
    if (answer && answer->status < 400) {
      // A server that ended while another program answers on its port is no
      // server of ours: that program would get the key and every photo.
      if (auto stopped = stopped_at_start(*reader.server_process)) return fail(*stopped);
      return reader;
    }
    if (auto stopped = stopped_at_start(*reader.server_process)) return fail(*stopped);
    std::this_thread::sleep_for(timings.probe_pause);
  }
}

std::optional<VisionReader> start_vision_reader(const std::filesystem::path& db_path,
                                                const VisionStartOptions& options) {
  if (auto reader = vision_reader_from_env()) return reader;
  const auto models_dir = vision_models_dir(db_path);
  if (!vision_models_present(models_dir)) return std::nullopt;

  std::vector<std::filesystem::path> candidates;
  if (auto found = locate_llama_server(options.program_dir)) candidates.push_back(std::move(*found));
  if (options.program_dir) {
    auto cpu = *options.program_dir / "llama" / "cpu" / "llama-server";
    if (is_plain_file(cpu)) candidates.push_back(std::move(cpu));
  }
  std::optional<AppError> last;
  for (const auto& program : candidates) {
    auto reader = spawn_llama_server(program, models_dir, options.timings);
    if (reader) return std::move(*reader);
    last = std::move(reader.error());
  }
  if (last) std::fputs(fmt::format("lettore visivo non avviato: {}\n", describe_app_error(*last)).c_str(), stderr);
  return std::nullopt;
}

}  // namespace pellix
