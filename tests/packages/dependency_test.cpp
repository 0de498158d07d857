/*
 * Tests logical dependencies, a name with an optional relation and version, and the behaviour they
 * share with file dependencies. A text is parsed into name, relation code and version object.
 * Matching then asks whether the ranges of a requirement and a provide meet, equality asks for the
 * same range, and key and hash go by the name alone. Matching is checked with a table of edge
 * cases and with an oracle that tries points on a line. Resolver lists, the shared dummy master,
 * ignored names and satisfaction by a package come last.
 */
#include "packages/dependency.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "packages/dependency_file.h"
#include "packages/package.h"

namespace {
namespace dependency_test {

namespace {

std::string printed(const Dependency& d) {
    std::ostringstream out;
    d.print(out);
    return out.str();
}

// ------------------------------------------------------------------ parsing

struct ParseCase {
    const char* text;
    const char* name;
    // 0 stands for no relation; then 1 is =, 2 is <, 3 is <=, 4 is >= and 5 is >.
    DependencyLogical::relation_t relation;
    const char* version;  // toString of the version, or null
    const char* printed;
};

TEST(DependencyLogicalParse, AcceptedForms) {
    // An operator counts if a name stands before it. Without one the full text is the name, blanks
    // included, so "perl 5.8" asks for no version. A second sign after < or > means "or equal"
    // whichever it is: "<<" gives 3 and ">>" gives 4, while "=>" stays 1.
    const ParseCase cases[] = {
        {"perl", "perl", 0, nullptr, "perl"},
        {"perl   >=   5.8", "perl", 4, "5.8", "perl >= 5.8"},
        {"perl 5.8", "perl 5.8", 0, nullptr, "perl 5.8"},
        {"perl ", "perl ", 0, nullptr, "perl "},
        {" perl = 1", " perl", 1, "1", " perl = 1"},
        {"= 1.0", "= 1.0", 0, nullptr, "= 1.0"},
        {"a < 2", "a", 2, "2", "a < 2"},
        {"a > 2", "a", 5, "2", "a > 2"},
        {"a = 2", "a", 1, "2", "a = 2"},
        {"a <= 2", "a", 3, "2", "a <= 2"},
        {"a << 2", "a", 3, "2", "a <= 2"},
        {"a >> 2", "a", 4, "2", "a >= 2"},
        {"a => 2", "a", 1, "2", "a = 2"},
        {"a == 2", "a", 1, "2", "a = 2"},
        {"a b >= 1", "a b", 4, "1", "a b >= 1"},
        {"a 1.0", "a 1.0", 0, nullptr, "a 1.0"},
        {"a >= 1:2.0-3", "a", 4, "1:2.0-3", "a >= 1:2.0-3"},
        {"libc.so.6(GLIBC_2.2.5)(64bit)", "libc.so.6(GLIBC_2.2.5)(64bit)", 0, nullptr, "libc.so.6(GLIBC_2.2.5)(64bit)"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        DependencyLogical d(c.text, nullptr);
        EXPECT_STREQ(d.name.c_str(), c.name);
        EXPECT_EQ(d.relation, c.relation);
        if (c.version) {
            ASSERT_NE(d.version.get(), nullptr);
            EXPECT_EQ(d.version.get()->toString(), c.version);
        } else {
            EXPECT_EQ(d.version.get(), nullptr);
        }
        EXPECT_EQ(printed(d), c.printed);
        EXPECT_EQ(d.getKey(), c.name);
    }
}

TEST(DependencyLogicalParse, ReparseReplacesOrDropsTheVersion) {
    DependencyLogical d("a >= 1", nullptr);
    d.parse("b < 3");
    EXPECT_STREQ(d.name.c_str(), "b");
    EXPECT_EQ(d.relation, 2);
    // The version of the previous text has to go here; kept, it would stand beside relation 0.
    d.parse("c");
    EXPECT_STREQ(d.name.c_str(), "c");
    EXPECT_EQ(d.relation, 0);
    EXPECT_EQ(d.version.get(), nullptr);
}

TEST(DependencyLogicalParse, EmptyTextLogsAndThrowsInternalError) {
    // The log line names the owner by name, version and arch, so the package needs all three to
    // give owner-1.0-1.x86_64.
    Package master("owner", "1.0-1");
    master.setArch("x86_64");
    Log::pending.str("");
    try {
        DependencyLogical d("", &master);
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.e_class, 3);
        EXPECT_EQ(e.e_rep, 1);
        EXPECT_EQ(e.e_sys, 1);
        EXPECT_EQ(e.e_supp, 3);
        EXPECT_NE(e.message().find("An internal error occured in velocamp, rev.300417 DependencyLogical, line 27."),
                  std::string::npos)
            << e.message();
    }
    std::ostringstream address;
    address << static_cast<const void*>(&master);
    EXPECT_NE(Log::pending.str().find("Error: empty data for dependency of package " + address.str() +
                                      " owner-1.0-1.x86_64\n"),
              std::string::npos)
        << Log::pending.str();
}

TEST(DependencyLogicalParse, TrailingOperatorGivesTheEmptyVersionError) {
    // The operator is recognised, so the text does not fall back to being a plain name; the
    // missing version is then an error.
    EXPECT_THROW(DependencyLogical("a >= ", nullptr), error);
}

TEST(DependencyLogical, RelationTexts) {
    // The texts carry their own blanks, so name, relation text and version can be joined directly.
    // Relation 0 throws, so a caller has to rule it out first.
    EXPECT_STREQ(DependencyLogical::relationText(1), " = ");
    EXPECT_STREQ(DependencyLogical::relationText(2), " < ");
    EXPECT_STREQ(DependencyLogical::relationText(3), " <= ");
    EXPECT_STREQ(DependencyLogical::relationText(4), " >= ");
    EXPECT_STREQ(DependencyLogical::relationText(5), " > ");
    EXPECT_STREQ(DependencyLogical::relationText(6), "");
    try {
        DependencyLogical::relationText(0);
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_NE(e.message().find("DependencyLogical, line 285."), std::string::npos);
    }
}

// ----------------------------------------------------------------- matching

struct MatchCase {
    const char* require;
    const char* provide;
    bool expected;
};

TEST(DependencyLogicalMatch, EdgeCases) {
    // An absent epoch counts as 0, so "0:1.0" matches "1.0" and "1:1.0" is above "2.0". A release
    // counts when both sides have one: 1.0 and 1.0-5 are tied, so >= holds and > fails.
    const MatchCase cases[] = {
        {"perl", "perl", true},
        {"perl", "perl = 5.8", true},
        {"perl >= 5.8", "perl", true},
        {"perl", "python", false},
        {"a >= 1.0", "a = 1.0-5", true},
        {"a > 1.0", "a = 1.0-5", false},
        {"a < 1.0-5", "a = 1.0", false},
        {"a >= 2", "a <= 1", false},
        {"a <= 2", "a >= 1", true},
        {"a > 1", "a < 3", true},
        {"a >= 1:1.0", "a = 2.0", false},
        {"a = 0:1.0", "a = 1.0", true},
        {"a = 1.0", "a = 0:1.0", true},
        {"a = 1:1.0", "a = 1:1.0", true},
        {"a = 2:1.0", "a = 1:3.0", false},
        {"a = 1.0-1", "a = 1.0-2", false},
        {"a >= 1.0-2", "a = 1.0-1", false},
        {"a = 1.0-1", "a = 1.0", true},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.require) + " against " + c.provide);
        DependencyLogical r(c.require, nullptr), p(c.provide, nullptr);
        EXPECT_EQ(r.matches(&p), c.expected);
    }
}

TEST(DependencyLogicalMatch, OtherKindsNeverMatch) {
    DependencyLogical logical("/usr/bin/perl", nullptr);
    DependencyFile file("/usr/bin/perl", 0, "", nullptr);
    EXPECT_FALSE(logical.matches(&file));
    EXPECT_FALSE(file.matches(&logical));
    EXPECT_FALSE(logical.matches(nullptr));
    EXPECT_FALSE(logical.sameKey(&file));
    EXPECT_FALSE(logical.equals(&file));
}

// The matching rule for versions without epochs or releases: two ranges
// {x : x relR vR} and {x : x relP vP} meet. The oracle tries every point of
// a dense model of the versions: each version at an even place, the gaps at
// odd places.
TEST(DependencyLogicalMatch, AgreesWithRangeOracle) {
    const std::vector<std::string> versions = {"0.9", "1", "1.0", "1.0.1", "1.1", "1a", "2", "10"};
    // Places by rank (1 and 1.0 differ: 1.0 has a further segment).
    std::vector<std::string> sorted = versions;
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return Version(a) < Version(b);
    });
    // Gives 2 * rank, where versions that compare equal share a rank. The lowest version finds no
    // match in the loop, which starts at 1, and falls through to 0. Odd places are the gaps: with
    // neighbours at 2 and 4, > the one and < the other meet at 3.
    auto place = [&](const std::string& v) {
        int rank = 0;
        for (std::size_t i = 1; i < sorted.size(); ++i) {
            if (Version(sorted[i - 1]) < Version(sorted[i])) ++rank;
            if (Version(sorted[i]) == Version(v)) return 2 * rank;
        }
        return 0;
    };
    // The order must agree with the cases of holds, which gets the index and not the class's
    // relation code; the index is one less.
    const char* ops[] = {"=", "<", "<=", ">=", ">"};
    auto holds = [](int op, int x, int at) {
        switch (op) {
        case 0: return x == at;
        case 1: return x < at;
        case 2: return x <= at;
        case 3: return x >= at;
        default: return x > at;
        }
    };
    const int top = 2 * static_cast<int>(sorted.size()) + 2;
    int checked = 0;
    for (const std::string& vr : versions)
        for (const std::string& vp : versions)
            for (int opr = 0; opr < 5; ++opr)
                for (int opp = 0; opp < 5; ++opp) {
                    DependencyLogical r("a " + std::string(ops[opr]) + " " + vr, nullptr);
                    DependencyLogical p("a " + std::string(ops[opp]) + " " + vp, nullptr);
                    bool meet = false;
                    // Starts below 0 and ends above the highest place, at most 14 for eight
                    // versions, so ranges open to one side have room to meet: two "<" relations on
                    // the lowest version do so at -2.
                    for (int x = -2; x <= top && !meet; ++x) meet = holds(opr, x, place(vr)) && holds(opp, x, place(vp));
                    ASSERT_EQ(r.matches(&p), meet) << printed(r) << " against " << printed(p);
                    ++checked;
                }
    EXPECT_EQ(checked, 8 * 8 * 25);
}

