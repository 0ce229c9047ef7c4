// libFuzzer target for everything the agent reads from outside: the texts
// of /proc/<pid>/stat and /proc/<pid>/status and the names of /proc's
// entries. Besides crashes and
// sanitizer reports it checks the parser's promises on every input, and the
// UTF-8 check against a second, differently built decoder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/proc_stat.h"

namespace {

// Decodes code points the long way and judges each by its value.
bool reference_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
        unsigned char lead = byte(i);
        int length = lead < 0x80           ? 1
                     : (lead >> 5) == 0x6  ? 2
                     : (lead >> 4) == 0xE  ? 3
                     : (lead >> 3) == 0x1E ? 4
                                           : 0;
        if (length == 0 || i + length > text.size()) return false;
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
            code = (code << 6) | (byte(i + k) & 0x3F);
        }
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    check(agent::is_valid_utf8(text) == reference_utf8(text));

    if (auto fields = agent::parse_stat(text)) {
        // The name is a slice of the text, after the first space and before
        // the last ")", and the state follows that ")".
        const char* begin = text.data();
        check(fields->name.data() >= begin + text.find(' ') + 1);
        check(fields->name.data() + fields->name.size() == begin + text.rfind(')'));
        check(fields->state != ' ' && fields->state != '\n' && fields->state != '\t');
        check(text.find(fields->state, text.rfind(')')) != std::string_view::npos);
    }

    if (auto uids = agent::parse_status_uids(text)) {
        // Exactly one line starts with "Uid:", and it begins with the two
        // values as the kernel writes them.
        std::string line =
            "Uid:\t" + std::to_string(uids->real) + "\t" + std::to_string(uids->effective) + "\t";
        size_t at = 0;
        if (text.substr(0, 4) != "Uid:") {
            at = text.find("\nUid:");
            check(at != std::string_view::npos);
            ++at;
        }
        check(text.substr(at, line.size()) == line);
        check(text.find("\nUid:", at) == std::string_view::npos);
    }

    if (auto pid = agent::pid_from_dir_name(text)) {
        check(*pid > 0);
        check(text.find_first_not_of("0123456789") == std::string_view::npos);
    }
    return 0;
}
