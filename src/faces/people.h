// People of an event: grouping faces into people, the people list with its
// number suggestions, naming, merging and linking people to race numbers, and
// the race numbers their faces give to photos. Every function takes the
// caller's Library and runs on the caller's thread; writes are each one
// BEGIN IMMEDIATE transaction, so they wait on another connection's writer
// instead of failing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "faces/align.h"
#include "library/library.h"

namespace pellix {

// ---- Grouping ---------------------------------------------------------------

// One person of the working list of cluster_faces.
struct PersonCentroid {
  std::string person_id;
  std::vector<float> centroid;  // unit-length mean direction of its faces
  std::uint64_t count = 0;      // faces counted into it
};

// The lowest similarity at which a face joins a person.
inline constexpr float kSamePersonSimilarity = 0.45f;

// The position of the entry most similar to the embedding (dot product over
// the shorter length), at least kSamePersonSimilarity, skipping `excluded`
// positions; a later entry wins a tie. None when nothing qualifies.
std::optional<std::size_t> best_matching_person(const std::vector<PersonCentroid>& people,
                                                const std::vector<float>& embedding,
                                                const std::set<std::size_t>& excluded);

// The person ids of the faces on a photo that already have a person.
Result<std::vector<std::string>> people_on_photo(Library& lib, std::string_view asset_id);

// Inserts a people row with that id, event and creation time (no name, no
// number, no refused numbers).
Result<void> insert_person(Library& lib, std::string_view id, std::string_view event_id, std::string_view created_at);

// Gives every face of the event without a person the most similar person that
// has no face on the same photo, or a new person. One transaction.
Result<void> cluster_faces(Library& lib, std::string_view event_id);

// ---- People list -------------------------------------------------------------

struct PersonSummary {
  std::string id;
  std::string face;  // id of the person's largest face on a visible photo
  std::optional<std::string> name;
  std::optional<std::string> grouping_key;
  std::optional<std::string> suggestion;
  std::set<std::string> photos;  // visible photos showing the person
};

// The working record of list_people.
struct PersonAggregate {
  PersonSummary summary;
  float face_area = 0;
  std::string rejected_keys;
};

// Whether a race number with `key_photos` can be suggested to a person who
// shares `shared` of them: shared ≥ 2, the number's photos that show anybody
// (`people_photos`) are at most 2 × shared, and every other person shares
// strictly fewer.
bool check_suggestion_overlap(const std::set<std::string>& key_photos, std::size_t shared,
                              const std::set<std::string>& people_photos,
                              const std::vector<const std::set<std::string>*>& others);

// The people of the event with at least one face on a visible photo, by photo
// count (largest first), then id. An unknown event gives an empty list.
Result<std::vector<PersonSummary>> list_people(Library& lib, std::string_view event_id);

// The answer rows: face ("/faces/" + id), grouping_key, id, name, photos
// (the count) and suggestion, in list order.
nlohmann::json people_json_rows(const std::vector<PersonSummary>& people);

// Photos of the event that are neither hidden nor face-scanned.
Result<std::int64_t> count_unscanned_photos(Library& lib, std::string_view event_id);

// Photo id → ids of the people assigned to its faces (hidden photos included).
Result<std::map<std::string, std::vector<std::string>>> photo_people(Library& lib, std::string_view event_id);

// ---- Naming, merging, linking ---------------------------------------------------

// The person's event; Message "Persona non trovata." when there is no such person.
Result<std::string> person_event_id(Library& lib, std::string_view person_id);

// Stores the name trimmed of Unicode white space; an empty result clears it.
Result<void> rename_person(Library& lib, std::string_view person_id, std::string_view name);

// Moves every face of `from` to `into`, which takes from's name and number
// where its own are unset, deletes `from`, then gives the numbers from faces
// again. Message "Si possono unire solo due persone diverse dello stesso
// evento." for one person or people of two events.
Result<void> merge_people(Library& lib, std::string_view from, std::string_view into);

// yes: links the number (checked against the event's discipline) to the
// person and gives the numbers from faces again; no: adds the text as typed to
// the person's refused numbers.
Result<void> link_person_number(Library& lib, std::string_view person_id, std::string_view number, bool yes);

// ---- Numbers from faces ------------------------------------------------------

// Rebuilds the event's confirmed numbers of origin "face" from the linked
// people (and drops the confirmed "routine" ones), then runs the burst
// routine.
Result<void> apply_numbers_from_faces(Library& lib, std::string_view event_id);

}  // namespace pellix
