/*
 * Tests how faces become people and how people pass numbers on to photos, using temporary library
 * databases. Rows are inserted directly, the call under test runs, and queries check what it
 * stored. Faces of an event are grouped by the similarity of their embeddings; the people are then
 * listed with a suggested number, renamed, merged or linked to a number, and a link is written
 * back onto the photos as number rows of origin 'face'. Failure tests install triggers that refuse
 * one kind of statement and check that the whole call is undone. The fixture's helpers work on its
 * current event, so switching it isolates the cases that follow.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "faces/people.h"
#include "faces/scan.h"
#include "support/seed.h"

namespace pellix {
namespace {

using test::count;
using test::exec;
using test::text;

std::string blob_of(std::vector<float> v) { return embedding_to_blob(v); }

// A face row with a given embedding and box.
void face(Library& lib, const std::string& id, const std::string& photo, std::vector<float> e,
          std::string box = "[0.0,0.0,10.0,10.0]", std::optional<std::string> person = std::nullopt) {
  test::check(insert_face(lib, id, photo, box, 0.9f, blob_of(std::move(e))));
  // insert_face is given no person, so a face that should already be grouped gets one by a direct
  // update. Otherwise the face stays without a person and cluster_faces picks it up.
  if (person) exec(lib, "UPDATE faces SET person_id = ?1 WHERE id = ?2", *person, id);
}

// Empty while the face belongs to nobody, so the failure tests can check that a face was left
// ungrouped or unmoved.
std::optional<std::string> person_of(Library& lib, const std::string& face_id) {
  return text(lib, "SELECT person_id FROM faces WHERE id = ?1", face_id);
}

// A unit vector whose dot product with {1, 0} is the given cosine: 0.9 yields about {0.9, 0.436}.
// The argument must lie between -1 and 1, or the root is NaN.
std::vector<float> at_angle(float cosine) { return {cosine, std::sqrt(1 - cosine * cosine)}; }

class People : public ::testing::Test {
 public:
  // Members are initialised in declaration order: lib refers into t, and event is inserted through
  // lib, so this order has to stay.
  test::TempLibrary t;
  Library& lib = t.lib();
  std::string event = test::insert_event(lib);
  // Uses the event current at the call; a test that assigns event sends its later photos there.
  std::string photo() { return test::insert_photo(lib, event); }
};

// ---- Grouping ---------------------------------------------------------------

TEST_F(People, GroupingStartsPeopleAndSkipsPeopleOnTheSamePhoto) {
  const auto p1 = photo(), p2 = photo(), p3 = photo();
  face(lib, "f1", p1, {1, 0});
  face(lib, "f2", p1, {1, 0});         // same photo: a second person whatever the similarity
  face(lib, "f3", p2, at_angle(0.9f));  // equally close to both: the later one wins
  face(lib, "f4", p2, at_angle(0.9f));  // the later one is taken on this photo now
  face(lib, "f5", p3, {0.3f, -0.95f});   // far from both: new person
  face(lib, "f6", p3, {});               // empty embedding: always new
  // f1 opens a person, and f2 may not join it and opens another. f3 scores 0.9 with both {1, 0}
  // centroids and goes to the later one; f4 finds that one taken and goes to the first. f5 scores
  // at most 0.3 with either, below the 0.45 where faces begin to join. With f5 and f6 on their
  // own, that makes four people.
  test::check(cluster_faces(lib, event));

  const auto a = person_of(lib, "f1"), b = person_of(lib, "f2");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(person_of(lib, "f3"), b);
  EXPECT_EQ(person_of(lib, "f4"), a);
  const auto f5 = person_of(lib, "f5"), f6 = person_of(lib, "f6");
  EXPECT_TRUE(f5 && *f5 != *a && *f5 != *b);
  EXPECT_TRUE(f6 && *f6 != *f5 && *f6 != *a && *f6 != *b);
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM people WHERE event_id = ?1 AND name IS NULL AND grouping_key IS NULL "
                       "AND rejected_keys = '' AND length(id) = 36", event),
            4);
  // People made in one call share a single creation time.
  EXPECT_EQ(count(lib, "SELECT COUNT(DISTINCT created_at) FROM people"), 1);

  // Everything assigned: a second call changes nothing.
  test::check(cluster_faces(lib, event));
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM people"), 4);
}

TEST_F(People, ThresholdIsInclusive) {
  struct Case {
    float similarity;
    bool joins;
  } cases[] = {{0.45f, true}, {0.4499f, false}};
  for (const auto& c : cases) {
    // A fresh event for each case keeps the first case's people out of the second case's grouping.
    event = test::insert_event(lib);
    const auto p1 = photo(), p2 = photo();
    const auto x = test::insert_person(lib, event);
    face(lib, "known" + p1, p1, {1, 0}, "[0.0,0.0,1.0,1.0]", x);
    face(lib, "new" + p2, p2, {c.similarity, 0.5f});  // not unit length: the dot is the similarity
    test::check(cluster_faces(lib, event));
    // At 0.45 the face reaches the threshold and joins x; at 0.4499 it just misses and ends up
    // with another person.
    EXPECT_EQ(person_of(lib, "new" + p2) == x, c.joins) << c.similarity;
  }
}

TEST_F(People, TiesGoToTheGreaterLoadedIdThenToPeopleCreatedInTheCall) {
  const auto p1 = photo(), p2 = photo(), p3 = photo(), p4 = photo();
  // Fixed ids make their order known in advance; generated ones could fall either way round.
  const std::string low = "00000000-0000-4000-8000-000000000001", high = "ffffffff-0000-4000-8000-000000000001";
  for (const auto& id : {low, high})
    exec(lib, "INSERT INTO people (id, event_id, created_at) VALUES (?1, ?2, 'x')", id, event);
  face(lib, "a", p1, {1, 0}, "[0.0,0.0,1.0,1.0]", high);
  face(lib, "b", p1, {1, 0}, "[0.0,0.0,1.0,1.0]", low);
  // Scores 1 with both people, so only the tie rule decides.
  face(lib, "tie", p2, {1, 0});
  test::check(cluster_faces(lib, event));
  EXPECT_EQ(person_of(lib, "tie"), high);

  // A person made in this call (from a face on p3 kept off both by the
  // photo rule) beats the loaded ones on a tie.
  face(lib, "x1", p3, {0, 1});
  face(lib, "x2", p3, {0, 1}, "[0.0,0.0,1.0,1.0]");
  face(lib, "y", p4, {0, 1});
  // x2 places high on p3, which bars x1 from joining it. With low, whose only face is {1, 0}, x1
  // scores 0. So x1 opens a person of its own, which y then matches exactly.
  exec(lib, "UPDATE faces SET person_id = ?1 WHERE id = 'x2'", high);
  exec(lib, "UPDATE faces SET embedding = ?1 WHERE id = 'a'", Blob{});  // keep high's centroid off (0, 1)
  test::check(cluster_faces(lib, event));
  const auto made = person_of(lib, "x1");
  ASSERT_TRUE(made);
  EXPECT_NE(*made, high);
  EXPECT_EQ(person_of(lib, "y"), made);
}

TEST_F(People, GroupingFailureLeavesTablesAsTheyWere) {
  const auto p1 = photo(), p2 = photo();
  face(lib, "f1", p1, {1, 0});
  face(lib, "f2", p2, {0, 1});
  // The trigger refuses only the assignment of f2, so f1 may already have its person when the call
  // fails. The rollback has to undo that assignment and the people created for it.
  exec(lib,
       "CREATE TRIGGER stop_f2 BEFORE UPDATE OF person_id ON faces WHEN NEW.id = 'f2' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = cluster_faces(lib, event);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AppErrorKind::Sqlite);
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM people"), 0);
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL"), 0);
  // With a transaction left open, a later BEGIN on this connection would fail.
  EXPECT_FALSE(lib.conn.in_transaction());
}

// cluster_faces against the grouping written out with best_matching_person:
// more people than one block holds, people already loaded (one or two faces
// each), several faces a photo, and embeddings of other lengths among them.
TEST_F(People, GroupingMatchesTheReferenceOnManyPeople) {
  constexpr int kDirections = 70, kDim = 128;
  // A fixed seed draws the same faces on each run with the same standard library, so a mismatch
  // can be reproduced.
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  // Scales a vector to length 1. Some element must be non-zero, or the division gives NaN.
  auto unit = [](std::vector<float> v) {
    float n = 0;
    for (float x : v) n += x * x;
    for (float& x : v) x /= std::sqrt(n);
    return v;
  };
  std::vector<std::vector<float>> directions;
  for (int i = 0; i < kDirections; ++i) {
    std::vector<float> d(kDim);
    for (float& x : d) x = noise(rng);
    directions.push_back(unit(std::move(d)));
  }
  // Makes a face close to direction d. Noise of spread 0.08 over 128 elements has a length of
  // about 0.08 × √128 ≈ 0.9, so the cosine with the direction is near 0.74, and between two such
  // faces near 0.55: above the threshold of 0.45, but not by much.
  auto near = [&](int d, float spread) {
    auto e = directions[static_cast<std::size_t>(d)];
    for (float& x : e) x += spread * noise(rng);
    return unit(std::move(e));
  };

  // Loaded people: two faces for even directions, one for odd ones.
  std::vector<PersonCentroid> reference;
  std::map<std::string, std::set<std::string>> photo_people;  // photo → people on it
  std::vector<std::string> photos;
  // Builds the same people in the library and in reference side by side: ten with two faces and
  // ten with one, on 30 photos. The centroids are plain sums here and are scaled once, after the
  // last face is added.
  for (int d = 0; d < 20; ++d) {
    const std::string id = test::insert_person(lib, event);
    PersonCentroid c{id, {}, 0};
    for (int n = 0; n < (d % 2 ? 1 : 2); ++n) {
      photos.push_back(photo());
      const auto e = near(d, 0.05f);
      face(lib, "known" + std::to_string(d) + "-" + std::to_string(n), photos.back(), e, "[0.0,0.0,1.0,1.0]", id);
      if (c.centroid.empty()) {
        c.centroid = e;
      } else {
        for (std::size_t k = 0; k < e.size(); ++k) c.centroid[k] += e[k];
      }
      ++c.count;
      photo_people[photos.back()].insert(id);
    }
    reference.push_back(std::move(c));
  }
  // Loaded people stand in id order and new ones are appended later. This follows the tie rule:
  // the greater loaded id wins, and people made in the call beat the loaded ones.
  std::sort(reference.begin(), reference.end(),
            [](const PersonCentroid& a, const PersonCentroid& b) { return a.person_id < b.person_id; });
  // The lower bound on the length keeps a sum of zeros from causing a division by zero.
  for (auto& c : reference) {
    float n = 0;
    for (float x : c.centroid) n += x * x;
    for (float& x : c.centroid) x /= std::max(std::sqrt(n), 1.1920929e-7f);
  }

  // New faces, one to four a photo, in the order they are grouped.
  struct Pending {
    std::string id, photo;
    std::vector<float> e;
  };
  std::vector<Pending> pending;
  std::uniform_int_distribution<int> pick(0, kDirections - 1), per_photo(1, 4);
  // Every tenth round reuses a known photo: p = 0, 10, up to 140 takes photos 0 to 14 of the 30. A
  // new face there may not join the loaded person already on it, however similar it is.
  for (int p = 0; p < 150; ++p) {
    // Some faces land on the loaded people's photos.
    const std::string on = p % 10 == 0 ? photos[static_cast<std::size_t>(p / 10)] : photo();
    for (int n = per_photo(rng); n > 0; --n) {
      std::vector<float> e = near(pick(rng), 0.08f);
      // The size before the push is the index of the face, so faces 5 and 102, among others, are
      // cut to 64 elements, and faces 7 and 138 are emptied.
      if (pending.size() % 97 == 5) e.resize(64);  // shorter: the plain loop for its block
      if (pending.size() % 131 == 7) e.clear();
      // The reference walks pending in this insertion order, and the stored result must follow it
      // too. Sorting by id would not do: as text, new10 comes before new2.
      pending.push_back({"new" + std::to_string(pending.size()), on, e});
      face(lib, pending.back().id, on, e);
    }
  }
  test::check(cluster_faces(lib, event));

  // The reference: ids for loaded people, the first face's id for new ones.
  std::vector<std::string> expected;
  // Turns a person id into its index in reference, because exclusions are given as indices. It has
  // to grow together with reference, or at() below throws.
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < reference.size(); ++i) position[reference[i].person_id] = i;
  // Replays the grouping one face at a time: leave out the people already on the photo, take the
  // best match or open a person, then record the choice for the photo so that its next face cannot
  // choose the same person.
  for (const Pending& f : pending) {
    std::set<std::size_t> excluded;
    for (const auto& id : photo_people[f.photo]) excluded.insert(position.at(id));
    std::string chosen;
    if (auto best = best_matching_person(reference, f.e, excluded)) {
      auto& c = reference[*best];
      // The centroid is a mean weighted by face count and scaled back to length 1: {1, 0} with
      // count 1 and a face {0, 1} give {1, 1}, then {0.707, 0.707} with count 2. For a shorter
      // face only the shared elements are updated; the rest keep their value until the scaling.
      const std::size_t n = std::min(c.centroid.size(), f.e.size());
      const auto w = static_cast<float>(c.count);
      for (std::size_t k = 0; k < n; ++k) c.centroid[k] = c.centroid[k] * w + f.e[k];
      float sum = 0;
      for (float x : c.centroid) sum += x * x;
      for (float& x : c.centroid) x /= std::max(std::sqrt(sum), 1.1920929e-7f);
      ++c.count;
      chosen = c.person_id;
    } else {
      // Reached when nobody is similar enough, when the similar people are excluded, or when the
      // embedding is empty. The face's vector becomes the first centroid as it is, even if empty.
      chosen = "first:" + f.id;
      position[chosen] = reference.size();
      reference.push_back(PersonCentroid{chosen, f.e, 1});
    }
    photo_people[f.photo].insert(chosen);
    expected.push_back(chosen);
  }
  ASSERT_GT(reference.size(), 64u);  // more than two blocks of people

  std::map<std::string, std::string> made;  // stored id of a new person → its first face
  for (std::size_t i = 0; i < pending.size(); ++i) {
    SCOPED_TRACE(pending[i].id);
    const auto stored = person_of(lib, pending[i].id);
    ASSERT_TRUE(stored);
    if (!expected[i].starts_with("first:")) {
      EXPECT_EQ(*stored, expected[i]);
      continue;
    }
    // Stored ids of new people are not known in advance, so they are compared through the label of
    // the first face. An id met for the first time must belong to the face that opened the person,
    // and later faces with that id must expect the same label.
    auto [it, fresh] = made.try_emplace(*stored, expected[i]);
    EXPECT_EQ(it->second, expected[i]);
    if (fresh) {
      EXPECT_EQ(expected[i], "first:" + pending[i].id);
    }
  }
  std::size_t joined = 0;
  // Counts the faces that joined an existing person. If nearly all had opened their own, the
  // comparison would say little about matching.
  for (std::size_t i = 0; i < pending.size(); ++i) joined += expected[i] != "first:" + pending[i].id;
  EXPECT_GT(joined, pending.size() / 2);
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM people"), static_cast<std::int64_t>(reference.size()));
}

TEST(PeopleMatching, BestMatchingPerson) {
  // Exclusions and results are indices into this list. Against {0.6, 0.8}, a scores 0.6 and b
  // scores 0.36 + 0.64 = 1. The empty c and the NaN in d give no match, so excluding a and b
  // leaves nothing.
  std::vector<PersonCentroid> people = {{"a", {1, 0}, 1}, {"b", {0.6f, 0.8f}, 1}, {"c", {}, 1}, {"d", {NAN, 0}, 1}};
  EXPECT_EQ(best_matching_person(people, {0.6f, 0.8f}, {}), 1u);
  EXPECT_EQ(best_matching_person(people, {0.6f, 0.8f}, {1}), 0u);  // 0.6 with a
  EXPECT_EQ(best_matching_person(people, {0.6f, 0.8f}, {0, 1}), std::nullopt);
  // The single element gives 1 × 1 = 1 with a and 0.6 with b, so a wins.
  EXPECT_EQ(best_matching_person(people, {1}, {}), 0u);  // shorter length: the first element only
  EXPECT_EQ(best_matching_person(people, {}, {}), std::nullopt);
}

// ---- People list ------------------------------------------------------------

struct Listed {
  std::string id;
  std::size_t photos;
  std::optional<std::string> suggestion;
};

class PeopleList : public People {
 public:
  std::vector<PersonSummary> listed() { return test::check(list_people(lib, event)); }
  // The result points into the vector passed in, which must stay alive while it is used. nullptr
  // means that the person is not listed.
  const PersonSummary* find(const std::vector<PersonSummary>& all, const std::string& id) {
    for (const auto& p : all)
      if (p.id == id) return &p;
    return nullptr;
  }
  // A person with a face on each photo.
  std::string person_on(const std::vector<std::string>& photos, std::optional<std::string> key = std::nullopt) {
    const auto id = test::insert_person(lib, event, std::nullopt, key);
    // The embeddings can all be alike because the person is assigned directly and the list tests
    // do not run the grouping.
    for (const auto& p : photos) face(lib, new_uuid_v4(), p, {1}, "[0.0,0.0,10.0,10.0]", id);
    return id;
  }
  // With the default origin and state a row counts towards suggestions; some of the cases below
  // change one of them to show what does not count.
  void number_on(const std::vector<std::string>& photos, const std::string& n, std::string origin = "auto_local",
                 std::string state = "confirmed") {
    for (const auto& p : photos) test::insert_number(lib, p, {.display = n, .origin = origin, .state = state});
  }
};

TEST_F(PeopleList, SuggestionExampleAndOrder) {
  const auto A = photo(), B = photo(), C = photo(), D = photo(), X = photo();
  number_on({A, B, C, D}, "12");
  const auto p = person_on({A, B, X});
  const auto q = person_on({C});
  const auto all = listed();
  ASSERT_EQ(all.size(), 2u);
  // 12 is on four photos, of which p shares A and B and q shares only C. Two shared photos, more
  // than the other person has, make it the suggestion for p; the single one of q is not enough. p,
  // on three photos, also comes before q, on one.
  EXPECT_EQ(all[0].id, p);
  EXPECT_EQ(all[0].photos.size(), 3u);
  EXPECT_EQ(all[0].suggestion, "12");
  EXPECT_EQ(all[1].suggestion, std::nullopt);

  const auto rows = people_json_rows(all);
  // The photos are written as a count, not as the set of ids, and the keys come out in
  // alphabetical order.
  EXPECT_EQ(rows[0].dump(), "{\"face\":\"/faces/" + all[0].face + "\",\"grouping_key\":null,\"id\":\"" + p +
                                "\",\"name\":null,\"photos\":3,\"suggestion\":\"12\"}");
}

TEST_F(PeopleList, SuggestionRules) {
  struct Case {
    const char* what;
    // Builds the event; answers the person to look at and its expected suggestion.
    std::function<std::pair<std::string, std::optional<std::string>>(PeopleList&)> build;
  } cases[] = {
      {"one shared photo is not enough",
       [](PeopleList& s) {
         const auto A = s.photo(), B = s.photo();
         // B carries no number, so the person shares only A with 12.
         s.number_on({A}, "12");
         return std::pair{s.person_on({A, B}), std::optional<std::string>{}};
       }},
      {"two people sharing equally: neither",
       [](PeopleList& s) {
         const auto A = s.photo(), B = s.photo(), C = s.photo(), D = s.photo();
         s.number_on({A, B, C, D}, "12");
         // Each of the two shares two of the four photos, so neither is ahead.
         s.person_on({C, D});
         return std::pair{s.person_on({A, B}), std::optional<std::string>{}};
       }},
      {"mostly other people",
       [](PeopleList& s) {
         const auto A = s.photo(), B = s.photo(), C = s.photo(), D = s.photo(), E = s.photo();
         s.number_on({A, B, C, D, E}, "12");
         // The person shares two photos, more than each of the others, but together the others
         // hold three of the five.
         s.person_on({C});
         s.person_on({D});
         s.person_on({E});
         return std::pair{s.person_on({A, B}), std::optional<std::string>{}};
       }},
      {"review, face and routine numbers never count",
       [](PeopleList& s) {
         const auto A = s.photo(), B = s.photo(), C = s.photo(), D = s.photo(), E = s.photo(), F = s.photo();
         // Each number is on two of the person's photos, enough by count, so only its state or
         // origin can rule it out.
         s.number_on({A, B}, "12", "auto_local", "review");
         s.number_on({C, D}, "13", "face");
         s.number_on({E, F}, "14", "routine");
         return std::pair{s.person_on({A, B, C, D, E, F}), std::optional<std::string>{}};
       }},
      {"hand numbers count",
       [](PeopleList& s) {
         const auto A = s.photo(), B = s.photo();
         s.number_on({A, B}, "5", "manual");
         return std::pair{s.person_on({A, B}), std::optional<std::string>{"5"}};
       }},
      {"a number linked to a listed person is suggested to nobody",
       [](PeopleList& s) {
         const auto A = s.photo(), B = s.photo(), C = s.photo();
         s.number_on({A, B}, "12");
         // The link alone withholds 12 here: the linked person is on C, which does not carry the
         // number, and shares no photo with the other one.
         s.person_on({C}, "12");
         return std::pair{s.person_on({A, B}), std::optional<std::string>{}};
       }},
      {"a person on hidden photos only does not hold its number back",
       [](PeopleList& s) {
         const auto A = s.photo(), B = s.photo();
         const auto H = test::insert_photo(s.lib, s.event, {.hidden = true});
         s.number_on({A, B}, "12");
         // A person without visible photos is not listed, so this link blocks nobody.
         s.person_on({H}, "12");
         return std::pair{s.person_on({A, B}), std::optional<std::string>{"12"}};
       }},
      {"equal counts: the last key in byte order",
       [](PeopleList& s) {
         const auto A = s.photo(), B = s.photo();
         s.number_on({A, B}, "12");
         // Both numbers share two photos. As text 7 comes after 12, because the character 7 is
         // greater than 1, so the result is not the numerically larger one.
         s.number_on({A, B}, "7");
         return std::pair{s.person_on({A, B}), std::optional<std::string>{"7"}};
       }},
      {"the larger shared count wins over byte order",
       [](PeopleList& s) {
         const auto A = s.photo(), B = s.photo(), C = s.photo();
         s.number_on({A, B, C}, "12");
         // Three shared photos against two: 12 wins although 7 comes later in byte order.
         s.number_on({A, B}, "7");
         return std::pair{s.person_on({A, B, C}), std::optional<std::string>{"12"}};
       }},
      {"a linked person has no suggestion",
       [](PeopleList& s) {
         const auto A = s.photo(), B = s.photo();
         s.number_on({A, B}, "12");
         // The link is to 99, which is on no photo. Being linked at all is enough to stop the
         // suggestion of 12.
         return std::pair{s.person_on({A, B}, "99"), std::optional<std::string>{}};
       }},
  };
  for (auto& c : cases) {
    PeopleList& s = *this;  // each case gets its own event
    s.event = test::insert_event(lib);
    auto [person, expected] = c.build(s);
    const auto all = listed();
    const auto* p = find(all, person);
    // This has to be an ASSERT, since the next line dereferences p.
    ASSERT_NE(p, nullptr) << c.what;
    EXPECT_EQ(p->suggestion, expected) << c.what;
  }
}

TEST_F(PeopleList, RefusedNumbersAreSkippedForThatPersonOnly) {
  const auto A = photo(), B = photo(), C = photo(), D = photo();
  number_on({A, B, C, D}, "07");
  const auto p = person_on({A, B});
  const auto q = person_on({C, D});
  // Both share 2: neither gets it until p refuses it; then q does.
  EXPECT_EQ(find(listed(), q)->suggestion, std::nullopt);
  test::check(link_person_number(lib, p, "7", false));  // a piece that matches nothing
  EXPECT_EQ(find(listed(), q)->suggestion, std::nullopt);
  test::check(link_person_number(lib, p, "07", false));
  // Refusals are kept in the order they were made, each followed by a comma, and 7 and 07 remain
  // separate entries.
  EXPECT_EQ(text(lib, "SELECT rejected_keys FROM people WHERE id = ?1", p), "7,07,");
  const auto all = listed();
  EXPECT_EQ(find(all, p)->suggestion, std::nullopt);
  // p still counts as another person sharing 2 photos with 07.
  EXPECT_EQ(find(all, q)->suggestion, std::nullopt);
}

TEST_F(PeopleList, ChosenFaceAndVisibility) {
  const auto A = photo(), B = photo();
  const auto H = test::insert_photo(lib, event, {.hidden = true});
  const auto p = test::insert_person(lib, event);
  // A box of three numbers gives no usable size, so this face must not be preferred to a readable
  // one.
  face(lib, "bad", A, {1}, "[1,2,3]", p);
  face(lib, "small", A, {1}, "[0,0,10,10]", p);
  face(lib, "big", B, {1}, "[5.5,5,20,20]", p);
  // The largest box of p, but on a hidden photo, so big has to win instead.
  face(lib, "hidden", H, {1}, "[0,0,500,500]", p);
  const auto hidden_only = test::insert_person(lib, event);
  face(lib, "h2", H, {1}, "[0,0,5,5]", hidden_only);
  const auto unreadable = test::insert_person(lib, event);
  // Neither face offers a usable area, since one box is not JSON and the other has a zero in third
  // place. The person must be listed all the same, with one of the two faces.
  face(lib, "u1", A, {1}, "not json", unreadable);
  face(lib, "u2", B, {1}, "[0,0,0,10]", unreadable);
  const auto all = listed();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(find(all, p)->face, "big");
  EXPECT_EQ(find(all, p)->photos, (std::set<std::string>{A, B}));
  EXPECT_EQ(find(all, hidden_only), nullptr);
  const auto* u = find(all, unreadable);
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->face == "u1" || u->face == "u2");  // the first met: no order is asked

  // photo_people: hidden photos included, one entry per distinct pair.
  const auto map = test::check(photo_people(lib, event));
  EXPECT_EQ(map.size(), 3u);
  // H holds p and hidden_only. A holds p and unreadable, and p counts once there although it has
  // two faces on the photo.
  EXPECT_EQ(map.at(H).size(), 2u);
  EXPECT_EQ(map.at(A).size(), 2u);
  EXPECT_EQ(test::check(list_people(lib, "no such event")).size(), 0u);
}

TEST_F(PeopleList, UnscannedPhotos) {
  photo();
  const auto scanned = photo();
  test::insert_photo(lib, event, {.hidden = true});
  exec(lib, "UPDATE assets SET faces_scanned = 1 WHERE id = ?1", scanned);
  // Of the three photos one is scanned and one is hidden, which leaves one to count.
  EXPECT_EQ(test::check(count_unscanned_photos(lib, event)), 1);
  EXPECT_EQ(test::check(count_unscanned_photos(lib, "other")), 0);
}

// ---- Naming, merging, linking ---------------------------------------------------

TEST_F(People, Renaming) {
  const auto p = test::insert_person(lib, event, "Old");
  struct Case {
    std::string given;
    // Blanks at both ends are removed, including the ideographic and the no-break space, and a
    // name with nothing left is stored as NULL. The cases run in turn on one person, so the third
    // also shows an existing name being cleared.
    std::optional<std::string> stored;
  } cases[] = {{"  Anna  ", "Anna"}, {"\u3000\tBea\u00a0", "Bea"}, {"   ", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    test::check(rename_person(lib, p, c.given));
    EXPECT_EQ(text(lib, "SELECT name FROM people WHERE id = ?1", p), c.stored) << c.given;
  }
  auto r = rename_person(lib, "nobody", "X");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AppErrorKind::Message);
  EXPECT_EQ(r.error().text, "Persona non trovata.");
}

TEST_F(People, MergingChecks) {
  const auto a = test::insert_person(lib, event);
  const auto other_event = test::insert_event(lib);
  const auto far = test::insert_person(lib, other_event);
  const std::string msg = "Si possono unire solo due persone diverse dello stesso evento.";
  struct Case {
    std::string from, into, text;
  } cases[] = {
      {"ghost", "ghost", "Persona non trovata."}, {a, a, msg}, {a, "ghost", "Persona non trovata."}, {a, far, msg}};
  // The first case fixes the order of the checks: ghost with ghost is reported as not found and
  // not as the same person, so existence is tested before difference.
  for (const auto& c : cases) {
    auto r = merge_people(lib, c.from, c.into);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.text) << c.from << " " << c.into;
  }
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM people"), 2);
}

TEST_F(People, MergingMovesFacesNamesAndNumbers) {
  const auto p1 = photo(), p2 = photo();
  const auto a = test::insert_person(lib, event, "Anna", "12");
  const auto b = test::insert_person(lib, event);
  face(lib, "fa", p1, {1}, "[0,0,1,1]", a);
  face(lib, "fb", p2, {1}, "[0,0,1,1]", b);
  exec(lib, "UPDATE people SET rejected_keys = '3,' WHERE id = ?1", b);
  // The first person is merged into the second, which survives. b has neither name nor number and
  // takes both from a, while its own refusals stay.
  test::check(merge_people(lib, a, b));
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM people WHERE id = ?1", a), 0);
  EXPECT_EQ(person_of(lib, "fa"), b);
  EXPECT_EQ(text(lib, "SELECT name FROM people WHERE id = ?1", b), "Anna");
  EXPECT_EQ(text(lib, "SELECT grouping_key FROM people WHERE id = ?1", b), "12");
  EXPECT_EQ(text(lib, "SELECT rejected_keys FROM people WHERE id = ?1", b), "3,");
  // The numbers from faces were given again: both photos now carry 12 through b.
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM asset_numbers WHERE origin = 'face' AND grouping_key = '12'"), 2);

  // Both named: the remaining one keeps its own.
  const auto c = test::insert_person(lib, event, "Carla", "40");
  // c arrives with a name and a number, but b already has both and keeps them.
  test::check(merge_people(lib, c, b));
  EXPECT_EQ(text(lib, "SELECT name FROM people WHERE id = ?1", b), "Anna");
  EXPECT_EQ(text(lib, "SELECT grouping_key FROM people WHERE id = ?1", b), "12");
}

TEST_F(People, MergeFailureRollsBackEverything) {
  const auto p1 = photo();
  const auto a = test::insert_person(lib, event, "Anna");
  const auto b = test::insert_person(lib, event);
  face(lib, "fa", p1, {1}, "[0,0,1,1]", a);
  // Refusing the delete makes the merge fail. Afterwards the face must still belong to a, and b
  // must not have received the name.
  exec(lib, "CREATE TRIGGER keep BEFORE DELETE ON people BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto r = merge_people(lib, a, b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AppErrorKind::Sqlite);
  EXPECT_EQ(person_of(lib, "fa"), a);
  EXPECT_EQ(text(lib, "SELECT name FROM people WHERE id = ?1", b), std::nullopt);
}

TEST_F(People, LinkingNumbers) {
  const auto collapsing = test::insert_event_with(lib, "moto", /*collapse=*/true);
  const auto p1 = test::insert_photo(lib, collapsing), p2 = test::insert_photo(lib, collapsing);
  const auto p = test::insert_person(lib, collapsing);
  face(lib, "f1", p1, {1}, "[0,0,1,1]", p);
  face(lib, "f2", p2, {1}, "[0,0,1,1]", p);

  // This event collapses leading zeros, so 07 is stored as the key 7. The same call also writes
  // the number onto both photos of p.
  test::check(link_person_number(lib, p, "07", true));
  EXPECT_EQ(text(lib, "SELECT grouping_key FROM people WHERE id = ?1", p), "7");
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM asset_numbers WHERE grouping_key = '7' AND origin = 'face'"), 2);

  // Relinking replaces the link and the face numbers.
  test::check(link_person_number(lib, p, "13", true));
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM asset_numbers WHERE grouping_key = '7'"), 0);
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM asset_numbers WHERE grouping_key = '13' AND origin = 'face'"), 2);

  // Refusing leaves the link alone.
  test::check(link_person_number(lib, p, " 5x", false));
  // A refusal is stored exactly as given, with its leading space and its letter, whereas the link
  // below is checked as a number.
  EXPECT_EQ(text(lib, "SELECT rejected_keys FROM people WHERE id = ?1", p), " 5x,");
  EXPECT_EQ(text(lib, "SELECT grouping_key FROM people WHERE id = ?1", p), "13");

  auto bad = link_person_number(lib, p, "12345", true);  // five digits in a motor event
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, AppErrorKind::InvalidManualNumber);
  EXPECT_EQ(bad.error().text, "12345");
  // The refused number must leave the previous link in place.
  EXPECT_EQ(text(lib, "SELECT grouping_key FROM people WHERE id = ?1", p), "13");
  auto ghost = link_person_number(lib, "ghost", "12", true);
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(ghost.error().text, "Persona non trovata.");
}

