/*
 * Checks the text helpers on UTF-8 literals and the one-line technical texts of AppError. Inputs
 * are picked where bytes and scalar values part ways, or where a byte sequence is only almost
 * valid. Expected values are written out in full, and the cases share no state, so one can be
 * changed without touching the others.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/text.h"

namespace pellix {
namespace {

TEST(Text, TrimUsesTheWholeWhiteSpaceSet) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  abc  ", "abc"},
      {"\t\n\v\f\rabc\r\n", "abc"},
      {"\u00A0abc\u3000", "abc"},          // no-break space, ideographic space
      {"\u2000\u200A\u2028\u2029x\u202F\u205F", "x"},
      {"\u0085\u1680a b\u0085", "a b"},    // inner spaces stay
      {"\u200Babc\u200B", "\u200Babc\u200B"},  // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, CountsAndCutsByScalarValues) {
  const std::string s = "a\u00E9\u20AC\U0001F600z";  // 1+2+3+4+1 bytes
  EXPECT_EQ(count_scalars(s), 5u);
  // Three scalars take 1+2+3 = 6 bytes; a cut by bytes would split the euro sign. A limit beyond
  // the end returns the whole text.
  EXPECT_EQ(cut_scalars(s, 3), "a\u00E9\u20AC");
  EXPECT_EQ(cut_scalars(s, 4), "a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(cut_scalars(s, 99), s);
  EXPECT_EQ(cut_scalars(s, 0), "");
  // Trimming comes first. Cutting first would spend both places on the leading spaces and leave
  // nothing.
  EXPECT_EQ(trim_and_cut("  \u00E9\u00E9\u00E9  ", 2), "\u00E9\u00E9");
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\u00E9\U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // truncated
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("ab\xFF"));
  // The stray byte becomes one U+FFFD and its valid neighbours stay.
  EXPECT_EQ(to_valid_utf8("a\xFFz"), "a\uFFFDz");
}

TEST(AppError, TechnicalTexts) {
  // The numeric code does not appear in the text, only the message does.
  EXPECT_EQ(describe_app_error(AppError::sqlite(1, "manual lock")), "sqlite: manual lock");
  EXPECT_EQ(describe_app_error(AppError::io_text("No such file")), "io: No such file");
  EXPECT_EQ(describe_app_error(AppError::invalid_manual_number("12 345", Discipline::Running)),
            "invalid manual number: 12 345");
  EXPECT_EQ(describe_app_error(AppError::image("bad")), "image: bad");
  EXPECT_EQ(describe_app_error(AppError::event_not_found()), "event not found");
  EXPECT_EQ(describe_app_error(AppError::asset_not_found()), "asset not found");
  EXPECT_EQ(describe_app_error(AppError::message("Scrivi il nome dell'evento.")),
            "Scrivi il nome dell'evento.");
}

}  // namespace
}  // namespace pellix
