#include "components/param_manager.h"

#include <gtest/gtest.h>

#include "catalogue/placeholders.h"
#include "messages/messages.h"
#include "tests/support/test_support.h"

namespace {

TEST(ParamManager, GlobalVariablesFollowTheLocale) {
    struct Case {
        const char* locale;
        const char* text;
        const char* expanded;
    } const cases[] = {
        {"ja_JP.UTF-8", "docs/[LOCALE]/index.html", "docs/ja-JP/index.html"},
        {"zh_TW", "docs/[LOCALE]/index.html", "docs/zh-TW/index.html"},
        {"de_DE", "[LOCALE][LOCALE]", "de-DEde-DE"},
        {"en_US", "[nothing] and [LOCALE", "[nothing] and [LOCALE"},
        {"en_US", "[a[LOCALE]", "[a[LOCALE]"},
        {"en_US", "[[LOCALE]]", "[[LOCALE]]"},
        {"en_US", "", ""},
        {"fr_FR", "[locale]/[ LOCALE]/[LOCALE]", "[locale]/[ LOCALE]/fr-FR"},
    };
    for (const Case& c : cases) {
        const int status = testsupport::run_in_child([&] {
            Messages::setLocale(c.locale);
            std::string text = c.text;
            ParamManager::expandGlobalVariables(text);
            CHILD_ASSERT(text == c.expanded);
        });
        EXPECT_EQ(status, 0) << c.locale << " " << c.text;
    }
}

TEST(ParamManager, PlaceholderScan) {
    const std::map<std::string, std::string> values{{"x", ""}, {"y", "2"}, {"a[b", "AB"}, {"open", "v["},
                                                    {"self", "[self]"}};
    auto lookup = [&](const std::string& name, std::string& value) {
        auto at = values.find(name);
        if (at == values.end()) return false;
        value = at->second;
        return true;
    };
    struct Case {
        const char* text;
        const char* expanded;
    } const cases[] = {
        {"[x][y]", "2"},
        {"[a[b]", "AB"},
        {"[unknown]", "[unknown]"},
        {"no closing [y", "no closing [y"},
        // Only the last character of an inserted value is looked at again.
        {"[open]y]", "v2"},
        {"[self]", "[self]"},
        {"[y][self][y]", "2[self]2"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        expandPlaceholders(text, lookup);
        EXPECT_EQ(text, c.expanded) << c.text;
    }
}

} // namespace
