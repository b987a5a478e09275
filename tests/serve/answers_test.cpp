/*
 * Checks the helpers that sit between a raw HTTP request and an answer: reading the body, the
 * query and the headers, picking fields out of JSON, and turning errors into the Italian text a
 * user sees. The helpers are called directly, with no server and no library. Reading is strict
 * about the body as a whole but lenient inside lists, where unsuitable entries are dropped and the
 * rest kept. Failures come back as values holding an error, which the answer helpers turn into a
 * status 400 with a JSON body.
 */
#include "serve/answers.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace pellix {
namespace {

using nlohmann::json;

TEST(UserErrorText, EveryCase) {
  struct Case {
    AppError error;
    std::string text;
  };
  // The limit in the number message depends on the discipline: four digits for motocross and moto,
  // five for running and other, and up to seven letters or digits for aviation. Both permission
  // errors share one text, while an errno without a text of its own, such as EISDIR, shows the
  // system's description.
  const Case cases[] = {
      {AppError::sqlite(1, "disk I/O error"), "Errore della libreria: disk I/O error"},
      {AppError::io(ENOENT), "File o cartella non trovati. Controlla il percorso."},
      {AppError::io(EACCES), "Il programma non ha il permesso di leggere questa cartella."},
      {AppError::io(EPERM), "Il programma non ha il permesso di leggere questa cartella."},
      {AppError::io(EISDIR), "Errore di lettura: Is a directory"},
      {AppError::io_text("short read"), "Errore di lettura: short read"},
      {AppError::invalid_manual_number("12345", Discipline::Motocross),
       "«12345» non è un numero di gara: da 1 a 4 cifre, con al massimo una lettera."},
      {AppError::invalid_manual_number("12345", Discipline::Moto),
       "«12345» non è un numero di gara: da 1 a 4 cifre, con al massimo una lettera."},
      {AppError::invalid_manual_number("123456", Discipline::Running),
       "«123456» non è un numero di gara: da 1 a 5 cifre, con al massimo una lettera."},
      {AppError::invalid_manual_number("123456", Discipline::Other),
       "«123456» non è un numero di gara: da 1 a 5 cifre, con al massimo una lettera."},
      {AppError::invalid_manual_number("ABCDEFGH", Discipline::Aviation),
       "«ABCDEFGH» non è una marca né un numero di gara: fino a 7 lettere o cifre."},
      {AppError::image("bad huffman"), "Errore nell'immagine: bad huffman"},
      {AppError::event_not_found(), "Evento non trovato."},
      {AppError::asset_not_found(), "Foto non trovata."},
      {AppError::message("Scrivi il nome dell'evento."), "Scrivi il nome dell'evento."},
  };
  for (const auto& c : cases) EXPECT_EQ(user_error_text(c.error), c.text) << describe_app_error(c.error);
}

TEST(Answers, JsonAndErrorAnswers) {
  const UiAnswer ok = json_ok(json{{"pending", 1}, {"people", json::array()}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"pending":1,"people":[]})");
  // Exactly one header is set here, so anything else a client needs has to be added elsewhere.
  ASSERT_EQ(ok.headers.size(), 1u);
  EXPECT_EQ(ok.headers[0], (Header{"Content-Type", "application/json"}));

  const UiAnswer err = error_response(AppError::io(ENOENT));
  EXPECT_EQ(err.status, 400);
  EXPECT_EQ(err.body, R"({"error":"File o cartella non trovati. Controlla il percorso."})");

  // Invalid UTF-8 in a value (a Linux path) is replaced, never thrown.
  EXPECT_EQ(json_ok(json{{"path", std::string("a\xff")}}).body, "{\"path\":\"a\xEF\xBF\xBD\"}");
}

// Names are checked as tokens and values for control characters. A tab and UTF-8 bytes are
// accepted in a value, but a line break would let it start a second header, and a NUL is refused
// too.
TEST(Answers, MakeHeader) {
  EXPECT_TRUE(make_header("X-Thing", "a b\tc"));
  EXPECT_TRUE(make_header("Content-Disposition", "attachment; filename=\"n\xC3\xA8.jpg\""));
  // The last value is given an explicit length of 3. Built from the bare literal, the view would
  // stop at the NUL and hold a harmless "a".
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"", "v"}, {"Bad Name", "v"}, {"X:", "v"}, {"X", "a\r\nInjected: 1"}, {"X", std::string_view("a\0b", 3)}};
  for (auto [name, value] : bad) {
    auto h = make_header(name, value);
    ASSERT_FALSE(h) << name;
    EXPECT_EQ(h.error().text, "intestazione non valida");
  }
}

