/*
 * Checks how a photo becomes the JPEG sent to the vision model, and how the reader prepares photos
 * ahead of time. The first tests write fixture images to a scratch folder, pass them to
 * prepare_vision_image and decode the result again to compare sizes, colours and channels. The
 * queue tests replace the preparation with one from Gate, which blocks until released, so they can
 * look at the queue while its workers are surely still running. Results reach a test through the
 * worker's wait(), even after the worker has left the queue or the reader is gone.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "support/image_fixtures.h"
#include "thumbs/thumbs.h"
#include "vision/vision.h"

namespace pellix {
namespace {

using namespace std::chrono_literals;

// Mean absolute difference of two images of one size and layout.
double mean_diff(const Image& a, const Image& b) {
  // Images of different shape get a value far above the possible maximum of 255, so a "less than"
  // check fails instead of reading past the smaller buffer.
  if (a.width != b.width || a.height != b.height || a.channels != b.channels) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
  return sum / static_cast<double>(a.pixels.size());
}

// The longer side becomes 1024 and the other follows by the same factor, rounded to nearest: 1000
// × 1024 / 3001 = 341.2 gives 341, and 3 × 1024 / 2000 = 1.54 gives 2, where cutting off would
// give 1.
TEST(PrepareVisionImage, SizesFollowTheFitRule) {
  test::ScratchDir dir;
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  // Smaller photos are enlarged; 1024 × 1024 stays; each side is rounded.
  const Case cases[] = {{800, 600, 1024, 768}, {1024, 1024, 1024, 1024}, {4000, 3000, 1024, 768},
                        {3001, 1000, 1024, 341}, {10, 5000, 2, 1024}, {2000, 3, 1024, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const auto path = dir / "p.jpg";
    test::write_bytes(path, test::make_jpeg(test::photo_like_image(c.w, c.h, 3), 90));
    auto prepared = prepare_vision_image(path);
    ASSERT_TRUE(prepared) << describe_app_error(prepared.error());
    EXPECT_EQ(prepared->image.width, c.want_w);
    EXPECT_EQ(prepared->image.height, c.want_h);
    auto back = decode_jpeg(prepared->jpeg);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, c.want_w);
    EXPECT_EQ(back->height, c.want_h);
    EXPECT_EQ(back->channels, 3u);
  }
}

TEST(PrepareVisionImage, ReducedDecodeMatchesTheFullScaling) {
  // A large photo is decoded at a DCT scale first; the picture must match
  // fitting the fully decoded photo.
  test::ScratchDir dir;
  const auto path = dir / "big.jpg";
  test::write_bytes(path, test::make_jpeg(test::photo_like_image(3000, 2000, 5), 92));
  auto prepared = prepare_vision_image(path);
  ASSERT_TRUE(prepared);
  auto full = decode_jpeg(*read_file(path));
  ASSERT_TRUE(full);
  const Image want = resize_fit(*full, 1024, 1024);
  // Scaling in two steps cannot match pixel for pixel, so a mean difference below 3 of 255 levels
  // is allowed.
  EXPECT_LT(mean_diff(prepared->image, want), 3.0);
  // The JPEG is the image at quality 85.
  EXPECT_EQ(prepared->jpeg, *encode_jpeg(prepared->image, 85));
}

TEST(PrepareVisionImage, UprightAfterScalingAndAlphaDropped) {
  test::ScratchDir dir;
  // Orientation 6 (a quarter turn clockwise): a stored 2000 × 1000 picture is
  // sent as 512 × 1024, its stored bottom-left (blue) now top-left.
  const auto turned = dir / "turned.jpg";
  test::write_bytes(turned, test::make_jpeg_with_exif(test::quadrant_image(2000, 1000),
                                                      {{test::tiff_short(test::kTagOrientation, {6})}, {}}, 90));
  auto up = prepare_vision_image(turned);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->image.width, 512u);
  ASSERT_EQ(up->image.height, 1024u);
  // Column 100 of row 100 lies well inside the top-left quadrant, which is 256 × 512 after the
  // turn, so blurred edges do not reach it. The tolerance of 30 leaves room for JPEG loss.
  const std::uint8_t* tl = up->image.row(100) + 100 * up->image.channels;
  const auto blue = test::quadrant_colour(2);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(tl[c], blue[c], 30) << c;

  // A PNG with alpha is sent as an RGB JPEG.
  const auto png = dir / "alpha.PNG";
  // The upper-case extension must be accepted too. The height comes from 200 × 1024 / 300 =
  // 682.67, rounded to 683.
  test::write_bytes(png, test::make_png(300, 200, PNG_COLOR_TYPE_RGB_ALPHA, 8,
                                        [](std::uint32_t, std::uint32_t, std::uint32_t ch) { return ch == 3 ? 10 : 200; }));
  auto from_png = prepare_vision_image(png);
  ASSERT_TRUE(from_png) << describe_app_error(from_png.error());
  auto back = decode_jpeg(from_png->jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->channels, 3u);
  EXPECT_EQ(back->width, 1024u);
  EXPECT_EQ(back->height, 683u);
}

TEST(PrepareVisionImage, FailuresAreImageErrors) {
  test::ScratchDir dir;
  test::write_bytes(dir / "broken.jpg", test::strip_quant_tables(test::make_jpeg(test::quadrant_image(64, 64))));
  // The bytes are a valid JPEG, so the refusal can come only from the file's extension. A missing
  // file also has to report kind Image, not Io.
  test::write_bytes(dir / "photo.tif", test::make_jpeg(test::quadrant_image(64, 64)));
  for (const char* name : {"broken.jpg", "photo.tif", "missing.jpg"}) {
    auto r = prepare_vision_image(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, AppErrorKind::Image) << name;
    EXPECT_FALSE(r.error().text.empty()) << name;
  }
}

TEST(EncodeVisionJpeg, GreyAndRgbaBecomeRgb) {
  for (std::uint32_t channels : {1u, 2u, 3u, 4u}) {
    auto jpeg = encode_vision_jpeg(test::quadrant_image(40, 30, channels));
    ASSERT_TRUE(jpeg) << channels;
    auto back = decode_jpeg(*jpeg);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->channels, 3u) << channels;
  }
  // An image without pixels must come back as an error instead of reaching the encoder.
  auto empty = encode_vision_jpeg(Image{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, AppErrorKind::Image);
}

// A preparation that blocks until released, counting its runs. Held by
// shared pointer: detached workers may outlive the test's scope.
struct Gate : std::enable_shared_from_this<Gate> {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> started{0}, ended{0};

  std::function<Result<PreparedVisionImage>(const std::filesystem::path&)> preparer() {
    // The callable owns a share of the gate, so a worker that outlives the test still finds the
    // mutex and the flag alive. This needs a Gate made with make_shared, because shared_from_this
    // throws on one that no shared pointer owns.
    return [self = shared_from_this()](const std::filesystem::path& p) -> Result<PreparedVisionImage> {
      ++self->started;
      {
        std::unique_lock lock(self->m);
        // The predicate lets a worker pass at once if the gate was opened before it got here, when
        // no further notification would come.
        self->cv.wait(lock, [&] { return self->open; });
      }
      ++self->ended;
      // The file name chooses the outcome, and no file is opened. ended has already been raised,
      // so runs that throw or fail are counted as well.
      if (p.filename() == "throws.jpg") throw std::runtime_error("boom");
      if (p.filename() == "fails.jpg") return fail(AppError::image("cannot decode"));
      PreparedVisionImage out;
      // The path stands in for the JPEG bytes, so a test can see which worker gave an answer.
      out.jpeg = p.string();
      return out;
    };
  }
  // The flag changes under the mutex, so a worker cannot miss it between testing the predicate and
  // going to sleep. The gate stays open for later runs.
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(PrefetchQueue, KeepsTheTwoNewestAndPushedOutWorkersFinish) {
  auto gate_ptr = std::make_shared<Gate>();
  Gate& gate = *gate_ptr;
  VisionReader reader;
  std::vector<std::shared_ptr<PreparationWorker>> workers;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    prefetch_vision_image_with(reader, name, gate.preparer());
    // The worker is kept right after its prefetch, because the third call pushes the entry for
    // a.jpg out of the queue.
    workers.push_back(reader.prefetched.entries.back().worker);
  }
  ASSERT_EQ(reader.prefetched.entries.size(), 2u);
  EXPECT_EQ(reader.prefetched.entries[0].path, "b.jpg");
  EXPECT_EQ(reader.prefetched.entries[1].path, "c.jpg");
  // The pushed-out worker was not stopped: it still runs to its end.
  gate.release();
  auto a = workers[0]->wait();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->jpeg, "a.jpg");
  // The first worker is waited for a second time here, so wait() must keep giving its answer.
  for (auto& w : workers) EXPECT_TRUE(w->wait());
  EXPECT_EQ(gate.ended.load(), 3);
}

TEST(PrefetchQueue, WorkerAnswersErrorsAndExceptions) {
  auto gate_ptr = std::make_shared<Gate>();
  Gate& gate = *gate_ptr;
  // Opened in advance, so both workers run straight through. Two prefetches fit the queue, and the
  // entries stay at indexes 0 and 1.
  gate.release();
  VisionReader reader;
  prefetch_vision_image_with(reader, "throws.jpg", gate.preparer());
  prefetch_vision_image_with(reader, "fails.jpg", gate.preparer());
  auto thrown = reader.prefetched.entries[0].worker->wait();
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, AppErrorKind::Message);
  // An exception becomes a fixed message and its own text is not shown, while the error returned
  // by fails.jpg arrives unchanged.
  EXPECT_EQ(thrown.error().text, "Preparazione della foto interrotta.");
  auto failed = reader.prefetched.entries[1].worker->wait();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, AppErrorKind::Image);
  EXPECT_EQ(failed.error().text, "cannot decode");
}

TEST(PrefetchQueue, DroppingTheReaderNeverWaitsForWorkers) {
  auto gate_ptr = std::make_shared<Gate>();
  Gate& gate = *gate_ptr;
  std::shared_ptr<PreparationWorker> kept;
  const auto t0 = std::chrono::steady_clock::now();
  {
    VisionReader reader;
    prefetch_vision_image_with(reader, "a.jpg", gate.preparer());
    prefetch_vision_image_with(reader, "b.jpg", gate.preparer());
    // This share keeps the worker reachable after the reader is gone. The loop below waits until
    // both preparations have started, so neither is merely queued when the reader is destroyed.
    kept = reader.prefetched.entries[1].worker;
    while (gate.started.load() < 2) std::this_thread::sleep_for(1ms);
  }  // both workers are blocked while the reader goes
  // The gate opens only after this point, so a reader that waited for its workers would hang at
  // the end of the block.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(kept->finished());
  gate.release();
  auto b = kept->wait();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->jpeg, "b.jpg");
  // The other worker's answer is discarded; it still ends.
  while (gate.ended.load() < 2) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace pellix