TEST(DependencyLogicalMatch, ComparesWithTheRequirementsVersionOperations) {
    // The requirement's version decides; a Debian-ordered version on the left
    // refuses part comparisons, which matching uses one by one.
    struct Counting : Version {
        explicit Counting(const std::string& t) : Version(t) {}
        // Counts and then hands on, so the result is that of a plain Version. The method is const,
        // hence the mutable counter.
        int compareStrings(const char* a, const char* b) const override {
            ++calls;
            return Version::compareStrings(a, b);
        }
        mutable int calls = 0;
    };
    DependencyLogical r("a >= 1.0-2", nullptr), p("a = 1.0-3", nullptr);
    Counting* counting = new Counting("1.0-2");
    delete r.version.get();
    r.version = counting;
    EXPECT_TRUE(r.matches(&p));
    // The versions, 1.0 and 1.0, tie, so the releases 2 and 3 are compared as well: two calls,
    // both on the requirement's object.
    EXPECT_EQ(counting->calls, 2);
}

// ------------------------------------------------------ equality, key, hash

TEST(DependencyLogical, EqualityIsStricterThanMatching) {
    // Here require and provide are just two sides. Equality wants the same relation and the same
    // parts present: "1.0" matches "0:1.0" but is not equal to it. "1.00" equals "1.0", as digits
    // compare by value.
    const MatchCase cases[] = {
        {"a = 1.0", "a = 1.0", true},   {"a = 1.0", "a = 0:1.0", false}, {"a", "a", true},
        {"a", "a >= 1", false},         {"a >= 1", "a", false},          {"a = 1.0", "a = 1.0-1", false},
        {"a = 1.0", "a >= 1.0", false}, {"a = 1.0", "b = 1.0", false},   {"a = 1.00", "a = 1.0", true},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.require) + " == " + c.provide);
        DependencyLogical a(c.require, nullptr), b(c.provide, nullptr);
        EXPECT_EQ(a.equals(&b), c.expected);
        EXPECT_EQ(b.equals(&a), c.expected);
    }
    DependencyLogical a("a", nullptr);
    EXPECT_FALSE(a.equals(nullptr));
}

