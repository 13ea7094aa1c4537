#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "store/quoted_text.hpp"

namespace zorbant {
namespace {

struct QuoteCase {
  // Also becomes the test name, so it must stay distinct from the others after its punctuation is
  // replaced.
  const char* what;
  // A std::string and not a C string, so that a case can hold a zero byte; the one with named
  // escapes passes its length of 4 for that reason.
  std::string text;
  // Includes the surrounding quotes, so empty text gives two quote characters.
  std::string quoted;
};

class QuoteText : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteText, WritesTheQuotedForm) { EXPECT_EQ(quote_text(GetParam().text), GetParam().quoted); }

// Texts are given as UTF-8 bytes so that the cases say exactly which code
// points they hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteText,
    ::testing::Values(
        QuoteCase{"empty", "", "\"\""},
        QuoteCase{"plain", "fast", "\"fast\""},
        QuoteCase{"space stays", "a b", "\"a b\""},
        QuoteCase{"named escapes", std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
        QuoteCase{"backslash and quote", "a\\b\"c", "\"a\\\\b\\\"c\""},
        QuoteCase{"other C0 controls", "\x01\x1f", "\"\\u{1}\\u{1f}\""},
        QuoteCase{"DEL and C1 control", "\x7f\xc2\x85", "\"\\u{7f}\\u{85}\""},
        QuoteCase{"no-break space (Zs)", "a\xc2\xa0" "b", "\"a\\u{a0}b\""},
        QuoteCase{"ideographic space (Zs)", "\xe3\x80\x80", "\"\\u{3000}\""},
        QuoteCase{"line separator (Zl)", "\xe2\x80\xa8", "\"\\u{2028}\""},
        QuoteCase{"paragraph separator (Zp)", "\xe2\x80\xa9", "\"\\u{2029}\""},
        QuoteCase{"byte order mark (Cf)", "\xef\xbb\xbf", "\"\\u{feff}\""},
        QuoteCase{"zero width space (Cf)", "\xe2\x80\x8b", "\"\\u{200b}\""},
        QuoteCase{"private use (Co)", "\xee\x80\x80", "\"\\u{e000}\""},
        QuoteCase{"supplementary private use (Co)", "\xf3\xb0\x80\x80", "\"\\u{f0000}\""},
        QuoteCase{"unassigned (Cn)", "\xcd\xb8", "\"\\u{378}\""},
        QuoteCase{"noncharacter (Cn)", "\xef\xbf\xbf", "\"\\u{ffff}\""},
        QuoteCase{"combining acute after e", "e\xcc\x81", "\"e\\u{301}\""},
        QuoteCase{"combining mark first", "\xcc\x81" "e", "\"\\u{301}e\""},
        QuoteCase{"enclosing mark (Me)", "\xe2\x83\x9d", "\"\\u{20dd}\""},
        QuoteCase{"zero width joiner (Grapheme_Extend, Cf)", "\xe2\x80\x8d", "\"\\u{200d}\""},
        QuoteCase{"variation selector (Grapheme_Extend)", "\xef\xb8\x8f", "\"\\u{fe0f}\""},
        QuoteCase{"emoji stays literal", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        QuoteCase{"accented letters stay literal", "\xc3\xa9\xc3\x9f\xe4\xb8\xad", "\"\xc3\xa9\xc3\x9f\xe4\xb8\xad\""},
        QuoteCase{"replacement character stays literal", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        QuoteCase{"last code point (Cn)", "\xf4\x8f\xbf\xbf", "\"\\u{10ffff}\""},
        QuoteCase{"invalid byte never passes through", "a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        QuoteCase{"overlong form never passes through", "\xc1\xbf", "\"\xef\xbf\xbd\xef\xbf\xbd\""}),
    [](const ::testing::TestParamInfo<QuoteCase>& info) {
      std::string name;
      // GoogleTest accepts only letters, digits and underscores here, so "space stays" becomes
      // "space_stays". The cast is needed because isalnum is undefined for negative char values.
      for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(NeedsUnicodeEscape, FollowsTheCategoryBoundaries) {
  // The plain space stays literal although it is a space separator like U+00A0, which is escaped
  // below.
  EXPECT_FALSE(needs_unicode_escape(0x20));
  EXPECT_FALSE(needs_unicode_escape('A'));
  EXPECT_FALSE(needs_unicode_escape(0x7E));
  // The range from 0x7F to 0xA0 is escaped without a gap: DEL, the C1 controls and the no-break
  // space. Its neighbours 0x7E and 0xA1 are printable.
  EXPECT_TRUE(needs_unicode_escape(0x7F));
  EXPECT_TRUE(needs_unicode_escape(0x9F));
  EXPECT_TRUE(needs_unicode_escape(0xA0));
  EXPECT_FALSE(needs_unicode_escape(0xA1));
  EXPECT_TRUE(needs_unicode_escape(0xAD));  // soft hyphen, Cf
  // Surrogates cannot occur in valid UTF-8, so they are tested here by number and not through a
  // string in the table.
  EXPECT_TRUE(needs_unicode_escape(0xD800));
  EXPECT_TRUE(needs_unicode_escape(0xDFFF));
  EXPECT_TRUE(needs_unicode_escape(0xE0001));  // language tag, Cf
  EXPECT_TRUE(needs_unicode_escape(0xE0100));  // variation selector 17, Grapheme_Extend
  EXPECT_FALSE(needs_unicode_escape(0x1F600));
  EXPECT_TRUE(needs_unicode_escape(0x10FFFF));
}

}  // namespace
}  // namespace zorbant