// ---- Numbers from faces ------------------------------------------------------

TEST_F(People, NumbersFromFaces) {
  const auto A = photo(), B = photo(), C = photo(), D = photo();
  const auto hidden = test::insert_photo(lib, event, {.hidden = true});
  const auto locked = test::insert_photo(lib, event, {.manual_lock = true});
  const auto p = test::insert_person(lib, event, std::nullopt, "12");
  const auto q = test::insert_person(lib, event, std::nullopt, "12");
  const auto r = test::insert_person(lib, event, std::nullopt, "7");
  // The four photos of p differ: A is plain, B will already have the number, one is hidden and one
  // carries the manual lock.
  for (const auto& ph : {A, B, hidden, locked}) face(lib, new_uuid_v4(), ph, {1}, "[0,0,1,1]", p);
  face(lib, new_uuid_v4(), A, {1}, "[0,0,1,1]", q);  // two people linked to 12 on A
  face(lib, new_uuid_v4(), C, {1}, "[0,0,1,1]", r);
  test::insert_number(lib, B, {.display = "12", .origin = "auto_local", .state = "review"});  // already there
  test::insert_number(lib, D, {.display = "07", .key = "7", .origin = "manual"});               // display of 7
  test::insert_number(lib, D, {.display = "99", .origin = "face"});                            // stale
  test::check(apply_numbers_from_faces(lib, event));

  using test::NumberRow;
  // p and q both lead to 12 on A, yet only one row is written.
  EXPECT_EQ(test::numbers_of(lib, A), (std::vector<NumberRow>{{"12", "12", "face", "confirmed", false}}));
  // The row already there keeps 12 from being added a second time, and its own origin and state
  // are left alone.
  EXPECT_EQ(test::numbers_of(lib, B), (std::vector<NumberRow>{{"12", "12", "auto_local", "review", false}}));
  EXPECT_EQ(test::numbers_of(lib, hidden), (std::vector<NumberRow>{{"12", "12", "face", "confirmed", false}}));
  // The lock keeps numbers from faces off this photo, while the hidden one above gets its number
  // as usual.
  EXPECT_TRUE(test::numbers_of(lib, locked).empty());
  // The display 07 is taken from the row on D with the same key, although that row belongs to
  // another photo.
  EXPECT_EQ(test::numbers_of(lib, C), (std::vector<NumberRow>{{"07", "7", "face", "confirmed", false}}));
  // The old face row 99 is gone, since no person linked to it is on D; the manual row stays.
  EXPECT_EQ(test::numbers_of(lib, D), (std::vector<NumberRow>{{"07", "7", "manual", "confirmed", false}}));
  // The three rows are on A, on the hidden photo and on C.
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM asset_numbers WHERE origin = 'face' AND result_id IS NULL "
                       "AND length(id) = 36 AND event_id = ?1", event),
            3);

  // Twice in a row: the same set.
  const auto before = count(lib, "SELECT COUNT(*) FROM asset_numbers");
  test::check(apply_numbers_from_faces(lib, event));
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM asset_numbers"), before);
  EXPECT_EQ(test::numbers_of(lib, C), (std::vector<NumberRow>{{"07", "7", "face", "confirmed", false}}));

  // Without any row for the key the display is the key itself.
  exec(lib, "UPDATE people SET grouping_key = '8' WHERE id = ?1", r);
  test::check(apply_numbers_from_faces(lib, event));
  EXPECT_EQ(test::numbers_of(lib, C), (std::vector<NumberRow>{{"8", "8", "face", "confirmed", false}}));
}