TEST(DependencyLogical, KeyAndHashUseOnlyTheName) {
    DependencyLogical a("glibc >= 2.17", nullptr), b("glibc", nullptr), c("zlib", nullptr);
    EXPECT_TRUE(a.sameKey(&b));
    EXPECT_FALSE(a.sameKey(&c));
    EXPECT_FALSE(a.sameKey(nullptr));
    EXPECT_EQ(a.hash(), b.hash());
    std::uint32_t id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(a.name.c_str()));
    // A rotation left by 21, since 11 is 32 - 21. The id is the address of the interned name, so
    // the hash holds for one run.
    std::uint32_t rotated = (id << 21) | (id >> 11);
    EXPECT_EQ(a.hash(), rotated * 5u);
}

TEST(DependencyLogical, CloneCopiesEverythingButResolvers) {
    Package master("m", "1");
    DependencyLogical a("libfoo >= 1:2.0-3", &master);
    DependencyLogical provide("libfoo = 3", nullptr);
    a.addResolver(&provide);
    std::unique_ptr<Dependency> copy(a.clone());
    DependencyLogical* c = dynamic_cast<DependencyLogical*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->master, &master);
    EXPECT_TRUE(c->equals(&a));
    // The clone has a version object of its own; sharing one would tie it to the lifetime of the
    // original.
    EXPECT_NE(c->version.get(), a.version.get());
    EXPECT_EQ(c->getResolver(0), nullptr);
    EXPECT_EQ(printed(*c), "libfoo >= 1:2.0-3");

    DependencyLogical plain("libbar", nullptr);
    std::unique_ptr<Dependency> plainCopy(plain.clone());
    EXPECT_TRUE(plainCopy->equals(&plain));
}

