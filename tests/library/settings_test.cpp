/*
 * Checks that settings are cleaned on the way in, stored all or nothing, and read back through
 * several views. save_settings takes a JSON object of known keys; load_settings, get_setting and
 * load_studio_profile read the stored values but treat empty ones and the rider lock differently.
 * The lock has its own writer, set_rider_lock, since save_settings refuses that key.
 */
#include <gtest/gtest.h>

#include <map>

#include "library/settings.h"
#include "support/seed.h"

namespace pellix {
namespace {

using nlohmann::json;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class Settings : public ::testing::Test {
 protected:
  test::TempLibrary tmp;
  Library& lib = tmp.lib();

  // Reads the table directly, because load_settings leaves the rider lock out and so could not
  // show a stray write of it.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    test::check(lib.conn.for_each_row("SELECT key, value FROM settings",
                                      [&](Stmt& st) { out[st.text(0)] = st.text(1); }));
    return out;
  }
};

TEST_F(Settings, SaveStoresCleanedValuesOrFailsWithoutWriting) {
  using Rows = std::map<std::string, std::string>;
  const Rows before = {{"studio_name", "Vecchio"}, {"default_preset", "vivid"}};
  struct Case {
    const char* label;
    // A brace list of pairs that start with a string becomes a JSON object, which is why the array
    // and string cases spell out their type.
    json input;
    Rows after;                // the whole table after the call
    const char* error = "";    // Message text when the call fails
  };
  // Each è takes two bytes in UTF-8, so a cut that counted 300 bytes would keep only 150 of them.
  const std::string accented = repeat("è", 350);
  // The prefix loses reserved characters and pairs of dots, the latter in a single pass: in
  // "a...b....c" three dots leave one and four leave none, giving "a.bc". Looks are trimmed before
  // they are checked, so the message names "sepia2" without its blanks.
  const Case cases[] = {
      {"trimmed", {{"studio_name", " \u00a0 Studio Rossi \t"}},
       {{"studio_name", "Studio Rossi"}, {"default_preset", "vivid"}}},
      {"cut to 300 characters", {{"rider_message", accented}},
       {{"studio_name", "Vecchio"}, {"default_preset", "vivid"}, {"rider_message", repeat("è", 300)}}},
      {"non-string stores empty", {{"watermark", true}, {"phone", 3}},
       {{"studio_name", "Vecchio"}, {"default_preset", "vivid"}, {"watermark", ""}, {"phone", ""}}},
      {"prefix cleaned", {{"folder_prefix", "Team/A:B.."}},
       {{"studio_name", "Vecchio"}, {"default_preset", "vivid"}, {"folder_prefix", "TeamAB"}}},
      {"prefix emptied", {{"folder_prefix", "..\\.."}},
       {{"studio_name", "Vecchio"}, {"default_preset", "vivid"}, {"folder_prefix", ""}}},
      {"dots in one pass", {{"folder_prefix", "a...b....c"}},
       {{"studio_name", "Vecchio"}, {"default_preset", "vivid"}, {"folder_prefix", "a.bc"}}},
      {"default look cleared", {{"default_preset", ""}}, {{"studio_name", "Vecchio"}, {"default_preset", ""}}},
      {"empty object", json::object(), before},
      {"unknown key", {{"email", "a@b.it"}, {"colore", "x"}}, before, "Impostazione sconosciuta: colore"},
      {"rider lock not writable", {{"email", "a@b.it"}, {"rider_lock", "x"}}, before,
       "Impostazione sconosciuta: rider_lock"},
      {"key case matters", {{"Email", "a@b.it"}}, before, "Impostazione sconosciuta: Email"},
      // "default_preset" sorts before "studio_name": the earlier member is undone.
      {"unknown look drops the call", {{"default_preset", " sepia2 "}, {"studio_name", "Nuovo"}, {"email", "x"}},
       before, "Effetto sconosciuto: sepia2"},
      {"not an object", json::array({"studio_name"}), before, "Impostazioni non valide."},
      {"a string is not an object", json("x"), before, "Impostazioni non valide."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share the fixture's library, so the table is reset to the same two rows before
    // each of them.
    test::exec(lib, "DELETE FROM settings");
    for (const auto& [k, v] : before) test::exec(lib, "INSERT INTO settings (key, value) VALUES (?1, ?2)", k, v);
    auto r = save_settings(lib, c.input);
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, AppErrorKind::Message);
      EXPECT_EQ(r.error().text, c.error);
    } else {
      ASSERT_TRUE(r) << describe_app_error(r.error());
    }
    EXPECT_EQ(rows(), c.after);
    EXPECT_FALSE(lib.conn.in_transaction());
  }
}

