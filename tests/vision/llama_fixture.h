// Helpers for tests against the llama-server stand-in: environment changes
// undone at the end of a test, program folders holding copies of the
// stand-in, and its log.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scratch_dir.h"
#include "vision/models.h"

namespace pellix::test {

// Sets and unsets environment variables, restoring every one it touched.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Copies the stand-in to `target` (a real file: the search refuses links).
inline std::filesystem::path place_fake_llama(const std::filesystem::path& target) {
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(PELLIX_FAKE_LLAMA_SERVER, target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

// The stand-in's log, one JSON object per line.
inline std::vector<nlohmann::json> read_fake_log(const std::filesystem::path& log) {
  std::vector<nlohmann::json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

inline std::vector<nlohmann::json> fake_events(const std::filesystem::path& log, const std::string& event) {
  std::vector<nlohmann::json> out;
  for (auto& j : read_fake_log(log))
    if (j.value("event", "") == event) out.push_back(j);
  return out;
}

// Waits up to `limit` for a log event.
inline std::optional<nlohmann::json> wait_fake_event(const std::filesystem::path& log, const std::string& event,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto found = fake_events(log, event);
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// True once no process with this id exists (a reaped child).
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A stand-in set up for one test: its log in a scratch folder and the
// environment variables that steer it.
struct FakeLlama {
  ScratchDir dir;
  EnvGuard env;
  std::filesystem::path log = dir / "fake.log";
  std::filesystem::path program = place_fake_llama(dir / "bin" / "llama-server");

  FakeLlama() {
    env.set("FAKE_LLAMA_LOG", log.string());
    for (const char* v : {"FAKE_LLAMA_EXIT", "FAKE_LLAMA_GPU_EXIT", "FAKE_LLAMA_READY_MS", "FAKE_LLAMA_DIE_AFTER",
                          "FAKE_LLAMA_FIRST", "FAKE_LLAMA_SECOND", "FAKE_LLAMA_TOKEN_MS", "FAKE_LLAMA_MODE",
                          "FAKE_LLAMA_SCRIPT", "FAKE_LLAMA_ANSWERS", "FAKE_LLAMA_DEVICES", "FAKE_LLAMA_DEVICES_STDERR",
                          "FAKE_LLAMA_DEVICES_HANG_MS",
                          "PELLIX_LLAMA_CPU", "PELLIX_LLAMA_SERVER", "PELLIX_VISION_URL", "PELLIX_VISION_MODEL"}) {
      env.unset(v);
    }
  }
  std::vector<nlohmann::json> events(const std::string& event) const { return fake_events(log, event); }
};

// A database path in dir/lib whose models folder exists, holding (with_models)
// the model files at their real sizes (sparse) with their markers.
inline std::filesystem::path library_with_models(const std::filesystem::path& dir, bool with_models) {
  const std::filesystem::path db = dir / "lib" / "library.sqlite";
  const std::filesystem::path models = vision_models_dir(db);
  std::filesystem::create_directories(models);
  if (with_models) {
    for (const auto& f : vision_model_files()) {
      std::ofstream(models / f.file_name).close();
      std::filesystem::resize_file(models / f.file_name, f.size);
      std::ofstream(models / (std::string(f.file_name) + ".ok")) << f.sha256;
    }
  }
  return db;
}

}  // namespace pellix::test
