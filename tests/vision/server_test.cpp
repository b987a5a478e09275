/*
 * Checks how a reader for the vision model is obtained: from an endpoint named in the environment,
 * or by finding and starting a local llama-server. A fake server stands in for the program. It
 * records its command line and key as a "start" event and takes its behaviour, such as a late
 * start or an exit code, from FAKE_LLAMA variables. The tests go from the single steps, reading
 * the environment, locating and spawning, to start_vision_reader, which joins them and tries one
 * program after another. Those variables have to be set before the spawn that should see them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "llama_fixture.h"
#include "base/text.h"
#include "base/util.h"
#include "vision/models.h"
#include "vision/vision.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Short limits so failing waits end quickly.
constexpr LlamaServerTimings kFast{3000ms, 500ms, 50ms};

// Position 0 is the program. As the full list in the spawn test shows, 2 is the model path and 8
// the port, and the other tests rely on these positions.
std::vector<std::string> argv_of(const nlohmann::json& start) { return start.at("argv").get<std::vector<std::string>>(); }

// Trailing slashes are all removed, so the value "/" leaves an empty base yet still counts as set
// and gives a reader. Such a reader has no key and owns no process.
TEST(VisionReaderFromEnv, AddressAndModel) {
  test::EnvGuard env;
  env.unset("PELLIX_VISION_URL");
  env.unset("PELLIX_VISION_MODEL");
  EXPECT_FALSE(vision_reader_from_env());

  struct Case {
    const char* url;
    std::optional<std::string> model;
    const char* base;
  };
  const Case cases[] = {{"http://10.0.0.2:8080//", "qwen", "http://10.0.0.2:8080"},
                        {"/", std::nullopt, ""},
                        {"http://h/v1", std::nullopt, "http://h/v1"}};
  for (const auto& c : cases) {
    env.set("PELLIX_VISION_URL", c.url);
    if (c.model) env.set("PELLIX_VISION_MODEL", *c.model);
    else env.unset("PELLIX_VISION_MODEL");
    auto r = vision_reader_from_env();
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->base_url, c.base);
    EXPECT_EQ(r->model_name, c.model.value_or(""));
    EXPECT_FALSE(r->api_key);
    EXPECT_FALSE(r->server_process);
    EXPECT_TRUE(r->prefetched.entries.empty());
  }
  // Values that are not valid UTF-8 count as unset.
  env.set("PELLIX_VISION_MODEL", "bad\xff");
  // Only the model name is bad here, and the URL of the last case is still set, so a reader exists
  // and its name falls back to empty.
  EXPECT_EQ(vision_reader_from_env()->model_name, "");
  env.set("PELLIX_VISION_URL", "http://h\xff");
  EXPECT_FALSE(vision_reader_from_env());
}

TEST(LocateLlamaServer, PlacesInOrderLinksAndFoldersRefused) {
  test::ScratchDir dir;
  test::EnvGuard env;
  env.unset("PELLIX_LLAMA_SERVER");
  const fs::path prog = dir / "app" / "bin";
  const fs::path path_dir = dir / "onpath";
  fs::create_directories(prog);
  fs::create_directories(path_dir);
  // The list starts with a folder that does not exist and an empty entry. The search has to get
  // past both to reach the folder that will hold the program.
  env.set("PATH", (dir / "empty").string() + "::" + path_dir.string());

  EXPECT_FALSE(locate_llama_server(prog));
  EXPECT_FALSE(locate_llama_server(std::nullopt));
  test::place_fake_llama(path_dir / "llama-server");
  EXPECT_EQ(locate_llama_server(prog), path_dir / "llama-server");
  // Without a program folder nothing is searched, not even PATH.
  EXPECT_FALSE(locate_llama_server(std::nullopt));

  // A folder and a link in the program folder never count.
  fs::create_directories(prog / "llama-server");
  fs::create_directories(prog / "llama");
  // The link leads to a program that is accepted under its own path, so it can be refused only for
  // being a link.
  fs::create_symlink(path_dir / "llama-server", prog / "llama" / "llama-server");
  EXPECT_EQ(locate_llama_server(prog), path_dir / "llama-server");

  // Each program placed from here on wins over those already there, which shows the order from
  // last to first: PATH, the program folder, its llama folder, then Resources. The earlier files
  // stay in place, since removing them would hide the order.
  fs::remove(prog / "llama-server");
  test::place_fake_llama(prog / "llama-server");
  EXPECT_EQ(locate_llama_server(prog), prog / "llama-server");
  fs::remove(prog / "llama" / "llama-server");
  test::place_fake_llama(prog / "llama" / "llama-server");
  EXPECT_EQ(locate_llama_server(prog), prog / "llama" / "llama-server");
  test::place_fake_llama(dir / "app" / "Resources" / "llama" / "llama-server");
  // The result keeps the ".." as it was joined. fs::path compares element by element, so a
  // normalised path would not be equal.
  EXPECT_EQ(locate_llama_server(prog), prog / "../Resources/llama/llama-server");

  // PELLIX_LLAMA_SERVER alone decides.
  env.set("PELLIX_LLAMA_SERVER", (dir / "missing").string());
  // Usable programs still lie in the other places, but a variable that names a missing file must
  // not fall back to them.
  EXPECT_FALSE(locate_llama_server(prog));
  env.set("PELLIX_LLAMA_SERVER", (path_dir / "llama-server").string());
  // The variable works even without a program folder, unlike the search.
  EXPECT_EQ(locate_llama_server(std::nullopt), path_dir / "llama-server");
  fs::create_symlink(path_dir / "llama-server", dir / "link");
  env.set("PELLIX_LLAMA_SERVER", (dir / "link").string());
  EXPECT_FALSE(locate_llama_server(prog));
}

TEST(SpawnLlamaServer, CommandLineKeyInEnvironmentAndReadiness) {
  for (const bool cpu : {false, true}) {
    SCOPED_TRACE(cpu);
    test::FakeLlama fake;
    // The fake holds back its readiness for 400 ms, so a spawn that returned as soon as the
    // process ran would fail the time check below.
    fake.env.set("FAKE_LLAMA_READY_MS", "400");
    if (cpu) fake.env.set("PELLIX_LLAMA_CPU", "");  // set, though empty
    const fs::path models = fake.dir / "models";
    const auto t0 = std::chrono::steady_clock::now();
    auto reader = spawn_llama_server(fake.program, models);
    ASSERT_TRUE(reader) << describe_app_error(reader.error());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);  // the 503 answers were waited out
    ASSERT_TRUE(reader->server_process);
    ASSERT_TRUE(reader->api_key);
    EXPECT_TRUE(is_uuid_text(*reader->api_key));
    EXPECT_EQ(to_lower_ascii(*reader->api_key), *reader->api_key);
    EXPECT_EQ(reader->model_name, "");

    const auto starts = fake.events("start");
    ASSERT_EQ(starts.size(), 1u);
    const auto args = argv_of(starts[0]);
    // Guards the access to args[8]. The port is picked anew for each spawn, so it is read from the
    // recorded command line and then compared with base_url.
    ASSERT_GE(args.size(), 9u);
    const std::string port = args[8];
    EXPECT_EQ(reader->base_url, "http://127.0.0.1:" + port);
    std::vector<std::string> want = {fake.program.string(),
                                     "--model", (models / "Qwen3VL-2B-Instruct-Q4_K_M.gguf").string(),
                                     "--mmproj", (models / "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf").string(),
                                     "--host", "127.0.0.1", "--port", port, "--ctx-size", "4096", "--parallel", "1",
                                     "--no-webui", "--jinja", "--n-gpu-layers", cpu ? "0" : "99"};
    if (cpu) want.push_back("--no-mmproj-offload");
    // The whole list is compared, so an extra argument, such as the key, would fail here.
    EXPECT_EQ(args, want);
    // The key reaches the server through its environment only.
    EXPECT_EQ(starts[0].at("api_key"), *reader->api_key);

    // The pid is read first, because the assignment destroys the reader, and with it the process
    // owner, before the check.
    const pid_t pid = reader->server_process->pid();
    reader = fail(AppError::message("dropped"));
    EXPECT_TRUE(test::process_gone(pid));
  }
}

TEST(SpawnLlamaServer, FailuresStopTheProcessWithTheirTexts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  };
  // Two texts separate the causes: a server that exits is reported at once with its exit code, and
  // one that keeps running without becoming ready is reported when the limit has passed.
  const Case cases[] = {
      {"exits at once", {{"FAKE_LLAMA_EXIT", "7"}}, "Il lettore dei numeri si è fermato all'avvio (exit code: 7)."},
      {"never ready", {{"FAKE_LLAMA_MODE", "never_ready"}}, "Il lettore dei numeri non ha risposto in tempo."},
      // Another program answers on the port once the server has exited: no reader.
      {"port taken", {{"FAKE_LLAMA_MODE", "squatter"}}, "Il lettore dei numeri si è fermato all'avvio (exit code: 1)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeLlama fake;
    for (const auto& [k, v] : c.env) fake.env.set(k, v);
    const auto t0 = std::chrono::steady_clock::now();
    auto reader = spawn_llama_server(fake.program, fake.dir / "models", kFast);
    // The second program outlives the server that started it and does not belong to the reader, so
    // the test ends it itself. This comes before the assertions on the reader, which could leave
    // the test early and keep it running.
    if (std::string(c.name) == "port taken") {
      auto squatter = test::wait_fake_event(fake.log, "squatter");
      ASSERT_TRUE(squatter);
      ::kill(squatter->at("pid").get<pid_t>(), SIGKILL);
    }
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind, AppErrorKind::Message);
    EXPECT_EQ(reader.error().text, c.want);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, kFast.ready_limit + 2s);
    if (std::string(c.name) == "never ready") {
      // Only this case has to use up the whole limit. The others may end as soon as the exit is
      // seen.
      EXPECT_GE(took, kFast.ready_limit);
    }
    const auto starts = fake.events("start");
    ASSERT_EQ(starts.size(), 1u);
    // No reader was returned that could own the process, so the spawn must have ended it itself
    // before reporting the failure.
    EXPECT_TRUE(test::process_gone(starts[0].at("pid").get<pid_t>()));
  }

  test::ScratchDir dir;
  const fs::path not_exec = dir / "llama-server";
  // The temporary stream is closed at the end of the statement, before the mode is set. Mode 0644
  // has no execute bit, so the start itself fails and the system's reason appears in the text
  // instead of an exit code.
  std::ofstream(not_exec) << "#!/bin/sh\n";
  ::chmod(not_exec.c_str(), 0644);
  auto denied = spawn_llama_server(not_exec, dir / "models", kFast);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text, "Il lettore dei numeri non è partito: Permission denied");
}

TEST(StartVisionReader, EnvironmentModelsAndCandidates) {
  test::FakeLlama fake;
  const fs::path prog = fake.dir / "app";
  fs::create_directories(prog);
  // Points PATH at a folder that does not exist, so a llama-server installed on the machine cannot
  // be picked up.
  fake.env.set("PATH", (fake.dir / "nothing").string());
  const VisionStartOptions options{prog, kFast};

  // The environment's endpoint needs no model files.
  const fs::path bare = test::library_with_models(fake.dir / "bare", false);
  fake.env.set("PELLIX_VISION_URL", "http://127.0.0.1:9/");
  auto from_env = start_vision_reader(bare, options);
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->base_url, "http://127.0.0.1:9");
  EXPECT_FALSE(from_env->server_process);
  // While this variable is set its endpoint wins, so it must go before the local search can be
  // tested.
  fake.env.unset("PELLIX_VISION_URL");

  // Missing model files, or no program: none and no message.
  test::place_fake_llama(prog / "llama" / "llama-server");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(start_vision_reader(bare, options));
  const fs::path db = test::library_with_models(fake.dir / "full", true);
  EXPECT_FALSE(start_vision_reader(db, VisionStartOptions{std::nullopt, kFast}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fake.events("start").empty());
}

TEST(StartVisionReader, GpuBuildFailsThenCpuBuildStarts) {
  test::FakeLlama fake;
  const fs::path prog = fake.dir / "app";
  const fs::path gpu = test::place_fake_llama(prog / "llama" / "llama-server");
  const fs::path cpu = test::place_fake_llama(prog / "llama" / "cpu" / "llama-server");
  fake.env.set("PATH", (fake.dir / "nothing").string());
  // Lets the first program exit with code 9 while the CPU build starts normally, so one
  // environment serves both attempts.
  fake.env.set("FAKE_LLAMA_GPU_EXIT", "9");
  const fs::path db = test::library_with_models(fake.dir.path(), true);

  testing::internal::CaptureStderr();
  auto reader = start_vision_reader(db, VisionStartOptions{prog, kFast});
  // The failed first attempt stays silent, since a later candidate gave a reader.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(reader);
  const auto starts = fake.events("start");
  ASSERT_EQ(starts.size(), 2u);
  const auto first = argv_of(starts[0]), second = argv_of(starts[1]);
  EXPECT_EQ(first[0], gpu.string());
  EXPECT_EQ(second[0], cpu.string());
  EXPECT_EQ(first[2], (vision_models_dir(db) / "Qwen3VL-2B-Instruct-Q4_K_M.gguf").string());
  // Port and key are made anew for each attempt. The reader therefore has to carry the values of
  // the second start, as the next checks confirm.
  EXPECT_NE(first[8], second[8]) << "a new port";
  EXPECT_NE(starts[0].at("api_key"), starts[1].at("api_key")) << "a new key";
  EXPECT_EQ(starts[1].at("api_key"), *reader->api_key);
  EXPECT_EQ(reader->base_url, "http://127.0.0.1:" + second[8]);
  // The first process must be gone as well, though the reader owns only the second.
  EXPECT_TRUE(test::process_gone(starts[0].at("pid").get<pid_t>()));
  const pid_t pid = reader->server_process->pid();
  reader.reset();
  EXPECT_TRUE(test::process_gone(pid));
}

TEST(StartVisionReader, EveryCandidateFailsWithOneLine) {
  test::FakeLlama fake;
  const fs::path prog = fake.dir / "app";
  test::place_fake_llama(prog / "llama" / "llama-server");
  const fs::path cpu = test::place_fake_llama(prog / "llama" / "cpu" / "llama-server");
  fake.env.set("PATH", (fake.dir / "nothing").string());
  fake.env.set("FAKE_LLAMA_EXIT", "5");
  const fs::path db = test::library_with_models(fake.dir.path(), true);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(start_vision_reader(db, VisionStartOptions{prog, kFast}));
  // Two programs fail, yet a single line is printed, carrying the text of a spawn failure behind a
  // fixed prefix.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "lettore visivo non avviato: Il lettore dei numeri si è fermato all'avvio (exit code: 5).\n");
  EXPECT_EQ(fake.events("start").size(), 2u);

  // A PELLIX_LLAMA_SERVER naming no file leaves only the CPU build.
  fake.env.set("PELLIX_LLAMA_SERVER", (fake.dir / "missing").string());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(start_vision_reader(db, VisionStartOptions{prog, kFast}));
  // The text is dropped, but the call is needed to end the capture and give stderr back.
  testing::internal::GetCapturedStderr();
  const auto starts = fake.events("start");
  // The event log still holds the two starts from above, so one more makes three, and index 2 is
  // the new one.
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(argv_of(starts[2])[0], cpu.string());
}

}  // namespace
}  // namespace pellix
