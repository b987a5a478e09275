/*
 * Runs the model download against a local HTTP server that can refuse, cut, stall or corrupt its
 * answers. The fixture builds two files of pseudo-random bytes, hashes them into a table and
 * points the download options at the hub. A test prepares the models folder, picks a mode for a
 * file, calls run(), then compares the folder, the progress calls and the hub's request log. That
 * log grows through the whole test, while the progress list restarts with each run(). The last
 * test leaves the hub aside and checks the built-in table with sparse files of the real sizes.
 */
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/hash.h"
#include "base/util.h"
#include "support/http_server.h"
#include "support/scratch_dir.h"
#include "vision/models.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Far below 1 MiB, so this file arrives as a single chunk and yields one chunk call of the
// progress function.
constexpr std::uint64_t kSmall = 3000;
constexpr std::uint64_t kLarge = (5u << 20) / 2;  // 2.5 MiB: two full chunks and a half
constexpr std::uint64_t kTotal = kSmall + kLarge;

// A linear congruential generator: the same seed gives the same bytes on each run, and two seeds
// give two different files. The cast keeps bits 23 to 30 of the state, because the low bits of
// such a generator repeat with short periods.
std::string pseudo_random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return s;
}

// An unreadable file turns into a fixed text, so a comparison fails with a readable difference
// instead of dereferencing an empty result.
std::string file_bytes(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<unreadable>");
}

// ASSERT_TRUE returns from the enclosing void function, here put itself. The test is marked as
// failed, but its body goes on after the call.
void put(const fs::path& p, std::string_view bytes) { ASSERT_TRUE(write_file_atomic(p, bytes).has_value()); }

// Normal honours a Range. The other modes drop it first, so those with a body answer 200 from byte
// 0 even when the client asked to resume.
enum class Mode { Normal, IgnoreRange, NotFound, ServerError, Short, WrongBytes, Cut, Stall };

// The model hub: files under /hub/, redirect chains under /hop/N/.
class FakeHub {
 public:
  // The routes are registered before the server starts. A path /hop/N/ costs exactly N redirects:
  // /hop/2/x leads to /hop/1/x, and that leads to /hub/x.
  explicit FakeHub(std::map<std::string, std::string> files) : files_(std::move(files)) {
    auto& r = server_.routes();
    r.Get("/hub/(.*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    r.Get("/hop/(\\d+)/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      res.set_redirect(left <= 1 ? "/hub/" + std::string(req.matches[2])
                                 : "/hop/" + std::to_string(left - 1) + "/" + std::string(req.matches[2]));
    });
    server_.start();
  }
  // The flag goes up before the stop, so a body provider in Stall leaves its sleep loop at the
  // next 10 ms step instead of holding its thread for up to 10 s.
  ~FakeHub() {
    quit_ = true;
    server_.stop();
  }

  std::string base() const { return server_.url() + "/hub"; }
  std::string hops(int n) const { return server_.url() + "/hop/" + std::to_string(n); }
  void set_mode(const std::string& name, Mode m) {
    // Requests are handled on the server's threads while the test changes modes and reads the log,
    // so modes_ and requests_ are touched only under mu_.
    std::lock_guard lock(mu_);
    modes_[name] = m;
  }
  // "path range" per request that reached a file, in order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    // A base URL that ends in a slash gives /hub//lm.gguf, whose capture is "/lm.gguf". Stripping
    // the slashes finds the file, while the log below keeps the path as it was sent.
    std::string name = req.matches[1];
    while (name.starts_with('/')) name.erase(0, 1);
    Mode mode;
    {
      std::lock_guard lock(mu_);
      // Logged before the lookup, with "-" for a request without Range, such as "/hub/lm.gguf -"
      // or "/hub/lm.gguf bytes=100-". Redirect hops do not pass through here, so a redirected
      // download shows only its final request.
      requests_.push_back(req.path + " " + (req.has_header("Range") ? req.get_header_value("Range") : "-"));
      mode = modes_.contains(name) ? modes_[name] : Mode::Normal;
    }
    // files_ is filled by the constructor and not changed later, so it is read without the lock.
    // The reference to the body also stays valid for the content provider, which runs after this
    // function has returned.
    const auto it = files_.find(name);
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    const std::string& body = it->second;
    // The fake's own range handling is turned off where the mode answers 200.
    auto whole = [&] {
      // The library slices the body by req.ranges after the handler returns. With the list empty
      // it sends the body whole, and the explicit 200 stands.
      const_cast<httplib::Request&>(req).ranges.clear();
      res.status = 200;
    };
    switch (mode) {
      case Mode::Normal:  // the library answers a Range with 206 itself
        res.set_content(body, "application/octet-stream");
        break;
      case Mode::IgnoreRange:
        whole();
        res.set_content(body, "application/octet-stream");
        break;
      case Mode::NotFound:
        whole();
        res.status = 404;
        res.set_content("{\"error\":\"Entry not found\"}", "application/json");
        break;
      case Mode::ServerError:
        whole();
        res.status = 500;
        break;
      case Mode::Short:
        whole();
        // The announced length matches the shortened body, 2990 bytes for lm.gguf, so the transfer
        // itself ends normally. The client can notice the loss only by comparing with its table.
        res.set_content(body.substr(0, body.size() - 10), "application/octet-stream");
        break;
      case Mode::WrongBytes: {
        whole();
        std::string bad = body;
        // Flips one bit of the middle byte. The size stays right, so only the digest can reveal
        // the damage.
        bad[bad.size() / 2] ^= 0x40;
        res.set_content(bad, "application/octet-stream");
        break;
      }
      case Mode::Cut:
      case Mode::Stall:
        whole();
        // The full size is announced but only the first half is sent, 1500 of 3000 bytes. At the
        // next call the offset is no longer 0: Cut returns false at once, which breaks off the
        // answer, and Stall first stays silent far longer than the client's 500 ms limit.
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this, &body, mode](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) {
                                     sink.write(body.data(), body.size() / 2);
                                     return true;
                                   }
                                   if (mode == Mode::Stall) {
                                     for (int i = 0; i < 1000 && !quit_; ++i) std::this_thread::sleep_for(10ms);
                                   }
                                   return false;
                                 });
        break;
    }
  }

  std::map<std::string, std::string> files_;
  std::mutex mu_;
  std::map<std::string, Mode> modes_;
  std::vector<std::string> requests_;
  std::atomic<bool> quit_{false};
  // Declared last, so it is destroyed first, while the maps, the mutex and the flag its handlers
  // use still exist.
  test::LoopbackHttpServer server_;
};

