// Running Tesseract and reading one photo with it.
#include "recognize/tesseract.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/process.h"
#include "base/text.h"
#include "base/util.h"
#include "library/policy.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;

// Fast zlib levels for the PNGs only Tesseract reads: the crops through a
// pipe, and the upright copy, stored as it is (it lives for two passes).
constexpr int kPngLevel = 1;
constexpr int kCopyPngLevel = 0;

// The error_code overload makes a missing or unreachable path answer false instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The program goes first, as the child's argument zero. Callers set the stream modes afterwards.
ProcessSpec command_spec(const TesseractCommand& cmd, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.args.reserve(args.size() + 1);
  spec.args.push_back(cmd.program.string());
  for (auto& a : args) spec.args.push_back(std::move(a));
  spec.env = cmd.env;
  return spec;
}

// Engine mode 1 is Tesseract's LSTM engine; the passes differ only in the page segmentation mode.
std::vector<std::string> mode_args(int psm) { return {"--oem", "1", "--psm", std::to_string(psm)}; }

// The version text: first output line, trimmed; "tesseract" when empty.
std::string version_text(std::string_view out) {
  const std::string text = to_valid_utf8(out);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  line = trim_unicode(line);
  return line.empty() ? std::string("tesseract") : std::string(line);
}

// Run before any work on the photo, so a missing program ends the reading early. The text it
// returns becomes the engine version of the result.
Result<std::string> check_version(const TesseractPlaces& places) {
  ProcessSpec spec = command_spec(locate_tesseract(places), {"--version"});
  spec.stdout_mode = ChildOutput::Capture;
  auto out = run_process(spec);
  if (!out) {
    return fail(AppError::message(
        "Tesseract non è installato. La lettura locale non è partita e nessun numero è stato assegnato."));
  }
  if (!out->status.success())
    return fail(AppError::message("Tesseract non ha risposto. Nessun numero è stato assegnato."));
  return version_text(out->out);
}

// The upright copy for the full-image passes: created exclusively with mode
// 0600 and removed when the guard goes away, whatever happened.
class TempUpright {
 public:
  TempUpright() = default;
  // Not copyable, because two guards would own and remove the same file.
  TempUpright(const TempUpright&) = delete;
  TempUpright& operator=(const TempUpright&) = delete;
  ~TempUpright() { remove(); }

  // Call it once per guard: path_ holds a single file, and a second save would forget the first.
  // Encoding comes before creation, so an encoding failure leaves no file behind.
  Result<void> save(const Image& img) {
    auto png = encode_png(img, kCopyPngLevel);
    if (!png) return fail(png.error());
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    if (ec) return fail(AppError::image(ec.message()));
    path_ = dir / ("pellix-upright-" + new_uuid_v4() + ".png");
    // O_EXCL refuses an existing name, so the photo cannot be written into a file or through a
    // link that someone else put there.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int e = errno;
      // Cleared so that remove() does not delete a file this guard did not create.
      path_.clear();  // not ours
      return fail(AppError::image(std::strerror(e)));
    }
    std::string_view rest = *png;
    int err = 0;
    // write() may take only part of the data, so the rest is offered again; an interruption by a
    // signal is retried.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The descriptor is closed after a failed write too, and the first error is the one reported.
    // path_ stays set, so the destructor removes the incomplete file.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return fail(AppError::image(std::strerror(err)));
    return {};
  }

  // May be called again: the cleared path makes the destructor's call do nothing. A failed removal
  // is ignored and does not affect the reading.
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
    path_.clear();
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Mean luma (0.2126 R + 0.7152 G + 0.0722 B) of the box clamped to the image
// is at least 165; false for an empty box.
bool on_light_background(const Image& img, const TesseractWord& w) {
  // Clamping in 64 bits keeps left + width from overflowing and limits the mean to the visible
  // part of a box that hangs over the border.
  const std::int64_t W = img.width, H = img.height;
  const std::int64_t x0 = std::clamp<std::int64_t>(w.left, 0, W);
  const std::int64_t x1 = std::clamp<std::int64_t>(std::int64_t{w.left} + w.width, 0, W);
  const std::int64_t y0 = std::clamp<std::int64_t>(w.top, 0, H);
  const std::int64_t y1 = std::clamp<std::int64_t>(std::int64_t{w.top} + w.height, 0, H);
  if (x1 <= x0 || y1 <= y0) return false;
  const std::uint32_t ch = img.channels;
  double sum = 0.0;
  for (std::int64_t y = y0; y < y1; ++y) {
    const std::uint8_t* p = img.row(static_cast<std::uint32_t>(y)) + x0 * ch;
    for (std::int64_t x = x0; x < x1; ++x, p += ch) {
      // With fewer than three channels the first one is taken as the luma.
      if (ch < 3) {
        sum += p[0];
      } else {
        sum += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
      }
    }
  }
  return sum / static_cast<double>((x1 - x0) * (y1 - y0)) >= 165.0;
}

