/*
 * Checks that photo_people maps the photos of one event to the distinct people whose faces are on
 * them, hidden photos included. Photos without a recognised person get no entry, and an unknown
 * event gives an empty map rather than an error.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "library/photo_people.h"
#include "support/seed.h"

namespace pellix {
namespace {

using test::check;

TEST(PhotoPeople, DistinctPeoplePerPhotoOfTheEventOnly) {
  test::TempLibrary t;
  Library& lib = t.lib();
  const std::string ev = test::insert_event(lib);
  const std::string other = test::insert_event(lib);
  const std::string a = test::insert_photo(lib, ev);
  const std::string hidden = test::insert_photo(lib, ev, {.hidden = true});
  const std::string bare = test::insert_photo(lib, ev);
  const std::string elsewhere = test::insert_photo(lib, other);
  const std::string p1 = test::insert_person(lib, ev);
  const std::string p2 = test::insert_person(lib, ev);
  const std::string q = test::insert_person(lib, other);
  test::insert_face(lib, a, p1);
  test::insert_face(lib, a, p1);  // a second face of the same person counts once
  test::insert_face(lib, a, p2);
  test::insert_face(lib, a);      // no person
  test::insert_face(lib, hidden, p2);
  test::insert_face(lib, bare);
  test::insert_face(lib, elsewhere, q);

  PhotoPeople got = check(photo_people(lib, ev));
  // The two entries are a and hidden: bare has a face without a person, and elsewhere belongs to
  // the other event.
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> on_a = got.at(a);
  // Both lists are sorted before comparing, so the check does not depend on the order in which
  // people are returned.
  std::sort(on_a.begin(), on_a.end());
  std::vector<std::string> want{p1, p2};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(on_a, want);
  EXPECT_EQ(got.at(hidden), std::vector<std::string>{p2});
  EXPECT_FALSE(got.contains(bare));
  EXPECT_TRUE(check(photo_people(lib, "no-such-event")).empty());
}

}  // namespace
}  // namespace pellix