class VisionDownload : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so small_ and large_ are filled
  // before hub_ is built from them. Both digests go through one scratch file outside the models
  // folder, overwritten for the second.
  VisionDownload()
      : small_(pseudo_random_bytes(kSmall, 1)), large_(pseudo_random_bytes(kLarge, 2)),
        hub_({{"lm.gguf", small_}, {"proj.gguf", large_}}) {
    put(scratch_ / "digest-src", small_);
    small_digest_ = *sha256_file(scratch_ / "digest-src");
    put(scratch_ / "digest-src", large_);
    large_digest_ = *sha256_file(scratch_ / "digest-src");
    table_ = {VisionModelFile{"lm.gguf", kSmall, small_digest_}, VisionModelFile{"proj.gguf", kLarge, large_digest_}};
    options_.files = table_;
    options_.base_url = hub_.base();
    options_.limits.connect = 2s;
    // This limit reappears in the client's text that the stall case looks for, so the two must
    // change together.
    options_.limits.stall = 500ms;
  }

  fs::path dir() const { return scratch_ / "models"; }
  // Clearing first means calls_ holds the progress of the latest run only. The models folder is
  // not created here, so a fresh run also shows that the download creates it.
  Result<void> run() {
    calls_.clear();
    return download_vision_models(dir(), [this](std::uint64_t d, std::uint64_t t) { calls_.emplace_back(d, t); },
                                  options_);
  }
  bool present() const { return vision_models_present(dir(), table_); }
  // Puts a row in its finished state, the file plus its ".ok" marker, so that the download skips
  // it. It also creates the folder that later put() calls in a test write into.
  void make_present(const std::string& name, const std::string& bytes, const std::string& digest) {
    fs::create_directories(dir());
    put(dir() / name, bytes);
    put(dir() / (name + ".ok"), digest);
  }

  test::ScratchDir scratch_;
  std::string small_, large_, small_digest_, large_digest_;
  FakeHub hub_;
  std::vector<VisionModelFile> table_;
  VisionDownloadOptions options_;
  Calls calls_;
};