// The box must lie inside the image, since nothing is checked here; region_crop_box clamps it
// before the call. Rows are copied one by one because the crop's rows are shorter than the
// photo's.
Image crop(const Image& img, const OcrBox& b) {
  Image out(static_cast<std::uint32_t>(b.width), static_cast<std::uint32_t>(b.height), img.channels);
  const std::size_t row_bytes = static_cast<std::size_t>(b.width) * img.channels;
  for (std::int32_t y = 0; y < b.height; ++y) {
    const std::uint8_t* src = img.row(static_cast<std::uint32_t>(b.top + y)) + static_cast<std::size_t>(b.left) * img.channels;
    std::copy(src, src + row_bytes, out.row(static_cast<std::uint32_t>(y)));
  }
  return out;
}

// The borders count as inside. The sums are made in double, so they cannot overflow.
bool inside(const OcrBox& r, double x, double y) {
  return x >= r.left && x <= static_cast<double>(r.left) + r.width && y >= r.top &&
         y <= static_cast<double>(r.top) + r.height;
}

// A full-image pass started; finish_file_pass collects it.
Result<ChildProcess> start_file_pass(const fs::path& image_path, int psm, const TesseractPlaces& places) {
  // Tesseract expects the image, the output base, the options and then the config name. "stdout"
  // as output base sends the words to the pipe, and "tsv" must stay last.
  std::vector<std::string> args{image_path.string(), "stdout"};
  for (auto& a : mode_args(psm)) args.push_back(std::move(a));
  args.push_back("tsv");
  ProcessSpec spec = command_spec(locate_tesseract(places), std::move(args));
  spec.stdout_mode = ChildOutput::Capture;
  // Kept because finish_file_pass adds it to the message when the program fails.
  spec.stderr_mode = ChildOutput::Capture;
  auto child = spawn_process(spec);
  if (!child) return fail(AppError::message("Tesseract non è partito: " + child.error().text));
  return std::move(*child);
}

// Waits for the child to end. The exit status is checked before parsing, so output from a failed
// run is not taken for words.
Result<std::vector<TesseractWord>> finish_file_pass(ChildProcess& child) {
  auto out = child.communicate();
  if (!out) return fail(out.error());
  if (!out->status.success()) {
    return fail(AppError::message("Tesseract non ha letto l'immagine. Nessun numero è stato assegnato. " +
                                  to_valid_utf8(out->err)));
  }
  return parse_tesseract_tsv(out->out);
}

}  // namespace

TesseractPlaces default_tesseract_places() {
  TesseractPlaces places;
  std::error_code ec;
  // If the link cannot be read, program_dir stays empty and locate_tesseract goes straight to the
  // install folders.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) places.program_dir = exe.parent_path();
  places.install_dirs = {"/usr/local/bin", "/usr/bin"};
  return places;
}

TesseractCommand locate_tesseract(const TesseractPlaces& places) {
  if (places.program_dir) {
    const fs::path& d = *places.program_dir;
    struct Beside {
      fs::path program, data;
    };
    std::vector<Beside> beside;
    // The root folder is its own parent, hence the second test. For /opt/app/bin the program
    // looked for is /opt/app/Resources/tesseract/bin/tesseract.
    if (d.has_parent_path() && d.parent_path() != d) {
      const fs::path base = d.parent_path() / "Resources" / "tesseract";
      beside.push_back({base / "bin" / "tesseract", base / "tessdata"});
    }
    beside.push_back({d / "tesseract" / "tesseract", d / "tesseract" / "tessdata"});
    for (const auto& b : beside)
      if (is_file(b.program)) return TesseractCommand{b.program, {{"TESSDATA_PREFIX", b.data.string()}}};
  }
  for (const fs::path& dir : places.install_dirs) {
    const fs::path p = dir / "tesseract";
    if (is_file(p)) return TesseractCommand{p, {}};
  }
  // Existence is not checked here; a program missing from PATH shows up only when the child is
  // started.
  return TesseractCommand{"tesseract", {}};
}

