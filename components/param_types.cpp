/*
 * Decides which texts are accepted as values of the typed settings and, for paths and booleans, in
 * which form they are kept. The local helpers do the comparing: regular expressions through
 * matches, dotted names by a hand-written scan, lengths and numbers by conversion at the time of
 * the check. store relies on check having accepted the value: a boolean that is no known word
 * makes it throw.
 */
#include "components/param_types.h"

#include <sstream>

#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/digest.h"
#include "system/fileops.h"
#include "system/regex.h"
#include "system/utils.h"

namespace {

// At least one character must follow the first slash, so "/" alone is refused. A dot is not in the
// set: "/opt/app-1" matches, "/opt/app.d" does not.
const char* const path_expression = "^/[[:alnum:]_[:blank:]()\\\\/-]+$";
const char* const url_expression = "\\w+://.+/.*";
const char* const dotted_quad_expression = "\\d+\\.\\d+\\.\\d+\\.\\d+";
const char* const number_expression = "[-+]?(\\d+(\\.\\d*)?|\\d*\\.\\d+)([eE][-+]?\\d+)?";
const char* const email_expression = "^([^\\@]+){1}\\@([^\\@]+){1}$";

bool matches(const char* expression, const std::string& text) { return Regexp(expression, false).match(text.c_str()); }

bool is_label_end(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// One label of a name: 1 to 63 characters, letters and digits at both
// ends, letters, digits, "-" or "\\" between them.
bool is_label(const std::string& text, std::string::size_type begin, std::string::size_type end) {
    const std::string::size_type size = end - begin;
    // The empty label must go first: with size 0, text[end - 1] below would read outside the
    // label, or before the text when end is 0.
    if (size == 0 || size > 63) return false;
    if (!is_label_end(text[begin]) || !is_label_end(text[end - 1])) return false;
    for (std::string::size_type i = begin + 1; i + 1 < end; ++i)
        if (!is_label_end(text[i]) && text[i] != '-' && text[i] != '\\') return false;
    return true;
}

// Whether one line of the text is a dotted name of two labels or more. A
// single pass over each line: the check takes no longer for more labels.
bool has_dotted_name_line(const std::string& text) {
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type newline = text.find('\n', start);
        const std::string::size_type end = newline == std::string::npos ? text.size() : newline;
        bool good = true;
        int labels = 0;
        for (std::string::size_type begin = start; good;) {
            std::string::size_type dot = text.find('.', begin);
            // find looks past the line break, so a dot beyond end belongs to a later line and is
            // replaced by this line's end. In "a.b\nc.d" the second search starts at 2, finds 5
            // and is cut to 3, which leaves the label "b".
            if (dot == std::string::npos || dot > end) dot = end;
            // A leading, doubled or trailing dot gives an empty label here and spoils the line:
            // "host." yields "host" and then an empty label at its end.
            good = is_label(text, begin, dot);
            ++labels;
            if (dot == end) break;
            begin = dot + 1;
        }
        if (good && labels >= 2) return true;
        if (newline == std::string::npos) return false;
        start = newline + 1;
    }
}

// The first test of host and domain names: length and reverse-lookup names.
bool acceptable_name(const std::string& v) {
    if (v.size() > 255) return false;
    if (v == "localhost.rev") return false;
    if (ends_with(v, ".in-addr.arpa")) return false;
    return true;
}

// A number read from the start of the text as stream extraction reads it;
// a text that does not begin with one throws.
float read_float(const std::string& text) {
    std::istringstream in(text);
    float number = 0;
    // Extraction also fails for a number beyond the range of float, such as 1e50, so that throws
    // as well. What follows the number is left unread.
    if (!(in >> number)) {
        error e;
        e << "not a number: " << text;
        throw e;
    }
    return number;
}

// Byte lengths are compared with the bound as an unsigned number.
bool shorter_than(const std::string& v, const std::string& bound) {
    // A bound read as -1 turns into the largest size: a value is then shorter than it and not
    // longer. A throw from str_to_int is caught in the checks that call these two.
    return v.size() < static_cast<std::string::size_type>(str_to_int(bound));
}
bool longer_than(const std::string& v, const std::string& bound) {
    return v.size() > static_cast<std::string::size_type>(str_to_int(bound));
}

} // namespace

ParamPath::ParamPath(const boost::shared_ptr<VcComponent>& owner, const std::string& id_, bool mustExist)
    : Param(owner, id_), exists(mustExist) {}

