/*
 * Tests how the two face model files are downloaded, recognised as present and loaded. A loopback
 * server plays the hub: a test gives it file bytes and a way of answering, runs the download into
 * a scratch folder, then looks at the returned error, the files left on disk and the requests the
 * server recorded. The fixture replaces the published sizes and digests with those of two small
 * generated files, so the size and digest checks run on little data. The loading tests work on
 * local files, and the last one needs real models in a folder named by an environment variable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <fstream>
#include <mutex>

#include "base/hash.h"
#include "base/util.h"
#include "support/face_fixtures.h"
#include "faces/align.h"
#include "faces/models.h"
#include "support/http_server.h"
#include "support/scratch_dir.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A linear congruential generator: the same seed gives the same bytes on each run, and the
// unsigned arithmetic wraps by definition. The shift takes upper bits, which are better mixed than
// the low ones, and the cast cuts the result to eight. With seed 1 the first x is 1103527590;
// shifted by 23 that is 131, so the first byte is 0x83.
std::string pseudo_random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return s;
}

// How the hub answers for one file. A mode alters the response only; the stored bytes stay intact,
// so one file can go through several modes.
enum class Serve { Good, Short, Long, WrongDigest, NotFound, Drop };

// The model hub: /opencv/REPO/resolve/main/FILE, and redirect chains under
// /hop/N/ that end there.
class FakeFaceHub {
 public:
  FakeFaceHub() {
    auto& r = server_.routes();
    r.Get("/opencv/([^/]+)/resolve/main/([^/]+)",
          [this](const httplib::Request& req, httplib::Response& res) { serve(req.matches[2], res); });
    r.Get("/hop/(\\d+)/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      // /hop/3/x leads to /hop/2/x, then /hop/1/x, then /x, so the number in the path is exactly
      // the number of redirects. The pattern captures the rest without its leading slash, which is
      // put back here.
      res.set_redirect(left <= 1 ? "/" + std::string(req.matches[2])
                                 : "/hop/" + std::to_string(left - 1) + "/" + std::string(req.matches[2]));
    });
    server_.start();
  }
  void add(std::string name, std::string bytes, Serve mode = Serve::Good) {
    std::lock_guard lock(mu_);
    files_[name] = {std::move(bytes), mode};
  }
  void set_mode(const std::string& name, Serve mode) {
    std::lock_guard lock(mu_);
    // Meant for a name already added: operator[] would otherwise create an entry with empty bytes.
    files_[name].second = mode;
  }
  std::string url() const { return server_.url(); }
  std::string hops(int n) const { return server_.url() + "/hop/" + std::to_string(n); }
  std::vector<std::string> requests() {
    // The caller gets a copy, because a handler may append while the test is still comparing.
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // The name is recorded before it is looked up, so a refused request counts as well; redirect
  // hops do not pass here and leave no record. Bytes and mode are copied under the lock and the
  // response is built after its release.
  void serve(const std::string& name, httplib::Response& res) {
    std::string bytes;
    Serve mode;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(name);
      auto it = files_.find(name);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      bytes = it->second.first;
      mode = it->second.second;
    }
    switch (mode) {
      case Serve::Good: res.set_content(bytes, "application/octet-stream"); break;
      // The announced length matches the shortened body, so the HTTP exchange itself succeeds and
      // the loss shows only against the expected size or digest: 300000 bytes become 299999.
      case Serve::Short: res.set_content(bytes.substr(0, bytes.size() - 1), "application/octet-stream"); break;
      case Serve::WrongDigest:
        // One flipped bit keeps the size right, which leaves the digest to notice the change.
        bytes[bytes.size() / 2] ^= 1;
        res.set_content(bytes, "application/octet-stream");
        break;
      case Serve::NotFound: res.status = 404; break;
      case Serve::Long:
        // Without end (bounded at 256 MiB so a broken client cannot hang the test).
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
          static const std::string block(64 * 1024, 'x');
          // The offset counts bytes already sent, so the end comes after 4096 blocks of 64 KiB. A
          // chunked response announces no length, so a client has to count what arrives.
          if (offset >= (256u << 20)) {
            sink.done();
            return true;
          }
          return sink.write(block.data(), block.size());
        });
        break;
      case Serve::Drop: {
        const std::size_t half = bytes.size() / 2;
        // The full length is announced but the body stops halfway, so the client sees a broken
        // transfer and not a short file: of 300000 bytes 150000 are sent, and the next call
        // returns false.
        res.set_content_provider(bytes.size(), "application/octet-stream",
                                 [bytes, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset >= half) return false;  // cut the connection
                                   return sink.write(bytes.data() + offset, half - offset);
                                 });
        break;
      }
    }
  }

  test::LoopbackHttpServer server_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, Serve>> files_;
  std::vector<std::string> requests_;
};

// Two small files under the published names, with their own sizes and digests.
class FaceModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_[0] = pseudo_random_bytes(3000, 1);
    bytes_[1] = pseudo_random_bytes(300000, 2);
    const auto published = face_model_files();
    for (int i = 0; i < 2; ++i) {
      // sha256_file reads from disk, so the bytes pass through a scratch file. Both rounds reuse
      // this path, which lies outside dir() and leaves the models folder untouched.
      const fs::path tmp = scratch_ / "digest";
      ASSERT_TRUE(write_file_atomic(tmp, bytes_[i]).has_value());
      digests_[i] = *sha256_file(tmp);
      // Published names and repositories with local sizes and digests: the download asks for the
      // real paths but verifies against the small files.
      files_[i] = {published[i].file_name, published[i].repository, bytes_[i].size(), digests_[i]};
      hub_.add(std::string(published[i].file_name), bytes_[i]);
    }
    options_.files = files_;
    options_.hub_url = hub_.url();
    options_.limits.connect = 5s;
    options_.limits.stall = 10s;
  }
  // SetUp does not create this folder; the download has to make it.
  fs::path dir() const { return scratch_ / "models"; }
  std::string det() const { return std::string(files_[0].file_name); }
  std::string rec() const { return std::string(files_[1].file_name); }
  std::string on_disk(const std::string& name) {
    auto r = read_file(dir() / name);
    // A placeholder in place of an error lets EXPECT_EQ report an absent file as an ordinary
    // mismatch.
    return r ? *r : "<missing>";
  }
  bool exists(const std::string& name) { return fs::exists(dir() / name); }

  test::ScratchDir scratch_;
  FakeFaceHub hub_;
  std::array<std::string, 2> bytes_, digests_;
  std::array<FaceModelFile, 2> files_;
  FaceModelOptions options_;
};

// Size and digest failures share this text, so the cases that expect it do not tell which check
// fired.
const std::string kIntegrity = "Il modello dei volti scaricato non è integro ed è stato scartato.";

TEST_F(FaceModelDownload, FetchesWhatIsMissingOnly) {
  ASSERT_TRUE(download_face_models(dir(), options_).has_value());
  // The detector is first in the table and is fetched first; the failure tests rely on this order.
  EXPECT_EQ(hub_.requests(), (std::vector<std::string>{det(), rec()}));
  EXPECT_EQ(on_disk(det()), bytes_[0]);
  EXPECT_EQ(on_disk(rec()), bytes_[1]);
  EXPECT_FALSE(exists(det() + ".part"));
  EXPECT_TRUE(face_models_present(dir(), options_));

  // Both present: no request at all.
  ASSERT_TRUE(download_face_models(dir(), options_).has_value());
  EXPECT_EQ(hub_.requests().size(), 2u);

  // A recogniser one byte short counts as absent and is replaced; a stale
  // part file is overwritten.
  ASSERT_TRUE(write_file_atomic(dir() / rec(), bytes_[1].substr(1)).has_value());
  ASSERT_TRUE(write_file_atomic(dir() / (rec() + ".part"), "old attempt").has_value());
  EXPECT_FALSE(face_models_present(dir(), options_));
  ASSERT_TRUE(download_face_models(dir(), options_).has_value());
  // Only the recogniser is asked for again; the intact detector costs no request.
  EXPECT_EQ(hub_.requests(), (std::vector<std::string>{det(), rec(), rec()}));
  EXPECT_EQ(on_disk(rec()), bytes_[1]);
  EXPECT_FALSE(exists(rec() + ".part"));
}

TEST_F(FaceModelDownload, FailuresAndWhatTheyLeave) {
  struct Case {
    Serve mode;
    std::string message_prefix;  // empty: an Io error
    bool part_left;
  } cases[] = {
      {Serve::NotFound, "Download del riconoscimento volti non riuscito (", false},
      {Serve::Drop, "", false},
      {Serve::Short, kIntegrity, false},
      {Serve::WrongDigest, kIntegrity, false},
      {Serve::Long, kIntegrity, false},
  };
  for (const auto& c : cases) {
    // With the folder gone both files are missing, so each round fetches the detector properly and
    // then fails on the recogniser.
    fs::remove_all(dir());
    hub_.set_mode(rec(), c.mode);
    auto r = download_face_models(dir(), options_);
    ASSERT_FALSE(r.has_value()) << static_cast<int>(c.mode);
    if (c.message_prefix.empty()) {
      EXPECT_EQ(r.error().kind, AppErrorKind::Io) << r.error().text;
    } else {
      EXPECT_EQ(r.error().kind, AppErrorKind::Message);
      EXPECT_TRUE(r.error().text.starts_with(c.message_prefix)) << r.error().text;
    }
    if (c.mode == Serve::NotFound) {
      EXPECT_TRUE(r.error().text.ends_with(").")) << r.error().text;
      EXPECT_NE(r.error().text.find("404"), std::string::npos) << r.error().text;
    }
    EXPECT_EQ(exists(rec() + ".part"), c.part_left) << static_cast<int>(c.mode);
    EXPECT_FALSE(exists(rec()));
    EXPECT_EQ(on_disk(det()), bytes_[0]);  // the finished row stays
  }
}

TEST_F(FaceModelDownload, FollowsFiveRedirectsNotSix) {
  options_.hub_url = hub_.hops(5);
  ASSERT_TRUE(download_face_models(dir(), options_).has_value());
  EXPECT_EQ(on_disk(rec()), bytes_[1]);

  // Without this both files would count as present and the six redirects would not be tried at
  // all.
  fs::remove_all(dir());
  options_.hub_url = hub_.hops(6);
  auto r = download_face_models(dir(), options_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("Download del riconoscimento volti non riuscito (")) << r.error().text;
  // The detector is the first file, so the redirect limit already stops the download there.
  EXPECT_FALSE(exists(det()));
}

TEST_F(FaceModelDownload, NoConnectionWritesNothing) {
  options_.hub_url = "http://127.0.0.1:1";
  auto r = download_face_models(dir(), options_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("Download del riconoscimento volti non riuscito (")) << r.error().text;
  // is_empty throws when the path does not exist, so this also requires the folder to be there
  // after the failed connection.
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST(FaceModelFiles, PublishedTableAndPresenceBySize) {
  const auto files = face_model_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].file_name, "face_detection_yunet_2023mar.onnx");
  EXPECT_EQ(files[0].size, 232589u);
  EXPECT_EQ(files[1].repository, "face_recognition_sface");
  EXPECT_EQ(files[1].size, 38696353u);

  test::ScratchDir dir;
  // Makes a file of the wanted size without writing its contents: the stream truncates it and is
  // closed at the end of its block, then resize_file extends it with zeros. A second call on the
  // same name starts over.
  auto sparse = [&](std::string_view name, std::uint64_t size) {
    { std::ofstream(dir / name); }
    fs::resize_file(dir / name, size);
  };
  EXPECT_FALSE(face_models_present(dir.path()));
  sparse(files[0].file_name, files[0].size);
  EXPECT_FALSE(face_models_present(dir.path()));
  sparse(files[1].file_name, files[1].size - 1);
  EXPECT_FALSE(face_models_present(dir.path()));
  sparse(files[1].file_name, files[1].size);
  EXPECT_TRUE(face_models_present(dir.path()));
  // Present by size only: the damaged files fail to load.
  auto loaded = load_face_models(dir.path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().text.starts_with("Modello dei volti non caricato: ")) << loaded.error().text;
}

TEST(FaceModelFiles, PublicDownloadUsesTheProcessHub) {
  // The tests' process hub is a closed loopback port.
  test::ScratchDir dir;
  auto r = download_face_models(dir / "models");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("Download del riconoscimento volti non riuscito (")) << r.error().text;
  EXPECT_NE(r.error().text.find("127.0.0.1"), std::string::npos) << r.error().text;
}

TEST(FaceModelLoading, StandInsLoadAndBrokenFilesDoNot) {
  test::ScratchDir dir;
  test::StandInModels models(dir / "models");
  auto both = load_face_models(models.dir(), models.options());
  ASSERT_TRUE(both.has_value()) << both.error().text;
  EXPECT_EQ(both->detector.input_shape, (std::vector<int>{1, 3, 640, 640}));

  struct Case {
    const char* what;
    std::filesystem::path path;
    std::vector<int> shape;
  } cases[] = {
      {"random bytes", test::face_model_source("broken.onnx"), {1, 3, 640, 640}},
      {"missing", dir / "nothing.onnx", {1, 3, 112, 112}},
      {"wrong input shape", test::face_model_source("recognizer.onnx"), {1, 3, 64, 64}},
  };
  for (const auto& c : cases) {
    auto r = load_onnx_model(c.path, c.shape);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().text.starts_with("Modello dei volti non caricato: ")) << r.error().text;
    // The prefix alone is not enough: some detail of the cause has to follow it.
    EXPECT_GT(r.error().text.size(), std::string("Modello dei volti non caricato: ").size());
  }

  // A broken recogniser fails the pair.
  fs::copy_file(test::face_model_source("broken.onnx"), models.dir() / kFaceRecognizerFile,
                fs::copy_options::overwrite_existing);
  auto pair = load_face_models(models.dir(), models.options());
  ASSERT_FALSE(pair.has_value());
  EXPECT_TRUE(pair.error().text.starts_with("Modello dei volti non caricato: "));
}

// Runs only where PELLIX_TEST_FACE_MODELS names a folder with the published
// files; nothing here can fetch them.
TEST(PublishedFaceModels, LoadAndAnswerInShape) {
  const char* folder = std::getenv("PELLIX_TEST_FACE_MODELS");
  // An empty variable counts as unset; an empty path would otherwise point the checks below at the
  // current folder.
  if (!folder || !*folder) GTEST_SKIP() << "PELLIX_TEST_FACE_MODELS is not set";
  const fs::path dir(folder);
  ASSERT_TRUE(face_models_present(dir));
  for (const auto& f : face_model_files()) EXPECT_EQ(*sha256_file(dir / f.file_name), f.sha256);
  auto models = load_face_models(dir);
  ASSERT_TRUE(models.has_value()) << models.error().text;
  auto names = models->detector.net.getUnconnectedOutLayersNames();
  // Sorting makes the comparison independent of the order in which the network reports its
  // outputs. As text, bbox_16 sorts before bbox_8.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<cv::String>{"bbox_16", "bbox_32", "bbox_8", "cls_16", "cls_32", "cls_8", "kps_16",
                                             "kps_32", "kps_8", "obj_16", "obj_32", "obj_8"}));
  const int shape[] = {1, 3, 640, 640};
  cv::Mat zeros(4, shape, CV_32F, cv::Scalar(0));
  models->detector.net.setInput(zeros);
  std::vector<cv::Mat> outs;
  models->detector.net.forward(outs, std::vector<cv::String>{"cls_8", "bbox_16", "kps_32"});
  // One value per grid cell: at stride 8 a side of 640 has 80 cells, and 80 × 80 = 6400. Stride 16
  // gives 40 × 40 = 1600 cells with four box values each, stride 32 gives 20 × 20 = 400 cells with
  // ten keypoint values each.
  EXPECT_EQ(outs[0].total(), 6400u);
  EXPECT_EQ(outs[1].total(), 1600u * 4);
  EXPECT_EQ(outs[2].total(), 400u * 10);
  Image grey(112, 112, 3);
  std::fill(grey.pixels.begin(), grey.pixels.end(), 128);
  auto e = embed_face(models->recognizer, FaceTransform{}, grey);
  ASSERT_TRUE(e.has_value()) << e.error().text;
  EXPECT_EQ(e->size(), 128u);
  // Sums the squares without taking the root; for a vector of length 1 the sum is 1 as well.
  float norm = 0;
  for (float v : *e) norm += v * v;
  EXPECT_NEAR(norm, 1.0f, 1e-4);
}

}  // namespace
}  // namespace pellix