Result<std::vector<TesseractWord>> run_tesseract_file(const fs::path& image_path, int psm,
                                                      const TesseractPlaces& places) {
  auto child = start_file_pass(image_path, psm, places);
  if (!child) return fail(child.error());
  return finish_file_pass(*child);
}

Result<std::vector<std::string>> run_tesseract_crop(std::string_view png, int psm, const NumberRules& rules,
                                                    const TesseractPlaces& places) {
  std::vector<std::string> args{"stdin", "stdout"};
  for (auto& a : mode_args(psm)) args.push_back(std::move(a));
  ProcessSpec spec = command_spec(locate_tesseract(places), std::move(args));
  spec.stdin_mode = ChildInput::Bytes;
  spec.input = std::string(png);
  spec.stdout_mode = ChildOutput::Capture;
  // Discarded because the failure message of a region pass does not quote it.
  spec.stderr_mode = ChildOutput::Discard;
  auto child = spawn_process(spec);
  if (!child) return fail(AppError::message("Tesseract non è partito: " + child.error().text));
  auto out = child->communicate();
  if (!out) return fail(AppError::io_text(out.error().text));
  // A failed write of the PNG is reported ahead of the exit status, which may be only its
  // consequence.
  if (out->stdin_error != 0) return fail(AppError::io(out->stdin_error));
  if (!out->status.success())
    return fail(AppError::message("Tesseract non ha letto la tabella. Nessun numero è stato assegnato."));
  return parse_crop_text(out->out, rules);
}

