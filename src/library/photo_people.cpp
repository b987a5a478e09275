/*
 * Collects an event's distinct photo and person pairs with one join, appending each person to the
 * photo's list as the rows arrive.
 */
#include "library/photo_people.h"

namespace pellix {

Result<PhotoPeople> photo_people(Library& lib, std::string_view event_id) {
  PhotoPeople out;
  auto r = lib.conn.for_each_row(
      "SELECT DISTINCT f.asset_id, f.person_id FROM faces f JOIN assets a ON a.id = f.asset_id "
      "WHERE a.event_id = ?1 AND f.person_id IS NOT NULL",
      [&](Stmt& st) { out[st.text(0)].push_back(st.text(1)); }, event_id);
  if (!r) return fail(r.error());
  return out;
}

}  // namespace pellix