TEST_F(Settings, ReadingBack) {
  EXPECT_EQ(test::check(load_settings(lib)), json::object());
  EXPECT_EQ(test::check(load_studio_profile(lib)), StudioProfile{});
  EXPECT_EQ(test::check(get_setting(lib, "folder_prefix")), std::nullopt);

  ASSERT_TRUE(save_settings(lib, {{"studio_name", "Foto Gara"},
                                  {"email", ""},
                                  {"watermark", "1"},
                                  {"folder_prefix", "Pilota_"},
                                  {"default_preset", "vivid"}}));
  ASSERT_TRUE(set_rider_lock(lib, std::string(R"({"event":"e1","key":"7"})")));

  // Every key but the lock, empty values included, ordered by key.
  const json settings = test::check(load_settings(lib));
  EXPECT_EQ(settings.dump(),
            R"({"default_preset":"vivid","email":"","folder_prefix":"Pilota_","studio_name":"Foto Gara","watermark":"1"})");
  EXPECT_EQ(test::check(get_setting(lib, "rider_lock")), R"({"event":"e1","key":"7"})");
  EXPECT_EQ(test::check(get_setting(lib, "folder_prefix")), "Pilota_");
  // load_settings shows the empty e-mail above, but get_setting reports it as not set.
  EXPECT_EQ(test::check(get_setting(lib, "email")), std::nullopt);  // stored empty

  StudioProfile want;
  // The e-mail was stored empty, and the prefix and look are not part of the profile, so only two
  // fields differ from the defaults.
  want.studio_name = "Foto Gara";
  want.watermark = true;
  const StudioProfile got = test::check(load_studio_profile(lib));
  EXPECT_EQ(got, want);
  EXPECT_EQ(studio_profile_json(got),
            (json{{"studio_name", "Foto Gara"}, {"photographer_name", ""}, {"email", ""}, {"phone", ""},
                  {"website", ""}, {"rider_message", ""}, {"watermark", true}}));

  // The watermark is on only for exactly "1".
  for (const char* v : {"true", "01", " 1"}) {
    // Written with SQL so that no cleaning in save_settings can trim the blank from " 1" first.
    test::exec(lib, "UPDATE settings SET value = ?1 WHERE key = 'watermark'", v);
    EXPECT_FALSE(test::check(load_studio_profile(lib)).watermark) << v;
  }

  ASSERT_TRUE(set_rider_lock(lib, std::string("altro")));
  EXPECT_EQ(test::check(get_setting(lib, "rider_lock")), "altro");
  ASSERT_TRUE(set_rider_lock(lib, std::nullopt));
  // Counted in the table, because get_setting returns nullopt for an empty value as well and could
  // not tell a deleted row from a blank one.
  EXPECT_EQ(test::count(lib, "SELECT COUNT(*) FROM settings WHERE key = 'rider_lock'"), 0);
  ASSERT_TRUE(set_rider_lock(lib, std::nullopt));  // nothing to remove
}

// Blanks, dots and accented letters stay. The last case loses only its backslash: removing pairs
// of dots is a step save_settings adds for the folder prefix.
TEST(FolderName, DropsTheNineReservedCharacters) {
  EXPECT_EQ(sanitize_folder_name(R"(a/b\c:d*e?f"g<h>i|j)"), "abcdefghij");
  EXPECT_EQ(sanitize_folder_name("Società . Ünï_-"), "Società . Ünï_-");
  EXPECT_EQ(sanitize_folder_name("..\\.."), "....");
}

}  // namespace
}  // namespace pellix
