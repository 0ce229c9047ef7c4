#include "platform/proc_stat.h"

#include <limits>

namespace agent {

std::optional<std::int32_t> pid_from_dir_name(std::string_view name) {
    if (name.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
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

}  // namespace agent
