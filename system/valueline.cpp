#include "system/valueline.h"

#include "common/error.h"
#include "messages/messages.h"

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

SpaceSeparatedValues::SpaceSeparatedValues(const std::string& line) {
    const size_t n = line.size();
    size_t pos = 0;
    while (true) {
        while (pos < n && is_space(line[pos])) ++pos;
        if (pos >= n) return;

        std::string value;
        const char first = line[pos];
        if (first == '"') {
            ++pos;
            while (pos < n && line[pos] != '"') {
                if (line[pos] == '\\') {
                    ++pos;
                    // A backslash at the very end of the line has nothing to
                    // escape and is dropped.
                    if (pos >= n) break;
                }
                value += line[pos++];
            }
            if (pos < n) ++pos;  // the closing quote
        } else if (first == '\'') {
            ++pos;
            while (pos < n && line[pos] != '\'') value += line[pos++];
            if (pos < n) ++pos;
        } else {
            while (pos < n && !is_space(line[pos])) value += line[pos++];
        }

        if (pos < n && !is_space(line[pos])) {
            boost::format f(Messages::get("err_spsepval"));
            f.exceptions(boost::io::no_error_bits);
            throw error(not_given, rep_none, sys_stable, supp_maybe) << (f % line);
        }
        push_back(value);
    }
}
