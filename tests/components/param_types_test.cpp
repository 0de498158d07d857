/*
 * Checks the acceptance rule of each setting type with tables of values, and for paths and
 * passwords also the message that a refusal leaves. Simple types share one setting across their
 * rows through expect_rows, while types with bounds or patterns get a new setting for each row.
 * Expected messages are mostly fetched through the same message lookup as the checked code, so the
 * tables do not depend on the wording. The tables also fix the lenient results, such as a number
 * followed by other text.
 */
#include "components/param_types.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "system/regex.h"
#include "tests/components/component_fixture.h"
#include "tests/support/test_support.h"

namespace {
namespace param_types_test {

namespace {

struct Typed : ::testing::Test {
    fixture::Catalogue catalogue;
    boost::shared_ptr<VcComponent> owner = fixture::with_state(catalogue.component("core"), 1);
};

struct Row {
    std::string value;
    bool accepted;
};

// Reuses one setting for all rows, so a row must not depend on what an earlier check left behind.
// A failure prints the type and the value, since the line number is the same for every row.
void expect_rows(Param& p, const std::vector<Row>& rows) {
    for (const Row& r : rows) EXPECT_EQ(p.check(r.value), r.accepted) << p.getTypeName() << " '" << r.value << "'";
}

TEST_F(Typed, Path) {
    testsupport::TempDir tmp;
    const std::string dir = tmp.file("data");
    const std::string file = tmp.file("plain");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    testsupport::write_file(file, "x");
    // The place of the temporary directory depends on the environment. A dot in its path, for
    // example, would be refused as an invalid character, so the check of an existing directory
    // runs only when the path has plain characters.
    const bool plainTemp = Regexp("^/[A-Za-z0-9_/ -]+$", false).match(dir.c_str());

    struct Case {
        std::string value;
        bool mustExist;
        const char* message;  // null: accepted
    } cases[] = {
        {"/", false, "param_path_contains_invalid_characters"},
        {"", false, "param_path_not_full"},
        {"opt/app", false, "param_path_not_full"},
        {file, false, "param_path_not_directory"},
        {file, true, "param_path_not_directory"},
        {"/nonexistent-qv/my.app", false, "param_path_contains_invalid_characters"},
        {"/nonexistent-qv/new dir", false, nullptr},
        {"/nonexistent-qv/new dir", true, "param_path_not_exists"},
        {"/nonexistent-qv/(x)-y_z", false, nullptr},
        {"/nonexistent-qv/back\\slash", false, nullptr},
        {"/nonexistent-qv/a\nb", false, nullptr},  // the anchors match at the line break
    };
    for (const Case& c : cases) {
        ParamPath p(owner, "dir", c.mustExist);
        // The trailing dot gets this value refused, so a message is already present when the row
        // is checked. An accepted row must then clear it, and a refused row must replace it with
        // its own.
        p.setValue("/nonexistent-qv/earlier-refusal.");
        EXPECT_EQ(p.check(c.value), c.message == nullptr) << c.value;
        EXPECT_EQ(p.getCheckMessage(), c.message ? Messages::get(c.message) : std::string()) << c.value;
    }
    if (plainTemp) {
        ParamPath p(owner, "dir", true);
        // Trailing slashes are removed before the value is stored: the directory followed by "//"
        // is kept as the bare directory, and passes although the setting demands that it exists.
        EXPECT_TRUE(p.setValue(dir + "//"));
        EXPECT_EQ(p.getValue(), dir);
        EXPECT_EQ(p.getCheckMessage(), "");
    }
    ParamPath p(owner, "dir", false);
    // The same trimming applies to a path that does not exist, as long as existence is not
    // demanded.
    EXPECT_TRUE(p.setValue("/nonexistent-qv/app//"));
    EXPECT_EQ(p.getValue(), "/nonexistent-qv/app");
}

TEST_F(Typed, PathMessageFollowsTheLocale) {
    // The locale is set by a static call, so the change is made in a child process and cannot
    // reach the other tests.
    const int status = testsupport::run_in_child([&] {
        Messages::setLocale("de_DE");
        ParamPath p(owner, "dir", false);
        CHILD_ASSERT(!p.check("relative"));
        CHILD_ASSERT(p.getCheckMessage() == Messages::get("param_path_not_full"));
        // The comparison above would also hold if the locale had no effect. Differing from the
        // English text shows that the translation is in use.
        CHILD_ASSERT(p.getCheckMessage() != "Specified path is not full. Please specify a full path.");
    });
    // The outcome of the child's assertions reaches this process only through its exit status.
    EXPECT_EQ(status, 0);
}

TEST_F(Typed, UrlBoolEnumEmail) {
    ParamUrl url(owner, "u");
    // A URL needs a slash after the host, and it may stand anywhere in the text, as the third row
    // shows.
    expect_rows(url, {{"http://host", false},
                      {"http://host/", true},
                      {"see https://example.org/x for more", true},
                      {"", false}});
    ParamBool b(owner, "b");
    const std::pair<const char*, const char*> words[] = {{"YES", "true"}, {"Y", "true"}, {"No", "false"},
                                                         {"FALSE", "false"}};
    for (const auto& w : words) {
        // Accepted words are stored as "true" or "false" whatever their case or length, so readers
        // of the value need to compare with just these two.
        ASSERT_TRUE(b.setValue(w.first));
        EXPECT_EQ(b.getValue(), w.second);
    }
    expect_rows(b, {{"1", false}, {"on", false}, {" yes", false}, {"", false}});
    // Where check answers false for an unknown word, store throws.
    EXPECT_THROW(b.store("maybe"), error);

    ParamEnum e(owner, "e");
    // Without choices these values are refused, the empty one included. Once choices exist, their
    // ids are compared exactly, so the label "MySQL" does not match the id "mysql".
    expect_rows(e, {{"mysql", false}, {"", false}});
    e.setChoices({{"mysql", "MySQL"}, {"pgsql", "PostgreSQL"}});
    expect_rows(e, {{"mysql", true}, {"MySQL", false}, {"pgsql", true}});

    ParamEmail m(owner, "m");
    // There must be exactly one @ with text on both sides, and no backslash. A dot in the domain
    // is not required.
    expect_rows(m, {{"a@b", true},
                    {"root@example.org", true},
                    {"a@b@c", false},
                    {"@b", false},
                    {"a@", false},
                    {"a\\b@c", false},
                    {"a@b\\c", false}});
}

TEST_F(Typed, HostAndDomainNames) {
    // The longest label that passes and the first one that does not.
    const std::string label63(63, 'a'), label64(64, 'a');
    // Four labels of 63 characters and three dots make 4 * 63 + 3 = 255, the longest name accepted
    // below. One more character is refused.
    std::string long255 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(63, 'd');
    ASSERT_EQ(long255.size(), 255u);
    // Many labels: fourteen of a few letters each, and 128 of one letter.
    std::string labels14 = "mail";
    for (int i = 1; i < 14; ++i) labels14 += ".sub" + std::to_string(i) + "-x";
    std::string labels128 = "a";
    // The first letter and 127 times ".b" make 1 + 2 * 127 = 255 characters, so the total length
    // is at its limit while the labels are as short as possible.
    for (int i = 1; i < 128; ++i) labels128 += ".b";
    ASSERT_EQ(labels128.size(), 255u);
    const struct {
        std::string value;
        bool host;
        bool domain;
    } cases[] = {
        {"localhost", false, false},
        {"abcd.efg.hij", true, true},
        {"host_1.abc.de", false, false},
        {"-a.abc.de", false, false},
        {"a-.abc.de", false, false},
        {label63 + ".de", true, true},
        {label64 + ".de", false, false},
        {"10.0.0.1", true, true},
        {"addr 10.0.0.1 x", true, false},
        {"localhost.rev", false, false},
        {"4.3.2.1.in-addr.arpa", false, false},
        {"in-addr.arpa", true, true},
        {"a\\b.de", true, true},
        {"x y\nabc.de", true, true},  // the anchors match at a line break
        {"abc.de\nx y", true, true},
        {long255, true, true},
        {long255 + "e", false, false},
        {labels14, true, true},
        {labels14 + ".", false, false},
        {labels14 + "..de", false, false},
        {labels14 + ".-de", false, false},
        {labels128, true, true},
        {"x y\n" + labels14, true, true},
    };
    ParamHostname host(owner, "h");
    ParamDomain domain(owner, "d");
    for (const auto& c : cases) {
        // The two types agree on every row but one: a dotted numeric address surrounded by other
        // text passes as a host name and not as a domain.
        EXPECT_EQ(host.check(c.value), c.host) << c.value;
        EXPECT_EQ(domain.check(c.value), c.domain) << c.value;
    }
}

TEST_F(Typed, Integer) {
    const struct {
        const char* min;
        const char* max;
        const char* value;
        bool accepted;
    } cases[] = {
        {"", "", "-5", true},   {"", "", "+7", true},  {"", "", "", true},      {"", "", "12a", false},
        {"", "", "1.5", false}, {"", "", "12-3", true}, {"1", "10", "1", true},  {"1", "10", "10", true},
        {"1", "10", "0", false}, {"1", "10", "11", false}, {"one", "", "5", false}, {"", "", "99999999999", false},
    };
    for (const auto& c : cases) {
        // An empty bound sets no limit, and both bounds are inclusive. A bound that is not a
        // number, such as "one", makes the check refuse instead of being ignored. The eleven
        // digits in the last row exceed a 32-bit integer and are refused even without bounds.
        ParamInteger p(owner, "i", c.min, c.max);
        EXPECT_EQ(p.check(c.value), c.accepted) << c.min << "/" << c.max << " " << c.value;
        // An integer setting gives no message of its own, even for a refused value.
        EXPECT_EQ(p.getCheckMessage(), "");
    }
}

TEST_F(Typed, String) {
    const struct {
        const char* min;
        const char* max;
        const char* regex;
        const char* value;
        bool accepted;
    } cases[] = {
        {"3", "", "", "ab", false},
        {"3", "", "", "abc", true},
        {"3", "", "", "\xc3\xa4\xc3\xb6", true},  // two letters, four bytes
        {"", "3", "", "\xc3\xa4\xc3\xb6", false},
        {"", "", "^[0-9]+$", "123", true},
        {"", "", "^[0-9]+$", "12a", false},
        {"", "", "^[0-9]+$", "12\nab", true},  // anchors match at the line break
        {"", "", "[0-9]", "a1b", true},
        {"", "", "(", "anything", false},
        {"x", "", "", "anything", false},
        {"-1", "", "", "anything", false},  // compared unsigned: refuses everything
        {"", "-1", "", "anything", true},   // limits nothing
    };
    for (const auto& c : cases) {
        // Lengths are counted in bytes, so two letters of two bytes each satisfy a minimum of 3
        // and break a maximum of 3. The pattern is searched for within the value, so "[0-9]"
        // accepts "a1b". A pattern that cannot be compiled, or a bound that is not a number,
        // refuses the value without throwing.
        ParamString p(owner, "s", c.min, c.max, c.regex);
        EXPECT_EQ(p.check(c.value), c.accepted) << c.min << "/" << c.max << "/" << c.regex << " " << c.value;
        EXPECT_EQ(p.getCheckMessage(), "");
    }
}

TEST_F(Typed, Password) {
    const struct {
        const char* min;
        const char* max;
        const char* regex;
        const char* value;
        std::string message;  // empty: accepted
    } cases[] = {
        {"8", "", "", "1234567", testsupport::formatted("param_password_too_short", "8")},
        {"08", "", "", "1234567", testsupport::formatted("param_password_too_short", "08")},
        {"8", "", "", "12345678", ""},
        {"", "4", "", "12345", testsupport::formatted("param_password_too_long", "4")},
        {"", "", "^[a-z]+$", "abc1", Messages::get("param_password_contains_invalid_characters")},
        {"eight", "", "", "whatever", Messages::get("param_password_validation_failed")},
        {"", "", "(", "whatever", Messages::get("param_password_validation_failed")},
    };
    for (const auto& c : cases) {
        // The bound goes into the message as it was written: "08" is compared as eight but shown
        // as "08". Unlike a string setting, a password setting reports an unusable bound or
        // pattern, with the general validation message.
        ParamPassword p(owner, "pw", c.min, c.max, c.regex, "login");
        EXPECT_EQ(p.check(c.value), c.message.empty()) << c.value;
        EXPECT_EQ(p.getCheckMessage(), c.message) << c.value;
    }
    // The table builds its expected texts with the same formatting helper, so it could not notice
    // a number missing from the message. This line checks that the number is really there.
    EXPECT_NE(testsupport::formatted("param_password_too_short", "8").find(" 8 "), std::string::npos);
}

TEST_F(Typed, Float) {
    const struct {
        const char* min;
        const char* max;
        const char* value;
        bool accepted;
    } cases[] = {
        {"", "100", "1e3", false}, {"", "", ".5", true},      {"", "", "5.", true},   {"", "", "-2.5E-3", true},
        {"", "", "1.5abc", true},  {"", "", "abc", false},    {"", "", "x1", false},  {"1.5", "2.5", "1.5", true},
        {"1.5", "2.5", "2.5", true}, {"1.5", "2.5", "2.6", false}, {"1.5", "", "1.4", false}, {"low", "", "5", false},
        {"", "high", "5", false},
    };
    for (const auto& c : cases) {
        // Exponents are evaluated, so "1e3" is 1000 and breaks the maximum of 100. Reading stops
        // at the first character that does not fit, which accepts "1.5abc", but there must be a
        // number at the start. Bounds are inclusive, and an unreadable bound refuses the value.
        ParamFloat p(owner, "f", c.min, c.max);
        EXPECT_EQ(p.check(c.value), c.accepted) << c.min << "/" << c.max << " " << c.value;
    }
}

} // namespace

}  // namespace param_types_test
}  // namespace
