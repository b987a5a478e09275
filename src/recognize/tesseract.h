// The Tesseract reader: the local reader of last resort. One photo is read by
// the outside OCR program in short-lived child processes, one after another:
// a version check, two passes over the whole image (page segmentation modes
// 11 and 6, tab-separated words) and two passes over every light, plate-like
// region found in the photo (modes 7 and 13, plain text from a PNG on
// standard input). What the passes report becomes one RecognitionResult under
// the event's number rules.
//
// Nothing is kept between calls; every function may run on any thread, and a
// reading runs its children one at a time on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "image/image.h"
#include "library/number_rules.h"
#include "library/results_store.h"

namespace pellix {

// One word of a full-image pass, in pixels of the image Tesseract read.
struct TesseractWord {
  std::string text;          // trimmed, never empty
  float confidence = 0.0f;   // 0 to 100 as Tesseract reports it
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 1;    // at least 1
  std::int32_t height = 1;   // at least 1

  bool operator==(const TesseractWord&) const = default;
};

// A box in pixels of the upright photo.
struct OcrBox {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool operator==(const OcrBox&) const = default;
};

// A light, plate-like area of the upright photo.
using BrightRegion = OcrBox;

// One number offered to the decision.
struct OcrCandidate {
  std::string text;          // normalised and accepted by the policy
  OcrBox box;
  float confidence = 0.0f;
  bool on_bright = false;    // lies on a light background
  bool near_edge = false;    // its centre lies near the photo's border
  bool edge_clutter = false; // one of many numbers near the border: ignored
  bool agreed = false;       // two independent passes read it
};

// The decision's record of one distinct text.
struct OcrEntry {
  std::string text;
  std::string raw_text;      // the same value as text
  OcrBox box;                // of the candidate that set the score
  std::int32_t score = 0;
  bool strong = false;
  bool clear = false;
};

// A prepared command for the Tesseract program. The console-window flag of
// other platforms has no counterpart here: children never get a terminal.
struct TesseractCommand {
  // An absolute path, or the bare name "tesseract" resolved through PATH.
  std::filesystem::path program;
  // Added to the child's environment (TESSDATA_PREFIX for a copy beside the
  // program).
  std::vector<std::pair<std::string, std::string>> env;
};

// Where locate_tesseract looks, in order: "Resources/tesseract/bin/tesseract"
// in the parent of program_dir (data "Resources/tesseract/tessdata"),
// "tesseract/tesseract" in program_dir (data "tesseract/tessdata"), then
// "tesseract" in each install folder, then the bare name on PATH.
struct TesseractPlaces {
  std::optional<std::filesystem::path> program_dir;  // none: no copy beside the program
  std::vector<std::filesystem::path> install_dirs;
};

// The running program's folder (of /proc/self/exe) and /usr/local/bin, /usr/bin.
TesseractPlaces default_tesseract_places();

// A fresh command for one child process. The first candidate beside the
// program that is an existing regular file wins and sets TESSDATA_PREFIX;
// the install folders and PATH give plain commands.
TesseractCommand locate_tesseract(const TesseractPlaces& places = default_tesseract_places());

// Reads one photo's analysis image: version check, upright copy when the file
// has an EXIF orientation other than 1 (created 0600 in the system's temporary
// folder and always removed), full-image passes, bright-region passes and the
// decision. Errors: Message texts of the program's failures, Image or Io as
// the steps report them; the first failure ends the reading.
Result<RecognitionResult> read_photo_with_tesseract(const std::filesystem::path& image_path, const NumberRules& rules,
                                                    const TesseractPlaces& places = default_tesseract_places());

// A full-image pass: "IMAGE stdout --oem 1 --psm MODE tsv". Answers the words
// in output order. Errors: Message "Tesseract non è partito: {}" when it
// cannot start, "Tesseract non ha letto l'immagine. Nessun numero è stato
// assegnato. {}" with its standard error on a non-zero exit.
Result<std::vector<TesseractWord>> run_tesseract_file(const std::filesystem::path& image_path, int psm,
                                                      const TesseractPlaces& places = default_tesseract_places());

// A region pass: "stdin stdout --oem 1 --psm MODE" with the PNG on standard
// input. Answers the accepted normalised numbers, without repeats, in reading
// order. Errors: Message "Tesseract non è partito: {}"; Io when writing the
// PNG or waiting for the program fails; Message "Tesseract non ha letto la
// tabella. Nessun numero è stato assegnato." on a non-zero exit.
Result<std::vector<std::string>> run_tesseract_crop(std::string_view png, int psm, const NumberRules& rules,
                                                    const TesseractPlaces& places = default_tesseract_places());

// Scores the candidates (in order), merges them by text and answers the result
// with the version text as engine version and no scene.
RecognitionResult decide_ocr_result(const std::vector<OcrCandidate>& candidates, std::string_view version,
                                    const NumberRules& rules);

// ---- Pieces of the reading, pure functions ----------------------------------

// The words of tab-separated output: lines of at least 12 fields with a
// non-empty text (field 11) and a confidence (field 10) that parses and is
// not negative; unparsable positions give 0, unparsable sizes 1.
std::vector<TesseractWord> parse_tesseract_tsv(std::string_view output);

// The accepted numbers of a region pass's plain text (see run_tesseract_crop).
std::vector<std::string> parse_crop_text(std::string_view output, const NumberRules& rules);

// The light, plate-like regions of an upright photo, searched on a copy 320
// pixels wide (luma above 189, 4-connected components of at least 30 pixels,
// boxes at least 8 × 6 that they fill at least half, width / height within
// 1.15 to 6), mapped back to the photo, in the order found.
std::vector<BrightRegion> find_bright_regions(const Image& upright);

// The part of a region cut out for its passes: moved in by 18 % on every side
// when that leaves at least 12 × 12, else the whole region; then clamped to
// the photo (W × H). None when nothing is left.
std::optional<OcrBox> region_crop_box(const BrightRegion& region, std::int32_t photo_width,
                                      std::int32_t photo_height);

// Whether the centre of a box lies near the border of a W × H photo.
bool near_photo_edge(double centre_x, double centre_y, std::int32_t photo_width, std::int32_t photo_height);

// Whether two boxes overlap with intersection over union of at least 0.15.
bool ocr_boxes_overlap(const OcrBox& a, const OcrBox& b);

}  // namespace pellix
