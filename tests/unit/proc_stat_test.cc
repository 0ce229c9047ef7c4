#include "platform/proc_stat.h"

#include <gtest/gtest.h>

#include <string>

namespace agent {
namespace {

using namespace std::string_literals;

TEST(PidFromDirName, OnlyPositiveDecimal32BitValues) {
    struct pid_case {
        std::string name;
        std::optional<std::int32_t> pid;
    };
    const pid_case cases[] = {
        {"1", 1},
        {"4194304", 4194304},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"0", std::nullopt},
        {"000", std::nullopt},
        {"", std::nullopt},
        {"self", std::nullopt},
        {"thread-self", std::nullopt},
        {"12a", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pid_from_dir_name(c.name), c.pid) << c.name;
}

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
    struct utf8_case {
        std::string text;
        bool valid;
    };
    const utf8_case cases[] = {
        {"", true},
        {"plain ascii (x) S 1", true},
        {"\0embedded nul"s, true},
        {"caf\xC3\xA9", true},
        {"\xE2\x82\xAC", true},      // U+20AC
        {"\xF0\x9F\x8E\xB5", true},  // U+1F3B5
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xED\x9F\xBF", true},      // U+D7FF, just below the surrogates
        {"\xFF", false},
        {"\x80", false},              // lone continuation byte
        {"\xC3", false},              // truncated at the end
        {"\xC3(", false},             // truncated before ASCII
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong
        {"\xF0\x80\x80\xAF", false},  // overlong
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", false},  // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xE2\x82", false},
        {"ok\xF0\x9F\x8E", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(ParseStat, NameBetweenFirstSpaceAndLastParenthesis) {
    struct stat_case {
        const char* what;
        std::string text;
        std::string name;
        char state;
    };
    const stat_case cases[] = {
        {"ordinary", "1234 (quorvellaplayer) S 1 1234 1234 0 -1 4194560\n", "quorvellaplayer", 'S'},
        {"running", "7 (quorvellaplayer) R 1 7", "quorvellaplayer", 'R'},
        {"space in name", "8 (a b) R 1", "a b", 'R'},
        {"parenthesis in name", "9 (x) R (y) S 1", "x) R (y", 'S'},
        {"name faking a stat line", "9 (a) R 1 (quorvellaplayer) Z 1", "a) R 1 (quorvellaplayer",
         'Z'},
        {"only one leading ( removed", "10 ((nested)) D 1", "(nested)", 'D'},
        {"no leading (", "11 bare) T 1", "bare", 'T'},
        {"empty name", "12 () I 2", "", 'I'},
        {"tabs and newlines before the state", "13 (n)\t\n t 1", "n", 't'},
        {"state is only the first character", "14 (n) Rx 1", "n", 'R'},
        {"state alone, the later fields missing", "15 (n) X", "n", 'X'},
        {"kernel thread", "2 (kworker/0:1H-kblockd) I 2 0 0", "kworker/0:1H-kblockd", 'I'},
        {"multibyte name", "16 (caf\xC3\xA9) S 1", "caf\xC3\xA9", 'S'},
        {"pid field not checked", "x (n) R", "n", 'R'},
    };
    for (const auto& c : cases) {
        auto fields = parse_stat(c.text);
        ASSERT_TRUE(fields) << c.what;
        EXPECT_EQ(std::string(fields->name), c.name) << c.what;
        EXPECT_EQ(fields->state, c.state) << c.what;
    }
}

TEST(ParseStat, RejectsRatherThanGuesses) {
    struct reject_case {
        const char* what;
        std::string text;
    };
    const reject_case cases[] = {
        {"empty", ""},
        {"no space", "1234(quorvellaplayer)R"},
        {"no closing parenthesis", "1234 (quorvellaplayer R 1"},
        {"closing parenthesis only before the first space", "12) (quorvellaplayer R"},
        {"nothing after the parenthesis", "1234 (quorvellaplayer)"},
        {"only whitespace after the parenthesis", "1234 (quorvellaplayer)  \n"},
        {"invalid UTF-8 in the name", "1234 (quorvellaplayer\xFF) R 1"},
        {"invalid UTF-8 after the name", "1234 (quorvellaplayer) R 1 \xC0\xAF"},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_stat(c.text)) << c.what;
}

}  // namespace
}  // namespace agent
