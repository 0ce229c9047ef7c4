/*
 * Turns text from /proc into typed values: a directory name into a number, a stat text into a name
 * and a state letter, a status text into real and effective user ids. Each parser returns an empty
 * optional when a part it needs is absent or malformed.
 */
#include "platform/proc_stat.h"

#include <limits>

namespace agent {

// The descriptor listing at start-up uses this rule too, so loosening it also changes which
// descriptors get marked there.
std::optional<std::int32_t> pid_from_dir_name(std::string_view name) {
    if (name.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit, so the 64-bit value can't overflow however long the name is:
        // 2147483647 passes, 2147483648 doesn't.
        if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        // Allowed range of the second byte narrows for some leads, which is
        // what rules out overlong forms, surrogates and values past U+10FFFF.
        int continuation;
        unsigned char low = 0x80, high = 0xBF;
        // C0 and C1 could only start overlong two-byte forms, so they fall through to the refusal,
        // as do stray continuation bytes 80 to BF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before p[1] is read: lead E2 with
        // one byte after it gives 2 <= 2.
        if (end - p <= continuation) return false;
        if (p[1] < low || p[1] > high) return false;
        for (int i = 2; i <= continuation; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += continuation + 1;
    }
    return true;
}

namespace {
bool is_field_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

std::optional<stat_fields> parse_stat(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(space + 1);
    // The name may itself hold parentheses and spaces, so the last one closes it: "7 (a) R) S 1"
    // gives the name "a) R" and the state S.
    size_t close = rest.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;

    std::string_view name = rest.substr(0, close);
    if (!name.empty() && name.front() == '(') name.remove_prefix(1);

    std::string_view after = rest.substr(close + 1);
    size_t state_at = 0;
    while (state_at < after.size() && is_field_separator(after[state_at])) ++state_at;
    if (state_at == after.size()) return std::nullopt;
    return stat_fields{name, after[state_at]};
}

namespace {

// Where the line starting with `key` begins, or npos; `second` tells
// whether another line starts with it too.
size_t find_line_starting(std::string_view text, std::string_view key, bool& second) {
    size_t found = std::string_view::npos;
    second = false;
    for (size_t at = 0; at < text.size();) {
        // Compared only at line starts, so a key inside another line doesn't count.
        if (text.substr(at, key.size()) == key) {
            if (found != std::string_view::npos) {
                second = true;
                return found;
            }
            found = at;
        }
        size_t newline = text.find('\n', at);
        if (newline == std::string_view::npos) break;
        at = newline + 1;
    }
    return found;
}

// Reads "\t<decimal>" at `at`, moving past it; nullopt on any other shape.
std::optional<std::uint32_t> take_tab_and_id(std::string_view text, size_t& at) {
    if (at >= text.size() || text[at] != '\t') return std::nullopt;
    ++at;
    size_t first_digit = at;
    std::uint64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        ++at;
    }
    if (at == first_digit) return std::nullopt;
    // The kernel writes no leading zeros; a text with them is not its own.
    if (text[first_digit] == '0' && at - first_digit > 1) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<process_uids> parse_status_uids(std::string_view text) {
    constexpr std::string_view key = "Uid:";
    bool second = false;
    size_t at = find_line_starting(text, key, second);
    // Two such lines leave it open which one holds, so neither is used.
    if (at == std::string_view::npos || second) return std::nullopt;
    at += key.size();
    std::optional<std::uint32_t> ids[4];
    for (auto& id : ids) {
        id = take_tab_and_id(text, at);
        if (!id) return std::nullopt;
    }
    // A fifth column or trailing text refuses the line; the end of the text may stand in for the
    // line feed.
    if (at != text.size() && text[at] != '\n') return std::nullopt;
    // The kernel lists real, effective, saved and filesystem ids in that order; the last two are
    // only checked for shape.
    return process_uids{*ids[0], *ids[1]};
}

}  // namespace agent
