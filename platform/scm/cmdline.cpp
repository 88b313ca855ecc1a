/*
 * Splits a UTF-16 command line into a vector whose first element is the program and whose other
 * elements are arguments. The program is scanned with quote-only rules. Each later word then goes
 * through one loop that tracks a quoting flag and counts backslash runs before deciding what they
 * mean.
 */
#include "platform/scm/cmdline.h"

namespace kivo::scm {
namespace {
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
    std::vector<std::u16string> out;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n && IsBlank(line[i])) ++i;
    // A line of only blanks or tabs yields an empty vector, with no program entry.
    if (i >= n) return out;

    // The program: no escapes, a quote only delimits.
    std::u16string program;
    if (line[i] == u'"') {
        ++i;
        while (i < n && line[i] != u'"') program += line[i++];
        if (i < n) ++i;  // closing quote
    }
    // Characters after a quoted program, up to the next blank, are appended with their quotes
    // dropped.
    while (i < n && !IsBlank(line[i])) {
        if (line[i] != u'"') program += line[i];
        ++i;
    }
    out.push_back(std::move(program));

    for (;;) {
        while (i < n && IsBlank(line[i])) ++i;
        if (i >= n) break;
        std::u16string arg;
        bool quoted = false;
        while (i < n) {
            char16_t c = line[i];
            if (c == u'\\') {
                std::size_t slashes = 0;
                while (i < n && line[i] == u'\\') {
                    ++slashes;
                    ++i;
                }
                // Three backslashes then a quote give one backslash and a literal quote. Two give
                // one backslash, and the quote then toggles quoting.
                if (i < n && line[i] == u'"') {
                    arg.append(slashes / 2, u'\\');
                    if (slashes % 2 == 1) {
                        arg += u'"';
                        ++i;
                    }
                    // an even count leaves the quote to the code below
                } else {
                    arg.append(slashes, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    arg += u'"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && IsBlank(c)) break;
            arg += c;
            ++i;
        }
        // An argument made of just two quotes is pushed as an empty string.
        out.push_back(std::move(arg));
    }
    return out;
}

}  // namespace kivo::scm
