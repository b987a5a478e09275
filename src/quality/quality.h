// The quality check: sharpness, brightness and clipped shares of a photo,
// stored as JSON in assets.quality_json, and the clean-up candidates of an
// event (blurred, too dark or burnt compared with the event's other photos).
//
// Stateless; runs on the caller's thread with the caller's Library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "image/image.h"
#include "library/library.h"
#include "library/photos.h"

namespace pellix {

struct QualityMetrics {
  float sharpness = 0;     // mean of the two largest block variances of the Laplacian
  float brightness = 0;    // mean grey level, 0–255
  float clipped_high = 0;  // share of grey levels >= 250
  float clipped_low = 0;   // share of grey levels <= 5

  bool operator==(const QualityMetrics&) const = default;
};

// The event's median (upper for an even count) sharpness and brightness.
struct QualityReference {
  float sharpness = 0;
  float brightness = 0;
};

// A measured visible photo of an event.
struct QualityRow {
  std::string asset_id;
  QualityMetrics metrics;
};

// A photo proposed for clean-up with its reasons, in the order "mossa o
// sfocata", "troppo scura", "bruciata".
struct CleanupCandidate {
  std::string asset_id;
  std::vector<std::string> flags;

  bool operator==(const CleanupCandidate&) const = default;
};

// Measures a decoded image: fitted into 1024 × 1024 (enlarged too; Rec. 709
// grey first), Laplacian variance over a 6 × 4 grid of blocks.
QualityMetrics measure_quality(const Image& image);

// {"brightness":…,"clipped_high":…,"clipped_low":…,"sharpness":…}, each the
// float widened to double in its shortest form; null for a non-finite value.
std::string quality_to_json(const QualityMetrics& metrics);

// The metrics when the value is an object whose four members are all numbers.
std::optional<QualityMetrics> quality_from_json(const nlohmann::json& value);

// The flags of a photo against the reference at a strictness word ("gentle",
// "strict"; any other word the normal thresholds), compared in floats.
std::vector<std::string> quality_flags(const QualityMetrics& metrics, const QualityReference& reference,
                                       std::string_view strictness);

// Measures the photo's analysis image (decoded at full size, as stored) and
// stores the result. Errors: those of prepare_analysis_image; Image when the
// file cannot be read or decoded; Sqlite.
Result<void> measure_and_store_quality(Library& lib, std::string_view asset_id);

// The event's clean-up candidates in list_assets order. Errors: those of list_assets.
Result<std::vector<CleanupCandidate>> list_cleanup_candidates(Library& lib, std::string_view event_id,
                                                              std::string_view strictness);

// The visible photos whose quality_json parses to metrics, in order.
std::vector<QualityRow> parse_quality_rows(const std::vector<AssetRecord>& assets);

// The median sharpness and brightness of the rows (element n / 2 of each
// sorted list); zeros for no rows.
QualityReference quality_reference(const std::vector<QualityRow>& rows);

// The rows with at least one flag against the rows' own reference.
std::vector<CleanupCandidate> filter_cleanup_rows(const std::vector<QualityRow>& rows, std::string_view strictness);

}  // namespace pellix
