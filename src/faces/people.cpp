/*
 * Groups the faces of an event into people by comparing embeddings, builds the people list with
 * its number suggestions, and turns links between people and race numbers into rows of
 * asset_numbers. Clustering reads its input, decides in memory with CentroidBlocks and writes the
 * result, all inside one transaction. The list is computed in memory from two queries and writes
 * nothing. Merging a person or accepting a number first stores that change, then calls
 * apply_numbers_from_faces, which rebuilds the face numbers in its own transaction and hands over
 * to the burst routine.
 */
#include "faces/people.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "base/util.h"
#include "library/burst_routine.h"
#include "library/number_rules.h"
#include "library/policy.h"

namespace pellix {

namespace {

// Lower bound for a norm before dividing by it, so an all-zero vector stays zero instead of
// turning into NaN.
constexpr float kEpsilon = 1.1920929e-7f;

// Scales the vector to unit length in place, so that a dot product of two such vectors is their
// cosine: [3, 4] has sum 25 and norm 5 and becomes [0.6, 0.8]. An empty vector is left as it is.
void normalise(std::vector<float>& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  const float n = std::max(std::sqrt(sum), kEpsilon);
  for (float& x : v) x /= n;
}

// The four numbers of the compact form the scan pass writes ("[1.5,2.0,3.0,4.0]");
// none for anything else, which the JSON reader then handles.
std::optional<float> compact_box_area(std::string_view s) {
  // Nine characters is the shortest possible form, "[1,2,3,4]".
  if (s.size() < 9 || s.front() != '[' || s.back() != ']') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  float v[4];
  for (int i = 0; i < 4; ++i) {
    // The first three numbers must end at a comma; the fourth takes all that is left. A fifth
    // number therefore leaves a comma inside the last token, which the character test below turns
    // away.
    const std::size_t end = i < 3 ? s.find(',') : s.size();
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    const std::string_view token = s.substr(0, end);
    // from_chars would also accept words such as "inf" and "nan"; this test leaves them, and text
    // with spaces, to the JSON reader.
    if (token.find_first_not_of("-0123456789.eE+") != std::string_view::npos) return std::nullopt;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), v[i]);
    // The whole token must be one number: for "1.5-2" from_chars stops after 1.5, so the pointer
    // test fails. A value outside the range of float comes back as an error code.
    if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return std::nullopt;
    s.remove_prefix(i < 3 ? end + 1 : end);
  }
  // Width times height: "[1.5,2.0,3.0,4.0]" gives 12. The first two numbers are parsed only to
  // check the form.
  return v[2] * v[3];
}

// The area of a box_json [x, y, w, h]; 0 unless it is an array of four numbers.
float box_area(std::string_view box_json) {
  if (auto fast = compact_box_area(box_json)) return *fast;
  // With exceptions off, malformed text yields a discarded value, which is not an array and so
  // ends as area 0.
  const auto v = nlohmann::json::parse(box_json, nullptr, /*allow_exceptions=*/false);
  if (!v.is_array() || v.size() != 4) return 0;
  for (const auto& e : v)
    if (!e.is_number()) return 0;
  return v[2].get<float>() * v[3].get<float>();
}

// Counts the common entries by walking both sets once in their shared ascending order, stepping
// past the smaller entry: {a, b, d} and {b, c, d} give 2.
std::size_t shared_count(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::size_t n = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++n;
      ++i;
      ++j;
    }
  }
  return n;
}

// Splits the stored refused numbers at commas and drops empty pieces, so the comma that
// link_person_number puts after each entry adds nothing: "12,7," gives "12" and "7".
std::vector<std::string> split_rejected(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    if (end > start) out.emplace_back(text.substr(start, end - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

AppError merge_error() {
  return AppError::message("Si possono unire solo due persone diverse dello stesso evento.");
}

// A text column in place, valid until the statement steps again.
std::string_view text_column(const Stmt& st, int col) {
  // The text must be fetched before its length: sqlite3_column_text may convert the value, and
  // sqlite3_column_bytes then reports the size of the converted form. A NULL column gives an empty
  // view.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
  if (!text) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col))};
}