TEST_F(VisionDownload, FreshDownloadFetchesVerifiesAndMarksEveryRow) {
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(present());
  EXPECT_EQ(file_bytes(dir() / "lm.gguf"), small_);
  EXPECT_EQ(file_bytes(dir() / "proj.gguf"), large_);
  EXPECT_EQ(file_bytes(dir() / "lm.gguf.ok"), small_digest_);
  EXPECT_EQ(file_bytes(dir() / "proj.gguf.ok"), large_digest_);
  EXPECT_FALSE(fs::exists(dir() / "lm.gguf.part"));
  EXPECT_FALSE(fs::exists(dir() / "proj.gguf.part"));
  EXPECT_EQ(hub_.requests(), (std::vector<std::string>{"/hub/lm.gguf -", "/hub/proj.gguf -"}));
  // After every chunk of 1 MiB and when each row is finished.
  const Calls want = {{kSmall, kTotal},
                      {kSmall, kTotal},
                      {kSmall + (1u << 20), kTotal},
                      {kSmall + (2u << 20), kTotal},
                      {kTotal, kTotal},
                      {kTotal, kTotal}};
  // lm.gguf gives two calls, one for its only chunk and one for the finished row. proj.gguf goes
  // on from 3000: 1051576 after 1 MiB, 2100152 after 2 MiB, then 2624440 both for the last half
  // chunk and for the end of the row.
  EXPECT_EQ(calls_, want);

  // A second run finds both present and asks for nothing.
  ASSERT_TRUE(run().has_value());
  // A row that is already present still counts its full size in one call, so the progress reaches
  // the total without a transfer.
  EXPECT_EQ(calls_, (Calls{{kSmall, kTotal}, {kTotal, kTotal}}));
  EXPECT_EQ(hub_.requests().size(), 2u);
}

// The second row is made present in each case, so new requests in the log can come only from
// lm.gguf.
TEST_F(VisionDownload, StartingStatesOfTheFirstRow) {
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::vector<std::string> requests;  // of the first row
  };
  const Case cases[] = {
      {"complete file without marker is fetched again",
       [&] { put(dir() / "lm.gguf", small_); },
       {"/hub/lm.gguf -"}},
      {"partial file of the full size is only verified", [&] { put(dir() / "lm.gguf.part", small_); }, {}},
      {"partial of 100 bytes resumes from byte 100",
       [&] { put(dir() / "lm.gguf.part", small_.substr(0, 100)); },
       {"/hub/lm.gguf bytes=100-"}},
      {"oversized partial is deleted and fetched whole",
       [&] { put(dir() / "lm.gguf.part", small_ + "extra"); },
       {"/hub/lm.gguf -"}},
      {"marker of a file with the wrong size does not count",
       [&] {
         // The file has 2999 bytes and its marker holds the right digest. The size check has to
         // overrule the marker for the row to be fetched again.
         put(dir() / "lm.gguf", small_.substr(1));
         put(dir() / "lm.gguf.ok", small_digest_);
       },
       {"/hub/lm.gguf -"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    make_present("proj.gguf", large_, large_digest_);
    c.setup();
    // The hub's log is not reset between cases, so the entries from this index on are those of the
    // current case.
    const auto before = hub_.requests().size();
    ASSERT_TRUE(run().has_value()) << c.what;
    const auto all = hub_.requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.requests) << c.what;
    EXPECT_TRUE(present()) << c.what;
    EXPECT_EQ(file_bytes(dir() / "lm.gguf"), small_) << c.what;
    EXPECT_FALSE(fs::exists(dir() / "lm.gguf.part")) << c.what;
    EXPECT_EQ(calls_.back(), (std::pair<std::uint64_t, std::uint64_t>{kTotal, kTotal})) << c.what;
  }
}

// The first row is present and gives exactly one progress call, so calls_[1] is the first chunk of
// proj.gguf. With 206 it reads 3000 + 100 + 1048576 = 1051676, and with 200 the held 100 bytes no
// longer count, which gives 1051576.
TEST_F(VisionDownload, AppendOrTruncateFollowsTheFinalAnswer) {
  // 206 appends to the 100 bytes held; 200 (range ignored) starts over. Both
  // also behind a redirect, where the final answer decides.
  struct Case {
    Mode mode;
    int hops;
    std::uint64_t first_progress;
  };
  const Case cases[] = {{Mode::Normal, 0, 100 + (1u << 20)},
                        {Mode::IgnoreRange, 0, 1u << 20},
                        {Mode::Normal, 2, 100 + (1u << 20)},
                        {Mode::IgnoreRange, 2, 1u << 20}};
  for (const auto& c : cases) {
    fs::remove_all(dir());
    make_present("lm.gguf", small_, small_digest_);
    put(dir() / "proj.gguf.part", large_.substr(0, 100));
    hub_.set_mode("proj.gguf", c.mode);
    options_.base_url = c.hops ? hub_.hops(c.hops) : hub_.base();
    ASSERT_TRUE(run().has_value()) << static_cast<int>(c.mode) << " hops " << c.hops;
    // The hub logs only the request behind the last hop, so this also shows that the Range header
    // survives the redirects.
    EXPECT_EQ(hub_.requests().back(), "/hub/proj.gguf bytes=100-");
    // If the body of a 200 were appended to the 100 bytes held, the file would start with them
    // twice and differ here.
    EXPECT_EQ(file_bytes(dir() / "proj.gguf"), large_);
    ASSERT_GE(calls_.size(), 2u);
    EXPECT_EQ(calls_[1].first, kSmall + c.first_progress) << static_cast<int>(c.mode);
  }
}

