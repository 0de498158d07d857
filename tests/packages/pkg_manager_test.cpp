// The resolver's state and list operations, the preference between two
// candidates of one name, and its queries about the black list and the
// current selection.

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "packages/deb_version.h"
#include "packages/pkg_manager.h"
#include "tests/packages/tools/log_capture.h"
#include "tests/packages/tools/resolver_fixture.h"
#include "tests/support/test_support.h"

namespace {
namespace pkg_manager_test {

namespace {

using testtools::LogCapture;
using testtools::rec;
using testtools::RepoFixture;

typedef std::vector<std::string> Names;

// Builds the message expected of the resolver's internal errors. The revision comes from the build
// macro, so the text follows each build, while the source line is passed in by the caller and must
// match the one the resolver reports.
std::string internalText(int line) {
    return "An internal error occured in velocamp, rev." + std::to_string(QV_BUILD_REVISION) + " PkgManager, line " +
           std::to_string(line) + ".";
}

// Reduces a comparison result to 1, 0 or -1. The resolver's comparisons are checked for direction
// only, so a result of 7 and a result of 1 count as the same answer.
int sign(int value) { return value > 0 ? 1 : value < 0 ? -1 : 0; }

// ------------------------------------------------------------------ state

// Black lists are copied into every trial resolution: a copy shares its
// maker's entries, and a change on either side must stay on that side.
TEST(PkgManagerState, BlackListCopiesKeepTheirOwnChanges) {
    RepoFixture f;
    // The list under test starts with a and c. b is left out so that a step can add it, and d
    // serves as the clash partner in the reasons until the maker itself takes it in for a moment.
    f.load(rec("a", "1-1") + rec("b", "1-1") + rec("c", "1-1") + rec("d", "1-1"));
    Package *a = f.at(0), *b = f.at(1), *c = f.at(2), *d = f.at(3);
    // Joins the names in the order of iteration, each followed by a blank, so one string checks
    // both the content and the order of a list.
    auto names = [](const PkgManager::black_list_t& list) {
        std::string text;
        for (const auto& entry : list) text += std::string(entry.first->getName().c_str()) + " ";
        return text;
    };
    PkgManager::black_list_t maker;
    // A list that has never held an entry must answer count, find and erase like an ordinary empty
    // map, without a special case for the caller.
    EXPECT_TRUE(maker.empty());
    EXPECT_EQ(maker.count(a), 0u);
    EXPECT_EQ(maker.find(a), maker.end());
    EXPECT_EQ(maker.erase(a), 0u);
    // c is entered before a, yet the expected text is "a c ": iteration does not follow the order
    // of insertion.
    maker[c].reset(new ReasonClash(c, d));
    maker[a].reset(new ReasonClash(a, d));

    // One change made to a fresh copy, with the names expected afterwards in the maker and in the
    // copy. The maker's column stays "a c " in every row, since no change to a copy may reach it.
    struct Step {
        const char* what;
        std::function<void(PkgManager::black_list_t&)> change;
        const char* maker;
        const char* copy;
    };
    const Step steps[] = {
        {"nothing", [](PkgManager::black_list_t&) {}, "a c ", "a c "},
        {"an entry added", [&](PkgManager::black_list_t& l) { l[b].reset(new ReasonClash(b, d)); }, "a c ", "a b c "},
        {"an entry taken out", [&](PkgManager::black_list_t& l) { l.erase(a); }, "a c ", "c "},
        {"a reason replaced", [&](PkgManager::black_list_t& l) { l[a].reset(new ReasonClash(a, c)); }, "a c ", "a c "},
        {"emptied", [](PkgManager::black_list_t& l) { l.clear(); }, "a c ", ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The copy is taken anew for each step, so the steps do not build on one another and can
        // be reordered or extended freely.
        PkgManager::black_list_t copy = maker;
        step.change(copy);
        EXPECT_EQ(names(maker), step.maker);
        EXPECT_EQ(names(copy), step.copy);
        EXPECT_EQ(maker.count(b), 0u);
        EXPECT_EQ(maker.count(a), 1u);
        // The expected count is read from the expected names: for "a b c " the search finds b and
        // the count must be 1, for "c " it must be 0. This ties count() to what iteration shows.
        EXPECT_EQ(copy.count(b), std::string(step.copy).find("b") != std::string::npos ? 1u : 0u);
        EXPECT_EQ(copy.count(a), std::string(step.copy).find("a") != std::string::npos ? 1u : 0u);
        // Names alone would not reveal a shared reason. In the step that replaces a's reason the
        // copy's entry names c, while the maker's must still name d.
        EXPECT_EQ(maker.find(a)->second->text(), "a-1-1.noarch is conflicting with newly installed d-1-1.noarch");
        // The maker changing after the copy leaves the copy alone too.
        PkgManager::black_list_t second = maker;
        maker[d].reset(new ReasonClash(d, a));
        EXPECT_EQ(names(second), "a c ");
        // Takes d out again so that the maker is back at "a c " for the next step, whose
        // expectations start from that content.
        maker.erase(d);
        EXPECT_EQ(maker.count(d), 0u);
        EXPECT_EQ(names(maker), "a c ");
    }
}

// Requirements already resolved are kept by key: an equal requirement of
// another package counts as resolved; clearing forgets every one.
TEST(PkgManagerState, ResolvedRequirementsByKey) {
    RepoFixture f;
    f.load(rec("a", "1-1") + rec("b", "1-1"));
    std::vector<std::unique_ptr<Dependency>> own;
    // Makes a requirement and keeps it alive in own. The set is handed plain pointers, and own is
    // declared before the set, so the requirements outlive it.
    auto dep = [&](const std::string& text, Package* master) {
        own.emplace_back(new DependencyLogical(text, master));
        return own.back().get();
    };
    PkgManager::dependency_set_t set(100);
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.count(dep("x", f.at(0))), 0u);
    // Past the first block, so the set grows while holding entries.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Each of the 300 keys, from "n0 >= 1" to "n299 >= 1", is new, so insert must report true.
        // In the second round this also shows that clear left none of the first round's keys
        // behind.
        for (int i = 0; i < 300; ++i) EXPECT_TRUE(set.insert(dep("n" + std::to_string(i) + " >= 1", f.at(0))));
        EXPECT_EQ(set.size(), 300u);
        for (int i = 0; i < 300; ++i) {
            // A different object with a different master but the same text. It must be found, and
            // inserting it must be refused, because the master is not part of the key.
            Dependency* same = dep("n" + std::to_string(i) + " >= 1", f.at(1));
            EXPECT_EQ(set.count(same), 1u) << i;
            EXPECT_FALSE(set.insert(same)) << i;
            // The version and the relation are part of the key: with "n5 >= 1" in the set, neither
            // "n5 >= 2" nor the bare "n5" counts as resolved.
            EXPECT_EQ(set.count(dep("n" + std::to_string(i) + " >= 2", f.at(0))), 0u) << i;
            EXPECT_EQ(set.count(dep("n" + std::to_string(i), f.at(0))), 0u) << i;
        }
        // The 300 refused insertions above must not have changed the size.
        EXPECT_EQ(set.size(), 300u);
        set.clear();
        EXPECT_TRUE(set.empty());
        EXPECT_EQ(set.count(dep("n7 >= 1", f.at(0))), 0u);
    }
}

// The manager works on the caller's own list, so packages pushed through it appear in the local
// variable, whereas the start list is a snapshot from construction. Preselected packages are held
// apart from both.
TEST(PkgManagerState, ConstructionAndLists) {
    LogCapture log;
    RepoFixture f;
    // The first two records are equal in name, version and architecture but are separate objects;
    // the third differs from them in architecture alone. pushNecessary has to tell these two
    // situations apart.
    f.load(rec("a", "1-1") + rec("a", "1-1") + rec("a", "1-1", {}, "i686") + rec("b", "1-1"));
    Package* a = f.at(0);
    cpkgs_t list{a};
    PkgManager m(*f.repo, list, PkgManager::Settings());
    EXPECT_EQ(m.level, 1);
    EXPECT_EQ(m.settings.mode, 1);
    EXPECT_FALSE(m.settings.upgradeSystemPackages);
    EXPECT_EQ(m.startList, list);
    EXPECT_TRUE(m.preselected.empty() && m.os_arch.empty() && m.defferedList.empty() &&
                m.resolvedDependencies.empty() && m.blackList.empty() && m.explanations.empty());

    // A second object equal in name, version and architecture changes nothing.
    m.pushNecessary(f.at(1));
    EXPECT_EQ(list, cpkgs_t{a});
    // Another architecture is another package.
    m.pushNecessary(f.at(2));
    m.pushNecessary(f.at(3));
    EXPECT_EQ(list, (cpkgs_t{a, f.at(2), f.at(3)}));
    // The start list stays as it was taken.
    EXPECT_EQ(m.startList, cpkgs_t{a});

    // Unlike pushNecessary, this appends without looking for duplicates: the second call adds
    // f.at(3) again, and the order of the calls is kept.
    m.addPreselectedPackages({f.at(3), a});
    m.addPreselectedPackages({f.at(3)});
    EXPECT_EQ(m.preselected, (cpkgs_t{f.at(3), a, f.at(3)}));
}

// The key of a deferred dependency is coarser than that of a resolved one: it leaves out the
// version condition, so two conditions on the same name share one place in the list.
TEST(PkgManagerState, DeferredDependenciesOnePerKey) {
    LogCapture log;
    RepoFixture f;
    f.load(rec("a", "1-1", {"R:lib >= 1", "R:lib < 3", "R:/usr/bin/tool", "R:other"}));
    Package* a = f.at(0);
    cpkgs_t list;
    PkgManager m(*f.repo, list, PkgManager::Settings());
    for (unsigned i = 0; i < 4; ++i) m.addDefferedDependency(a->getRequire(i));
    // The same requirement object a second time. With "lib < 3", which shares its key with "lib >=
    // 1", this makes two skips, and three of the five calls leave an entry.
    m.addDefferedDependency(a->getRequire(2));
    std::vector<Dependency*> deferred(m.defferedList.begin(), m.defferedList.end());
    // The first requirement met for a key is the one kept, so "lib >= 1" stays for lib, and the
    // list follows the order of arrival.
    EXPECT_EQ(deferred, (std::vector<Dependency*>{a->getRequire(0), a->getRequire(2), a->getRequire(3)}));
    const std::string skip = " is already in deffered list, skip\n";
    const std::string text = log.text();
    size_t count = 0;
    // Counts the skip lines by moving the search one character past each hit, as contains() could
    // not tell one line from two.
    for (size_t at = text.find(skip); at != std::string::npos; at = text.find(skip, at + 1)) ++count;
    EXPECT_EQ(count, 2u);
}

TEST(PkgManagerState, DumpPackages) {
    LogCapture log;
    RepoFixture f;
    f.load(rec("a", "1-1"));
    f.load(rec("s", "2-1"), 's');
    PkgManager::dumpPackages(2, {});
    EXPECT_EQ(log.text(), "");
    // Made directly and not loaded from a record, without a type or an architecture being set. Its
    // line therefore shows the kind n and the bare name and version, without the architecture and
    // the ".rpm" ending of the loaded ones.
    Package* named = new Package("plain", "3");
    std::unique_ptr<Package> owner(named);
    PkgManager::dumpPackages(2, {f.at(0), f.at(1), named});
    EXPECT_EQ(log.text(), " (u) a-1-1.noarch.rpm\n (s) s-2-1.noarch.rpm\n (n) plain-3\n");
    // Above the file's threshold nothing is written.
    Log::file_level = 2;
    PkgManager::dumpPackages(3, {f.at(0)});
    EXPECT_EQ(log.text(), " (u) a-1-1.noarch.rpm\n (s) s-2-1.noarch.rpm\n (n) plain-3\n");
}

// Packages are sorted into the system and build groups by kind, and the total adds the two groups
// up. Some entries of the list must count in neither, which is why the expected numbers are
// smaller than the list is long.
TEST(PkgManagerState, CountStatistics) {
    LogCapture log;
    RepoFixture f;
    f.load(rec("inst", "1-1") + rec("base", "1-1"), 's');
    f.load(rec("new", "1-1", {"s:1000"}) + rec("odd", "1-1", {"s:7"}));
    f.load(rec("base", "2-1", {"s:3000"}), 'b');
    f.load(rec("odd", "2-1", {"s:9"}), 't');
    Package* remover = f.repo->addRemoverFor("gone");
    Package* requirer = f.repo->addRequirerFor("comp", "new", false);
    // Here new is a system install of 1000, base 2-1 a build upgrade of 3000 because base 1-1 is
    // installed, and the remover a system removal. The installed inst, the requirer and the
    // thirdparty odd add nothing, so odd's 9 is missing from the total of 4000.
    cpkgs_t list{f.get("inst"), f.get("new"), f.get("base", "2-1"), remover, requirer, f.get("odd", "2-1")};
    PkgManager m(*f.repo, list, PkgManager::Settings());
    PkgManager::Statistics s;
    // Leftovers from an earlier use. The call must start from zero and not add to them, or the
    // install count would come out as 100 and the build removals as 42.
    s.os.installs = 99;
    s.build.removals = 42;
    m.countStatistics(s);
    // Flattens a group into installs, upgrades, removals and size, in that order, so that one
    // comparison checks it whole and a failure prints all four numbers.
    auto group = [](const PkgManager::Statistics::Group& g) {
        return std::vector<std::uint64_t>{std::uint64_t(g.installs), std::uint64_t(g.upgrades),
                                          std::uint64_t(g.removals), g.size};
    };
    EXPECT_EQ(group(s.os), (std::vector<std::uint64_t>{1, 0, 1, 1000}));
    EXPECT_EQ(group(s.build), (std::vector<std::uint64_t>{0, 1, 0, 3000}));
    EXPECT_EQ(group(s.total), (std::vector<std::uint64_t>{1, 1, 1, 4000}));
    // Counting only reads the selection; entries that do not count stay in the list.
    EXPECT_EQ(list.size(), 6u);

    // Sizes past 2^32 keep their whole sum.
    RepoFixture big;
    // Each size fits into 32 bits, but the three together give 6000000000, more than 4294967296,
    // so a sum kept in 32 bits would wrap.
    big.load(rec("x1", "1-1", {"s:2000000000"}) + rec("x2", "1-1", {"s:2000000000"}) +
             rec("x3", "1-1", {"s:2000000000"}));
    big.load(rec("y", "1-1", {"s:2147483647"}), 'b');
    cpkgs_t all{big.at(0), big.at(1), big.at(2), big.at(3)};
    PkgManager n(*big.repo, all, PkgManager::Settings());
    // The same object is filled a second time, by another manager: three installs, not four, shows
    // that the earlier result was dropped.
    n.countStatistics(s);
    EXPECT_EQ(s.os.size, 6000000000ull);
    EXPECT_EQ(s.os.installs, 3);
    EXPECT_EQ(s.total.size, 6000000000ull + 2147483647ull);
}

// The preferred names belong to the class and not to a manager, so a manager's construction and
// destruction in the inner block must leave the entry in place. It also remains there for tests
// that run later in the same process.
TEST(PkgManagerState, PreferredNamesLastForTheProcess) {
    PkgManager::preferredNames.insert("qv-preferred");
    {
        RepoFixture f;
        cpkgs_t list;
        PkgManager m(*f.repo, list, PkgManager::Settings());
    }
    EXPECT_EQ(PkgManager::preferredNames.count("qv-preferred"), 1u);
}

// ---------------------------------------------------- candidate preference

struct Candidate {
    const char* version;
    char kind;
    const char* arch;
    // Whether the user asked for this package. The test enters a first candidate through the start
    // list and a second one through the preselected packages, so both ways of asking are covered.
    bool asked;
};

// The rules apply in turn, and a later one speaks only when the earlier ones are level. Being
// asked for comes first. Two build packages go by version; otherwise the kind decides early
// without upgrading, so an installed 1.0 beats an update 1.1, and gives way to the version and the
// architecture when upgrading.
TEST(PkgManagerPreference, CmpPriority) {
    struct Case {
        const char* what;
        Candidate first, second;
        bool upgrade;
        const char* os;
        // The sign of comparing first with second: 1 means that the first candidate is preferred,
        // -1 the second, and 0 that no rule separates them.
        int expected;
    } cases[] = {
        {"asked i386 beats newer i686", {"1.0-1", 'u', "i386", true}, {"2.0-1", 'u', "i686", false}, false, "i386", 1},
        {"asked second", {"2.0-1", 's', "x86_64", false}, {"1.0-1", 't', "i386", true}, true, "x86_64", -1},
        {"both asked: version", {"1.0-1", 's', "x86_64", true}, {"2.0-1", 't', "i386", true}, false, "x86_64", -1},
        {"both asked, equal: kind", {"1.0-1", 'u', "x86_64", true}, {"1.0-1", 's', "i386", true}, false, "x86_64",
         -1},
        {"build: version over arch", {"2.0-1", 'b', "i386", false}, {"1.0-1", 'b', "x86_64", false}, false,
         "x86_64", 1},
        {"build: version, upgrading", {"2.0-1", 'b', "i386", false}, {"1.0-1", 'b', "x86_64", false}, true,
         "x86_64", 1},
        {"build against installed", {"1.0-1", 'b', "x86_64", false}, {"2.0-1", 's', "x86_64", false}, false,
         "x86_64", -1},
        {"installed stays", {"1.0-1", 's', "x86_64", false}, {"1.1-1", 'u', "x86_64", false}, false, "x86_64", 1},
        {"update wins when upgrading", {"1.0-1", 's', "x86_64", false}, {"1.1-1", 'u', "x86_64", false}, true,
         "x86_64", -1},
        {"upgrading: arch before kind", {"1.0-1", 'u', "x86_64", false}, {"1.0-1", 's', "i686", false}, true,
         "x86_64", 1},
        {"not upgrading: kind before arch", {"1.0-1", 'u', "x86_64", false}, {"1.0-1", 's', "i686", false}, false,
         "x86_64", -1},
        {"same kind: version", {"1.0-1", 'u', "x86_64", false}, {"1.2-1", 'u', "i386", false}, false, "x86_64", -1},
        {"same kind and version: arch", {"1.0-1", 'u', "i586", false}, {"1.0-1", 'u', "i686", false}, false,
         "x86_64", -1},
        {"two thirdparty equals", {"1.0-1", 't', "i386", false}, {"1.0-1", 't', "i386", false}, false, "x86_64", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RepoFixture f;
        // The two loads fix the positions: f.at(0) is the first candidate and f.at(1) the second,
        // whatever their kinds.
        f.load(rec("p", c.first.version, {}, c.first.arch), c.first.kind);
        f.load(rec("p", c.second.version, {}, c.second.arch), c.second.kind);
        cpkgs_t list;
        // This has to happen before the manager is built, because the start list is taken at
        // construction and later changes to the list do not reach it.
        if (c.first.asked) list.push_back(f.at(0));
        PkgManager::Settings settings;
        settings.upgradeSystemPackages = c.upgrade;
        PkgManager m(*f.repo, list, settings);
        if (c.second.asked) m.addPreselectedPackages({f.at(1)});
        m.os_arch = c.os;
        EXPECT_EQ(sign(m.cmpPriority(f.at(0), f.at(1))), c.expected);
        // Swapping the arguments must exactly reverse the answer. Otherwise the choice between two
        // candidates would depend on the order in which they are met.
        EXPECT_EQ(sign(m.cmpPriority(f.at(1), f.at(0))), -c.expected);
    }
}

// Under the Debian rules a tilde sorts before even the end of the text, so 1.0~rc1 is older than
// 1.0, whereas a plain text comparison would put the longer one later. Both packages get kind b so
// that the version decides.
TEST(PkgManagerPreference, CmpPriorityUsesTheDebianOrder) {
    // Build packages compare by the Debian rules when their versions are Debian ones.
    Package a("deb", new DebVersion("1.0~rc1"));
    Package b("deb", new DebVersion("1.0"));
    a.setType('b');
    b.setType('b');
    RepoFixture f;
    cpkgs_t list;
    PkgManager m(*f.repo, list, PkgManager::Settings());
    EXPECT_LT(m.cmpPriority(&a, &b), 0);
}

TEST(PkgManagerPreference, CmpType) {
    // Listed from the most to the least preferred kind. The loops below derive each expected sign
    // from the positions alone, so s against t (0 and 3) gives 1 and t against s gives -1.
    const char kinds[] = {'s', 'b', 'u', 't', 'n'};
    RepoFixture f;
    cpkgs_t list;
    PkgManager m(*f.repo, list, PkgManager::Settings());
    std::vector<std::unique_ptr<Package>> packages;
    for (char k : kinds) {
        packages.emplace_back(new Package("k", "1"));
        packages.back()->setType(k);
    }
    for (size_t i = 0; i < 5; ++i) {
        for (size_t j = 0; j < 5; ++j) {
            SCOPED_TRACE(std::string(1, kinds[i]) + " against " + kinds[j]);
            int expected = i == j ? 0 : i < j ? 1 : -1;
            EXPECT_EQ(sign(m.cmpType(packages[i].get(), packages[j].get())), expected);
        }
    }
    // Two different kinds outside the order are equal.
    Package other("k", "1");
    other.setType('q');
    EXPECT_EQ(m.cmpType(packages[4].get(), &other), 0);

    // Kinds d and z are not candidates at all, and comparing them is an internal error, not an
    // ordering.
    Package dummy("d", "1"), removed("z", "1");
    dummy.setType('d');
    removed.setType('z');
    Package* s = packages[0].get();
    struct Case {
        const Package* first;
        const Package* second;
        // The line number in the message tells which check fired. Both arguments are tested for d
        // before either is tested for z: with a removed package first and a dummy second the error
        // is 2367, not 2369. The numbers have to follow when those lines move in the resolver.
        int line;
    } cases[] = {{&dummy, s, 2366}, {&dummy, &removed, 2366}, {s, &dummy, 2367},
                 {&removed, &dummy, 2367}, {&removed, s, 2369}, {s, &removed, 2370}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        testsupport::expect_error([&] { m.cmpType(c.first, c.second); }, internalText(c.line), 3, 1, 1, 3);
    }
}

// The system's own architecture wins, and two i?86 names are otherwise ordered as text, but that
// second rule holds on x86_64 and not on powerpc. Where no rule applies the result is 0, as for
// noarch against i386.
TEST(PkgManagerPreference, CmpArchAndOsArch) {
    struct Case {
        const char* os;
        const char* first;
        const char* second;
        int expected;
    } cases[] = {
        {"i386", "i686", "i586", 1},      // the system's own (i386 read as i686)
        {"i386", "i386", "i686", -1},
        {"x86_64", "x86_64", "i686", 1},  // the system's own
        {"x86_64", "i686", "i386", 1},    // the later i?86
        {"x86_64", "i586", "i686", -1},
        {"x86_64", "noarch", "i386", 0},
        {"x86_64", "i686", "i6860", -1},  // text order: the shorter is smaller
        {"powerpc", "ppc", "noarch", 0},
        {"powerpc", "i686", "i386", 0},   // no i?86 order there
        {"x86_64", "noarch", "noarch", 0},
        {"", "i686", "i686", 0},          // equal texts need no system architecture
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.os) + ": " + c.first + " against " + c.second);
        RepoFixture f;
        f.load(rec("p", "1-1", {}, c.first) + rec("p", "1-1", {}, c.second));
        cpkgs_t list;
        PkgManager m(*f.repo, list, PkgManager::Settings());
        // Set after construction, since a new manager starts with an empty os_arch; the case with
        // an empty system leaves it so.
        m.os_arch = c.os;
        EXPECT_EQ(sign(m.cmpArch(f.at(0), f.at(1))), c.expected);
    }