// The embedding in a BLOB column, read in place.
std::vector<float> embedding_column(const Stmt& st, int col) {
  // SQLite returns a null pointer for NULL and for a zero-length BLOB. Both become an empty
  // embedding, which matches nobody in the searches below.
  const void* bytes = sqlite3_column_blob(st.raw(), col);
  const int size = sqlite3_column_bytes(st.raw(), col);
  if (!bytes || size <= 0) return {};
  return embedding_from_blob(std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(size)));
}

// Similarities of one face with a block of kBlockLanes people stored value by
// value (v[k × kBlockLanes + lane]): each lane adds its m products in order,
// as a plain loop does, so the sums are the same floats.
constexpr std::size_t kBlockLanes = 32;

// Four and eight floats in one register.
typedef float V4 __attribute__((vector_size(16)));
typedef float V8 __attribute__((vector_size(32)));

// The block's sums in N registers of type V.
template <class V, std::size_t N>
inline __attribute__((always_inline)) void block_sums_in(const float* v, const float* e, std::size_t m,
                                                         float* sims) {
  // N × W must equal kBlockLanes, because acc holds one sum per lane: 8 registers of 4 floats or 4
  // registers of 8, both 32.
  constexpr std::size_t W = sizeof(V) / sizeof(float);
  V acc[N] = {};
  // One round handles the k-th value of all 32 people; v then moves on by one row of kBlockLanes
  // floats.
  for (std::size_t k = 0; k < m; ++k, v += kBlockLanes) {
    V ek;
#pragma GCC unroll 8
    // Copies the face's k-th value into all slots of the register, so one multiplication serves W
    // people.
    for (std::size_t l = 0; l < W; ++l) ek[l] = e[k];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < N; ++j) {
      V c;
      // Loading through memcpy asks for no alignment beyond that of a float, which is all the
      // caller's array promises for a 32-byte register.
      std::memcpy(&c, v + j * W, sizeof c);
      acc[j] += c * ek;
    }
  }
  // Writes all 32 sums, so `sims` needs room for a full block even when the last block holds fewer
  // people.
  std::memcpy(sims, acc, sizeof acc);
}

void block_sums_sse(const float* v, const float* e, std::size_t m, float* sims) {
  block_sums_in<V4, kBlockLanes / 4>(v, e, m, sims);
}

// AVX has no fused multiply-add: the products and sums round exactly as in
// the plain loop.
__attribute__((target("avx"))) void block_sums_avx(const float* v, const float* e, std::size_t m, float* sims) {
  block_sums_in<V8, kBlockLanes / 8>(v, e, m, sims);
}

void block_sums(const float* v, const float* e, std::size_t m, float* sims) {
  // The CPU is asked once, on the first call; the comma expression runs __builtin_cpu_init before
  // the feature is queried. The AVX function must not be entered on a processor without AVX.
  static const bool avx = (__builtin_cpu_init(), __builtin_cpu_supports("avx"));
  if (avx) {
    block_sums_avx(v, e, m, sims);
  } else {
    block_sums_sse(v, e, m, sims);
  }
}

// The working people of cluster_faces in one flat array, in blocks of kLanes
// people. Within a block the k-th values of its people lie side by side, so a
// face is compared with kLanes people at once while each lane adds its
// products in the order of best_matching_person: the similarities, and so the
// choices, are the same floats.
class CentroidBlocks {
 public:
  // `stride` must be at least the length of the longest centroid ever added, because at() computes
  // positions without a range check and a longer one would run into the next block.
  explicit CentroidBlocks(std::size_t stride) : stride_(stride) {}

  std::size_t size() const { return ids_.size(); }
  const std::string& id(std::size_t p) const { return ids_[p]; }

  // Appends a person with that centroid (taken as it is) and face count.
  void add(std::string id, const std::vector<float>& centroid, std::uint64_t count) {
    const std::size_t p = ids_.size();
    // Person 0, 32, 64 and so on opens a new block. Its values start as zeros, and its length
    // bounds start at this first centroid's length, to be widened by the people who follow.
    if (p % kLanes == 0) {
      values_.resize(values_.size() + stride_ * kLanes, 0.0f);
      block_min_.push_back(centroid.size());
      block_max_.push_back(centroid.size());
    }
    const std::size_t b = p / kLanes;
    block_min_[b] = std::min(block_min_[b], centroid.size());
    block_max_[b] = std::max(block_max_[b], centroid.size());
    ids_.push_back(std::move(id));
    length_.push_back(centroid.size());
    count_.push_back(count);
    for (std::size_t k = 0; k < centroid.size(); ++k) at(p, k) = centroid[k];
  }