// The first test that fails sets the message and ends the check. Clearing the message at the start
// keeps the reason of an earlier refusal from staying with a value now accepted.
bool ParamPath::check(const std::string& v) {
    checkMessage.clear();
    try {
        const boost::filesystem::path path(v);
        if (path.empty() || !path.is_absolute()) {
            checkMessage = Messages::get("param_path_not_full");
            return false;
        }
    } catch (...) {
        checkMessage = Messages::get("param_path_not_valid");
        return false;
    }
    // Something on the disk that is not a directory is refused whatever the exists flag says. A
    // path not on the disk passes here and is left to the last test.
    if (fileops::exists(v) && !fileops::is_directory(v)) {
        checkMessage = Messages::get("param_path_not_directory");
        return false;
    }
    if (!matches(path_expression, v)) {
        checkMessage = Messages::get("param_path_contains_invalid_characters");
        Log(3) << "DEBUG: The regular expression " << path_expression << "\n"
               << "       did not match the pattern " << v << "\n";
        return false;
    }
    if (exists && !fileops::exists(v)) {
        checkMessage = Messages::get("param_path_not_exists");
        return false;
    }
    return true;
}

void ParamPath::store(const std::string& v) {
    std::string stripped = v;
    strip_trailing(stripped, '/');
    value = stripped;
}

bool ParamUrl::check(const std::string& v) { return matches(url_expression, v); }

namespace {

const char* const true_words[] = {"true", "y", "yes"};
const char* const false_words[] = {"false", "n", "no"};

// 1 for a word of true, 0 for one of false, -1 otherwise.
int bool_word(const std::string& v) {
    std::string lower = v;
    to_lower(lower);
    for (const char* word : true_words)
        if (lower == word) return 1;
    for (const char* word : false_words)
        if (lower == word) return 0;
    return -1;
}

} // namespace

bool ParamBool::check(const std::string& v) { return bool_word(v) >= 0; }

void ParamBool::store(const std::string& v) {
    const int word = bool_word(v);
    if (word < 0) throw QV_INTERNAL_ERROR();
    // One spelling is kept so that the comparison with the branch key "true" works: "Yes" is
    // stored as "true" and opens the nested settings.
    value = word ? "true" : "false";
}

bool ParamHostname::check(const std::string& v) {
    if (!acceptable_name(v)) return false;
    return has_dotted_name_line(v) || matches(dotted_quad_expression, v);
}

bool ParamDomain::check(const std::string& v) {
    if (!acceptable_name(v)) return false;
    return has_dotted_name_line(v);
}

bool ParamInteger::check(const std::string& v) {
    try {
        // Both bounds belong to the range: with min 1 and max 10, the value 10 passes and 11 does
        // not. A throw while reading the value or a bound ends in false.
        const long number = str_to_int(v);
        if (!minText.empty() && number < str_to_int(minText)) return false;
        if (!maxText.empty() && number > str_to_int(maxText)) return false;
        return true;
    } catch (...) {
        return false;
    }
}

bool ParamEnum::check(const std::string& v) {
    for (const auto& choice : choices)
        if (choice.first == v) return true;
    return false;
}

bool ParamString::check(const std::string& v) {
    try {
        if (!minLengthText.empty() && shorter_than(v, minLengthText)) return false;
        if (!maxLengthText.empty() && longer_than(v, maxLengthText)) return false;
        if (!pattern.empty() && !matches(pattern.c_str(), v)) return false;
        return true;
    } catch (...) {
        return false;
    }
}

bool ParamPassword::check(const std::string& v) {
    checkMessage.clear();
    try {
        if (!minLengthText.empty() && shorter_than(v, minLengthText)) {
            // The message names the limit, not the value. A template with no place for the limit
            // makes boost::format throw, and the catch below then sets the general failure
            // message.
            checkMessage = (boost::format(Messages::get("param_password_too_short")) % minLengthText).str();
            return false;
        }
        if (!maxLengthText.empty() && longer_than(v, maxLengthText)) {
            checkMessage = (boost::format(Messages::get("param_password_too_long")) % maxLengthText).str();
            return false;
        }
        if (!pattern.empty() && !matches(pattern.c_str(), v)) {
            checkMessage = Messages::get("param_password_contains_invalid_characters");
            return false;
        }
        return true;
    } catch (...) {
        checkMessage = Messages::get("param_password_validation_failed");
        return false;
    }
}

bool ParamFloat::check(const std::string& v) {
    try {
        if (!matches(number_expression, v)) return false;
        // A value that does not begin with a number is refused, and every
        // value when a bound does not begin with one.
        const float number = read_float(v);
        // The bounds are inclusive and compared in float precision: with max 16777216, the value
        // 16777217 reads as the same float and passes.
        if (!minText.empty() && number < read_float(minText)) return false;
        if (!maxText.empty() && number > read_float(maxText)) return false;
        return true;
    } catch (...) {
        return false;
    }
}

bool ParamEmail::check(const std::string& v) {
    try {
        // Wants one "@" with something on both sides: "a@b" passes, "a@b@c" does not.
        return matches(email_expression, v);
    } catch (...) {
        return false;
    }
}
