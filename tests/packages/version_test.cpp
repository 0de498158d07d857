/*
 * Checks how Version parses, prints and compares package version texts. Tables and single cases
 * first pin known results, including refused input and epochs beyond the signed range. Property
 * tests then compare the results with an oracle written separately below: smallTexts makes the
 * inputs, splitRuns cuts them into runs, and oracleCompareStrings decides the order. Comparison
 * results mostly pass through sign first, because there only their direction counts. The tests
 * share no state, so they can run in any order.
 */
#include "packages/version.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"

namespace {
namespace version_test {

namespace {

// Reduces a result to -1, 0 or 1 without negating it, so even the lowest int is handled.
int sign(int v) {
    return (v > 0) - (v < 0);
}

// ------------------------------------------------------------------ parsing

struct ParseCase {
    // The same text goes through parse() and through the constructor; `printed` is expected from
    // both.
    const char* text;
    bool hasEpoch;
    unsigned epoch;
    const char* version;
    const char* release;
    // The return value of parse(). A -1 does not mean that nothing was stored: "1.4-" gives -1 and
    // still sets the version to "1.4".
    int parseResult;
    const char* printed;
};

TEST(VersionParse, TableOfForms) {
    // The last '-' starts the release ("1.0-2-3" gives "1.0-2" and "3"), and the first ':' ends
    // the epoch ("1:2:3" gives 1 and "2:3"), unless it lies in the release, as in "1.0-1:2". A
    // prefix without a number counts as epoch 0. One above 2147483647 is no epoch at all and stays
    // in the version text.
    const ParseCase cases[] = {
        {"2:1.4-7", true, 2, "1.4", "7", 0, "2:1.4-7"},
        {"1.4", false, 0, "1.4", "", 0, "1.4"},
        {"1.4-", false, 0, "1.4", "", -1, "1.4"},
        {"1.0-2-3", false, 0, "1.0-2", "3", 0, "1.0-2-3"},
        {"1.0-1:2", false, 0, "1.0", "1:2", 0, "1.0-1:2"},
        {"1:2:3", true, 1, "2:3", "", 0, "1:2:3"},
        {":1.4", true, 0, "1.4", "", 0, "0:1.4"},
        {"abc:1.4", true, 0, "1.4", "", 0, "0:1.4"},
        {"5:", true, 5, "", "", 0, "5:no_versioning_data"},
        {"2147483647:1.0", true, 2147483647u, "1.0", "", 0, "2147483647:1.0"},
        {"2147483648:1.0", false, 0, "2147483648:1.0", "", 0, "2147483648:1.0"},
        {"99999999999999999999:1.0", false, 0, "99999999999999999999:1.0", "", 0, "99999999999999999999:1.0"},
        {" 7x:1.0", true, 7, "1.0", "", 0, "7:1.0"},
        {"0:1.0", true, 0, "1.0", "", 0, "0:1.0"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        Version v(std::string("0"));
        // The constructor needs a text that isn't empty, so its "0" is cleared here; otherwise it
        // could pass for something parse() had stored.
        v.version.clear();
        int rc = v.parse(c.text);
        EXPECT_EQ(rc, c.parseResult);
        EXPECT_EQ(v.hasEpoch, c.hasEpoch);
        // Without an epoch in the text, the number left in `epoch` is not part of what is checked.
        if (c.hasEpoch) {
            EXPECT_EQ(v.epoch, c.epoch);
        }
        EXPECT_EQ(v.version, c.version);
        EXPECT_EQ(v.release, c.release);
        EXPECT_EQ(v.toString(), c.printed);

        Version made{std::string(c.text)};
        EXPECT_EQ(made.toString(), c.printed);
    }
}

TEST(VersionParse, NegativeEpochWithinRangeIsKeptAsUnsigned) {
    // "-1:2-3": the last '-' splits the release off, "-1" is the epoch.
    Version v(std::string("-1:2-3"));
    EXPECT_TRUE(v.hasEpoch);
    // -1 wraps modulo 2^32 to 4294967295.
    EXPECT_EQ(v.epoch, 4294967295u);
    EXPECT_EQ(v.version, "2");
    EXPECT_EQ(v.release, "3");
}

TEST(VersionParse, EmptyTextsAreRefusedAsRepositoryErrors) {
    // "-5" counts as empty too: its last '-' is the first character, so all that is left is a
    // release of "5" with no version before it.
    for (const char* text : {"", "-5", "-"}) {
        SCOPED_TRACE(text);
        try {
            Version v{std::string(text)};
            // Reached only when the constructor did not throw. FAIL returns from the test, so the
            // remaining texts are then not tried.
            FAIL() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.e_class, 1);
            EXPECT_EQ(e.e_rep, 1);
            EXPECT_EQ(e.e_sys, 1);
            EXPECT_EQ(e.e_supp, 3);
            EXPECT_EQ(e.message(), Messages::get("err_empty_version") + "\n");
        }
    }
    Version v(std::string("1.0"));
    // Null and empty texts throw here, unlike a missing release after '-', which is reported by
    // the return value.
    EXPECT_THROW(v.parse(nullptr), error);
    EXPECT_THROW(v.parse(""), error);
}

TEST(VersionParse, ReparseKeepsEpochAndReleaseUnlessGiven) {
    Version v(std::string("3:2.0-4"));
    EXPECT_EQ(v.parse("2.1"), 0);
    EXPECT_EQ(v.toString(), "3:2.1-4");
    // The version is replaced although the call returns -1; only the release keeps its old value,
    // 4.
    EXPECT_EQ(v.parse("2.2-"), -1);
    EXPECT_EQ(v.toString(), "3:2.2-4");
    EXPECT_EQ(v.parse("1:3.0-9"), 0);
    EXPECT_EQ(v.toString(), "1:3.0-9");
}

TEST(VersionParse, SetReleaseRefusesEmptyTexts) {
    Version v(std::string("1.0-2"));
    // Unlike parse(), setRelease() reports null and empty texts by returning -1, and the old
    // release stays.
    EXPECT_EQ(v.setRelease(nullptr), -1);
    EXPECT_EQ(v.setRelease(""), -1);
    EXPECT_EQ(v.release, "2");
    EXPECT_EQ(v.setRelease("5.el7"), 0);
    EXPECT_EQ(v.toString(), "1.0-5.el7");
}

TEST(VersionPrint, VersionStringAndStream) {
    Version v(std::string("5:2.0-1"));
    EXPECT_EQ(v.getVersionString(), "5:2.0");
    std::ostringstream out;
    out << v;
    EXPECT_EQ(out.str(), "5:2.0-1");
    v.version.clear();
    // The placeholder stands in for the version alone; epoch and release are still printed around
    // it.
    EXPECT_EQ(v.getVersionString(), "5:no_versioning_data");
    // An epoch set by a package reader above the signed range prints unsigned.
    v.epoch = 4000000000u;
    // Read as a signed 32-bit number, this epoch would print as -294967296.
    EXPECT_EQ(v.toString(), "4000000000:no_versioning_data-1");
}

// --------------------------------------------------------------- comparison

struct StringCase {
    const char* a;
    const char* b;
    int expected;  // sign, or the exact value when exact is set
    bool exact;
};

TEST(VersionCompare, SegmentRuleTable) {
    // Leading zeros don't count ("1.01" equals "1.1"), a digit run beats a letter run ("2a" is
    // below "2.1"), and leftover characters win ("1.0." is above "1.0"). The exact rows give -1 in
    // both directions: when a text has only separators left, the order of the arguments matters.
    // The literal with \xa9 is split so that the escape doesn't take in the following 2.
    const StringCase cases[] = {
        {"1.0", "1.00", 0, false},   {"1.01", "1.1", 0, false},  {"1.0", "1_0", 0, false},
        {"", "", 0, false},          {"1.10", "1.9", 1, false},  {"10", "9", 1, false},
        {"1.0a", "1.0", 1, false},   {"1.0.", "1.0", 1, false},  {"1.1", "1.", 1, false},
        {"1", "", 1, false},         {"2a", "2.1", -1, false},   {"1.0", "1.0.0", -1, false},
        {"1.", "1.1", -1, false},    {"abc", "abd", -1, false},  {"A", "a", -1, false},
        {"", "1", -1, false},        {"1.a", "1.", -1, true},    {"1.", "1.a", -1, true},
        {"1.", "1-", -1, true},      {"1-", "1.", -1, true},
        // Numbers longer than any machine integer.
        {"123456789012345678901234567890", "123456789012345678901234567889", 1, false},
        {"000000000000000000000000000001", "1", 0, false},
        // Bytes above 0x7f separate like punctuation.
        {"1\xc3\xa9" "2", "1.2", 0, false},
    };
    Version v(std::string("1"));
    for (const StringCase& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " <> " + c.b);
        int rc = v.compareStrings(c.a, c.b);
        if (c.exact)
            EXPECT_EQ(rc, c.expected);
        else
            EXPECT_EQ(sign(rc), c.expected);
    }
}

TEST(VersionCompare, ArgumentsAreLeftUnchanged) {
    // Writable arrays, not literals, so that a comparison that cut the texts in place would show
    // up as a changed array.
    char a[] = "1.2a.3";
    char b[] = "1.2b.3";
    Version v(std::string("1"));
    EXPECT_LT(v.compareStrings(a, b), 0);
    EXPECT_STREQ(a, "1.2a.3");
    EXPECT_STREQ(b, "1.2b.3");
}

struct WholeCase {
    const char* a;
    const char* b;
    int expected;
};

TEST(VersionCompare, EpochVersionRelease) {
    // An epoch that is given beats a missing one even when it is 0, and a missing release is below
    // one that is present, even "0".
    const WholeCase cases[] = {
        {"1.0", "0:1.0", -1},     {"1:1.0", "9.9", 1},     {"1.0-10", "1.0-2", 1},
        {"1.0", "1.0-1", -1},     {"0:1.0", "0:1.0", 0},   {"2:1.0", "10:0.1", -1},
        {"1.0-1", "1.0-1", 0},    {"1.0-a", "1.0-1", -1},  {"3:1", "3:1-0", -1},
    };
    for (const WholeCase& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " <> " + c.b);
        Version a{std::string(c.a)}, b{std::string(c.b)};
        EXPECT_EQ(sign(a.compare(&b)), c.expected);
        // Swapping the operands must flip the sign, and the operators below must agree with
        // compare().
        EXPECT_EQ(sign(b.compare(&a)), -c.expected);
        EXPECT_EQ(a < b, c.expected < 0);
        EXPECT_EQ(a > b, c.expected > 0);
        EXPECT_EQ(a == b, c.expected == 0);
    }
}

TEST(VersionCompare, EpochsCompareUnsigned) {
    Version a(std::string("1:1.0")), b(std::string("1:1.0"));
    a.epoch = 4000000000u;  // as a package reader may set it
    b.epoch = 2147483647u;
    // As a signed number a.epoch would be negative and lose. The results are checked as exactly 1
    // and -1, not just by sign.
    EXPECT_EQ(a.compareEpoch(&b), 1);
    EXPECT_EQ(b.compareEpoch(&a), -1);
    EXPECT_TRUE(a > b);
}

// A derived class that counts how compare reaches its parts: every step goes
// through the object's own table of operations.
class CountingVersion : public Version {
public:
    explicit CountingVersion(const std::string& text) : Version(text) {}
    int compareStrings(const char* a, const char* b) const override {
        ++calls;
        // The qualified name calls the base version directly; a plain call would come back here
        // without end.
        return Version::compareStrings(a, b);
    }
    mutable int calls = 0;
};

TEST(VersionCompare, PartsGoThroughTheVirtualTable) {
    CountingVersion a("1.0-1");
    Version b(std::string("1.0-2"));
    EXPECT_LT(a.compare(&b), 0);
    // The epochs are compared without compareStrings. The equal versions take one call, and the
    // releases, which decide, take the second. The count is read before operator< can add to it.
    EXPECT_EQ(a.calls, 2);  // version, then release
    EXPECT_TRUE(a < b);
}

// ------------------------------------------------- property test and oracle

// An independent statement of the segment rule: each text becomes its list of
// digit and letter runs; the texts are then walked run by run.
struct Runs {
    // `rest` has one entry more than `runs`, since rest[0] tells whether the text has characters
    // at all. "1." gives runs {"1"} and rest {true, true}: something remains, but no further run.
    std::vector<std::string> runs;
    // rest[i]: characters remain after the first i runs.
    std::vector<bool> rest;
};

Runs splitRuns(const std::string& s) {
    Runs r;
    std::size_t i = 0;
    // Plain ASCII ranges keep the result free of the locale and make bytes above 0x7f separators.
    auto kind = [](char c) { return (c >= '0' && c <= '9') ? 1 : ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ? 2 : 0; };
    r.rest.push_back(!s.empty());
    while (i < s.size()) {
        while (i < s.size() && kind(s[i]) == 0) ++i;
        // Trailing separators add no run; the `rest` entry of the run before them already records
        // them.
        if (i == s.size()) break;
        std::size_t j = i;
        while (j < s.size() && kind(s[j]) == kind(s[i])) ++j;
        r.runs.push_back(s.substr(i, j - i));
        r.rest.push_back(j < s.size());
        i = j;
    }
    return r;
}

int oracleCompareStrings(const std::string& a, const std::string& b) {
    // Needed for equal texts ending in a separator: "1." against itself would otherwise reach the
    // -1 below.
    if (a == b) return 0;
    Runs ra = splitRuns(a), rb = splitRuns(b);
    std::size_t i = 0;
    while (ra.rest[i] && rb.rest[i]) {
        // Only separators are left in `a`, so it loses whatever `b` still holds. This gives -1 for
        // "1." against "1-" in both directions.
        if (i >= ra.runs.size()) return -1;
        const std::string& x = ra.runs[i];
        const bool numeric = x[0] >= '0' && x[0] <= '9';
        if (i >= rb.runs.size()) return numeric ? 1 : -1;
        const std::string& y = rb.runs[i];
        const bool yNumeric = y[0] >= '0' && y[0] <= '9';
        if (numeric != yNumeric) return numeric ? 1 : -1;
        if (numeric) {
            // For a run of zeros find_first_not_of gives npos, which min turns into the length,
            // leaving an empty text. With the zeros gone, the longer number is the larger, and
            // equal lengths compare as text, so no number is too long.
            std::string xs = x.substr(std::min(x.find_first_not_of('0'), x.size()));
            std::string ys = y.substr(std::min(y.find_first_not_of('0'), y.size()));
            if (xs.size() != ys.size()) return xs.size() > ys.size() ? 1 : -1;
            if (xs != ys) return xs < ys ? -1 : 1;
        } else if (x != y) {
            return x < y ? -1 : 1;
        }
        ++i;
    }
    // At least one text has run out here. If both have, as with "1.0" and "1_0", they are equal;
    // otherwise the one with characters left is greater, even if these are only separators.
    if (!ra.rest[i] && !rb.rest[i]) return 0;
    return !ra.rest[i] ? -1 : 1;
}

// Returns every text over the alphabet up to maxLength, the empty one included. Each round appends
// every character to the texts of the round before: six characters and length 3 give 1 + 6 + 36 +
// 216 = 259.
std::vector<std::string> smallTexts(const std::string& alphabet, std::size_t maxLength) {
    std::vector<std::string> out{""};
    std::vector<std::string> layer{""};
    for (std::size_t n = 1; n <= maxLength; ++n) {
        std::vector<std::string> next;
        for (const std::string& s : layer)
            for (char c : alphabet) next.push_back(s + c);
        out.insert(out.end(), next.begin(), next.end());
        layer.swap(next);
    }
    return out;
}

TEST(VersionProperty, SegmentRuleAgreesWithOracleOnEverySmallText) {
    // Two digits, letters of both cases and two separators; '~' has no special rank in the oracle.
    const std::vector<std::string> texts = smallTexts("01a.B~", 3);
    Version v(std::string("1"));
    for (const std::string& a : texts)
        for (const std::string& b : texts)
            ASSERT_EQ(sign(v.compareStrings(a.c_str(), b.c_str())), oracleCompareStrings(a, b))
                << "'" << a << "' <> '" << b << "'";
}

bool endsInSeparator(const std::string& s) {
    if (s.empty()) return false;
    char c = s.back();
    return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

// Texts ending in a separator are left out because the comparison of such texts can depend on
// argument order, as the exact rows of the segment table show.
TEST(VersionProperty, OrderIsConsistentForTextsNotEndingInSeparator) {
    std::vector<std::string> texts;
    for (const std::string& t : smallTexts("01a.b", 3))
        if (!endsInSeparator(t)) texts.push_back(t);
    Version v(std::string("1"));
    const std::size_t n = texts.size();
    // m[i * n + j] holds the sign of texts[i] against texts[j], computed once so that the triple
    // loop below only reads the table.
    std::vector<signed char> m(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) m[i * n + j] = static_cast<signed char>(sign(v.compareStrings(texts[i].c_str(), texts[j].c_str())));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            // With i equal to j this also demands 0, since only 0 is its own negative.
            ASSERT_EQ(m[i * n + j], -m[j * n + i]) << texts[i] << " / " << texts[j];
            if (m[i * n + j] > 0) continue;
            for (std::size_t k = 0; k < n; ++k)
                if (m[j * n + k] <= 0) {
                    ASSERT_LE(m[i * n + k], 0) << texts[i] << " <= " << texts[j] << " <= " << texts[k];
                }
        }
}

TEST(VersionProperty, WholeVersionsFollowEpochThenVersionThenRelease) {
    std::vector<std::string> texts;
    for (const char* e : {"", "0:", "1:", "2:"})
        for (const char* ver : {"1", "1.0", "1a", "2"})
            for (const char* rel : {"", "-1", "-1.1", "-a"}) texts.push_back(std::string(e) + ver + rel);
    for (const std::string& ta : texts)
        for (const std::string& tb : texts) {
            Version a(ta), b(tb);
            int expected = 0;
            // Having an epoch is decided before its value, so "0:1" is above "2".
            if (a.hasEpoch != b.hasEpoch)
                expected = a.hasEpoch ? 1 : -1;
            else if (a.epoch != b.epoch)
                expected = a.epoch < b.epoch ? -1 : 1;
            // The oracle works on the fields Version has parsed, so only the order of the steps is
            // checked here, not the splitting.
            if (!expected) expected = oracleCompareStrings(a.version, b.version);
            if (!expected) expected = oracleCompareStrings(a.release, b.release);
            ASSERT_EQ(sign(a.compare(&b)), expected) << ta << " <> " << tb;
        }
}

} // namespace

}  // namespace version_test
}  // namespace
