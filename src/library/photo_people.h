// The people shown on each photo of an event, from the faces that the face
// pass assigned to a person. Runs on the caller's thread with its Library.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library/library.h"
#include "library/snapshot.h"

namespace pellix {

// Photo id -> ids of the people assigned to faces on it (distinct pairs, in
// the order the database returns them); hidden photos included, photos
// without an assigned face absent.
using PhotoPeople = std::unordered_map<std::string, std::vector<std::string>, TextHash, std::equal_to<>>;

// One query over the event's faces that have a person. Errors: Sqlite.
Result<PhotoPeople> photo_people(Library& lib, std::string_view event_id);

}  // namespace pellix
