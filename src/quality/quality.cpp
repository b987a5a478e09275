/*
 * Measures how sharp, bright and clipped a photo is, and picks out the ones that look blurred, too
 * dark or burnt out. measure_and_store_quality decodes the analysis image to grey, measures it and
 * stores the figures as JSON with the photo. Later, list_cleanup_candidates parses the stored
 * figures of an event, takes their medians as reference and flags each photo against them. Photos
 * must therefore be measured first; those without stored figures are left out.
 */
#include "quality/quality.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "base/util.h"
#include "library/analysis_image.h"
#include "thumbs/thumbs.h"

namespace pellix {

namespace {

// blur and ratio are fractions of the event's median sharpness and brightness; bright and dark are
// absolute grey levels from 0 to 255.
struct Thresholds {
  float blur;
  float bright;
  float dark;
  float ratio;
};

Thresholds thresholds_for(std::string_view word) {
  if (word == "gentle") return {0.2f, 235.0f, 18.0f, 0.5f};
  if (word == "strict") return {0.5f, 210.0f, 35.0f, 0.7f};
  // Any other word, an empty one included, gets the middle setting.
  return {0.33f, 225.0f, 25.0f, 0.6f};
}

// Rec. 709 grey of one RGB pixel in 16-bit fixed point (weights 13933, 46871
// and 4732 of 65536), rounded to nearest.
std::uint8_t grey_709(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint8_t>((13933u * r + 46871u * g + 4732u * b + 32768u) >> 16);
}

// grey_709 written over the start of the image's own buffer: grey pixel i
// never overtakes source pixel i.
void to_grey_709_in_place(Image& img) {
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  std::uint8_t* p = img.pixels.data();
  const std::uint32_t c = img.channels;
  if (c >= 3) {
    for (std::size_t i = 0; i < n; ++i) {
      // Pixel 10 of an RGB image is read from bytes 30 to 32 and written to byte 10, so going
      // upwards never destroys a pixel still to be read.
      const std::uint8_t* s = p + i * c;
      p[i] = grey_709(s[0], s[1], s[2]);
    }
  } else if (c == 2) {
    for (std::size_t i = 0; i < n; ++i) p[i] = p[i * 2];
  }
  img.channels = 1;
  img.pixels.resize(n);
}

// Declared early because measure_quality, outside the unnamed namespace, calls it before its
// definition.
QualityMetrics measure_grey(Image grey);

AppError image_error(const AppError& e) { return e.is(AppErrorKind::Image) ? e : AppError::image(e.text); }

}  // namespace

QualityMetrics measure_quality(const Image& image) {
  // The grey conversion overwrites its buffer, so it works on a copy and leaves the caller's image
  // unchanged.
  Image copy = image;
  to_grey_709_in_place(copy);
  return measure_grey(std::move(copy));
}

namespace {

QualityMetrics measure_grey(Image grey) {
  // The sharpness figure depends on the scale of the picture, so photos are fitted to the same box
  // before they are compared.
  if (!grey.empty() && !(grey.width == 1024 && grey.height == 1024)) grey = resize_fit(grey, 1024, 1024);
  const std::uint32_t w = grey.width, h = grey.height;

  std::uint64_t sum = 0, high = 0, low = 0;
  for (std::uint8_t p : grey.pixels) {
    sum += p;
    high += p >= 250;
    low += p <= 5;
  }

  struct Block {
    double n = 0, s = 0, s2 = 0;
  };
  // A grid of 6 columns by 4 rows, stored row by row. At a width of 1024, column 170 falls in
  // block column 0 (1020 / 1024) and column 171 in block column 1 (1026 / 1024).
  std::array<Block, 24> blocks{};
  if (w >= 3 && h >= 3) {
    std::vector<std::uint32_t> column_block(w);
    for (std::uint32_t x = 0; x < w; ++x) column_block[x] = static_cast<std::uint32_t>(6ull * x / w);
    // The outermost pixels are left out because the filter reads all four neighbours.
    for (std::uint32_t y = 1; y + 1 < h; ++y) {
      const std::uint8_t* up = grey.row(y - 1);
      const std::uint8_t* mid = grey.row(y);
      const std::uint8_t* down = grey.row(y + 1);
      Block* row_blocks = blocks.data() + static_cast<std::size_t>(4ull * y / h) * 6;
      // Integer sums per block run of this row, added to the doubles at each change.
      std::uint32_t x = 1;
      while (x + 1 < w) {
        const std::uint32_t b = column_block[x];
        std::int64_t n = 0, s = 0, s2 = 0;
        for (; x + 1 < w && column_block[x] == b; ++x) {
          // Laplacian of the pixel: 0 on a flat area, large at edges, and between -1020 and 1020.
          const int l = 4 * mid[x] - mid[x - 1] - mid[x + 1] - up[x] - down[x];
          ++n;
          s += l;
          s2 += static_cast<std::int64_t>(l) * l;
        }
        row_blocks[b].n += static_cast<double>(n);
        row_blocks[b].s += static_cast<double>(s);
        row_blocks[b].s2 += static_cast<double>(s2);
      }
    }
  }
  std::vector<double> variances;
  for (const auto& b : blocks) {
    // In very small images some blocks receive no pixel and would divide by zero.
    if (b.n <= 0) continue;
    const double mean = b.s / b.n;
    // Variance as the mean of the squares minus the square of the mean.
    variances.push_back(b.s2 / b.n - mean * mean);
  }
  std::sort(variances.begin(), variances.end(), std::greater<>());
  double sharpness = 0;
  // Averaging the two best blocks lets a sharp subject before a blurred background still count as
  // sharp.
  if (variances.size() >= 2) sharpness = (variances[0] + variances[1]) / 2.0;
  else if (variances.size() == 1) sharpness = variances[0];

  // The lower bound of 1 gives an empty image zeros instead of a division by zero.
  const double count = std::max<double>(static_cast<double>(w) * h, 1.0);
  QualityMetrics m;
  m.sharpness = static_cast<float>(sharpness);
  m.brightness = static_cast<float>(static_cast<double>(sum) / count);
  m.clipped_high = static_cast<float>(static_cast<double>(high) / count);
  m.clipped_low = static_cast<float>(static_cast<double>(low) / count);
  return m;
}

}  // namespace

std::string quality_to_json(const QualityMetrics& m) {
  nlohmann::json j = nlohmann::json::object();
  j["brightness"] = static_cast<double>(m.brightness);
  j["clipped_high"] = static_cast<double>(m.clipped_high);
  j["clipped_low"] = static_cast<double>(m.clipped_low);
  j["sharpness"] = static_cast<double>(m.sharpness);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<QualityMetrics> quality_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  float out[4];
  // The order must match the members of QualityMetrics, which are filled by position below.
  const char* names[4] = {"sharpness", "brightness", "clipped_high", "clipped_low"};
  for (int i = 0; i < 4; ++i) {
    const auto it = value.find(names[i]);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    out[i] = static_cast<float>(it->get<double>());
  }
  return QualityMetrics{out[0], out[1], out[2], out[3]};
}

std::vector<std::string> quality_flags(const QualityMetrics& m, const QualityReference& ref,
                                       std::string_view strictness) {
  const Thresholds t = thresholds_for(strictness);
  std::vector<std::string> flags;
  // With the middle setting and a median sharpness of 200, a photo below 66 is flagged. A median
  // of 0 gives nothing to compare with, so the check is skipped.
  if (ref.sharpness > 0.0f && m.sharpness < t.blur * ref.sharpness) flags.emplace_back("mossa o sfocata");
  // The relative test also needs a brightness below 80, so in a bright event with a median of 150
  // (limit 90) a photo at 85 is not called dark, while one at 79 is.
  if (m.brightness < t.dark || (m.brightness < t.ratio * ref.brightness && m.brightness < 80.0f) ||
      m.clipped_low > 0.45f) {
    flags.emplace_back("troppo scura");
  }
  if (m.brightness > t.bright || m.clipped_high > 0.3f) flags.emplace_back("bruciata");
  return flags;
}

Result<void> measure_and_store_quality(Library& lib, std::string_view asset_id) {
  auto path = prepare_analysis_image(lib, asset_id);
  if (!path) return fail(path.error());
  std::optional<Image> grey;
  const std::string ext = to_lower_ascii(path->extension().string());
  if (ext == ".jpg" || ext == ".jpeg") {
    auto bytes = read_file(*path);
    if (!bytes) return fail(AppError::image(fmt::format("cannot read {}: {}", path_text(*path), bytes.error().text)));
    auto decoded = decode_jpeg_grey(*bytes, grey_709);
    if (!decoded) return fail(decoded.error());
    grey = std::move(*decoded);
  }
  // Reached for other file types and for a JPEG whose decoder gave no grey image; the colour
  // decode then goes through the same grey weights.
  if (!grey) {
    auto image = decode_image_file(*path);
    if (!image) return fail(image_error(image.error()));
    to_grey_709_in_place(*image);
    grey = std::move(*image);
  }
  const std::string json = quality_to_json(measure_grey(std::move(*grey)));
  auto updated = lib.conn.execute("UPDATE assets SET quality_json = ?2 WHERE id = ?1", asset_id, json);
  if (!updated) return fail(updated.error());
  return {};
}

std::vector<QualityRow> parse_quality_rows(const std::vector<AssetRecord>& assets) {
  std::vector<QualityRow> rows;
  for (const auto& a : assets) {
    if (a.hidden || !a.quality_json) continue;
    // Parses without exceptions, so one unreadable entry drops only its own photo and not the
    // whole list.
    const auto parsed = nlohmann::json::parse(*a.quality_json, nullptr, false);
    if (parsed.is_discarded()) continue;
    if (auto m = quality_from_json(parsed)) rows.push_back({a.id, *m});
  }
  return rows;
}

QualityReference quality_reference(const std::vector<QualityRow>& rows) {
  if (rows.empty()) return {};
  std::vector<float> s, b;
  for (const auto& r : rows) {
    s.push_back(r.metrics.sharpness);
    b.push_back(r.metrics.brightness);
  }
  // For an even count this is the upper of the two middle values: with 4 rows, index 2 is the
  // third smallest. Sharpness and brightness are ordered separately, so the two medians can come
  // from different photos.
  const std::size_t mid = rows.size() / 2;
  std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(mid), s.end());
  std::nth_element(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(mid), b.end());
  return {s[mid], b[mid]};
}

std::vector<CleanupCandidate> filter_cleanup_rows(const std::vector<QualityRow>& rows, std::string_view strictness) {
  // The reference comes from the same rows that are judged, so adding or hiding photos can change
  // the flags of the others.
  const QualityReference ref = quality_reference(rows);
  std::vector<CleanupCandidate> out;
  for (const auto& r : rows) {
    auto flags = quality_flags(r.metrics, ref, strictness);
    if (!flags.empty()) out.push_back({r.asset_id, std::move(flags)});
  }
  return out;
}

Result<std::vector<CleanupCandidate>> list_cleanup_candidates(Library& lib, std::string_view event_id,
                                                              std::string_view strictness) {
  auto assets = list_assets(lib, event_id);
  if (!assets) return fail(assets.error());
  return filter_cleanup_rows(parse_quality_rows(*assets), strictness);
}

}  // namespace pellix