// Any complete JSON value is accepted, not just an object, so the field lookups must cope with
// arrays and null. Space around the value is allowed; other text after it is refused.
TEST(RequestReading, ParseJsonBody) {
  EXPECT_TRUE(parse_json_body("[]")->is_array());
  EXPECT_TRUE(parse_json_body("null")->is_null());
  EXPECT_TRUE(parse_json_body(R"( {"a":1} )")->is_object());
  for (std::string_view bad : {"", "{", "a=1", "{\"a\":1} x"}) {
    auto v = parse_json_body(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().text, "Richiesta non valida.");
  }
  // Lookups on values that are not objects find nothing.
  EXPECT_TRUE(collect_json_strings(json::array(), "numbers").empty());
  // nullptr converts to a JSON null here, and the lookup returns an error instead of throwing.
  EXPECT_FALSE(required_text_field(nullptr, "name"));
}

TEST(RequestReading, RequiredTextField) {
  // The spaces cover ASCII and Unicode: `note` is wrapped in an em space and a no-break space, and
  // `blank` is a single ideographic space, which trims to nothing and so counts as missing.
  const json body = {{"event_id", "  \t "},  {"name", 5},          {"path", "  /tmp/a b  "},
                     {"note", "\xE2\x80\x83x\xC2\xA0"}, {"blank", "\xE3\x80\x80"}};
  struct Case {
    std::string_view member;
    // No value means the lookup must fail with `error`; otherwise `error` is unused.
    std::optional<std::string> value;
    std::string error;
  };
  const Case cases[] = {
      {"event_id", std::nullopt, "Scegli o crea un evento."},
      {"name", std::nullopt, "Manca il campo name."},
      {"path", "/tmp/a b", ""},
      {"note", "x", ""},  // em space and no-break space are White_Space
      {"blank", std::nullopt, "Manca il campo blank."},
      {"missing", std::nullopt, "Manca il campo missing."},
  };
  for (const auto& c : cases) {
    auto r = required_text_field(body, c.member);
    if (c.value) {
      ASSERT_TRUE(r) << c.member;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.member;
      EXPECT_EQ(r.error().text, c.error);
    }
  }
  // The path has its own wording when it is missing, as event_id has; other fields get the general
  // text with their name.
  EXPECT_EQ(required_text_field(json::object(), "path").error().text, "Scrivi il percorso della cartella.");
}

TEST(RequestReading, QueryParam) {
  struct Case {
    std::string_view query, name;
    std::optional<std::string> value;
  };
  // The first match wins, and a key without "=" has an empty value. Bad or cut escapes stay as
  // written: "%4" remains "%4". Decoded bytes that are not UTF-8 become the replacement character.
  // Names are compared undecoded, so "%61=1" does not answer to "a". An empty query still holds
  // one empty pair, which is why looking up "" gives "" and not nothing.
  const Case cases[] = {
      {"event=ab&number=%2312", "number", "#12"},
      {"event=ab&number=%2312", "event", "ab"},
      {"a=1&a=2", "a", "1"},
      {"x", "x", ""},
      {"y=%zz", "y", "%zz"},
      {"y=%4", "y", "%4"},
      {"y=ab%", "y", "ab%"},
      {"q=a+b%2Bc", "q", "a b+c"},
      {"k=%c3%A8", "k", "\xC3\xA8"},
      {"k=%ff", "k", "\xEF\xBF\xBD"},
      {"a=1", "b", std::nullopt},
      {"", "a", std::nullopt},
      {"", "", ""},
      {"%61=1", "a", std::nullopt},  // keys are not decoded
      {"a=b=c", "a", "b=c"},
      {"&&a=1", "a", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.query, c.name), c.value) << c.query << " " << c.name;
}