TEST_F(People, NumbersFromFacesFailureKeepsThePreviousOnes) {
  const auto A = photo(), B = photo();
  const auto p = test::insert_person(lib, event, std::nullopt, "12");
  face(lib, "fa", A, {1}, "[0,0,1,1]", p);
  // Gives A its face number, which the failing second call must leave in place.
  test::check(apply_numbers_from_faces(lib, event));
  face(lib, "fb", B, {1}, "[0,0,1,1]", p);
  // Only inserts for B are refused, so changes for A may already have been made when the call
  // fails and have to be rolled back.
  exec(lib, "CREATE TRIGGER no_b BEFORE INSERT ON asset_numbers WHEN NEW.asset_id = '" + B +
                "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = apply_numbers_from_faces(lib, event);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AppErrorKind::Sqlite);
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM asset_numbers WHERE asset_id = ?1 AND origin = 'face'", A), 1);
  EXPECT_FALSE(lib.conn.in_transaction());
}

}  // namespace
}  // namespace pellix

namespace pellix {
namespace {

// A people action committed on another connection while the grouping waits
// must not fail it: the grouping takes the write lock before it reads.
TEST(PeopleConcurrency, GroupingWaitsForAnotherWriter) {
  test::TempLibrary t;
  Library& lib = t.lib();
  const auto event = test::insert_event(lib);
  const auto p1 = test::insert_photo(lib, event);
  const auto named = test::insert_person(lib, event);
  face(lib, "f1", p1, {1, 0});
  auto other = test::check(open_library(t.db_path()));
  // Taken before the thread starts and before the grouping runs, so the write lock is already held
  // when cluster_faces asks for it.
  exec(other, "BEGIN IMMEDIATE");
  // From here to the join only this thread uses the second connection. The pause gives the
  // grouping time to run into the lock before the commit releases it.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exec(other, "UPDATE people SET name = 'Anna' WHERE id = ?1", named);
    exec(other, "COMMIT");
  });
  auto r = cluster_faces(lib, event);
  // The join comes before the assertion because ASSERT_TRUE returns on failure, and destroying a
  // thread that is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(r.has_value()) << describe_app_error(r.error());
  EXPECT_TRUE(person_of(lib, "f1").has_value());
  // The name committed in the meantime must survive the grouping.
  EXPECT_EQ(text(lib, "SELECT name FROM people WHERE id = ?1", named), "Anna");
}

}  // namespace
}  // namespace pellix
