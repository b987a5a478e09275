/*
 * Works in two passes: the first reads the library and gathers one claim per sidecar path, the
 * second writes the sidecars. Library errors therefore surface before anything is written, while a
 * failed write only adds an error line and the loop goes on.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/util.h"
#include "library/number_rules.h"
#include "library/photos.h"
#include "library/riders.h"
#include "library/snapshot.h"
#include "studio/xmp.h"

namespace pellix {

namespace fs = std::filesystem;

Result<KeywordReport> write_event_keywords(Library& lib, std::string_view event_id, const JobProgress& progress) {
  auto collapse = get_collapse_flag(lib, event_id);
  if (!collapse) return fail(collapse.error());
  auto riders = load_riders(lib, event_id);
  if (!riders) return fail(riders.error());
  auto assets = list_assets(lib, event_id);
  if (!assets) return fail(assets.error());

  struct Claim {
    fs::path photo;
    std::vector<std::string> keywords;
  };
  // Ordered by sidecar path, compared component by component.
  std::map<fs::path, Claim> sidecars;
  for (const auto& asset : *assets) {
    if (asset.hidden) continue;
    auto numbers = list_confirmed_numbers(lib, asset.id);
    if (!numbers) return fail(numbers.error());
    if (numbers->empty()) continue;
    std::vector<std::string> keywords;
    auto add = [&](const std::string& text) {
      // Skips empty and repeated texts and keeps first-seen order: numbers 7 and 8 in team "Blu"
      // give 7, its name, Blu, 8, its name.
      if (!text.empty() && std::find(keywords.begin(), keywords.end(), text) == keywords.end()) {
        keywords.push_back(text);
      }
    };
    for (const auto& number : *numbers) {
      add(number);
      const auto rider = riders->find(make_grouping_key(number, *collapse));
      // A number with no rider still stays as a keyword.
      if (rider == riders->end()) continue;
      add(rider->second.name);
      if (rider->second.team) add(*rider->second.team);
      if (rider->second.rider_class) add(*rider->second.rider_class);
    }
    auto files = list_files(lib, asset.id);
    if (!files) return fail(files.error());
    for (const auto& file : keep_existing_files(std::move(*files))) {
      // try_emplace keeps the first claim: "IMG_1.JPG" and "IMG_1.CR3" in one folder share
      // "IMG_1.xmp", which is written once with the keywords of whichever came first.
      sidecars.try_emplace(XmpSidecar::path_for(file.path), Claim{file.path, keywords});
    }
  }

  KeywordReport report;
  // Counts sidecars, not photo files, so progress matches the writes.
  const std::uint64_t n = sidecars.size();
  std::uint64_t i = 0;
  for (const auto& [sidecar, claim] : sidecars) {
    // Passes the number already handled: two sidecars give (0, 2), (1, 2) and finally (2, 2); none
    // give a single (0, 0).
    if (progress) progress(i++, n);
    auto outcome = write_xmp_sidecar(claim.photo, claim.keywords);
    if (!outcome) {
      report.errors.push_back(fmt::format("{}: {}", path_text(claim.photo), outcome.error().text));
    } else if (*outcome == SidecarOutcome::Written) {
      ++report.written;
    } else {
      ++report.skipped;
    }
  }
  if (progress) progress(n, n);
  return report;
}

}  // namespace pellix
