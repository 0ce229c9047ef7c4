/*
 * Runs the parsers of /proc text on literal strings, with no file access: directory names become
 * pids, bytes are judged as UTF-8, and stat and status texts yield a name, a state and user ids.
 * Each test keeps its rules as rows of a table and walks them in one loop, so a new rule usually
 * needs only a new row. Input that breaks a rule is expected to give an empty result, or false
 * from the UTF-8 check, and not a default value. The tests change no shared state, so they can run
 * in any order.
 */
#include "platform/proc_stat.h"

#include <gtest/gtest.h>

#include <string>

namespace agent {
namespace {

using namespace std::string_literals;

// The upper edge is the largest signed 32-bit value: 2147483647 passes and the next number gives
// no pid. The twenty-digit row exceeds 64 bits too, so a parser that let its sum wrap could not
// pass by luck. The whole name must be digits; strtol would take "+1", " 1" and the 12 of "12a".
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
    // Checking that continuation bytes lie between 80 and BF is not enough, as the second byte has
    // a narrower range after some lead bytes. ED 9F BF is U+D7FF, while ED A0 80 is already a
    // surrogate; F4 8F is allowed and F4 90 is past the last code point. C0 AF, E0 80 AF and F0 80
    // 80 AF all decode to 2F in too many bytes.
    struct utf8_case {
        std::string text;
        bool valid;
    };
    // The row with the embedded NUL needs its s suffix: built from a plain literal, the string
    // would end at the NUL and only repeat the empty case.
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

// A process can put parentheses and spaces in its own name, so only the last ")" ends it. In "9
// (a) R 1 (quorvellaplayer) Z 1" a cut at the first ")" would give name "a" and state R; the last
// one gives state Z. The name starts after the first space, less one "(" if there is one.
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
        // The text belongs to the table and outlives the result, so this holds even if the name
        // refers into the text and owns no copy.
        auto fields = parse_stat(c.text);
        // Stops the test at the first row that gives no result, because the next lines dereference
        // it.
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
    // In "12) (quorvellaplayer R" the last ")" is at index 2 and the first space at index 3, so
    // the name would end before it starts and an unsigned length would wrap. The last row shows
    // that UTF-8 is checked over the whole text, not just the name.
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

// Parts of a status text as a kernel of this decade writes them.
const std::string status_head =
    "Name:\tquorvellaplayer\nUmask:\t0022\nState:\tR (running)\nTgid:\t42\nNgid:\t0\n"
    "Pid:\t42\nPPid:\t1\nTracerPid:\t0\n";
const std::string status_tail =
    "Gid:\t1000\t1000\t1000\t1000\nFDSize:\t64\nGroups:\t24 27 1000 \n"
    "VmPeak:\t  10000 kB\nThreads:\t1\n";

// A result needs exactly one line that starts with "Uid:" and holds four decimal values, each
// after a single tab. The last two values are not returned but still have to be well formed. Two
// such lines give nothing, since a line feed inside a name could have forged either one.
TEST(ParseStatusUids, RealAndEffectiveFromTheUidLine) {
    struct uid_case {
        const char* what;
        std::string text;
        std::optional<process_uids> uids;
    };
    // The braces fill process_uids by position, so its members must stay in the order real,
    // effective.
    const auto uids = [](std::uint32_t real, std::uint32_t effective) {
        return std::optional<process_uids>(process_uids{real, effective});
    };
    const uid_case cases[] = {
        {"a whole status", status_head + "Uid:\t1000\t1000\t1000\t1000\n" + status_tail,
         uids(1000, 1000)},
        {"root", "Uid:\t0\t0\t0\t0\n", uids(0, 0)},
        {"setuid: real and effective differ", "Uid:\t1000\t0\t0\t0\n", uids(1000, 0)},
        {"saved and filesystem ids not used", "Uid:\t5\t6\t7\t8\n", uids(5, 6)},
        {"last line, no line feed", status_head + "Uid:\t1\t2\t3\t4", uids(1, 2)},
        {"largest 32-bit value", "Uid:\t4294967295\t4294967295\t0\t0\n",
         uids(4294967295U, 4294967295U)},
        {"key inside another line is no line", "Name:\tUid:\t0\nUid:\t9\t9\t9\t9\n", uids(9, 9)},
        {"the Gid line is not taken for it", "Gid:\t0\t0\t0\t0\nUid:\t3\t3\t3\t3\n", uids(3, 3)},
        {"nothing", "", std::nullopt},
        {"no Uid line", status_head + status_tail, std::nullopt},
        {"two Uid lines", "Uid:\t0\t0\t0\t0\nUid:\t1\t1\t1\t1\n", std::nullopt},
        {"a name faking an earlier Uid line",
         "Name:\tx\nUid:\t0\t0\t0\t0\nUid:\t1000\t1000\t1000\t1000\n", std::nullopt},
        {"three values", "Uid:\t1\t1\t1\n", std::nullopt},
        {"five values", "Uid:\t1\t1\t1\t1\t1\n", std::nullopt},
        {"spaces, not tabs", "Uid: 1 1 1 1\n", std::nullopt},
        {"two tabs", "Uid:\t\t1\t1\t1\t1\n", std::nullopt},
        {"empty value", "Uid:\t1\t\t1\t1\n", std::nullopt},
        {"sign", "Uid:\t-1\t1\t1\t1\n", std::nullopt},
        {"beyond 32 bits", "Uid:\t4294967296\t1\t1\t1\n", std::nullopt},
        {"far beyond 64 bits", "Uid:\t1\t99999999999999999999999\t1\t1\n", std::nullopt},
        {"trailing space", "Uid:\t1\t1\t1\t1 \n", std::nullopt},
        {"letters", "Uid:\t1\t1x\t1\t1\n", std::nullopt},
        {"leading zero", "Uid:\t1000\t0001\t1000\t1000\n", std::nullopt},
        {"other case key", "uid:\t1\t1\t1\t1\n", std::nullopt},
        {"key alone", "Uid:", std::nullopt},
        {"cut after the second value", "Uid:\t1\t1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_status_uids(c.text);
        // Past this line both sides hold a value or both are empty, so the skip below passes over
        // just the rows where a rejection was expected.
        ASSERT_EQ(got.has_value(), c.uids.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(got->real, c.uids->real) << c.what;
        EXPECT_EQ(got->effective, c.uids->effective) << c.what;
    }
}

}  // namespace
}  // namespace agent