    RepoFixture f;
    // Two different architectures, so the comparison cannot end early on equal texts and has to
    // ask for the system's architecture, which is still empty here.
    f.load(rec("p", "1-1", {}, "i686") + rec("p", "1-1", {}, "i386"));
    cpkgs_t list;
    PkgManager m(*f.repo, list, PkgManager::Settings());
    const std::string missing = "os_arch is not defined in packages resolver";
    testsupport::expect_error([&] { m.getOsArch(); }, missing, 3, 1, 1, 3);
    testsupport::expect_error([&] { m.cmpArch(f.at(0), f.at(1)); }, missing, 3, 1, 1, 3);
    // Different architectures reach the comparison only through cmpPriority's last rule.
    testsupport::expect_error([&] { m.cmpPriority(f.at(0), f.at(1)); }, missing, 3, 1, 1, 3);
    // Only i386 is translated, to i686; the other names are returned as they were set.
    for (const char* os : {"i386", "x86_64", "i686", "powerpc"}) {
        m.os_arch = os;
        EXPECT_EQ(m.getOsArch(), std::string(os) == "i386" ? "i686" : os);
    }
}

// Two architectures are compatible when their texts are equal or when both have the four-character
// form i?86. The middle character may be anything, so ix86 passes, while i86 is too short and
// i3866 too long. noarch gets no special treatment and matches only itself.
TEST(PkgManagerPreference, IsArchCompatible) {
    struct Case {
        const char* a;
        const char* b;
        bool expected;
    } cases[] = {
        {"i386", "i686", true},  {"i486", "i586", true},   {"noarch", "noarch", true}, {"x86_64", "x86_64", true},
        {"i386", "x86_64", false}, {"i386", "i86", false}, {"noarch", "i386", false},  {"i386", "i3866", false},
        {"ix86", "i386", true}, {"j386", "i386", false},  {"", "", true},             {"", "i386", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(PkgManager::isArchCompatible(c.a, c.b), c.expected);
        // Compatibility has no direction, so each pair is asked both ways round.
        EXPECT_EQ(PkgManager::isArchCompatible(c.b, c.a), c.expected);
    }
}

// ------------------------------------------------------ black-list queries

TEST(PkgManagerBlackQueries, IsBlackAndItsLines) {
    LogCapture log;
    RepoFixture f;
    f.load(rec("listed", "1-1") + rec("removed", "1-1") + rec("broken", "1-1", {"R:nothing-gives-this"}) +
           rec("fine", "1-1"));
    // Must run before the queries: whether broken counts as unresolved is known only after its
    // requirement has been looked up and found without a provider.
    f.repo->resolveRequires();
    Package* listed = f.at(0);
    Package* removed = f.at(1);
    Package* broken = f.at(2);
    Package* fine = f.at(3);
    cpkgs_t list;
    PkgManager m(*f.repo, list, PkgManager::Settings());
    // Black-listed and marked for removal: only the black-list line.
    listed->setType('z');
    removed->setType('z');
    m.blackList[listed].reset(new ReasonClash(listed, fine));
    struct Case {
        const Package* package;
        // quiet suppresses the lines about black packages, but not the error about an unresolved
        // one, which is written either way although the package is not black.
        bool quiet;
        bool black;
        const char* line;
    } cases[] = {
        {listed, false, true, " [black blacklisted] listed-1-1.noarch"},
        {listed, true, true, ""},
        {removed, false, true, " [black REMOVED] removed-1-1.noarch"},
        {removed, true, true, ""},
        {broken, false, false, " [error: non black but unresolved] broken-1-1.noarch"},
        {broken, true, false, " [error: non black but unresolved] broken-1-1.noarch"},
        {fine, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testtools::printed(*c.package) + (c.quiet ? " quiet" : ""));
        // The log grows over all the cases, so only the part written after this point is compared.
        const size_t before = log.text().size();
        EXPECT_EQ(m.isBlack(c.package, c.quiet), c.black);
        EXPECT_EQ(log.text().substr(before), c.line);
    }
}

TEST(PkgManagerBlackQueries, FindNewerNonBlackPackage) {
    LogCapture log;
    RepoFixture f;
    // Asked for 1.0-1, the search passes over 1.2-1, which is marked for removal below, and is
    // left with two packages of version 1.1-1 in different architectures.
    f.load(rec("p", "1.0-1") + rec("p", "1.2-1") + rec("p", "1.1-1") + rec("p", "1.1-1", {}, "i686"));
    f.load(rec("p", "0.9-1"), 's');
    f.load(rec("q", "1-1") + rec("q", "2-1"));
    f.load(rec("r", "1-1"));
    f.load(rec("r", "3-1"), 's');
    f.settle();
    cpkgs_t list;
    PkgManager m(*f.repo, list, PkgManager::Settings());
    f.get("p", "1.2-1")->setType('z');
    // Of equal versions the first met stays.
    EXPECT_EQ(m.findNewerNonBlackPackage(f.get("p", "1.0-1")), f.get("p", "1.1-1", "noarch"));
    EXPECT_TRUE(log.contains("findNewerNonBlackPackage: for p-1.0-1.noarch\n [black REMOVED] p-1.2-1.noarch"));
    // From 1.1-1 upwards only the removed 1.2-1 remains, and an equal version in the other
    // architecture is not newer, so the answer is null.
    EXPECT_EQ(m.findNewerNonBlackPackage(f.get("p", "1.1-1")), nullptr);
    // The only newer one is black-listed.
    m.blackList[f.get("q", "2-1")].reset(new ReasonClash(f.get("q", "2-1"), f.get("q", "1-1")));
    EXPECT_EQ(m.findNewerNonBlackPackage(f.get("q", "1-1")), nullptr);
    EXPECT_TRUE(log.contains(" [black blacklisted] q-2-1.noarch"));
    // Installed packages take part.
    EXPECT_EQ(m.findNewerNonBlackPackage(f.get("r", "1-1")), f.get("r", "3-1"));
}

// The entries of a black-list map as "package: reason" lines.
Names entries(const PkgManager::black_list_t& map) {
    Names out;
    for (const auto& e : map) out.push_back(testtools::printed(*e.first) + ": " + e.second->text());
    return out;
}

TEST(PkgManagerBlackQueries, BlackSamePackagesForAClash) {
    for (bool packageFirst : {true, false}) {
        SCOPED_TRACE(packageFirst ? "clash (p, x)" : "clash (x, p)");
        LogCapture log;
        RepoFixture f;
        // The same package means equal name, version and architecture, which holds for positions
        // 0, 2 and 5. The i686 build at 3 and version 2-1 at 4 must stay out of the new black
        // list.
        f.load(rec("p", "1-1", {}, "i386") + rec("x", "1-1") + rec("p", "1-1", {}, "i386") +
               rec("p", "1-1", {}, "i686") + rec("p", "2-1", {}, "i386") + rec("p", "1-1", {}, "i386"));
        f.settle();
        // Loading and settling may have written to the log already, so the exact comparison below
        // starts here.
        const size_t before = log.text().size();
        Package* p = f.at(0);
        Package* x = f.at(1);
        cpkgs_t list;
        PkgManager m(*f.repo, list, PkgManager::Settings());
        // One copy is in the list already, one black-listed already.
        PkgManager::black_list_t newBlacks;
        newBlacks[f.at(2)].reset(new ReasonClash(f.at(2), x));
        m.blackList[f.at(5)].reset(new ReasonClash(f.at(5), x));
        // Tries the clash with p on either side. The log line repeats the reason as given, but the
        // entry made for p always reads from p's point of view, with x as the other party.
        boost::shared_ptr<Reason> reason(packageFirst ? new ReasonClash(p, x) : new ReasonClash(x, p));
        m.blackSamePackages(newBlacks, p, reason);
        // Two entries: the one placed there beforehand for position 2 and the new one for p.
        // Position 5 is already in the manager's own black list and is therefore skipped.
        EXPECT_EQ(entries(newBlacks), (Names{"p-1-1.i386: p-1-1.i386 is conflicting with newly installed x-1-1.noarch",
                                             "p-1-1.i386: p-1-1.i386 is conflicting with newly installed x-1-1.noarch"}));
        EXPECT_EQ(newBlacks.count(p), 1u);
        // The entry holds a reason of its own, not the object passed in, even when the direction
        // of the clash is already right.
        EXPECT_NE(newBlacks[p], reason);
        const std::string described = packageFirst ? "p-1-1.i386 is conflicting with newly installed x-1-1.noarch"
                                                   : "x-1-1.noarch is conflicting with newly installed p-1-1.i386";
        // The black-list line carries no line end of its own, which is why the skipping message
        // follows directly after the package name.
        EXPECT_EQ(log.text().substr(before), "DEBUG: function entry [blackSamePackages for p-1-1.i386]\n"
                              "DEBUG: blackSamePackages p-1-1.i386 because \"" + described + "\"\n"
                              "it is already in newBlacks list, skipping.\n"
                              " [black blacklisted] p-1-1.i386it is already in blackList, skipping.\n"
                              "DEBUG: function return [blackSamePackages for p-1-1.i386]\n");
    }
}

TEST(PkgManagerBlackQueries, BlackSamePackagesForAnUnresolvedRequire) {
    LogCapture log;
    RepoFixture f;
    // All but the last share name, version and architecture. The second has the failing
    // requirement at another position, the third asks for lib without a version, and the fourth is
    // excluded by its architecture.
    f.load(rec("p", "1-1", {"R:a", "R:lib >= 2"}) + rec("p", "1-1", {"R:lib >= 2"}) + rec("p", "1-1", {"R:lib"}) +
           rec("p", "1-1", {"R:lib >= 2"}, "i686"));
    Package* p = f.at(0);
    cpkgs_t list;
    PkgManager m(*f.repo, list, PkgManager::Settings());
    PkgManager::black_list_t newBlacks;
    boost::shared_ptr<Reason> reason(new ReasonUnresolved(p->getRequire(1)));
    m.blackSamePackages(newBlacks, p, reason);
    ASSERT_EQ(newBlacks.size(), 2u);
    // Each copy's entry names the copy's own require.
    const ReasonUnresolved* own = dynamic_cast<const ReasonUnresolved*>(newBlacks[p].get());
    const ReasonUnresolved* copy = dynamic_cast<const ReasonUnresolved*>(newBlacks[f.at(1)].get());
    ASSERT_TRUE(own && copy);
    EXPECT_EQ(own->dependency, p->getRequire(1));
    EXPECT_NE(newBlacks[p], reason);
    EXPECT_EQ(copy->dependency, f.at(1)->getRequire(0));
    // An equal package is listed only if it has the failing requirement itself. A plain "lib" is
    // not "lib >= 2", and a provider of some lower version could satisfy it, so this one is passed
    // over with a message.
    EXPECT_EQ(newBlacks.count(f.at(2)), 0u);
    EXPECT_EQ(newBlacks.count(f.at(3)), 0u);
    EXPECT_TRUE(log.contains("Debug: PkgManager::blackSamePackages: find lib >= 2 in p-1-1.noarch\n"
                             "Debug: package p-1-1.noarch not black listed!\n"));
}

// ------------------------------------------------------- selection queries

TEST(PkgManagerSelection, CountUnsatisfiedRequires) {
    LogCapture log;
    RepoFixture f;
    f.load(rec("none", "1-1") + rec("one", "1-1", {"R:lib"}) + rec("lib", "1-1", {"P:lib"}) +
           rec("both", "1-1", {"R:cap", "R:missing", "R:lib"}) + rec("cap-new", "1-1", {"P:cap"}));
    f.load(rec("cap-old", "1-1", {"P:cap"}), 's');
    // Links the requirements to their providers; the counts below look at these links and at the
    // list.
    f.repo->resolveRequires();
    cpkgs_t list;
    PkgManager m(*f.repo, list, PkgManager::Settings());
    EXPECT_EQ(m.countUnsatisfiedRequires(f.get("none")), 0);
    EXPECT_EQ(m.countUnsatisfiedRequires(f.get("one")), 1);
    // cap: an uninstalled resolver first, an installed one second.
    EXPECT_EQ(m.countUnsatisfiedRequires(f.get("both")), 2);
    // Changes the caller's list and not the manager, which sees it at once. For both, lib is now
    // met and only missing, which nothing provides, is left.
    list.push_back(f.get("lib"));
    EXPECT_EQ(m.countUnsatisfiedRequires(f.get("one")), 0);
    EXPECT_EQ(m.countUnsatisfiedRequires(f.get("both")), 1);
}

// The creator may change the list between calls, even to one of the same
// length and last entry: every query sees the list as it is then.
TEST(PkgManagerSelection, QueriesFollowTheListAsTheCreatorChangesIt) {
    LogCapture log;
    RepoFixture f;
    f.load(rec("lib", "1-1", {"P:lib"}) + rec("one", "1-1", {"R:lib"}) + rec("other", "1-1") + rec("last", "1-1") +
           rec("alt", "1-1", {"P:lib"}));
    f.repo->resolveRequires();
    Package* lib = f.get("lib");
    cpkgs_t list{lib, f.get("last")};
    PkgManager m(*f.repo, list, PkgManager::Settings());
    EXPECT_EQ(m.countUnsatisfiedRequires(f.get("one")), 0);
    // lib is in the list and alt is not, which tips the preference to lib. Once the list is
    // replaced the same call must give 0.
    EXPECT_EQ(m.smartGravity(nullptr, lib, f.get("alt"), 1), 1);
    EXPECT_FALSE(m.appendNecessaryPackage(lib));

    // Same length and same last entry as before, so a lookup kept from the earlier calls could not
    // notice the change by those two signs and would still report lib as chosen.
    list = cpkgs_t{f.get("other"), f.get("last")};
    EXPECT_EQ(m.countUnsatisfiedRequires(f.get("one")), 1);
    EXPECT_EQ(m.smartGravity(nullptr, lib, f.get("alt"), 1), 0);
    EXPECT_TRUE(m.appendNecessaryPackage(lib));
    EXPECT_EQ(list, (cpkgs_t{f.get("other"), f.get("last"), lib}));
    // The append above has put lib back into the list, so it wins again, now from the second place
    // and with the sign turned.
    EXPECT_EQ(m.smartGravity(nullptr, f.get("alt"), lib, 1), -1);
}

TEST(PkgManagerSelection, ConflictsWithSelection) {
    LogCapture log;
    RepoFixture f;
    // q names r as a conflict while r names nobody, so asking about r finds the conflict only by
    // reading the declarations of the chosen q.
    f.load(rec("p", "1-1", {"P:p"}) + rec("q", "1-1", {"P:q", "C:r"}) + rec("r", "1-1", {"P:r"}) +
           rec("free", "1-1"));
    f.load(rec("guard", "1-1", {"C:p"}), 's');
    cpkgs_t list{f.get("q")};
    PkgManager m(*f.repo, list, PkgManager::Settings());
    // An installed package declares the conflict; p declares none.
    EXPECT_TRUE(m.conflictsWithSelection(f.get("p")));
    // Either direction against the chosen packages.
    EXPECT_TRUE(m.conflictsWithSelection(f.get("r")));
    EXPECT_FALSE(m.conflictsWithSelection(f.get("free")));
    // With q no longer chosen nothing speaks against r. The installed guard still counts, but its
    // conflict concerns p alone.
    list.clear();
    EXPECT_FALSE(m.conflictsWithSelection(f.get("r")));
}

TEST(PkgManagerSelection, DependsOnlyOn) {
    LogCapture log;
    RepoFixture f;
    // same comes from o and its equal copy, arch from o and an i686 build, and newer only from
    // version 2-1. This separates true copies of o from packages that merely share its name.
    f.load(rec("o", "1-1", {"P:lib", "P:same", "P:arch"}) + rec("o", "1-1", {"P:same"}) +
           rec("third", "1-1", {"P:other"}) + rec("o", "1-1", {"P:arch"}, "i686") + rec("o", "2-1", {"P:newer"}));
    f.load(rec("none", "1-1") + rec("mixed", "1-1", {"R:lib", "R:other"}) + rec("only", "1-1", {"R:lib", "R:same"}) +
           rec("archs", "1-1", {"R:arch"}) + rec("lost", "1-1", {"R:missing"}) +
           rec("versions", "1-1", {"R:same", "R:newer"}));
    // The answer is drawn from the resolved providers, so they must be linked before the first
    // question.
    f.repo->resolveRequires();
    Package* o = f.at(0);
    cpkgs_t list;
    PkgManager m(*f.repo, list, PkgManager::Settings());
    struct Case {
        const char* name;
        bool expected;
    } cases[] = {
        {"none", false},      // requires nothing
        {"lost", false},      // requires nothing that resolves
        {"mixed", false},     // a third package resolves one require
        {"only", true},       // o and its equal copy resolve everything
        {"archs", false},     // a copy in another architecture
        {"versions", false},  // a copy in another version
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One foreign provider is enough for a no: archs fails although o itself offers arch,
        // because the i686 build offers it too.
        EXPECT_EQ(m.dependsOnlyOn(f.get(c.name), o), c.expected);
    }
}

} // namespace

}  // namespace pkg_manager_test
}  // namespace
