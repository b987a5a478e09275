// The burst routine of gymnastics events: a confirmed number is carried to the
// photos without any number that lie between two photos confirmed with that
// same number, as long as no pause of more than 20 seconds separates
// neighbouring photos. The numbers it adds have origin "routine"; they are
// rebuilt from scratch on every call. In every other discipline it does
// nothing. Runs on the caller's thread with the caller's Library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/library.h"

namespace pellix {

// The longest pause between neighbouring photos of one run, in milliseconds.
// Exactly this pause keeps the run together; anything longer splits it.
inline constexpr std::int64_t kBurstMaxGapMs = 20'000;

// How a photo takes part in the walk, from its numbers other than "routine".
enum class BurstClass {
  Known,      // exactly one confirmed number
  Ambiguous,  // two or more confirmed numbers
  Blocked,    // no confirmed number, but locked by hand or carrying other numbers
  Free,       // no number at all and not locked
};

struct BurstPhotoClass {
  BurstClass kind = BurstClass::Free;
  std::string key;  // the confirmed number's grouping key; Known only

  bool operator==(const BurstPhotoClass&) const = default;
};

// One photo of the walk: its capture time in whole milliseconds and its class.
struct BurstPhoto {
  std::int64_t time_ms = 0;
  BurstPhotoClass cls;
};

// A routine number to add: the position of the photo in the walk's list and
// the grouping key it receives.
struct BurstAssignment {
  std::size_t position = 0;
  std::string key;

  bool operator==(const BurstAssignment&) const = default;
};

// The class of a photo from its count of confirmed numbers, the smallest
// grouping key among them, the count of all its numbers and its manual_lock.
BurstPhotoClass classify_burst_photo(std::int64_t confirmed_count, const std::optional<std::string>& min_confirmed_key,
                                     std::int64_t number_count, std::int64_t manual_lock);

// Walks photos in time order and answers the assignments, in the order in
// which runs close and within a run in time order; a position occurs at most
// once. A pause above kBurstMaxGapMs starts a new run; blocked photos are passed
// over; an ambiguous photo or another key drops what is held.
std::vector<BurstAssignment> walk_burst_runs(const std::vector<BurstPhoto>& photos);

// Removes the event's "routine" numbers and derives them again from its
// visible photos with a readable capture time, in one transaction. Does
// nothing (and succeeds) unless the event's discipline is gymnastics.
// Unknown event: EventNotFound.
Result<void> propagate_burst_numbers(Library& lib, std::string_view event_id);

}  // namespace pellix