// ---------------------------------------------------------------- resolvers

TEST(Dependency, ResolverList) {
    DependencyLogical r("a", nullptr), p1("a = 1", nullptr), p2("a = 2", nullptr);
    EXPECT_EQ(r.getResolver(0), nullptr);
    r.addResolver(&p1);
    r.addResolver(&p2);
    r.addResolver(&p1);  // appended again
    EXPECT_EQ(r.getResolver(0), &p1);
    EXPECT_EQ(r.getResolver(2), &p1);
    EXPECT_EQ(r.getResolver(3), nullptr);
    // An index past the end is ignored. Removing index 0 below takes out one entry and moves the
    // rest down, so p1, p2, p1 becomes p2, p1.
    r.removeResolver(3);
    EXPECT_EQ(r.resolvers.size(), 3u);
    r.removeResolver(0);
    EXPECT_EQ(r.getResolver(0), &p2);
    EXPECT_EQ(r.getResolver(1), &p1);
    EXPECT_EQ(r.getResolver(2), nullptr);
}

// Resolver lists live apart from their dependencies: a list given back
// with its dependency comes to the next one empty, and many lists at once
// (more than one chunk of them) keep their own entries.
TEST(Dependency, ResolverListsOfManyDependencies) {
    DependencyLogical p1("a = 1", nullptr), p2("a = 2", nullptr);
    {
        DependencyLogical gone("a", nullptr);
        gone.addResolver(&p1);
        gone.addResolver(&p2);
    }
    std::vector<std::unique_ptr<DependencyLogical>> many;
    for (int i = 0; i < 10000; ++i) {
        many.emplace_back(new DependencyLogical("a", nullptr));
        EXPECT_TRUE(many.back()->resolvers.empty());
        // Odd numbers get p1 and even ones p2, and multiples of three a second entry: 9 holds p1
        // twice, 4 just p2. A mixed-up list would show.
        many.back()->addResolver(i % 2 ? &p1 : &p2);
        if (i % 3 == 0) many.back()->addResolver(&p1);
    }
    for (int i = 0; i < 10000; ++i) {
        const ResolverList& r = many[i]->resolvers;
        ASSERT_EQ(r.size(), i % 3 == 0 ? 2u : 1u) << i;
        EXPECT_EQ(r[0], i % 2 ? &p1 : &p2);
        if (i % 3 == 0) {
            EXPECT_EQ(r[1], &p1);
        }
    }
    // Every other one goes; the new ones start empty.
    for (int i = 0; i < 10000; i += 2) many[i].reset(new DependencyLogical("b", nullptr));
    for (int i = 0; i < 10000; ++i) EXPECT_EQ(many[i]->resolvers.size(), i % 2 ? (i % 3 == 0 ? 2u : 1u) : 0u) << i;
}