  // As best_matching_person over all people, skipping those whose mark
  // equals `excluded_mark`.
  std::optional<std::size_t> best(const std::vector<float>& e, const std::vector<std::uint32_t>& marks,
                                  std::uint32_t excluded_mark) const {
    std::optional<std::size_t> best;
    float best_similarity = 0;
    const std::size_t m = e.size();
    float sims[kLanes];
    for (std::size_t b = 0; b * kLanes < ids_.size(); ++b) {
      const std::size_t first = b * kLanes;
      const std::size_t lanes = std::min(kLanes, ids_.size() - first);
      // The fast path needs all centroids of the block to be exactly as long as the face, since
      // block_sums adds the same m products in all lanes. Otherwise the sums are made person by
      // person over the shorter length.
      if (block_min_[b] == m && block_max_[b] == m) {
        block_sums(values_.data() + first * stride_, e.data(), m, sims);
      } else {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
          const std::size_t n = std::min(length_[first + lane], m);
          float sim = 0;
          for (std::size_t k = 0; k < n; ++k) sim += at(first + lane, k) * e[k];
          sims[lane] = sim;
        }
      }
      for (std::size_t lane = 0; lane < lanes; ++lane) {
        const std::size_t p = first + lane;
        // Excluded people are filtered here, after the block's sums are made. `marks` must have an
        // entry for each person held, so the caller extends it whenever it adds one.
        if (marks[p] == excluded_mark) continue;
        if (std::min(length_[p], m) == 0) continue;
        const float sim = sims[lane];
        // Written as a negation so that a NaN similarity is refused along with those below the
        // threshold.
        if (!(sim >= kSamePersonSimilarity)) continue;
        // `>=` gives a tie to the later person: positions 4 and 9 both at 0.8 yield 9.
        if (!best || sim >= best_similarity) {
          best = p;
          best_similarity = sim;
        }
      }
    }
    return best;
  }

  // Counts the face into the person: centroid × count + face, made unit length.
  void absorb(std::size_t p, const std::vector<float>& e) {
    // Weighting by the count keeps earlier faces from being outvoted by one new face: centroid [1,
    // 0] with count 3 and face [0, 1] give [3, 1], which divided by √10 is about [0.95, 0.32], and
    // the count becomes 4. The centroid's length does not change, so the block's length bounds
    // stay right.
    const std::size_t n = std::min(length_[p], e.size());
    const auto weight = static_cast<float>(count_[p]);
    for (std::size_t k = 0; k < n; ++k) at(p, k) = at(p, k) * weight + e[k];
    float sum = 0;
    for (std::size_t k = 0; k < length_[p]; ++k) sum += at(p, k) * at(p, k);
    const float norm = std::max(std::sqrt(sum), kEpsilon);
    for (std::size_t k = 0; k < length_[p]; ++k) at(p, k) /= norm;
    ++count_[p];
  }

 private:
  static constexpr std::size_t kLanes = kBlockLanes;

  // With stride 128, person 35 lies in block 1, lane 3, and its value 2 is at (1 × 128 + 2) × 32 +
  // 3 = 4163. Neighbouring people are 1 apart, successive values of one person 32 apart.
  float& at(std::size_t p, std::size_t k) { return values_[(p / kLanes * stride_ + k) * kLanes + p % kLanes]; }
  float at(std::size_t p, std::size_t k) const { return values_[(p / kLanes * stride_ + k) * kLanes + p % kLanes]; }

  std::size_t stride_;          // values per person: the longest embedding
  std::vector<float> values_;   // block b, value k, lane: (b × stride + k) × kLanes + lane
  std::vector<std::size_t> block_min_, block_max_;  // shortest and longest centroid of each block
  std::vector<std::string> ids_;
  std::vector<std::size_t> length_;
  std::vector<std::uint64_t> count_;
};

}  // namespace

// ---- Grouping ---------------------------------------------------------------

