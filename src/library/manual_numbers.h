// Race numbers set by hand: the photographer's list replaces a photo's numbers
// and locks it against the readers; a review decision confirms one candidate or
// rejects them all; a release hands the photo back to the readers. Each
// operation records what was done in manual_corrections and ends by running
// the burst routine for the photo's event, answering its result (the changes
// are stored even when the routine then fails). Runs on the caller's thread
// with the caller's Library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/library.h"

namespace pellix {

// Sets the photo's complete list of numbers (an empty list: it shows none).
// Every text is checked first (InvalidManualNumber, nothing written); texts of
// one grouping key count once. The photo must belong to the event, else
// AssetNotFound; an unknown event gives EventNotFound.
Result<void> assign_numbers_by_hand(Library& lib, std::string_view event_id, std::string_view asset_id,
                                    const std::vector<std::string>& typed);

// With a number: confirms the candidate of the same grouping key (its stored
// text), keeping the confirmed numbers and dropping the other candidates;
// "Quel numero non è tra i candidati di questa foto." when none matches.
// Without one: keeps only the confirmed numbers; "Questa foto non ha
// candidati da scartare." when there are no candidates. Both Message errors.
Result<void> decide_review(Library& lib, std::string_view event_id, std::string_view asset_id,
                           const std::optional<std::string>& typed);

// Unlocks the photo and its numbers (kept, origin "manual") so the next
// reading may replace them. Unknown photo: AssetNotFound.
Result<void> allow_reanalysis(Library& lib, std::string_view asset_id);

// Single statements of the operations above.

// The id of the photo's number with this grouping key, or none.
Result<std::optional<std::string>> find_number_id(Library& lib, std::string_view asset_id,
                                                  std::string_view grouping_key);

// Inserts a confirmed, locked number of origin "manual".
Result<void> insert_manual_number(Library& lib, std::string_view id, std::string_view asset_id,
                                  std::string_view event_id, std::string_view display_number,
                                  std::string_view grouping_key, std::string_view updated_at);

// Makes an existing row a confirmed, locked "manual" number with a new display text.
Result<void> update_number_to_manual(Library& lib, std::string_view display_number, std::string_view updated_at,
                                     std::string_view id);

// Records one number set by hand ("assign").
Result<void> insert_assign_correction(Library& lib, std::string_view id, std::string_view asset_id,
                                      std::string_view display_number, std::string_view grouping_key,
                                      std::string_view created_at);

// The photo's event, or none for an unknown photo.
Result<std::optional<std::string>> fetch_asset_event(Library& lib, std::string_view asset_id);

}  // namespace pellix