TEST(Dependency, SharedDummyMaster) {
    DependencyLogical a("a", nullptr);
    DependencyFile b("/b", 0, "", nullptr);
    // A null master is replaced by one package common to both classes.
    EXPECT_EQ(a.master, b.master);
    ASSERT_NE(a.master, nullptr);
    EXPECT_EQ(a.master->getType(), 'd');
    EXPECT_STREQ(a.master->getName().c_str(), "dummy_masterpackage_for_dependency");
    EXPECT_EQ(a.master->getVersion()->toString(), "1.2.3");
}

TEST(Dependency, RpmlibAndIgnoredNames) {
    EXPECT_TRUE(Dependency::isRpmlib("rpmlib(PayloadIsXz) <= 5.2-1"));
    EXPECT_FALSE(Dependency::isRpmlib("Rpmlib(PayloadIsXz)"));
    EXPECT_FALSE(Dependency::isRpmlib("rpmlib"));
    EXPECT_TRUE(Dependency::isIgnored("rpmlib(anything"));
    EXPECT_FALSE(Dependency::isIgnored("Rpmlib(x)"));
    EXPECT_FALSE(Dependency::isIgnored("rpmlib"));
    // Adds to a list that outlives this test and is not undone here, so the check that "rpmlib" is
    // not ignored has to come first.
    Dependency::addIgnored("rpmlib");
    EXPECT_TRUE(Dependency::isIgnored("rpmlib"));
    EXPECT_FALSE(Dependency::isIgnored("rpmli"));
}

TEST(Dependency, SatisfiedByProvidesOrSelfProvide) {
    Package pkg("libfoo", "2.0-1");
    pkg.addProvide("foo-api = 3");
    // Goes in as a file provide: a file dependency does not match logical ones, yet the file check
    // below holds.
    pkg.addProvide("/usr/lib/libfoo.so");
    DependencyLogical api("foo-api >= 2", nullptr), api4("foo-api >= 4", nullptr);
    // The package provides its own name at version 2.0-1 without being told: >= 1.5 holds, while >
    // 2.0-1 fails on the equal version.
    DependencyLogical self("libfoo >= 1.5", nullptr), tooNew("libfoo > 2.0-1", nullptr);
    DependencyFile file("/usr/lib/libfoo.so", 0, "", nullptr);
    EXPECT_TRUE(api.isSatisfiedBy(&pkg));
    EXPECT_FALSE(api4.isSatisfiedBy(&pkg));
    EXPECT_TRUE(self.isSatisfiedBy(&pkg));
    EXPECT_FALSE(tooNew.isSatisfiedBy(&pkg));
    EXPECT_TRUE(file.isSatisfiedBy(&pkg));
}

} // namespace

}  // namespace dependency_test
}  // namespace
