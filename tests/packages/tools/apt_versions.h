/*
 * Collects real version strings from the apt lists of the machine running the tests. Each matching
 * list is piped through apt's helper, and the Version lines are trimmed and gathered in a set. A
 * machine without such lists gives an empty vector.
 */
#ifndef QV_TESTS_PACKAGES_TOOLS_APT_VERSIONS_H
#define QV_TESTS_PACKAGES_TOOLS_APT_VERSIONS_H

#include <glob.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace testtools {

// The distinct Version fields of the machine's apt package lists, or none.
inline std::vector<std::string> readAptLists() {
    std::set<std::string> found;
    glob_t g;
    if (::glob("/var/lib/apt/lists/*_Packages*", 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) {
            // The helper unpacks compressed lists, which the pattern's trailing star also matches.
            std::string cmd = "/usr/lib/apt/apt-helper cat-file '" + std::string(g.gl_pathv[i]) + "' 2>/dev/null";
            FILE* p = ::popen(cmd.c_str(), "r");
            if (!p) continue;
            char buf[4096];
            while (std::fgets(buf, sizeof buf, p)) {
                if (std::strncmp(buf, "Version:", 8) != 0) continue;
                std::string v = buf + 8;
                // " 1.2-3\n" becomes "1.2-3" once both ends are trimmed.
                v.erase(0, v.find_first_not_of(' '));
                while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
                if (!v.empty()) found.insert(v);
            }
            ::pclose(p);
        }
        ::globfree(&g);
    }
    // Copied from the set, so sorted bytewise without duplicates.
    return std::vector<std::string>(found.begin(), found.end());
}

} // namespace testtools

#endif