std::optional<std::size_t> best_matching_person(const std::vector<PersonCentroid>& people,
                                                const std::vector<float>& embedding,
                                                const std::set<std::size_t>& excluded) {
  // The plain form of the search in CentroidBlocks::best. The threshold, the tie rule and the
  // order of the additions must be changed in both together, or the two will choose differently.
  std::optional<std::size_t> best;
  float best_similarity = 0;
  for (std::size_t i = 0; i < people.size(); ++i) {
    if (excluded.contains(i)) continue;
    const auto& c = people[i].centroid;
    const std::size_t n = std::min(c.size(), embedding.size());
    if (n == 0) continue;
    float sim = 0;
    for (std::size_t k = 0; k < n; ++k) sim += c[k] * embedding[k];
    if (!(sim >= kSamePersonSimilarity)) continue;
    if (!best || sim >= best_similarity) {
      best = i;
      best_similarity = sim;
    }
  }
  return best;
}

// Returns one entry per face, so a person with two faces on the photo is listed twice.
Result<std::vector<std::string>> people_on_photo(Library& lib, std::string_view asset_id) {
  return lib.conn.query_texts("SELECT person_id FROM faces WHERE asset_id = ?1 AND person_id IS NOT NULL", asset_id);
}

// Opens no transaction of its own, which lets cluster_faces call it inside the one it already
// holds.
Result<void> insert_person(Library& lib, std::string_view id, std::string_view event_id, std::string_view created_at) {
  auto r = lib.conn.execute("INSERT INTO people (id, event_id, created_at) VALUES (?1, ?2, ?3)", id, event_id,
                            created_at);
  if (!r) return fail(r.error());
  return {};
}

Result<void> cluster_faces(Library& lib, std::string_view event_id) {
  // Begun before the first read, so no other connection can change the faces between reading them
  // and writing the assignments.
  auto tx = Transaction::begin(lib.conn);
  if (!tx) return fail(tx.error());

  // The people that already have faces, their centroids summed in person order.
  std::vector<PersonCentroid> loaded;
  std::unordered_map<std::string, std::size_t> position;
  std::vector<std::pair<std::string, std::size_t>> assigned;  // photo, person position
  auto read_assigned = lib.conn.for_each_row(
      "SELECT f.person_id, f.embedding, f.asset_id FROM faces f JOIN assets a ON a.id = f.asset_id "
      "WHERE a.event_id = ?1 AND f.person_id IS NOT NULL ORDER BY f.person_id",
      [&](Stmt& st) {
        std::string id = st.text(0);
        std::vector<float> e = embedding_column(st, 1);
        // For a new id this claims the next index of `loaded`, for a known one it returns the old
        // index, so it->second is right in both cases. The push_back below must follow for a fresh
        // id, or positions and list drift apart.
        auto [it, fresh] = position.try_emplace(id, loaded.size());
        assigned.emplace_back(st.text(2), it->second);
        if (fresh) {
          loaded.push_back(PersonCentroid{std::move(id), std::move(e), 1});
          return;
        }
        auto& p = loaded[it->second];
        // The person's first face fixes the centroid's length; later faces add only the values
        // that both have.
        const std::size_t n = std::min(p.centroid.size(), e.size());
        for (std::size_t k = 0; k < n; ++k) p.centroid[k] += e[k];
        ++p.count;
      },
      event_id);
  if (!read_assigned) return fail(read_assigned.error());

  struct Pending {
    std::string id, asset_id;
    std::vector<float> embedding;
  };
  std::vector<Pending> faces;
  // The order matters: each assignment moves a centroid that later faces are compared with.
  // Sorting by photo row and then face row fixes the sequence.
  auto listed = lib.conn.for_each_row(
      "SELECT f.id, f.asset_id, f.embedding FROM faces f JOIN assets a ON a.id = f.asset_id "
      "WHERE a.event_id = ?1 AND f.person_id IS NULL ORDER BY a.rowid, f.rowid",
      [&](Stmt& st) { faces.push_back(Pending{st.text(0), st.text(1), embedding_column(st, 2)}); }, event_id);
  if (!listed) return fail(listed.error());

  // Pending faces count as well as loaded centroids, because a face that matches nobody becomes a
  // person with its own embedding as centroid.
  std::size_t stride = 0;
  for (const auto& p : loaded) stride = std::max(stride, p.centroid.size());
  for (const auto& f : faces) stride = std::max(stride, f.embedding.size());
  CentroidBlocks people(stride);
  for (auto& p : loaded) {
    // The loaded centroids are still plain sums. Dividing by the face count is unnecessary, since
    // scaling to unit length gives the same direction.
    normalise(p.centroid);
    people.add(std::move(p.person_id), p.centroid, p.count);
  }
  // The people on each photo, kept in step with the assignments below.
  std::unordered_map<std::string, std::vector<std::size_t>> on_photo;
  for (auto& [photo, p] : assigned) on_photo[std::move(photo)].push_back(p);

  // Separates the people already in the database from those created below: positions from `known`
  // upwards still need a people row.
  const std::size_t known = people.size();
  std::vector<std::uint32_t> marks(known, 0);  // marks[p] == mark: p is on the face's photo
  // Raised before each search, so 0 is never a current mark and serves for people not yet marked.
  std::uint32_t mark = 0;
  std::vector<std::size_t> chosen(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const Pending& face = faces[i];
    // A new mark value makes the marks of earlier faces stale at once, without clearing the
    // vector. If people 0 and 2 are on the photo at mark 5, only marks[0] and marks[2] equal 5 and
    // only those two are skipped.
    ++mark;
    auto& here = on_photo[face.asset_id];
    for (std::size_t p : here) marks[p] = mark;
    if (auto best = people.best(face.embedding, marks, mark)) {
      chosen[i] = *best;
      people.absorb(*best, face.embedding);
    } else {
      // The size is read before add(), so it is the position the new person is about to take.
      chosen[i] = people.size();
      people.add(new_uuid_v4(), face.embedding, 1);
      marks.push_back(0);
    }
    // Makes the person taken for the next face on this photo. Two faces on one photo with no
    // people yet therefore become persons 0 and 1, however similar they are.
    here.push_back(chosen[i]);
  }

  // The writes: the new people first (the faces refer to them), then the faces.
  const std::string now = now_utc_text();
  for (std::size_t p = known; p < people.size(); ++p)
    if (auto r = insert_person(lib, people.id(p), event_id, now); !r) return r;
  auto update = lib.conn.prepare("UPDATE faces SET person_id = ?1 WHERE id = ?2");
  if (!update) return fail(update.error());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    update->bind_all(people.id(chosen[i]), faces[i].id);
    if (auto r = update->run(); !r) return fail(r.error());
    // SQLite accepts new bindings on a statement that has been stepped only after a reset.
    update->reset();
  }
  return tx->commit();
}