Result<RecognitionResult> read_photo_with_tesseract(const fs::path& image_path, const NumberRules& rules,
                                                    const TesseractPlaces& places) {
  auto version = check_version(places);
  if (!version) return fail(version.error());

  // A file stored upright is read by the first full-image pass while the
  // photo is decoded and its regions are prepared here; the failures are
  // still reported in the order of the steps.
  const auto orientation = read_exif_orientation(image_path);
  // A file without a readable orientation counts as upright and is given to Tesseract directly.
  const bool needs_copy = orientation && *orientation != 1;
  // Empty only when a copy is needed; the full-image step below relies on that when it
  // dereferences early.
  std::optional<Result<ChildProcess>> early;
  if (!needs_copy) early = start_file_pass(image_path, 11, places);

  auto opened = open_image_oriented(image_path);
  if (!opened) return fail(opened.error());
  const Image& img = *opened;
  const std::int32_t W = static_cast<std::int32_t>(img.width), H = static_cast<std::int32_t>(img.height);

  struct RegionCrop {
    BrightRegion region;
    // Kept as a Result so that an encoding failure is reported in the region passes, after any
    // failure of the full-image passes.
    Result<std::string> png;
  };
  std::vector<RegionCrop> crops;
  if (W > 0 && H > 0) {
    for (const BrightRegion& region : find_bright_regions(img)) {
      const auto box = region_crop_box(region, W, H);
      // The whole region is stored beside the smaller crop, because the candidates' boxes and the
      // covered test use the region.
      if (box) crops.push_back({region, encode_png(crop(img, *box), kPngLevel)});
    }
  }

  // Full-image passes, on a private upright copy when the file is not stored upright.
  std::vector<TesseractWord> words11, words6;
  {
    // The block limits the life of the copy; its destructor also removes the file on the early
    // returns.
    TempUpright copy;
    fs::path source = image_path;
    Result<std::vector<TesseractWord>> p11 = std::vector<TesseractWord>{};
    if (needs_copy) {
      if (auto saved = copy.save(img); !saved) return fail(saved.error());
      source = copy.path();
      p11 = run_tesseract_file(source, 11, places);
    } else if (!*early) {
      // A failed start is reported only here, so an error in decoding the photo comes first.
      p11 = fail(early->error());
    } else {
      p11 = finish_file_pass(**early);
    }
    // The mode 6 pass runs only after mode 11 succeeded. The placeholder otherwise made is not
    // read, because the error of p11 is returned first.
    auto p6 = p11 ? run_tesseract_file(source, 6, places) : Result<std::vector<TesseractWord>>{};
    // Removed before the errors are returned and before the region passes, which read from memory.
    copy.remove();
    if (!p11) return fail(p11.error());
    if (!p6) return fail(p6.error());
    words11 = std::move(*p11);
    words6 = std::move(*p6);
  }

  // Numbers read by both full-image passes.
  std::vector<std::string> set11, agreed;
  // The distinct accepted numbers of the mode 11 pass, in reading order.
  for (const auto& w : words11)
    if (auto n = normalize_candidate(rules, w.text); n && std::find(set11.begin(), set11.end(), *n) == set11.end())
      set11.push_back(std::move(*n));
  for (const auto& n : set11) {
    // The mode 6 words are only normalised, not checked against the rules, because n has already
    // passed them.
    const bool in6 = std::any_of(words6.begin(), words6.end(),
                                 [&](const TesseractWord& w) { return normalize_number_text(w.text) == n; });
    if (in6) agreed.push_back(n);
  }

  // Region passes.
  std::vector<OcrCandidate> region_candidates;
  std::vector<BrightRegion> covered;
  for (const auto& [region, png] : crops) {
    if (!png) return fail(png.error());
    auto n7 = run_tesseract_crop(*png, 7, rules, places);
    if (!n7) return fail(n7.error());
    auto n13 = run_tesseract_crop(*png, 13, rules, places);
    if (!n13) return fail(n13.error());
    std::vector<std::string> numbers;
    float confidence = 45.0f;
    bool both = false;
    // Only one identical number from both passes counts as agreement. "12" twice gets 90 and, away
    // from the edge, scores 60 + 15 + 15 = 90, which is clear unless decide_ocr_result finds it
    // weak. "12" against "72" offers both at 45; they score 38 + 30 = 68, are weak for lack of
    // agreement and go to review at 55. The same two numbers from both passes are also offered at
    // 45.
    if (*n7 == *n13 && n7->size() == 1) {
      numbers = *n7;
      confidence = 90.0f;
      both = true;
    } else {
      numbers = *n7;
      for (auto& n : *n13)
        if (std::find(numbers.begin(), numbers.end(), n) == numbers.end()) numbers.push_back(std::move(n));
    }
    // A region without numbers is not marked as covered, so full-image words inside it still
    // count.
    if (numbers.empty()) continue;
    covered.push_back(region);
    const bool edge = near_photo_edge(region.left + region.width * 0.5, region.top + region.height * 0.5, W, H);
    for (auto& n : numbers) {
      OcrCandidate c;
      c.text = std::move(n);
      c.box = region;
      c.confidence = confidence;
      c.on_bright = true;
      c.near_edge = edge;
      c.agreed = both;
      region_candidates.push_back(std::move(c));
    }
  }

  // Full-image candidates.
  std::vector<OcrCandidate> candidates;
  // Words whose centre lies in a covered region are skipped, so the region's own reading is not
  // joined by a second one of the same spot. Candidates come from mode 11 alone; mode 6 only
  // supplies the agreement.
  for (const TesseractWord& w : words11) {
    const double cx = w.left + w.width * 0.5, cy = w.top + w.height * 0.5;
    if (std::any_of(covered.begin(), covered.end(), [&](const BrightRegion& r) { return inside(r, cx, cy); }))
      continue;
    auto n = normalize_candidate(rules, w.text);
    if (!n) continue;
    OcrCandidate c;
    c.near_edge = near_photo_edge(cx, cy, W, H);
    // Words near the edge get no light bonus and no edge bonus, so they need a confidence of at
    // least 60 to reach the 50 points that keep a weak candidate.
    c.on_bright = !c.near_edge && on_light_background(img, w);
    // Must come before the move below, which empties *n.
    c.agreed = std::find(agreed.begin(), agreed.end(), *n) != agreed.end();
    c.text = std::move(*n);
    c.box = OcrBox{w.left, w.top, w.width, w.height};
    c.confidence = w.confidence;
    candidates.push_back(std::move(c));
  }
  // Three or more full-image candidates near the edge count as clutter, and decide_ocr_result
  // ignores them all; one or two are kept as weak. Repeats of the same text count each time.
  const auto near = std::count_if(candidates.begin(), candidates.end(), [](const OcrCandidate& c) { return c.near_edge; });
  if (near >= 3)
    for (auto& c : candidates) c.edge_clutter = c.near_edge;

  // Added after the count, so region candidates neither add to the clutter nor are marked as part
  // of it.
  for (auto& c : region_candidates) candidates.push_back(std::move(c));
  return decide_ocr_result(candidates, *version, rules);
}

}  // namespace pellix