TEST(RequestReading, ContentTypeHeader) {
  // Names are compared without regard to case and the first match is used, so "text/plain" wins
  // over the later, usually spelled header.
  const std::vector<Header> headers = {{"Accept", "*/*"}, {"content-TYPE", "text/plain"}, {"Content-Type", "x"}};
  EXPECT_EQ(find_content_type_header(headers), "text/plain");
  EXPECT_EQ(find_content_type_header({{"Accept", "*/*"}}), std::nullopt);
  // The type is matched from the first character, ignoring case, and parameters may follow.
  // Leading space is not skipped, so " application/json" is refused.
  for (auto [value, ok] : {std::pair{"application/json", true}, {"APPLICATION/JSON; charset=utf-8", true},
                           {"application/jso", false}, {"text/plain", false}, {" application/json", false},
                           {"", false}}) {
    EXPECT_EQ(is_json_content_type(value), ok) << value;
  }
}

// The log is placed beside the library file. A bare file name gives a bare log name, with no "./"
// in front.
TEST(RequestReading, UiLogPath) {
  EXPECT_EQ(ui_log_path("/home/u/.local/share/Pellix/library.sqlite"), "/home/u/.local/share/Pellix/ui.log");
  EXPECT_EQ(ui_log_path("library.sqlite"), "ui.log");
}

TEST(Members, Collectors) {
  const json body = {{"numbers", {" 12 ", "", "   ", 7, "05"}},
                     {"asset_ids", {"a1", 3, "../x", "B2"}},
                     {"paths", {"/a/b", 1, "c d"}},
                     {"scalar", "x"}};
  // Trimming comes first and emptiness is tested afterwards, so "   " goes the same way as "". The
  // plain collector on the next line keeps both and drops only the number 7.
  EXPECT_EQ(collect_trimmed_json_strings(body, "numbers"), (std::vector<std::string>{"12", "05"}));
  EXPECT_EQ(collect_json_strings(body, "numbers"), (std::vector<std::string>{" 12 ", "", "   ", "05"}));
  // "../x" is dropped because dots, slashes and "x" are not allowed in an id. That matters
  // wherever an id ends up in a path or URL.
  EXPECT_EQ(asset_ids_field(body), (std::vector<std::string>{"a1", "B2"}));
  EXPECT_EQ(collect_valid_asset_ids(body, "asset_ids"), asset_ids_field(body));
  EXPECT_EQ(collect_json_paths(body, "paths"), (std::vector<std::filesystem::path>{"/a/b", "c d"}));
  EXPECT_TRUE(collect_json_strings(body, "scalar").empty());
  EXPECT_TRUE(collect_json_strings(body, "missing").empty());

  // An empty list and an absent one both become "no value", so callers have a single case to test
  // for.
  EXPECT_EQ(non_empty_list(std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(non_empty_list(std::nullopt), std::nullopt);
  EXPECT_EQ(non_empty_list(std::vector<std::string>{"7"}), (std::vector<std::string>{"7"}));

  std::vector<AssetRecord> assets(3);
  assets[0].id = "a";
  assets[1].id = "b";
  assets[1].hidden = true;
  assets[2].id = "c";
  // The order of the remaining photos is kept.
  const auto visible = drop_hidden_assets(assets);
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(visible[0].id, "a");
  EXPECT_EQ(visible[1].id, "c");
}

TEST(SmallValues, AssetIdsDisciplinesAndUrls) {
  // A valid id has 1 to 79 characters, all hexadecimal digits of either case or hyphens. The
  // lengths 79 and 80 test both sides of the limit, and "abg" fails by one letter past "f".
  for (auto [id, ok] : {std::pair<std::string, bool>{"", false},
                        {std::string(79, 'a'), true},
                        {std::string(80, 'a'), false},
                        {"0123456789abcdefABCDEF-", true},
                        {"ab/cd", false},
                        {"ab.cd", false},
                        {"ab cd", false},
                        {"abg", false},
                        {"\xC3\xA8", false}}) {
    EXPECT_EQ(is_valid_asset_id(id), ok) << id;
  }
  EXPECT_EQ(thumb_url("ab-1"), "/thumbs/ab-1");
  EXPECT_EQ(discipline_name(Discipline::Aviation), "aviation");
  // A discipline given as text is repeated in the message; any other JSON type leaves that place
  // empty.
  EXPECT_EQ(unknown_discipline_error(json("curling")).text, "Disciplina sconosciuta: curling");
  EXPECT_EQ(unknown_discipline_error(json(3)).text, "Disciplina sconosciuta: ");
}

}  // namespace
}  // namespace pellix