// ---- People list -------------------------------------------------------------

bool check_suggestion_overlap(const std::set<std::string>& key_photos, std::size_t shared,
                              const std::set<std::string>& people_photos,
                              const std::vector<const std::set<std::string>*>& others) {
  // The tests run from cheapest to dearest. With shared = 3, a number seen on 6 photos with people
  // passes the second test and one on 7 fails; another person sharing 3 of them also rules it out,
  // because the number then points at neither clearly.
  if (shared < 2) return false;
  if (shared_count(key_photos, people_photos) > 2 * shared) return false;
  for (const auto* other : others)
    if (shared_count(key_photos, *other) >= shared) return false;
  return true;
}

Result<std::vector<PersonSummary>> list_people(Library& lib, std::string_view event_id) {
  std::set<std::string> people_photos;
  std::map<std::string, PersonAggregate, std::less<>> by_id;
  // May be kept between rows because inserting into a std::map does not move its existing records.
  PersonAggregate* last = nullptr;  // the rows of one person mostly come together
  auto rows = lib.conn.for_each_row(
      "SELECT p.id, p.name, p.grouping_key, p.rejected_keys, f.id, f.asset_id, f.box_json "
      "FROM people p JOIN faces f ON f.person_id = p.id JOIN assets a ON a.id = f.asset_id "
      "WHERE p.event_id = ?1 AND a.hidden = 0",
      [&](Stmt& st) {
        const std::string_view person = text_column(st, 0);
        if (!last || last->summary.id != person) {
          auto it = by_id.find(person);
          if (it == by_id.end()) {
            it = by_id.emplace(std::string(person), PersonAggregate{}).first;
            auto& fresh = it->second;
            fresh.summary.id = it->first;
            fresh.summary.name = st.opt_text(1);
            fresh.summary.grouping_key = st.opt_text(2);
            fresh.rejected_keys = st.text(3);
            // The first face is the starting choice, so a person whose boxes all give area 0 still
            // has a face to show.
            fresh.summary.face = st.text(4);
            fresh.face_area = 0;
          }
          last = &it->second;
        }
        auto& agg = *last;
        // A photo the person already shows is in people_photos already.
        if (auto [photo, fresh] = agg.summary.photos.emplace(text_column(st, 5)); fresh) people_photos.insert(*photo);
        const float area = box_area(text_column(st, 6));
        // Strictly larger, so the first of several equal faces stays: areas 5, 12, 12 keep the
        // second face.
        if (area > agg.face_area) {
          agg.summary.face = st.text(4);
          agg.face_area = area;
        }
      },
      event_id);
  if (!rows) return fail(rows.error());

  // Numbers that came from faces or the burst routine are left out, so a suggestion does not rest
  // on earlier results of the same links. Hidden photos may be among these, but they add nothing
  // to the overlaps, since the people's photo sets hold visible photos only.
  std::map<std::string, std::set<std::string>> candidates;
  auto numbers = lib.conn.for_each_row(
      "SELECT grouping_key, asset_id FROM asset_numbers WHERE event_id = ?1 AND state = 'confirmed' "
      "AND origin NOT IN ('face', 'routine')",
      [&](Stmt& st) { candidates[st.text(0)].insert(st.text(1)); }, event_id);
  if (!numbers) return fail(numbers.error());
  // A number already linked to a listed person is not offered to another.
  for (const auto& [id, agg] : by_id)
    if (agg.summary.grouping_key) candidates.erase(*agg.summary.grouping_key);

  // The numbers on each photo, as positions in the ascending candidate list.
  std::vector<std::pair<const std::string*, const std::set<std::string>*>> keys;
  // The views here and the pointers in `keys` refer to strings and sets inside `candidates`, which
  // must not change from this point on.
  std::unordered_map<std::string_view, std::vector<std::size_t>> numbers_on;
  for (const auto& [key, photos] : candidates) {
    // keys.size() is the position this number receives in the emplace_back that follows its
    // photos.
    for (const auto& photo : photos) numbers_on[photo].push_back(keys.size());
    keys.emplace_back(&key, &photos);
  }

  // by_id is already in ascending id order. A number sharing fewer than two
  // photos with a person is never suggested, so only the numbers on the
  // person's photos are counted; the others are passed over in key order.
  std::vector<std::size_t> shared(keys.size(), 0);
  std::vector<std::size_t> touched;
  for (auto& [id, agg] : by_id) {
    if (agg.summary.grouping_key) continue;
    touched.clear();
    for (const auto& photo : agg.summary.photos) {
      auto on = numbers_on.find(photo);
      if (on == numbers_on.end()) continue;
      // A number enters `touched` when its counter leaves 0, so once per person: a number on two
      // of the person's photos ends with counter 2 and one entry.
      for (std::size_t k : on->second)
        if (shared[k]++ == 0) touched.push_back(k);
    }
    // The numbers were met in photo order; sorting restores key order, on which the tie rule below
    // depends.
    std::sort(touched.begin(), touched.end());
    const auto rejected = split_rejected(agg.rejected_keys);
    std::vector<const std::set<std::string>*> others;
    bool others_listed = false;
    std::optional<std::string> best;
    std::size_t best_shared = 0;
    for (std::size_t k : touched) {
      // Reads the counter and sets it back to 0 before any `continue`, so `shared` is all zeros
      // again for the next person.
      const std::size_t n = std::exchange(shared[k], 0);
      const auto& [key, photos] = keys[k];
      if (n < 2 || std::find(rejected.begin(), rejected.end(), *key) != rejected.end()) continue;
      // The other people's photo sets are gathered only when a number first passes the cheap
      // tests, and then reused for this person's remaining numbers.
      if (!others_listed) {
        for (const auto& [other_id, other] : by_id)
          if (other_id != id) others.push_back(&other.summary.photos);
        others_listed = true;
      }
      if (!check_suggestion_overlap(*photos, n, people_photos, others)) continue;
      // On equal counts the later key wins. Keys compare as text, so between "12" and "7" with 3
      // shared photos each, "7" is suggested.
      if (!best || n >= best_shared) {
        best = *key;
        best_shared = n;
      }
    }
    agg.summary.suggestion = std::move(best);
  }

  std::vector<PersonSummary> out;
  out.reserve(by_id.size());
  // Summaries can be moved out only now: during the loop above, `others` pointed at the photo sets
  // inside by_id.
  for (auto& [id, agg] : by_id) out.push_back(std::move(agg.summary));
  std::stable_sort(out.begin(), out.end(), [](const PersonSummary& a, const PersonSummary& b) {
    if (a.photos.size() != b.photos.size()) return a.photos.size() > b.photos.size();
    return a.id < b.id;
  });
  return out;
}

