/*
 * Checks the rider list parser on plain text and the import that stores its rows. The text tests
 * call parse_rider_list directly, first on fixed cases and then on random quoted rows that must
 * come back unchanged. The fixture tests seed an event, run import_rider_list against a temporary
 * library and read the riders back with load_riders, so the returned report and the stored rows
 * are both compared. The event has to exist first, because its discipline and zero collapsing
 * decide which numbers are valid and which key they get.
 */
#include <gtest/gtest.h>

#include <random>

#include "library/riders.h"
#include "support/seed.h"

namespace pellix {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using Riders = std::map<std::string, Rider>;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RiderListText, SplitsRowsAndFields) {
  struct Case {
    const char* label;
    std::string text;
    Rows rows;
  };
  // The first line picks the delimiter: the semicolon only when there are more of them than
  // commas. In "a;b;c,d" that is two against one, so "1,2;3" splits into "1,2" and "3". No
  // delimiter at all is a tie at 0 and gives the comma, which leaves "1;2" whole. Text after a
  // closing quote still belongs to the field.
  const Case cases[] = {
      {"tie gives the comma", "Numero,Nome;Team\n1,a;b", {{"Numero", "Nome;Team"}, {"1", "a;b"}}},
      {"more semicolons", "a;b;c,d\n1,2;3", {{"a", "b", "c,d"}, {"1,2", "3"}}},
      {"no delimiter at all", "Numero\n1;2", {{"Numero"}, {"1;2"}}},
      {"quoted delimiters count", "\"a;b;c\",d\nx,y;z", {{"a;b;c,d"}, {"x,y", "z"}}},
      {"only the first line counts", "a,b\n;;;;", {{"a", "b"}, {";;;;"}}},
      {"CR before the first LF is not counted", "a;b\r\n1;2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"quotes mid-field", "x;y\na\"b;c\"d;e", {{"x", "y"}, {"ab;cd", "e"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\";\"\"\"\"\n", {{"say \"hi\"", "\""}}},
      {"CR outside quotes dropped", "a,b\r\nc\r,d", {{"a", "b"}, {"c", "d"}}},
      {"CR and LF inside quotes kept", "a;\"b\r\nc\"\r\nd;e", {{"a", "b\r\nc"}, {"d", "e"}}},
      {"final LF adds no row", "a,b\n", {{"a", "b"}}},
      {"blank middle line", "a,b\n\nc,d\n", {{"a", "b"}, {""}, {"c", "d"}}},
      {"trailing delimiter", "a,b\nc,", {{"a", "b"}, {"c", ""}}},
      {"fields are not trimmed", " a , b \n", {{" a ", " b "}}},
      {"lone LF", "\n", {{""}}},
      {"empty text", "", {}},
      {"unclosed quote runs to the end", "a,\"b\nc", {{"a", "b\nc"}}},
      {"multi-byte text passes through", "società;città\nà;\xEF\xBB\xBF", {{"società", "città"}, {"à", "\xEF\xBB\xBF"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rider_list(c.text), c.rows) << c.label;
}

// Rows written with every field quoted parse back to themselves.
TEST(RiderListText, QuotedRowsRoundTrip) {
  const std::vector<std::string> alphabet = {";", ",", "\"", "\r", "\n", "à", "\xEF\xBB\xBF", "a", "7", " "};
  // A fixed seed repeats the same cases from run to run with one standard library; the
  // distribution's results may differ between libraries.
  const unsigned seed = 20240501;
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int n = 0; n < 3000; ++n) {
    const char delimiter = pick(0, 1) ? ';' : ',';
    // The header settles the delimiter: it holds two of it and none of the other.
    Rows rows = {{"n", "nome", "team"}};
    const int count = pick(1, 5);
    for (int r = 0; r < count; ++r) {
      // At least one field, because a row with none has no written form: a blank line parses as
      // one empty field.
      std::vector<std::string> row(pick(1, 4));
      for (auto& field : row) {
        for (int k = pick(0, 6); k > 0; --k) field += alphabet[pick(0, int(alphabet.size()) - 1)];
      }
      rows.push_back(std::move(row));
    }
    std::string text;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r) text += '\n';
      for (std::size_t f = 0; f < rows[r].size(); ++f) {
        if (f) text += delimiter;
        text += '"';
        // Inside quotes only the quote itself needs escaping, by doubling it. Delimiters, CR and
        // LF go in as they are.
        for (char ch : rows[r][f]) text += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        text += '"';
      }
    }
    // A last row of one empty field needs its line feed; elsewhere it is optional.
    const bool last_blank = rows.back() == std::vector<std::string>{""};
    if (last_blank || pick(0, 1)) text += '\n';
    const Rows parsed = parse_rider_list(text);
    ASSERT_EQ(parsed, rows) << "seed " << seed << ", case " << n << ", text:\n" << ::testing::PrintToString(text);
    for (const auto& row : parsed) ASSERT_FALSE(row.empty());
  }
}

class RiderImport : public ::testing::Test {
 protected:
  // Declared before lib, which refers into it: members are initialised in this order.
  test::TempLibrary tmp;
  Library& lib = tmp.lib();
};

// Builds an expected rider. A team or class left out is nullopt, which does not compare equal to
// an empty string.
Rider rider(std::string name, std::optional<std::string> team = std::nullopt,
            std::optional<std::string> klass = std::nullopt) {
  return Rider{std::move(name), std::move(team), std::move(klass)};
}

TEST_F(RiderImport, ImportsByTheHeaderAliases) {
  struct Stored {
    std::string key, name;
    std::optional<std::string> team;
  };
  struct Case {
    const char* label;
    std::string discipline;
    bool collapse;
    std::vector<Stored> before;
    std::string text;
    RiderListReport report;
    Riders after;
    // Empty when the import should succeed. The loop reads its first character, so it must not be
    // null.
    const char* error = "";
  };
  const char* no_number = "Manca la colonna del numero (numero, pettorale, number, bib, #).";
  const char* number_only = "Servono nome, squadra o classe oltre al numero.";
  // Reports list added, updated, skipped and problems in that order. In the "added, updated and
  // skipped" case 10 and 11 are new; 7 gains a team, and 12 a new name while keeping team Y, as
  // its short row says nothing about it. The four skipped are 8 and 9, which change nothing, the
  // second 11, and the invalid ABCDE, the only one of them that earns a problem line.
  const Case cases[] = {
      {"blanks and capitals in the header", "moto", false, {}, "  BIB , Name \n12, Rossi \n",
       {1, 0, 0, {}}, {{"12", rider("Rossi")}}},
      {"società", "moto", false, {}, "Numero;SOCIETÀ;Categoria\n5;Ducati Team;MX2", {1, 0, 0, {}},
       {{"5", rider("", "Ducati Team", "MX2")}}},
      {"leftmost matching column", "moto", false, {}, "nome;n;pilota;#\nAnna;3;Bea;4", {1, 0, 0, {}},
       {{"3", rider("Anna")}}},
      {"N° is no alias", "moto", false, {}, "N°;Nome\n1;Rossi", {}, {}, no_number},
      {"number column alone", "moto", false, {}, "Numero\n1\n", {}, {}, number_only},
      {"tie makes Nome;Team one cell", "moto", false, {}, "Numero,Nome;Team\n1,Rossi;X", {}, {}, number_only},
      {"empty text", "moto", false, {}, "", {}, {}, "Il file è vuoto."},
      {"byte-order marks only", "moto", false, {}, "\xEF\xBB\xBF\xEF\xBB\xBF", {}, {}, "Il file è vuoto."},
      {"several byte-order marks, zeros collapsed", "moto", true, {},
       "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBFPettorale;Nome\n007;Ferri", {1, 0, 0, {}}, {{"7", rider("Ferri")}}},
      {"row numbers across blank lines", "moto", false, {},
       "numero;nome\n1;A\n\n 12345 ;B\n ; \n;C\n", {1, 0, 2, {"riga 4: numero non valido «12345»",
                                                           "riga 6: numero non valido «»"}},
       {{"1", rider("A")}}},
      {"running allows five digits", "running", false, {}, "bib,name\n12345,A\n123456,B",
       {1, 0, 1, {"riga 3: numero non valido «123456»"}}, {{"12345", rider("A")}}},
      {"a year-like number in a motor event", "moto", false, {}, "bib,name\n1999,A", {1, 0, 0, {}},
       {{"1999", rider("A")}}},
      {"aviation registrations", "aviation", false, {}, "bib,name\nI-ABCD,A\nAB,B\nAB1,C",
       {2, 0, 1, {"riga 3: numero non valido «AB»"}}, {{"IABCD", rider("A")}, {"AB1", rider("C")}}},
      {"added, updated and skipped", "moto", false,
       {{"7", "Ferri", std::nullopt}, {"8", "Neri", "X"}, {"9", "Blu", std::nullopt}, {"12", "Vecchio", "Y"}},
       "numero;nome;team;classe\n7;Ferri;Ducati;\n8;Neri;X;\n9;;;\n10;;;\n11;Bianchi\n11;Bianchi;;\nABCDE;Z\n"
       "12;Nuovo\n",
       {2, 2, 4, {"riga 8: numero non valido «ABCDE»"}},
       {{"7", rider("Ferri", "Ducati")},
        {"8", rider("Neri", "X")},
        {"9", rider("Blu")},
        {"10", rider("")},
        {"11", rider("Bianchi")},
        {"12", rider("Nuovo", "Y")}}},
      {"a number twice sees its first row", "moto", false, {}, "bib,name,team\n4,A,T\n4,,U\n", {1, 1, 0, {}},
       {{"4", rider("A", "U")}}},
      {"names cut to 120 characters", "moto", false, {}, "bib;name\n1;  " + repeat("è", 130) + " ", {1, 0, 0, {}},
       {{"1", rider(repeat("è", 120))}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new event per case keeps the riders of earlier cases out, since the loop shares one
    // library.
    const auto event = test::insert_event_with(lib, c.discipline, c.collapse);
    for (const auto& s : c.before) test::insert_rider(lib, event, s.key, s.name, s.team);
    const Riders before = test::check(load_riders(lib, event));
    auto r = import_rider_list(lib, event, c.text);
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, AppErrorKind::Message);
      EXPECT_EQ(r.error().text, c.error);
      EXPECT_EQ(test::check(load_riders(lib, event)), before);
    } else {
      ASSERT_TRUE(r) << describe_app_error(r.error());
      EXPECT_EQ(*r, c.report);
      EXPECT_EQ(test::check(load_riders(lib, event)), c.after);
    }
  }
}

// The first run adds 1, 2 and 3, the last with a team but no name, and skips X. On the second run
// those three match what is stored, so all four rows are skipped, and X is reported again.
TEST_F(RiderImport, SecondRunChangesNothingAndReportsInOrder) {
  const auto event = test::insert_event_with(lib, "moto");
  const std::string text = "Numero;Nome;Squadra\n1;Anna;A\n2;Bruno;\nX;Carlo;C\n3;;C\n";
  ASSERT_EQ(test::check(import_rider_list(lib, event, text)),
            (RiderListReport{3, 0, 1, {"riga 4: numero non valido «X»"}}));
  const auto second = test::check(import_rider_list(lib, event, text));
  EXPECT_EQ(second, (RiderListReport{0, 0, 4, {"riga 4: numero non valido «X»"}}));
  // Compared as text, so the member order counts; it is not the alphabetical order a plain
  // nlohmann::json object would give.
  EXPECT_EQ(rider_list_report_json(second).dump(),
            R"({"added":0,"updated":0,"skipped":4,"problems":["riga 4: numero non valido «X»"]})");

  auto missing = import_rider_list(lib, "no-such-event", text);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::EventNotFound);
}

// RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so rolling back
// is up to the import. Rows 1 and 2 stand before the refused 3: rider 1 must still be Vecchio and
// 2 must be absent, with no transaction left behind.
TEST_F(RiderImport, ADatabaseFailureUndoesTheWholeImport) {
  const auto event = test::insert_event_with(lib, "moto");
  test::insert_rider(lib, event, "1", "Vecchio");
  test::exec(lib,
             "CREATE TRIGGER refuse_3 BEFORE INSERT ON riders WHEN NEW.grouping_key = '3' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = import_rider_list(lib, event, "bib;name\n1;Nuovo\n2;Due\n3;Tre\n4;Quattro\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppErrorKind::Sqlite);
  EXPECT_FALSE(lib.conn.in_transaction());
  EXPECT_EQ(test::check(load_riders(lib, event)), (Riders{{"1", rider("Vecchio")}}));
}

}  // namespace
}  // namespace pellix