TEST_F(VisionDownload, FailuresAndWhatTheyLeave) {
  const std::string not_done =
      "). Controlla la connessione e riprova: riprende da dove si era fermato.";
  const std::string cut = "). Riprova: riprende da dove si era fermato.";
  const std::string integrity = "Il file scaricato non è integro ed è stato scartato. Riprova il download.";
  struct Case {
    std::string what;
    Mode mode;
    std::string prefix;    // of the message
    std::string suffix;    // of the message
    std::string inside;    // part of the client's text
    // Each case starts with 100 bytes held. A refusal leaves them alone and a failed integrity
    // check removes the file. Cut and Stall answer 200, so the 1500 bytes received replace the 100
    // instead of following them.
    std::int64_t part_after;  // bytes of lm.gguf.part afterwards, -1 for none
  };
  const Case cases[] = {
      {"404", Mode::NotFound, "Download non riuscito (", not_done, "404", 100},
      {"500", Mode::ServerError, "Download non riuscito (", not_done, "500", 100},
      {"short body", Mode::Short, integrity, "", "", -1},
      {"wrong bytes", Mode::WrongBytes, integrity, "", "", -1},
      {"body cut mid-way", Mode::Cut, "Download interrotto (", cut, "", kSmall / 2},
      {"stall", Mode::Stall, "Download interrotto (", cut, "no data received for 500 ms", kSmall / 2},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    put(dir() / "lm.gguf.part", small_.substr(0, 100));
    hub_.set_mode("lm.gguf", c.mode);
    auto r = run();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, AppErrorKind::Message);
    const std::string& m = r.error().text;
    EXPECT_TRUE(m.starts_with(c.prefix) && m.ends_with(c.suffix)) << c.what << ": " << m;
    EXPECT_NE(m.find(c.inside), std::string::npos) << c.what << ": " << m;
    if (c.part_after < 0) {
      EXPECT_FALSE(fs::exists(dir() / "lm.gguf.part")) << c.what;
    } else {
      EXPECT_EQ(file_bytes(dir() / "lm.gguf.part"), small_.substr(0, static_cast<std::size_t>(c.part_after)))
          << c.what;
    }
    EXPECT_FALSE(present()) << c.what;
    EXPECT_FALSE(hub_.requests().back().starts_with("/hub/proj.gguf")) << c.what;  // the first failure ends it
  }

  // The cut file resumes from where it stopped.
  hub_.set_mode("lm.gguf", Mode::Normal);
  ASSERT_TRUE(run().has_value());
  // The folder is not cleared after the loop, so this run resumes the 1500 bytes left by the stall
  // case. The entry is the last but one because proj.gguf is requested after it.
  EXPECT_EQ(hub_.requests()[hub_.requests().size() - 2], "/hub/lm.gguf bytes=" + std::to_string(kSmall / 2) + "-");
  EXPECT_TRUE(present());
}

TEST_F(VisionDownload, RequestFailuresBeforeAnyAnswer) {
  // Finds a port with no listener: binding to port 0 lets the kernel choose one, getsockname reads
  // the choice, and closing the socket frees it. The number has to be read before the close.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "closed port"},
      {hub_.hops(6), "six redirects"},
  };
  for (const auto& [base, what] : cases) {
    fs::remove_all(dir());
    options_.base_url = base;
    auto r = run();
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_TRUE(r.error().text.starts_with("Download non riuscito (")) << what << ": " << r.error().text;
    EXPECT_FALSE(fs::exists(dir() / "lm.gguf.part")) << what;  // nothing was opened
  }
  // Five redirects are followed and six are refused, so this pair of values pins the limit.
  options_.base_url = hub_.hops(5);
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(present());
}