nlohmann::json people_json_rows(const std::vector<PersonSummary>& people) {
  auto rows = nlohmann::json::array();
  // An unset value is written as JSON null, so the key is present in every row.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  for (const auto& p : people) {
    rows.push_back({{"face", "/faces/" + p.face},
                    {"grouping_key", opt(p.grouping_key)},
                    {"id", p.id},
                    {"name", opt(p.name)},
                    {"photos", p.photos.size()},
                    {"suggestion", opt(p.suggestion)}});
  }
  return rows;
}

Result<std::int64_t> count_unscanned_photos(Library& lib, std::string_view event_id) {
  auto n = lib.conn.query_int(
      "SELECT COUNT(*) FROM assets WHERE event_id = ?1 AND hidden = 0 AND faces_scanned = 0", event_id);
  if (!n) return fail(n.error());
  return n->value_or(0);
}

Result<std::map<std::string, std::vector<std::string>>> photo_people(Library& lib, std::string_view event_id) {
  std::map<std::string, std::vector<std::string>> out;
  // DISTINCT lists a person with several faces on a photo once. A photo without assigned faces has
  // no entry at all.
  auto r = lib.conn.for_each_row(
      "SELECT DISTINCT f.asset_id, f.person_id FROM faces f JOIN assets a ON a.id = f.asset_id "
      "WHERE a.event_id = ?1 AND f.person_id IS NOT NULL",
      [&](Stmt& st) { out[st.text(0)].push_back(st.text(1)); }, event_id);
  if (!r) return fail(r.error());
  return out;
}

