// Every catalogue key that the code names literally must have an English
// text: a mistyped key would otherwise show "<key>_(non_localized)" to the
// operator on a path that is rarely run.
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include "messages/messages.h"
#include "tests/support/tree_paths.h"

namespace {
namespace keys_used_test {

namespace {

// Maps each key to the source files that name it, as paths relative to QV_SOURCE_DIR; the set
// keeps one entry per file however often the key occurs there.
std::map<std::string, std::set<std::string>> keys_named_in_sources() {
    namespace fs = boost::filesystem;
    static const char* const folders[] = {"common", "messages", "system", "packages", "sources",
                                          "catalogue", "components", "installers", "configurators",
                                          "updates", "app", "ui"};
    // Only a literal straight after the bracket counts, with white space or a line break allowed
    // between them; a key held in a variable goes unseen.
    const std::regex use("(?:Messages::get|message_format)\\(\\s*\"([A-Za-z0-9_.-]+)\"");
    std::map<std::string, std::set<std::string>> keys;
    for (const char* folder : folders) {
        fs::path root = fs::path(QV_SOURCE_DIR) / folder;
        // A missing folder is passed over in silence, so a wrong root gives an empty map, which
        // the size check in the test catches.
        if (!fs::is_directory(root)) continue;
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
            const std::string ext = it->path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            std::ifstream in(it->path().string());
            std::stringstream text;
            text << in.rdbuf();
            // The regex iterators point into this string, so it needs a name and must outlive the
            // loop.
            const std::string s = text.str();
            for (std::sregex_iterator m(s.begin(), s.end(), use), last; m != last; ++m)
                keys[(*m)[1]].insert(fs::relative(it->path(), QV_SOURCE_DIR).string());
        }
    }
    return keys;
}

TEST(CatalogueKeys, EveryKeyNamedInTheCodeHasAnEnglishText) {
    std::map<std::string, std::string> english;
    loadGeneralMessages_en_US(english);
    loadWebMessages_en_US(english);
    loadErrorMessages_en_US(english);

    const auto keys = keys_named_in_sources();
    // Fatal, because with no keys the loop below would check nothing and pass.
    ASSERT_GT(keys.size(), 50u) << "the source scan found too few keys; is QV_SOURCE_DIR right?";
    for (const auto& k : keys) {
        std::string where;
        for (const auto& f : k.second) where += " " + f;
        EXPECT_TRUE(english.count(k.first)) << "key '" << k.first << "' has no English text; used in" << where;
    }
}

} // namespace

}  // namespace keys_used_test
}  // namespace
