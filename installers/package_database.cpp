/*
 * Shared ground of the package families: the empty answers a family gives unless it overrides
 * them, the choice of a family by its kind, and helpers for queries. A family appends name_words
 * to its query, runs it through asked and parses the output itself.
 */
#include "installers/package_database.h"

#include <sstream>

#include "common/error.h"
#include "common/log.h"
#include "system/execute.h"
#include "system/utils.h"

namespace package_database {

Family::~Family() = default;

std::vector<package_t> Family::installed(const std::vector<std::string>&) const { return {}; }

std::vector<std::pair<std::string, std::string>> Family::unfinished() const { return {}; }

const Family& family(kind_t kind) {
    switch (kind) {
    case rpm_kind:
        return rpm();
    case pkg_kind:
        return pkg();
    case dpkg_kind:
        break;
    }
    return dpkg();
}

bool plain_word(const std::string& word) {
    if (word.empty()) return false;
    for (char c : word) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and count
        // as control characters.
        const unsigned char b = static_cast<unsigned char>(c);
        if (b <= ' ' || b == 0x7f) return false;
    }
    return true;
}

std::string name_words(const std::vector<std::string>& names) {
    std::string words;
    for (const std::string& name : names) words += " " + shell_quote(name);
    return words;
}

bool asked(const std::string& command, const char* what, std::string& output) {
    std::ostringstream out;
    try {
        executeCommand(command.c_str(), false, false, &out);
    } catch (const error& e) {
        Log(1) << "Cannot ask " << what << " what is installed: " << e.message() << "\n";
        return false;
    }
    // Set only on success: after a failure the caller's string is unchanged.
    output = out.str();
    return true;
}

} // namespace package_database
