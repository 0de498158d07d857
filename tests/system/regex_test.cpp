/*
 * Checks the Regexp wrapper through its public calls, using Boost directly only to learn the
 * explanation expected for a bad pattern. A Regexp is compiled in its constructor, whose second
 * argument decides whether group texts can be had. With it, matchSub stores the texts that
 * getMatch then reads, so a successful matchSub has to come before getMatch. Without it, match
 * still works, while the group calls raise errors.
 */
#include "system/regex.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/cregex.hpp>
// Boost's C interface renames the POSIX names by macros; the C library's
// <regex.h>, which the test framework includes, must keep its own. Only the
// explicit boost:: names are used below.
#undef regcomp
#undef regerror
#undef regexec
#undef regfree
#undef regex_t
#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"
#include "tests/support/test_support.h"

using testsupport::expect_error;
using testsupport::formatted;

namespace {

std::string text_of(const char* key) {
    return Messages::get(key);
}

} // namespace

TEST(Regexp, BadPatternNamesPatternAndLibraryExplanation) {
    const char* pattern = "ab[cd";
    boost::regex_tA raw;
    // Boost's REG_EXTENDED | REG_NEWLINE | REG_NOSUB; the names clash with
    // the C library's <regex.h> macros that the test framework brings in.
    int rc = boost::regcompA(&raw, pattern, 01 | 010 | 04);
    ASSERT_NE(rc, 0);
    char explanation[4096];
    // The expected explanation is taken from the library itself, so the test does not depend on
    // its wording.
    boost::regerrorA(rc, &raw, explanation, sizeof explanation);
    ASSERT_NE(std::string(explanation), "");

    for (bool with : {false, true}) {
        expect_error([&] { Regexp r(pattern, with); }, formatted("err_bad_regexp", pattern, explanation), 0, 1, 1,
                     2);
    }
}

TEST(Regexp, MatchIsAnUnanchoredNewlineSensitiveSearch) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"b+c", "aabbbcd", true},
        {"^abc$", "xabc", false},
        {"^b", "a\nb", true},   // ^ after a line feed
        {"a$", "a\nb", true},   // $ before a line feed
        {"a.b", "a\nb", false}, // . does not take a line feed
        {"(foo|bar)-[0-9]+", "xbar-12", true},
        {"x{2,3}", "axxa", true},
        {"x{2,3}", "axa", false},
        {"", "anything", true},
    };
    for (const auto& c : cases) {
        // Asking for groups must not change whether a text matches, so each case runs both ways.
        for (bool with : {false, true}) {
            Regexp r(c.pattern, with);
            EXPECT_EQ(r.match(c.text), c.matches) << c.pattern << " on " << c.text;
        }
    }
}

TEST(Regexp, NullTextIsAnInternalError) {
    Regexp r("a", false);
    expect_error([&] { r.match(nullptr); }, text_of("err_bad_match_arg"), 3, 1, 1, 3);
}

TEST(Regexp, SubMatchOperationsNeedTheFlag) {
    Regexp r("(a)(b)", false);
    EXPECT_TRUE(r.match("ab"));
    expect_error([&] { r.matchSub("ab"); }, text_of("err_bad_subexpr2"), 3, 1, 1, 3);
    expect_error([&] { r.getMatch(0); }, text_of("err_bad_submatch"), 3, 1, 1, 3);
    expect_error([&] { r.getNumSubexpr(); }, text_of("err_bad_subexpr"), 3, 1, 1, 3);
}

TEST(Regexp, MatchSubKeepsWholeMatchAndGroups) {
    // "pkg" is passed over because a colon, not a hyphen, follows it. The second group takes
    // digits and dots greedily, so it ends with the dot before "rpm". The count of 3 is the whole
    // match plus two groups, which makes 2 the last valid index.
    Regexp r("([a-z]+)-([0-9.]+)", true);
    EXPECT_EQ(r.getNumSubexpr(), 3u);
    ASSERT_TRUE(r.matchSub("pkg: libfoo-1.2.3.rpm"));
    EXPECT_EQ(r.getMatch(0), "libfoo-1.2.3.");
    EXPECT_EQ(r.getMatch(1), "libfoo");
    EXPECT_EQ(r.getMatch(2), "1.2.3.");
    EXPECT_THROW(r.getMatch(3), std::out_of_range);
}

