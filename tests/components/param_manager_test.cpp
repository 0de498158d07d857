/*
 * Checks how bracketed placeholders in text are replaced: the locale one from the current message
 * locale, others from the settings of a ParamManager. The bare scan is tried with a lookup
 * callback first; later tests push settings straight into a manager, expand texts through it, and
 * check which manager the static calls use. Tests that set the locale or build a manager run in
 * child processes, so neither the locale nor a saved settings file carries over into later tests.
 */
#include "components/param_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "catalogue/placeholders.h"
#include "components/param.h"
#include "components/param_types.h"
#include "messages/messages.h"
#include "tests/components/component_fixture.h"
#include "tests/components/param_settings_fixture.h"
#include "tests/support/test_support.h"

namespace {
namespace param_manager_test {

namespace {

// The codeset is dropped and the underscore becomes a hyphen, so ja_JP.UTF-8 gives ja-JP. A name
// runs from an opening bracket to the next closing one: [a[LOCALE] asks for "a[LOCALE", which is
// unknown, and stays as written.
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
    // False means the name is unknown and the placeholder stays in the text. An empty value is
    // still a hit, so [x][y] becomes 2.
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
    // [open]y] first becomes v[y]; the scan resumes at the inserted bracket, so [y] then gives 2.
    // The value of self ends in a closing bracket, so it is not expanded again and the scan cannot
    // loop on it.
    for (const Case& c : cases) {
        std::string text = c.text;
        expandPlaceholders(text, lookup);
        EXPECT_EQ(text, c.expanded) << c.text;
    }
}

} // namespace

namespace {

using settings_fixture::in_home;

struct Manager : ::testing::Test {
    fixture::Catalogue catalogue;
    boost::shared_ptr<VcComponent> owner = fixture::with_state(catalogue.component("core"), 1);

    // Puts the setting into the manager without reading any settings text. A null def or value
    // leaves that part unset, while an empty string sets it.
    boost::shared_ptr<Param> add(ParamManager& m, const std::string& id, const char* def = nullptr,
                                 const char* value = nullptr) {
        boost::shared_ptr<Param> p(new ParamString(owner, id, "", "", ""));
        if (def) p->setDefault(def);
        if (value) p->setValue(value);
        m.params.push_back(p);
        return p;
    }
};

// Every manager saves the operator's settings file when it goes, so the
// managers live in children whose home is a tmpfs of their own.
TEST_F(Manager, SettingPlaceholders) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        ParamManager m;
        add(m, "x", "");
        add(m, "y", nullptr, "2");
        add(m, "port", "8080");
        // With a repeated id the lookup takes the first setting, so [port] gives 8080.
        add(m, "port", "9090");
        add(m, "url", "http://h:[port]/[LOCALE]");
        add(m, "self", "a[self]b");
        // p and q name each other. A setting met again inside its own expansion stays as written;
        // otherwise the two would insert each other without end.
        add(m, "p", "<[q]>");
        add(m, "q", "{[p]}");
        add(m, "shell", "$(touch f) `touch f` [LOCALE]*");
        boost::shared_ptr<ParamGroup> group(new ParamGroup(owner));
        boost::shared_ptr<Param> inner(new ParamString(owner, "inner", "", "", ""));
        inner->setDefault("hidden");
        // Members of a group are not found by name, so [inner] stays as it is.
        group->addToBranch("", inner);
        m.params.push_back(group);

        const struct {
            const char* text;
            const char* expanded;
        } cases[] = {
            {"[x][y]", "2"},
            {"[a[b]", "[a[b]"},
            {"[nothing] [", "[nothing] ["},
            {"[port]", "8080"},
            {"[url]", "http://h:8080/en-US"},
            {"[inner]", "[inner]"},
            {"[self]", "a[self]b"},
            {"[p]", "<{[p]}>"},
            {"[q]", "{<[q]>}"},
            {"[shell]", "$(touch f) `touch f` en-US*"},
        };
        Messages::setLocale("en_US");
        for (const auto& c : cases) {
            std::string text = c.text;
            m.expandVariables(text);
            EXPECT_EQ(text, c.expanded) << c.text;
        }
    });
}

TEST_F(Manager, DefaultsAreDataNotCommands) {
    SKIP_UNLESS_ISOLATED();
    testsupport::TempDir tmp;
    const int status = optest::run_with_home([&] {
        // A command run from the default would leave its file in this directory, which the parent
        // looks at afterwards.
        CHILD_ASSERT(chdir(tmp.path().c_str()) == 0);
        ParamManager m;
        boost::shared_ptr<Param> p = add(m, "cmd", "$(touch f)`touch g`[LOCALE]");
        Messages::setLocale("ja_JP.UTF-8");
        CHILD_ASSERT(p->getDefault() == "$(touch f)`touch g`ja-JP");
        CHILD_ASSERT(p->getDefaultValue() == "$(touch f)`touch g`[LOCALE]");
        // getDefault expands on each call, so a changed locale shows at once, while
        // getDefaultValue returns the raw text.
        Messages::setLocale("zh_TW");
        CHILD_ASSERT(p->getDefault() == "$(touch f)`touch g`zh-TW");
    });
    // Missing files prove something just when the child got through: one that died early would
    // leave none either.
    EXPECT_EQ(status, 0);
    struct stat st;
    EXPECT_NE(stat(tmp.file("f").c_str(), &st), 0);
    EXPECT_NE(stat(tmp.file("g").c_str(), &st), 0);
}

TEST_F(Manager, LongChainsOfDefaultsEnd) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        ParamManager m;
        // The last link, d39, names d40, which has no setting. Each step followed leaves one more
        // x: after three the text is [d3]xxx, the shortest result that the checks below accept.
        for (int i = 0; i < 40; ++i) add(m, "d" + std::to_string(i), ("[d" + std::to_string(i + 1) + "]x").c_str());
        std::string text = "[d0]";
        m.expandVariables(text);
        EXPECT_NE(text.find("[d"), std::string::npos);
        EXPECT_EQ(text.substr(text.size() - 3), "xxx");
    });
}

TEST_F(Manager, InstanceIsAStack) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        EXPECT_EQ(ParamManager::getInstance(), nullptr);
        EXPECT_EQ(ParamManager::expandString("[v]"), "[v]");
        {
            ParamManager outer;
            add(outer, "v", nullptr, "outer");
            EXPECT_EQ(ParamManager::expandString("[v]"), "outer");
            {
                ParamManager inner;
                add(inner, "v", nullptr, "inner");
                EXPECT_EQ(ParamManager::getInstance(), &inner);
                EXPECT_EQ(ParamManager::expandString("[v]"), "inner");
            }
            // Destroying a manager brings back the one before it, so managers have to go in
            // reverse order of creation, as these nested scopes ensure.
            EXPECT_EQ(ParamManager::getInstance(), &outer);
            EXPECT_EQ(ParamManager::expandString("[v]"), "outer");
        }
        EXPECT_EQ(ParamManager::getInstance(), nullptr);
    });
}

} // namespace

}  // namespace param_manager_test
}  // namespace