TEST_F(VisionDownload, EarlierRowStaysPresentWhenALaterOneFails) {
  hub_.set_mode("proj.gguf", Mode::ServerError);
  ASSERT_FALSE(run().has_value());
  EXPECT_TRUE(vision_models_present(dir(), std::span(table_).first(1)));
  EXPECT_FALSE(present());
  // The last call is the one for the finished first row. The refused second row adds no progress
  // of its own.
  EXPECT_EQ(calls_.back(), (std::pair<std::uint64_t, std::uint64_t>{kSmall, kTotal}));
}

TEST_F(VisionDownload, FileSystemFailuresAreIo) {
  // A regular file stands where a parent folder is needed, so creating the models folder fails.
  // The empty request log shows that this happens before the hub is contacted.
  put(scratch_ / "file", "x");
  auto folder = download_vision_models(scratch_ / "file" / "models", {}, options_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, AppErrorKind::Io);
  EXPECT_TRUE(hub_.requests().empty());

  // A partial file that cannot be opened for writing.
  fs::create_directories(dir() / "lm.gguf.part");
  auto part = run();
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(part.error().kind, AppErrorKind::Io);
  // Opening a folder for writing fails with EISDIR, and the error has to carry that system code
  // unchanged.
  EXPECT_EQ(part.error().code, EISDIR);
  EXPECT_FALSE(present());
}

TEST_F(VisionDownload, BaseFromTheEnvironmentIsUsedUnchanged) {
  // An empty base_url makes the download take its base from the environment. The variable is
  // removed right after the run, before the assertion that could leave the test early, so later
  // tests do not inherit it.
  options_.base_url.clear();
  ::setenv("PELLIX_MODEL_BASE_URL", (hub_.base() + "/").c_str(), 1);
  EXPECT_EQ(vision_model_base_url(), hub_.base() + "/");
  auto r = run();
  ::unsetenv("PELLIX_MODEL_BASE_URL");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(hub_.requests().front(), "/hub//lm.gguf -");
  EXPECT_EQ(vision_model_base_url(), model_hub_url() + "/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/main");
}

TEST(VisionModels, TableFolderAndPresenceWithFilesOfTheRealSizes) {
  const auto files = vision_model_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].file_name, "Qwen3VL-2B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(files[0].size, 1107409952u);
  EXPECT_EQ(files[1].file_name, "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf");
  EXPECT_EQ(files[1].size, 445053216u);
  EXPECT_EQ(files[0].size + files[1].size, kVisionModelsTotalBytes);

  // The models folder sits beside the library file. A path without a parent folder, or an empty
  // one, gives the relative folder "models".
  EXPECT_EQ(vision_models_dir("/data/Pellix/library.sqlite"), fs::path("/data/Pellix/models"));
  EXPECT_EQ(vision_models_dir("library.sqlite"), fs::path("models"));
  EXPECT_EQ(vision_models_dir(""), fs::path("models"));

  test::ScratchDir dir;
  // The inner braces close the stream before the resize. resize_file then sets the length without
  // writing data, so files of more than 1 GB take almost no space where the file system supports
  // holes.
  auto sparse = [&](std::string_view name, std::uint64_t size) {
    { std::ofstream(dir / name); }
    fs::resize_file(dir / name, size);
  };
  auto all_present = [&] {
    for (const auto& f : files) {
      sparse(f.file_name, f.size);
      // Presence goes by the file's size and by a marker that is a regular file. The marker's text
      // is not compared with a digest, which is why any text will do.
      put(dir / (std::string(f.file_name) + ".ok"), "not read");
    }
  };
  const std::string lm(files[0].file_name), proj(files[1].file_name);
  struct Case {
    std::string what;
    std::function<void()> change;
    bool present;
  };
  const Case cases[] = {
      {"both with markers", [] {}, true},
      {"a marker missing", [&] { fs::remove(dir / (proj + ".ok")); }, false},
      {"a marker that is a folder", [&] {
         fs::remove(dir / (lm + ".ok"));
         fs::create_directory(dir / (lm + ".ok"));
       }, false},
      {"one byte short", [&] { sparse(lm, files[0].size - 1); }, false},
      {"one byte long", [&] { sparse(proj, files[1].size + 1); }, false},
      {"a file missing", [&] { fs::remove(dir / proj); }, false},
  };
  for (const auto& c : cases) {
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    // Each case begins from a complete folder and spoils one thing, so a false result can be put
    // down to that one change.
    all_present();
    c.change();
    EXPECT_EQ(vision_models_present(dir.path()), c.present) << c.what;
  }
}

}  // namespace
}  // namespace pellix