TEST(Regexp, LeftmostLongestDecidesTheGroups) {
    // Both a+bcd+"" and ab+c+d cover all of "abcd". The POSIX rule then prefers the longer first
    // group, giving ab, c, d, where a first-alternative engine would give a, bcd and an empty
    // text.
    Regexp r("(a|ab)(c|bcd)(d*)", true);
    ASSERT_TRUE(r.matchSub("abcd"));
    EXPECT_EQ(r.getMatch(0), "abcd");
    EXPECT_EQ(r.getMatch(1), "ab");
    EXPECT_EQ(r.getMatch(2), "c");
    EXPECT_EQ(r.getMatch(3), "d");
}

TEST(Regexp, GroupThatTookNoPartIsEmpty) {
    // An unused group and one that matched nothing both read as "", so a caller cannot tell them
    // apart.
    Regexp r("(x)?(y)()", true);
    ASSERT_TRUE(r.matchSub("zy"));
    EXPECT_EQ(r.getMatch(0), "y");
    EXPECT_EQ(r.getMatch(1), "");
    EXPECT_EQ(r.getMatch(2), "y");
    EXPECT_EQ(r.getMatch(3), "");
}

TEST(Regexp, MatchSubStopsAtFirstNul) {
    Regexp r("(b)", true);
    // The explicit length puts the NUL and the "b" into the string; the search sees only "a".
    EXPECT_FALSE(r.matchSub(std::string("a\0b", 3)));
}

TEST(Regexp, FailedMatchSubForgetsEarlierMatch) {
    Regexp r("(a+)", true);
    expect_error([&] { r.getMatch(0); }, text_of("err_badmatch"), 3, 1, 1, 3);
    ASSERT_TRUE(r.matchSub("baab"));
    EXPECT_EQ(r.getMatch(1), "aa");
    EXPECT_FALSE(r.matchSub("bbb"));
    expect_error([&] { r.getMatch(0); }, text_of("err_badmatch"), 3, 1, 1, 3);
}

TEST(Regexp, CopiesShareTheExpressionButNotTheMatches) {
    // Held by pointer so that it can be destroyed before the copy searches: the shared expression
    // must outlive the object that compiled it.
    Regexp* first = new Regexp("(o+)", true);
    ASSERT_TRUE(first->matchSub("foo"));
    Regexp copy(*first);
    expect_error([&] { copy.getMatch(0); }, text_of("err_badmatch"), 3, 1, 1, 3);
    delete first;
    ASSERT_TRUE(copy.matchSub("boooh"));
    EXPECT_EQ(copy.getMatch(1), "ooo");

    // Assignment shares the other's expression and keeps the target's texts.
    Regexp target("(z)", true);
    ASSERT_TRUE(target.matchSub("z"));
    target = copy;
    // This "z" is left from the match before the assignment, although searches now use (o+).
    EXPECT_EQ(target.getMatch(1), "z");
    EXPECT_TRUE(target.match("o"));
    EXPECT_FALSE(target.match("z"));
    Regexp& same = target;
    target = same;  // self-assignment keeps it usable
    EXPECT_TRUE(target.match("o"));

    // Copies in a container survive its reallocations.
    std::vector<Regexp> list;
    // Growing without a reserve destroys earlier elements, which must not free the expression the
    // others still use.
    for (int i = 0; i < 20; ++i) list.push_back(copy);
    EXPECT_TRUE(list.back().match("oo"));
}

TEST(Regexp, MatchAny) {
    std::vector<Regexp> list;
    EXPECT_FALSE(matchAny(list, "anything"));
    list.emplace_back("^kernel", false);
    list.emplace_back("^glibc$", false);
    EXPECT_TRUE(matchAny(list, "kernel-smp"));
    EXPECT_TRUE(matchAny(list, "glibc"));
    EXPECT_FALSE(matchAny(list, "glibc-devel"));
    EXPECT_FALSE(matchAny(list, "mykernel"));
}