// ---- Naming, merging, linking ---------------------------------------------------

Result<std::string> person_event_id(Library& lib, std::string_view person_id) {
  auto st = lib.conn.prepare("SELECT event_id FROM people WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind_all(person_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  // step() succeeded but gave no row. Renaming, merging and linking rely on this as their test
  // that the person exists.
  if (!*row) return fail(AppError::message("Persona non trovata."));
  return st->text(0);
}

Result<void> rename_person(Library& lib, std::string_view person_id, std::string_view name) {
  // An UPDATE for an unknown id would change no row and still succeed, so existence is tested
  // first.
  if (auto e = person_event_id(lib, person_id); !e) return fail(e.error());
  const std::string_view trimmed = trim_unicode(name);
  std::optional<std::string_view> value;
  if (!trimmed.empty()) value = trimmed;
  auto r = lib.conn.execute("UPDATE people SET name = ?1 WHERE id = ?2", value, person_id);
  if (!r) return fail(r.error());
  return {};
}

Result<void> merge_people(Library& lib, std::string_view from, std::string_view into) {
  auto from_event = person_event_id(lib, from);
  if (!from_event) return fail(from_event.error());
  // Tested after the first lookup, so an unknown id given twice is reported as not found rather
  // than as a bad merge.
  if (from == into) return fail(merge_error());
  auto into_event = person_event_id(lib, into);
  if (!into_event) return fail(into_event.error());
  if (*from_event != *into_event) return fail(merge_error());
  {
    // The block ends this transaction before apply_numbers_from_faces begins its own; SQLite does
    // not nest BEGIN.
    auto tx = Transaction::begin(lib.conn);
    if (!tx) return fail(tx.error());
    if (auto r = lib.conn.execute("UPDATE faces SET person_id = ?1 WHERE person_id = ?2", into, from); !r)
      return fail(r.error());
    // Must run before the DELETE, because the subqueries read the name and number from the row of
    // `from`. COALESCE keeps a value `into` already has.
    if (auto r = lib.conn.execute(
            "UPDATE people SET name = COALESCE(name, (SELECT name FROM people WHERE id = ?2)), "
            "grouping_key = COALESCE(grouping_key, (SELECT grouping_key FROM people WHERE id = ?2)) WHERE id = ?1",
            into, from);
        !r)
      return fail(r.error());
    if (auto r = lib.conn.execute("DELETE FROM people WHERE id = ?1", from); !r) return fail(r.error());
    if (auto r = tx->commit(); !r) return r;
  }
  // `into` may have gained a number, or photos that should now carry its number, so the face
  // numbers are rebuilt.
  return apply_numbers_from_faces(lib, *from_event);
}

Result<void> link_person_number(Library& lib, std::string_view person_id, std::string_view number, bool yes) {
  auto event = person_event_id(lib, person_id);
  if (!event) return fail(event.error());
  if (!yes) {
    // Appends the text and a comma, the form split_rejected reads: "12," with "7" becomes "12,7,".
    // The photo numbers need no rebuild, since refusals affect only suggestions.
    auto r = lib.conn.execute("UPDATE people SET rejected_keys = rejected_keys || ?1 || ',' WHERE id = ?2", number,
                              person_id);
    if (!r) return fail(r.error());
    return {};
  }
  auto rules = load_number_rules(lib, *event);
  if (!rules) return fail(rules.error());
  auto checked = validate_typed_number(*rules, number);
  if (!checked) return fail(checked.error());
  // Stores the second part of the validation result, not the typed text, as the person's key.
  if (auto r = lib.conn.execute("UPDATE people SET grouping_key = ?1 WHERE id = ?2", checked->second, person_id); !r)
    return fail(r.error());
  return apply_numbers_from_faces(lib, *event);
}

// ---- Numbers from faces ------------------------------------------------------

Result<void> apply_numbers_from_faces(Library& lib, std::string_view event_id) {
  {
    auto tx = Transaction::begin(lib.conn);
    if (!tx) return fail(tx.error());
    // The old rows must go before the query below runs: its NOT EXISTS would otherwise find them
    // and skip photos whose number has just been deleted. Locked or unconfirmed rows stay and
    // block a second row for the same key.
    if (auto r = lib.conn.execute(
            "DELETE FROM asset_numbers WHERE event_id = ?1 AND origin IN ('face', 'routine') "
            "AND state = 'confirmed' AND locked_manual = 0",
            event_id);
        !r)
      return fail(r.error());
    struct Given {
      std::string asset_id, key;
      std::optional<std::string> display;
    };
    // Rows are collected first and inserted afterwards, so the query is not reading asset_numbers
    // while it is being changed.
    std::vector<Given> given;
    // DISTINCT gives one row for a photo where the same key comes from two faces or from two
    // people. Photos with manual_lock set are passed over.
    auto read = lib.conn.for_each_row(
        "SELECT DISTINCT f.asset_id, p.grouping_key, "
        "(SELECT n.display_number FROM asset_numbers n WHERE n.event_id = p.event_id "
        "AND n.grouping_key = p.grouping_key LIMIT 1) "
        "FROM people p JOIN faces f ON f.person_id = p.id JOIN assets a ON a.id = f.asset_id "
        "WHERE p.event_id = ?1 AND p.grouping_key IS NOT NULL AND a.manual_lock = 0 "
        "AND NOT EXISTS (SELECT 1 FROM asset_numbers x WHERE x.asset_id = f.asset_id "
        "AND x.grouping_key = p.grouping_key)",
        [&](Stmt& st) { given.push_back(Given{st.text(0), st.text(1), st.opt_text(2)}); }, event_id);
    if (!read) return fail(read.error());
    const std::string now = now_utc_text();
    for (const auto& g : given) {
      // The display text is borrowed from a remaining row of the event with the same key; when
      // there is none, or it is empty, the key itself is shown.
      const std::string& display = g.display && !g.display->empty() ? *g.display : g.key;
      auto r = lib.conn.execute(
          "INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, "
          "locked_manual, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'face', 'confirmed', 0, ?6)",
          new_uuid_v4(), g.asset_id, event_id, display, g.key, now);
      if (!r) return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return r;
  }
  // Runs after the commit, so the burst routine starts from the rebuilt face numbers.
  return propagate_burst_numbers(lib, event_id);
}

}  // namespace pellix
