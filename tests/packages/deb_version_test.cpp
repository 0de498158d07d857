/*
 * Checks the Debian version order against dpkg: small tables go through the dpkg command, long
 * lists through libdpkg linked into the test. Two routes are exercised, compareDebVersionTexts on
 * raw texts and DebVersion::compare on objects, and the table and bulk tests want the same answer
 * from both. Orders are compared by sign, refusals by their exact -255 and the text on stderr. The
 * bulk runs parse their texts once and then compare many pairs in both directions.
 */
#include "packages/deb_version.h"

#include <glob.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"
#include "tests/packages/tools/apt_versions.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

// dpkg's own library is the oracle of the bulk comparisons.
#define LIBDPKG_VOLATILE_API 1
extern "C" {
#include <dpkg/dpkg-db.h>
#include <dpkg/dpkg.h>
#include <dpkg/version.h>
}

namespace {
namespace deb_version_test {

namespace {

using testtools::readAptLists;

// A comparison promises a sign and no size, so results are brought to -1, 0 or 1 first: -255 gives
// 0 - 1 = -1, so a refusal looks like "lower" from here on.
int sign(int v) {
    return (v > 0) - (v < 0);
}

// The sign of `dpkg --compare-versions a ? b`.
int dpkgCommandSign(const std::string& a, const std::string& b) {
    int status = 0;
    // The exit status is 0 when the relation holds. A nonzero status to both questions is read as
    // greater, whatever caused it. The quotes keep the shell from expanding '~', so the texts must
    // hold no single quote.
    testsupport::shell("dpkg --compare-versions '" + a + "' lt '" + b + "'", &status);
    if (status == 0) return -1;
    testsupport::shell("dpkg --compare-versions '" + a + "' eq '" + b + "'", &status);
    return status == 0 ? 0 : 1;
}

// Each text lower than the next.
const std::vector<std::vector<const char*>> kAscending = {
    {"1.0~rc1", "1.0", "1.0a", "1.0+b1"},
    {"9", "10"},
    {"1.0", "1.0.0"},
    {"2.0", "1:0.1"},
    {"1.0", "1.0-1", "1.0-2"},
    {"1.9-9", "2.0-1"},
    {"1.0~~", "1.0~~a", "1.0~", "1.0"},
    {"2:1.0", "10:0.1"},
    {"1.0-1~bpo1", "1.0-1", "1.0-1+deb12u1"},
    {"0.9.8", "0.9.10", "0.10"},
};
// Each pair equal.
const std::vector<std::pair<const char*, const char*>> kEqual = {
    {"1.010", "1.10"}, {"0:2.0", "2.0"}, {"1.0-0", "1.0-00"}, {"1.0", "1.0-"},
};

TEST(DebVersion, OrderTableAgreesWithDpkgCommand) {
    for (const auto& chain : kAscending)
        for (std::size_t i = 0; i < chain.size(); ++i)
            for (std::size_t j = 0; j < chain.size(); ++j) {
                SCOPED_TRACE(std::string(chain[i]) + " <> " + chain[j]);
                // Places in the chain give the answer, in both directions: i = 0 and j = 2 make
                // -2, hence -1.
                const int expected = sign(static_cast<int>(i) - static_cast<int>(j));
                EXPECT_EQ(sign(compareDebVersionTexts(chain[i], chain[j])), expected);
                DebVersion a{std::string(chain[i])}, b{std::string(chain[j])};
                EXPECT_EQ(sign(a.compare(&b)), expected);
                EXPECT_EQ(a < b, expected < 0);
                EXPECT_EQ(a == b, expected == 0);
                // Neighbours alone go to the command, at the cost of a process per question; as
                // the order is transitive, they settle the rest.
                if (j == i + 1) {
                    EXPECT_EQ(dpkgCommandSign(chain[i], chain[j]), expected);
                }
            }
    for (const auto& pair : kEqual) {
        SCOPED_TRACE(std::string(pair.first) + " == " + pair.second);
        EXPECT_EQ(compareDebVersionTexts(pair.first, pair.second), 0);
        DebVersion a{std::string(pair.first)}, b{std::string(pair.second)};
        EXPECT_EQ(a.compare(&b), 0);
        // dpkg refuses an empty revision; here it is no revision.
        if (std::string(pair.second) != "1.0-") {
            EXPECT_EQ(dpkgCommandSign(pair.first, pair.second), 0);
        }
    }
}

TEST(DebVersion, ParseSplitsEpochVersionAndRevision) {
    DebVersionParts p;
    ASSERT_EQ(parseDebVersion(p, "1.0-rc-1"), nullptr);
    EXPECT_EQ(p.epoch, 0u);
    EXPECT_EQ(p.version, "1.0-rc");
    EXPECT_EQ(p.revision, "1");
    // The first colon ends the epoch and later ones belong to the version. Leading blanks are
    // dropped; the trailing one stays, here in the revision.
    ASSERT_EQ(parseDebVersion(p, "  3:2.0:1-x "), nullptr);
    EXPECT_EQ(p.epoch, 3u);
    EXPECT_EQ(p.version, "2.0:1");
    EXPECT_EQ(p.revision, "x ");
    // Epochs read as a 32-bit strtoul reads them.
    ASSERT_EQ(parseDebVersion(p, "99999999999:1"), nullptr);
    // 99999999999 does not fit in 32 bits and stops at 2^32 - 1; the -1 below wraps round to the
    // same number.
    EXPECT_EQ(p.epoch, 4294967295u);
    ASSERT_EQ(parseDebVersion(p, "-1:1"), nullptr);
    EXPECT_EQ(p.epoch, 4294967295u);
    ASSERT_EQ(parseDebVersion(p, ":1"), nullptr);
    EXPECT_EQ(p.epoch, 0u);
    EXPECT_FALSE(isInformative(DebVersionParts()));
}

struct RefusedCase {
    const char* a;
    const char* b;
    const char* message;
};

TEST(DebVersion, RefusedTextsGiveMinus255AndAMessage) {
    // Null, blanks alone and "<unknown>" are noninformative, a refusal distinct from bad syntax.
    // The message names the side at fault.
    const RefusedCase cases[] = {
        {"1.0 beta", "1.0", "version a has bad syntax: version string has embedded spaces\n"},
        {"1.0", "1.0\tbeta", "version b has bad syntax: version string has embedded spaces\n"},
        {"a:1.0", "1.0", "version a has bad syntax: epoch in version is not number\n"},
        {"1:", "1.0", "version a has bad syntax: nothing after colon in version number\n"},
        {"", "1.0", "version a has bad syntax: version string is empty\n"},
        {"<unknown>", "1.0", "version a is noninformative\n"},
        {"1.0", "<unknown>", "version b is noninformative\n"},
        {nullptr, "1.0", "version a is noninformative\n"},
        {"1.0", "  ", "version b is noninformative\n"},
        {"0:", "1.0", "version a has bad syntax: nothing after colon in version number\n"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " <> " + c.b);
        testing::internal::CaptureStderr();
        int rc = compareDebVersionTexts(c.a, c.b);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -255);
        EXPECT_EQ(err, c.message);
    }
}

TEST(DebVersion, TrailingBlankStaysInTheComparedText) {
    // The blank counts as a further character and ranks the text higher. A refusal would give -255
    // and fail this too.
    EXPECT_GT(compareDebVersionTexts("1.0 ", "1.0"), 0);
    EXPECT_EQ(compareDebVersionTexts("  1.0", "1.0"), 0);
    DebVersion a(std::string("1.0 "));
    DebVersion b(std::string("1.0"));
    EXPECT_GT(a.compare(&b), 0);
}

TEST(DebVersion, UnknownVersionThroughTheObjectIsRefused) {
    DebVersion unknown(std::string("<unknown>"));
    DebVersion known(std::string("1.0"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(unknown.compare(&known), -255);
    EXPECT_EQ(known.compare(&unknown), -255);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "version a is noninformative\nversion b is noninformative\n");
    // Read as lower from both sides: no strict weak order.
    EXPECT_TRUE(unknown < known);
    // -255 is negative, so a refusal passes for "lower"; versions that may be unknown must not be
    // sorted with operator<.
    EXPECT_TRUE(known < unknown);
}

TEST(DebVersion, PartComparisonsRefuse) {
    DebVersion a(std::string("1.0")), b(std::string("2.0"));
    // Runs one part comparison and wants an error from it. ADD_FAILURE does not leave the test, so
    // the remaining calls are still tried.
    auto expectRefusal = [](auto call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.e_class, 3);
            EXPECT_EQ(e.e_rep, 1);
            EXPECT_EQ(e.e_sys, 1);
            EXPECT_EQ(e.e_supp, 3);
            EXPECT_EQ(e.message(), Messages::get("err_no_debpartver") + "\n");
        }
    };
    expectRefusal([&] { a.compareEpoch(&b); });
    expectRefusal([&] { a.compareVersion(&b); });
    expectRefusal([&] { a.compareRelease(&b); });
    expectRefusal([&] { a.compareStrings("1", "2"); });
}

TEST(DebVersion, OtherOperandMayBeAPlainVersion) {
    // The left operand's class picks the rules, so swapping the operands need not turn the sign
    // round: both directions give "lower" here. Under the Debian rules '~' sorts before the end of
    // the text.
    DebVersion a(std::string("1.0~rc1"));
    Version b(std::string("1.0"));
    EXPECT_LT(a.compare(&b), 0);
    // With the plain version on the left the RPM rule holds: '~' is a mere
    // separator there, and the longer text wins.
    EXPECT_LT(b.compare(&a), 0);
}

// Equality holds whichever one asks: a Debian and a plain version are equal
// only when the rules of both find them so.
TEST(DebVersion, EqualityWithAPlainVersionHoldsBothWays) {
    struct Case {
        const char* deb;
        const char* plain;
        bool equal;
    } cases[] = {
        {"1", "1", true},
        {"1:2.01-3", "1:2.1-3", true},
        {"1", ":1", false},  // an empty epoch is epoch 0 to the Debian rules alone
        {":1", "1", false},
        {"0:1", "1", false},
        {"1.0", "1_0", false},  // one separator as good as another to the RPM rules alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.deb) + " / " + c.plain);
        const DebVersion deb{std::string(c.deb)};
        const Version plain{std::string(c.plain)};
        // Both orders are asked, as the left class alone must not settle it. "1.0" and "1_0" are
        // equal by one set of rules and not by the other, so they are unequal from either side.
        EXPECT_EQ(deb == plain, c.equal);
        EXPECT_EQ(plain == deb, c.equal);
    }
}

// Versions whose stored fields do not read back from their text as they
// are: the comparison must be that of the texts all the same.
TEST(DebVersion, StoredFieldsCompareAsTheirTexts) {
    std::vector<Version*> values;
    auto add = [&](const char* text, bool deb = true) {
        Version* v = deb ? static_cast<Version*>(new DebVersion(text)) : new Version(text);
        values.push_back(v);
        return v;
    };
    for (const char* t : {"1.0", "1.0-1", "1:1.0", "0:1.0", "2147483648:1.0", "1.0-1:2", "1:2:3", "1.0 ", "1.0 beta",
                          "<unknown>", "5:", "1-2-", "1.0~rc1-1", "1.0-rc-1", "1.0+b1", "4294967295:0", "1.0\t"})
        add(t);
    add("1.0-1", false);
    add("3:2.0~1", false);
    add("x")->version = "1-2";        // a '-' in the version and no release
    add("x")->release = "1-2";        // a '-' in the release
    add("x")->version.clear();        // no version text at all
    add("7:x")->version = "<unknown>";
    add("x-y")->release = "a b";
    add("x")->version = "9:1";        // a colon without an epoch
    add("2:x")->version = "9:1";      // a colon after an epoch
    add("x")->release = "x:1";
    // back() is the value added just above, so nothing may be added between the two lines.
    values.back()->hasEpoch = false;

    // A DebVersion works its form out when it is made: the fields written
    // above take effect in a copy.
    for (Version*& v : values) {
        // v is a reference into the vector, so the copy takes the original's place there. It must
        // be made before the original is deleted.
        if (DebVersion* deb = dynamic_cast<DebVersion*>(v)) {
            v = new DebVersion(*deb);
            delete deb;
        }
    }
    testing::internal::CaptureStderr();
    for (Version* a : values) {
        // The text function knows the Debian rules alone and the left operand picks the rules, so
        // a plain version may stand on the right only.
        if (!dynamic_cast<DebVersion*>(a)) continue;
        for (Version* b : values) {
            const std::string ta = a->toString(), tb = b->toString();
            // Raw results are compared, not signs, so a pair refused as text must give -255 as
            // objects too. The messages of such pairs go into the capture and are dropped.
            EXPECT_EQ(a->compare(b), compareDebVersionTexts(ta.c_str(), tb.c_str())) << "'" << ta << "' <> '" << tb << "'";
        }
    }
    testing::internal::GetCapturedStderr();
    for (Version* v : values) delete v;
}

// ---------------------------------------------- bulk comparison with libdpkg

std::vector<std::string> readExcerpt() {
    // A file that cannot be opened gives an empty list, which the size check in the calling test
    // turns into a failure.
    std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/debian_versions.txt");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

struct Parsed {
    std::string text;
    dpkg_version dpkg;
    // Owned, though copying a Parsed copies just the pointer; compareInBulk deletes it once at the
    // end.
    DebVersion* ours;
};

// Texts dpkg refuses outright, or that the comparison here reads otherwise on
// purpose (blanks, "<unknown>"), are left out; dpkg's warnings are not
// refusals.
std::vector<Parsed> parseAll(const std::vector<std::string>& texts) {
    std::vector<Parsed> out;
    for (const std::string& t : texts) {
        if (t.find_first_of(" \t\r\n\v\f") != std::string::npos || t == "<unknown>") continue;
        Parsed p;
        p.text = t;
        dpkg_error err = DPKG_ERROR_INIT;
        // A negative return covers warnings as well, so the error type decides. The error is
        // destroyed on both paths, and a refused text is left before ours is allocated.
        if (parseversion(&p.dpkg, t.c_str(), &err) < 0 && err.type == DPKG_MSG_ERROR) {
            dpkg_error_destroy(&err);
            continue;
        }
        dpkg_error_destroy(&err);
        p.ours = new DebVersion(t);
        out.push_back(p);
    }
    return out;
}

void compareInBulk(const std::vector<std::string>& texts, std::size_t randomPairs) {
    std::vector<Parsed> all = parseAll(texts);
    // More than nine tenths must be left, of 1000 texts at least 901, or the comparison could pass
    // on next to nothing. This also makes sure that all is not empty, which size() - 1 below
    // relies on.
    ASSERT_GT(all.size(), texts.size() * 9 / 10);
    // Neighbours in dpkg's order, then random pairs.
    std::vector<std::size_t> order(all.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return dpkg_version_compare(&all[a].dpkg, &all[b].dpkg) < 0;
    });
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    // Neighbours in sorted order are the closest and the equal pairs, which random picks would
    // seldom hit.
    for (std::size_t i = 1; i < order.size(); ++i) pairs.emplace_back(order[i - 1], order[i]);
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<std::size_t> pick(0, all.size() - 1);
    for (std::size_t i = 0; i < randomPairs; ++i) pairs.emplace_back(pick(rng), pick(rng));

    std::size_t mismatches = 0;
    for (const auto& pr : pairs) {
        for (int dir = 0; dir < 2; ++dir) {
            const Parsed& a = all[dir ? pr.second : pr.first];
            const Parsed& b = all[dir ? pr.first : pr.second];
            const int expected = sign(dpkg_version_compare(&a.dpkg, &b.dpkg));
            const int byText = sign(compareDebVersionTexts(a.text.c_str(), b.text.c_str()));
            const int byObject = sign(a.ours->compare(b.ours));
            if (byText != expected || byObject != expected) {
                if (++mismatches <= 10)
                    ADD_FAILURE() << a.text << " <> " << b.text << ": dpkg " << expected << ", texts " << byText
                                  << ", objects " << byObject;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u) << "of " << 2 * pairs.size() << " comparisons";
    for (Parsed& p : all) delete p.ours;
}

TEST(DebVersionBulk, CheckedInExcerptAgreesWithLibdpkg) {
    std::vector<std::string> texts = readExcerpt();
    ASSERT_GT(texts.size(), 1000u);
    compareInBulk(texts, 200000);
}

TEST(DebVersionBulk, MachinePackageListsAgreeWithLibdpkg) {
    std::vector<std::string> texts = readAptLists();
    // The lists depend on the machine, so too few of them skip the test. Otherwise a million
    // random pairs in two directions make over two million comparisons.
    if (texts.size() < 100) GTEST_SKIP() << "no apt package lists on this machine";
    compareInBulk(texts, 1000000);
}

} // namespace

}  // namespace deb_version_test
}  // namespace
#undef LIBDPKG_VOLATILE_API
