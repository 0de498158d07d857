// The repository: filling it from package-cache records, the lookups, the
// relation caches, the dummy packages, copies, termination and the dump.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/stop.h"
#include "packages/dependency.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "system/opsys.h"
#include "system/progress.h"
#include "tests/packages/tools/log_capture.h"
#include "tests/packages/tools/resolver_fixture.h"
#include "tests/support/test_support.h"

namespace {
namespace repository_test {

namespace {

using testtools::LogCapture;

using testtools::rec;

// A stream over a text.
class TextFile {
public:
    // The text is copied into the object because fmemopen reads straight from the buffer it is
    // given, so that buffer must live as long as the stream. An empty text is opened with length 0
    // over a one-blank literal, and the first read then meets the end of the file.
    explicit TextFile(const std::string& text) : text_(text) {
        f_ = fmemopen(text_.empty() ? const_cast<char*>(" ") : &text_[0], text_.empty() ? 0 : text_.size(), "r");
    }
    // The destructor body runs before the members are destroyed, so the stream is closed while
    // text_ still exists.
    ~TextFile() { fclose(f_); }
    FILE* get() const { return f_; }

private:
    std::string text_;
    FILE* f_;
};

// A source that records what the repository asks of it.
class FakeSource : public RepositorySource {
public:
    // The three arguments are the fixed answers of needDownload, readsSystemPackageDatabase and
    // the prefix of the version lookup. The defaults give a source that takes part in neither.
    explicit FakeSource(bool download = false, bool system = false, std::string version = "")
        : download_(download), system_(system), version_(version) {}
    void getBrief() override {
        // The call is recorded before the possible throw, so a failing call still shows up in the
        // list.
        calls.push_back("brief");
        if (fail) throw error(1, 1, 1, 2) << "brief failed";
    }
    void getFull() override { calls.push_back("full"); }
    bool needDownload() const override { return download_; }
    // The interface makes this method const, which is why the list it appends to is mutable.
    void downloadPackage(Package* p) const override { downloaded.push_back(p->getName().str()); }
    bool readsSystemPackageDatabase() const override { return system_; }
    std::string getPkgVersionFromSystemDirectly(const std::string& name) const override {
        // The prefix tells which source answered: version "A" asked about "x" gives "A:x".
        return version_ + ":" + name;
    }

    std::vector<std::string> calls;
    mutable std::vector<std::string> downloaded;
    bool fail = false;

private:
    bool download_, system_;
    std::string version_;
};

// The stream is closed when this returns, so the whole text has to be consumed within the one
// addFromCache call. With the defaults the records are of type 'u', are appended without a
// duplicate check and have no source.
void load(Repository& r, const std::string& text, Package::type_t type = 'u', Repository::dups_mode_t mode = 0,
          const RepositorySource* source = nullptr) {
    TextFile f(text);
    r.addFromCache(f.get(), type, mode, source);
}

// Gives the first package of that name or null. It goes through findByName, so calling it also
// fills the names cache, and a package put into pkgList behind the repository's back stays unseen.
Package* named(Repository& r, const char* name) {
    PackageRange range = r.findByName(InternedString(name));
    return range.empty() ? nullptr : *range.begin();
}

std::vector<std::string> names(PackageRange range) {
    std::vector<std::string> out;
    for (const Package* p : range) out.push_back(p->getName().str());
    return out;
}

std::string printedPackage(const Package* p) {
    std::ostringstream out;
    p->print(out);
    return out.str();
}

std::vector<std::string> printedList(const std::vector<Package*>& list) {
    std::vector<std::string> out;
    // The type letter follows a tilde, so an ordinary record reads like "a-1-1.noarch~u" and a
    // dummy package ends in "~d".
    for (const Package* p : list) out.push_back(printedPackage(p) + "~" + static_cast<char>(p->getType()));
    return out;
}

// Lists the packages whose provides were matched to a requirement, in resolver order. Each
// resolver is itself a dependency entry, and its master is the package that carries it.
std::vector<std::string> resolverMasters(const Dependency* d) {
    std::vector<std::string> out;
    for (const Dependency* e : d->resolvers) out.push_back(printedPackage(e->master));
    return out;
}

typedef std::vector<std::string> Names;

// ------------------------------------------------------------------ store

TEST(Repository, AddPackageTestsIdentityOnly) {
    // Records added with addPackage stay the caller's.
    std::unique_ptr<Package> aOwner(new Package("a", "1.0-1"));
    // Equal to the first in name and version but a separate object, which is what separates an
    // identity check from a comparison of contents.
    std::unique_ptr<Package> twinOwner(new Package("a", "1.0-1"));
    Package* a = aOwner.get();
    Package* twin = twinOwner.get();
    // Declared after the owners, so it is destroyed before the packages it points to.
    Repository r;
    FakeSource first, second;
    EXPECT_TRUE(r.addPackage(a, &first));
    // The refused call must leave the package untouched, which is why the source is still the
    // first one afterwards.
    EXPECT_FALSE(r.addPackage(a, &second));
    EXPECT_EQ(a->getSource(), &first);
    EXPECT_TRUE(r.addPackage(twin, &second));
    EXPECT_EQ(r.pkgList.size(), 2u);
    // The identity index follows removals as well.
    a->setType('z');
    // Type 'z' marks a package for removal. After the purge the same pointer has to be accepted
    // again, which fails if the identity index still remembers it.
    r.purgeMarkedPackages();
    EXPECT_TRUE(r.addPackage(a, &first));
}

TEST(Repository, EmptyOrBlankFileAddsNothingAndMarksCachesStale) {
    std::unique_ptr<Package> bOwner(new Package("b", "1-1"));
    Repository r;
    load(r, rec("a", "1-1"));
    // This lookup builds the names cache. Without it there would be no valid cache for the direct
    // push_back below to slip past.
    EXPECT_EQ(names(r.findByName(InternedString("a"))), Names{"a"});
    Package* b = bOwner.get();
    r.pkgList.push_back(b);  // not seen by the valid names cache
    EXPECT_TRUE(r.findByName(InternedString("b")).empty());
    // One text has no bytes at all, the other only white space. Neither holds a record, so the
    // count stays at two, yet the load as such has to invalidate the caches.
    for (const char* text : {"", " \n\t\r\n"}) {
        load(r, text);
        EXPECT_EQ(r.pkgList.size(), 2u);
    }
    EXPECT_EQ(names(r.findByName(InternedString("b"))), Names{"b"});
}

// A record that a package tool would read as an option never enters the
// repository, whichever way it comes: read from a package cache or handed
// over by a reader.
TEST(Repository, RecordsThatLookLikeOptionsAreRefused) {
    struct Case {
        const char* what;
        std::string record;
        // For a refused record this is the exact text that the error message must quote.
        std::string refused;  // empty: taken
    } cases[] = {
        {"a plain record", rec("a", "1.0-1"), ""},
        {"a name", "N:--eval=%(touch /x)\nV:1\nL:1\nA:noarch\nX:\n", "--eval=%(touch /x)"},
        {"a file name", "F:-a.rpm\nN:a\nV:1\nL:1\nA:noarch\nX:\n", "-a.rpm"},
        {"an obsoleted name", rec("a", "1.0-1", {"O:--define=x 1"}), "--define=x 1"},
        {"a dash inside a name", rec("a-b", "1.0-1", {"O:c-d"}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // A new repository for each case, so the emptiness check after a refusal concerns this
            // record alone.
            Repository r;
            if (c.refused.empty()) {
                load(r, c.record);
                EXPECT_EQ(r.pkgList.size(), 1u);
                // Accepted records skip the second half too, since that half expects a refusal.
                continue;
            }
            try {
                load(r, c.record);
                ADD_FAILURE() << "taken";
            } catch (const error& e) {
                // The offending value is searched for together with its single quotes, so a
                // message that merely contains it in a longer word does not pass.
                EXPECT_NE(e.message().find("'" + c.refused + "'"), std::string::npos) << e.message();
                EXPECT_EQ(e.e_class, 1);
            }
            EXPECT_TRUE(r.pkgList.empty());
        }
        {
            // The same record made by a reader and handed over.
            Repository r;
            TextFile f(c.record);
            int lines = 0;
            // Built outside the EXPECT_THROW on purpose: reading the record has to succeed, and
            // the refusal has to come from adoptPackage. Ownership moves into that call, so
            // nothing here frees the package afterwards.
            std::unique_ptr<Package> made(Package::createFromCache(f.get(), &lines));
            EXPECT_THROW(r.adoptPackage(std::move(made), nullptr), error);
            EXPECT_TRUE(r.pkgList.empty());
        }
    }
}

TEST(Repository, DuplicateModes) {
    FakeSource mine, other;
    const std::string a1 = rec("a", "1.0-1", {}, "i386");
    // Same name, version and architecture as a1. The extra provide plays no part in the identity
    // of the record; it only makes the second object recognisable later.
    const std::string a1Again = rec("a", "1.0-1", {"P:marker"}, "i386");
    const std::string a1OtherArch = rec("a", "1.0-1", {}, "i686");
    const std::string a1OtherMarked = rec("a", "1.0-1", {"P:marker"}, "i686");
    struct Case {
        const char* what;
        Repository::dups_mode_t mode;
        const RepositorySource* firstSource;
        std::string second;
        // Counts the packages named "a" only; the record "z" comes on top.
        size_t count;
        bool firstKept;      // the first record is still at position 0
        bool markerPresent;  // the second record's object is in the list
    } cases[] = {
        {"mode 0 appends", 0, &mine, a1Again, 2, true, true},
        {"mode 1 drops the new record", 1, &mine, a1Again, 1, true, false},
        {"mode 2 replaces in place", 2, &mine, a1Again, 1, false, true},
        {"mode 2 ignores another source's twin", 2, &other, a1Again, 2, true, true},
        {"other architecture is no duplicate", 1, &mine, a1OtherArch, 2, true, false},
        {"two equal new records of one file", 2, &mine, a1OtherMarked + a1OtherMarked, 3, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Repository r;
        // "z" goes in first so that "a" sits at position 1. A replacement that removed the old
        // record and appended the new one at another place would then be noticed.
        load(r, rec("z", "1-1") + a1, 'u', 0, c.firstSource);
        // Only compared with what stands at position 1 later, never dereferenced, because a
        // replacing load may have retired the object.
        Package* first = r.pkgList[1];
        load(r, c.second, 'u', c.mode, &mine);
        // The last case shows the sum: "z", the i386 record and two equal i686 records make 4,
        // that is 3 + 1. The two new records do not count as duplicates of each other even in mode
        // 2.
        ASSERT_EQ(r.pkgList.size(), c.count + 1);
        EXPECT_EQ(r.pkgList[0]->getName().str(), "z");
        EXPECT_EQ(r.pkgList[1] == first, c.firstKept);
        bool marker = false;
        // The first provide is null for a record without any, so only a record with the marker
        // sets the flag.
        for (const Package* p : r.pkgList) marker = marker || p->getProvide(0) != nullptr;
        EXPECT_EQ(marker, c.markerPresent);
        // Every package of the list is found by name after the load.
        EXPECT_EQ(r.findByName(InternedString("a")).size(), c.count);
    }
}

// A record with a .deb file holds a Debian version, one without a file a
// plain one; "1" and ":1" are one version to the Debian rules only, "1" and
// "!1" to the plain rules only. A full reload replaces each record by its own
// new record, whatever the order: a new record is matched only against the
// records that were there before the reload, never against one the reload
// has just put in place.
TEST(Repository, FullReloadOfDebianAndPlainTwinsKeepsEach) {
    FakeSource mine;
    struct Record {
        std::string text, file;
    };
    // The file name serves as the identity of each record. Without an F: line it is derived from
    // name and version, so name "a" with version ":1" gives "dummy_filename_a-:1.rpm".
    const Record debOne{"F:a_1.deb\nN:a\nV:1\nA:noarch\nX:\n", "a_1.deb"},
        debEmptyEpoch{"F:a_1.deb\nN:a\nV::1\nA:noarch\nX:\n", "a_1.deb"},
        plainOne{"N:a\nV:1\nA:noarch\nX:\n", "dummy_filename_a-1.rpm"},
        plainEmptyEpoch{"N:a\nV::1\nA:noarch\nX:\n", "dummy_filename_a-:1.rpm"},
        plainBang{"N:a\nV:!1\nA:noarch\nX:\n", "dummy_filename_a-!1.rpm"};
    // Each combination is listed in every order, because a wrong match against a freshly placed
    // record would depend on which record comes first.
    const std::vector<std::vector<Record>> lists = {
        {debOne, plainEmptyEpoch},
        {plainEmptyEpoch, debOne},
        {debEmptyEpoch, plainOne},
        {plainOne, debEmptyEpoch},
        {debOne, plainOne, plainBang},
        {debOne, plainBang, plainOne},
        {plainOne, debOne, plainBang},
        {plainOne, plainBang, debOne},
        {plainBang, debOne, plainOne},
        {plainBang, plainOne, debOne},
    };
    for (const std::vector<Record>& list : lists) {
        std::string text;
        for (const Record& record : list) text += record.text;
        SCOPED_TRACE(text);
        Repository r;
        load(r, text, 'u', Repository::dups_append, &mine);
        // A copy of the pointers, since the reload changes pkgList itself. They are used for
        // comparison only.
        const std::vector<Package*> before = r.pkgList;
        load(r, text, 'u', Repository::dups_replace_own, &mine);
        ASSERT_EQ(r.pkgList.size(), list.size());
        // Checks position as well as presence. For the first list, slot 0 must again hold
        // "a_1.deb" and slot 1 "dummy_filename_a-:1.rpm"; a swap or a doubled record would keep
        // the size right and fail here.
        for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(r.pkgList[i]->getFileName(), list[i].file) << i;
        for (const Package* old : before)
            EXPECT_EQ(std::count(r.pkgList.begin(), r.pkgList.end(), old), 0) << "an old record stayed";
        EXPECT_EQ(r.findByName(InternedString("a")).size(), list.size());
    }
}

TEST(Repository, ReplacementMarksRelationCachesStale) {
    FakeSource mine;
    Repository r;
    load(r, rec("app", "1-1", {"R:lib"}) + rec("lib", "1-1", {"P:lib"}), 'u', 0, &mine);
    Package* app = named(r, "app");
    // Fills the requires cache with a pointer to the present "lib". The replacement below has to
    // make that cache stale, or the next query would return the old object.
    EXPECT_EQ(names(r.getRequiresOf(app)), Names{"lib"});
    Package* oldLib = named(r, "lib");
    load(r, rec("lib", "1-1", {"P:lib", "P:extra"}), 'u', 2, &mine);
    PackageRange now = r.getRequiresOf(app);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(*now.begin(), oldLib);
    // The new record takes over the slot of the old one, so "lib" is still at position 1 behind
    // "app".
    EXPECT_EQ(*now.begin(), r.pkgList[1]);
    // The old record had a single provide, so a second one proves that the reloaded data is in
    // place.
    EXPECT_NE(r.pkgList[1]->getProvide(1), nullptr);
}

TEST(Repository, LookupsByName) {
    Repository r;
    // Two records share version 2.0-1 and differ only in their provide, which tells later which of
    // the equals a lookup picked.
    load(r, rec("a", "1.0-1", {"P:first"}) + rec("a", "2.0-1", {"P:second"}) + rec("a", "2.0-1", {"P:third"}) +
                rec("a", "0.5-1"));
    // Type 's' makes these the installed packages. Both have version 3.0-1, the highest of all,
    // and differ in architecture.
    load(r, rec("a", "3.0-1", {"P:inst-low"}, "x86_64") + rec("a", "3.0-1", {"P:inst-late"}, "i386"), 's');
    load(r, rec("b", "1-1"), 'u');

    Package* newest = r.findNewestByName("a");
    ASSERT_NE(newest, nullptr);
    // Both installed records tie at 3.0-1, and the earlier one is returned.
    EXPECT_EQ(newest->getProvide(0)->getKey(), "inst-low");
    EXPECT_EQ(r.findNewestByName("nothing"), nullptr);

    // Of equal highest versions the first wins here...
    Repository u;
    load(u, rec("a", "2.0-1", {"P:second"}) + rec("a", "2.0-1", {"P:third"}) + rec("a", "1.0-1"));
    EXPECT_EQ(u.findNewestByName("a")->getProvide(0)->getKey(), "second");
    // All records of this repository are of type 'u', so there is no installed package to find.
    EXPECT_EQ(u.getInstalledPackage(InternedString("a")), nullptr);
    // ...and the last among installed packages.
    EXPECT_EQ(r.getInstalledPackage(InternedString("a"))->getProvide(0)->getKey(), "inst-late");

    Package* first = r.pkgList[0];
    // The start is 1.0-1 and the answer is 3.0-1, not 2.0-1: the lookup goes to the newest version
    // rather than to the next higher one.
    EXPECT_EQ(r.findNewerByName(first)->getProvide(0)->getKey(), "inst-low");
    // Another record has the same version 3.0-1, but an equal version is not a newer one.
    EXPECT_EQ(r.findNewerByName(newest), nullptr);

    Version two("2.0-1");
    // Name, version and architecture must all match, and the first of the two equal 2.0-1 records
    // is taken.
    Package* found = r.findPackage(InternedString("a"), two, "noarch");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getProvide(0)->getKey(), "second");
    // An i386 package "a" exists, but with version 3.0-1, so the combination is not found.
    EXPECT_EQ(r.findPackage(InternedString("a"), two, "i386"), nullptr);
}

TEST(Repository, ProvidersByKey) {
    Repository r;
    load(r, rec("a", "1-1", {"P:cap = 1.0", "P:/usr/bin/cap", "m:33261", "5:"}) + rec("b", "2-1", {"P:cap = 2.0"}) +
                rec("c", "3-1", {"P:cap"}));
    DependencyLogical req("cap >= 2.0", nullptr);
    DependencyRange range = r.getProvidersOf(&req);
    // The lookup goes by the key alone. "cap = 1.0" from package a does not meet ">= 2.0" and is
    // returned all the same.
    ASSERT_EQ(range.size(), 3u);  // the caller matches versions itself
    EXPECT_EQ((*range.begin())->master->getName().str(), "a");
    // The newest is judged by the version of the package, not of the provide: c is 3-1 and wins
    // although its "cap" has no version, while b provides "cap = 2.0".
    EXPECT_EQ(r.findNewestProvider("cap")->getName().str(), "c");
    EXPECT_EQ(r.findNewestProvider("none"), nullptr);
    // Self-provides are not filed.
    DependencyLogical self("a", nullptr);
    EXPECT_TRUE(r.getProvidersOf(&self).empty());
}

TEST(Repository, PurgeAndCopies) {
    Repository r;
    load(r, rec("a", "1-1") + rec("b", "1-1", {"P:bcap"}) + rec("c", "1-1"));
    // Fills the names cache before the purge; the stale lookup further down depends on it.
    EXPECT_EQ(r.findByName(InternedString("b")).size(), 1u);
    Package* b = named(r, "b");

    Repository copy(r);
    // The addition must stay within the copy: its list and its names cache gain "d", those of the
    // original do not.
    copy.adoptPackage(std::unique_ptr<Package>(new Package("d", "1-1")), nullptr);
    EXPECT_EQ(r.pkgList.size(), 3u);
    EXPECT_TRUE(r.findByName(InternedString("d")).empty());
    EXPECT_EQ(copy.findByName(InternedString("d")).size(), 1u);

    b->setType('z');
    r.purgeMarkedPackages();
    EXPECT_EQ(printedList(r.pkgList), (Names{"a-1-1.noarch~u", "c-1-1.noarch~u"}));
    // A purged package is remembered here, and the object is still readable through the old cache
    // entry below.
    EXPECT_EQ(r.purgedPackages.count(b), 1u);
    // The caches stay as they were: the purged package is still found, as 'z'.
    PackageRange stale = r.findByName(InternedString("b"));
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ((*stale.begin())->getType(), 'z');
    // The copy shares the package objects, not the list.
    EXPECT_EQ(copy.pkgList.size(), 4u);
}

// ---------------------------------------------------------------- sources

TEST(Repository, SourcesInRegistrationOrder) {
    // Still registered when the repository goes, so they must outlive it.
    FakeSource plain, sysA(false, true, "A"), sysB(false, true, "B");
    Repository r;
    // With no source registered the answer is an empty string and not an error.
    EXPECT_EQ(r.getPkgVersionFromSystemDirectly("x"), "");
    r.registerSource(&plain);
    r.registerSource(&sysA);
    r.registerSource(&sysB);
    // Registering a source again changes nothing, so the count stays at three.
    r.registerSource(&plain);
    EXPECT_EQ(r.sources.size(), 3u);
    // The plain source was registered first but does not read the system database, so it is passed
    // over and sysA answers.
    EXPECT_EQ(r.getPkgVersionFromSystemDirectly("x"), "A:x");
    r.unregisterSource(&sysA);
    EXPECT_EQ(r.getPkgVersionFromSystemDirectly("x"), "B:x");

    r.getFull();
    // Exactly one entry, which also shows that the second registration does not lead to a second
    // call.
    EXPECT_EQ(plain.calls, Names{"full"});
    // An error of one source ends the walk.
    plain.fail = true;
    EXPECT_THROW(r.getBrief(), error);
    // The plain source comes first and throws, so sysB never receives the brief call and its list
    // still holds only the earlier full one.
    EXPECT_EQ(sysB.calls, Names{"full"});
}

TEST(Repository, DownloadPackagesOfSourcesThatNeedIt) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root for a private status record";
    // The body runs in a child process, so its checks use CHILD_ASSERT and reach the test through
    // the exit status, which has to be 0.
    int status = testsupport::run_isolated([] {
        Repository r;
        FakeSource fetch(true), local(false);
        load(r, rec("a", "1-1") + rec("b", "1-1"), 'u', 0, &fetch);
        load(r, rec("c", "1-1"), 'u', 0, &local);
        load(r, rec("d", "1-1"), 'u', 0, nullptr);
        // Reversed to d, c, b, a, so that the expected order "b", "a" shows that the downloads
        // follow the given list and not the repository. c has a source that needs no download, and
        // d has no source at all.
        cpkgs_t list(r.pkgList.rbegin(), r.pkgList.rend());
        r.downloadPackages(list);
        CHILD_ASSERT((fetch.downloaded == Names{"b", "a"}));
        CHILD_ASSERT(local.downloaded.empty());
        StatusShm shm;
        CHILD_ASSERT(shm.record()->stage == 3);
        // Only the packages really fetched count as steps: two out of a list of four. The title is
        // that of the last one.
        CHILD_ASSERT(shm.record()->step == 2);
        CHILD_ASSERT(std::string(shm.record()->step_title) == "File downloading a");
        // Nothing to fetch: the stage has no steps.
        r.downloadPackages(cpkgs_t{r.pkgList[2]});
        StatusShm again;
        CHILD_ASSERT(again.record()->step_n == 0 && again.record()->step == 0);
    });
    EXPECT_EQ(status, 0);
}

// --------------------------------------------------------------- requires

TEST(RepositoryRelations, ProvidersAndRequirers) {
    Repository r;
    load(r, rec("app", "1-1", {"R:cap >= 1.0", "R:other", "R:cap"}) + rec("b", "1-1", {"P:cap = 1.0", "P:other"}) +
                rec("c", "1-1", {"P:cap = 0.5"}) + rec("d", "1-1", {"P:cap"}));
    Package* app = named(r, "app");
    r.resolveRequires();
    // For "cap >= 1.0", b's 1.0 fits, c's 0.5 is too low, and d's provide without a version
    // satisfies a versioned requirement.
    EXPECT_EQ(resolverMasters(app->getRequire(0)), (Names{"b-1-1.noarch", "d-1-1.noarch"}));
    // The third requirement names no version, so c joins in.
    EXPECT_EQ(resolverMasters(app->getRequire(2)), (Names{"b-1-1.noarch", "c-1-1.noarch", "d-1-1.noarch"}));
    // One entry per match one way, one per pair the other way.
    EXPECT_EQ(names(r.getRequiresOf(app)), (Names{"b", "d", "b", "b", "c", "d"}));
    // Package b meets three requirements of app, yet app is listed once.
    EXPECT_EQ(names(r.getRequirersOf(named(r, "b"))), Names{"app"});
    EXPECT_EQ(names(r.getRequirersOf(named(r, "c"))), Names{"app"});
    EXPECT_TRUE(r.getRequiresOf(named(r, "b")).empty());
    EXPECT_TRUE(r.unresolvedRequires.empty());
}

TEST(RepositoryRelations, OwnProvideRemovesTheRequirement) {
    LogCapture log;
    Repository r;
    // The package provides both cap and cap2 itself, so these two requirements are dropped and
    // "lib" moves up from index 2 to index 0.
    load(r, rec("a", "1-1", {"R:cap", "R:cap2", "R:lib", "P:cap2", "P:cap"}) + rec("b", "1-1", {"P:cap"}) +
                rec("l", "1-1", {"P:lib"}));
    Package* a = named(r, "a");
    r.resolveRequires();
    ASSERT_NE(a->getRequire(0), nullptr);
    EXPECT_EQ(a->getRequire(0)->getKey(), "lib");
    EXPECT_EQ(a->getRequire(1), nullptr);
    EXPECT_EQ(names(r.getRequiresOf(a)), Names{"l"});
    // b also provides cap, but the requirement was removed instead of being resolved, so no link
    // to b arises.
    EXPECT_TRUE(r.getRequirersOf(named(r, "b")).empty());
    EXPECT_FALSE(log.contains("unresolved"));
    // A later pass does not see it again.
    r.resolveRequires();
    EXPECT_EQ(a->getRequire(1), nullptr);
}

TEST(RepositoryRelations, UnresolvedRequirements) {
    // This is a static call and not tied to the repository below, hence a name that no other
    // record is likely to use.
    Dependency::addIgnored("qv-test-ignored-name");
    LogCapture log;
    Repository r;
    // "a-only-new" is provided only by another version of the same package name. That does not
    // count as a solution, so a warning is expected for it as well.
    load(r, rec("a", "1-1", {"R:qv-test-ignored-name", "R:missing-one", "R:a-only-new", "R:missing-two"}) +
                rec("a", "2-1", {"P:a-only-new"}));
    // The installed package gets its warning in the log but no entry in unresolvedRequires, which
    // is why the size below is 1.
    load(r, rec("inst", "1-1", {"R:missing-three"}), 's');
    r.resolveRequires();
    Package* a1 = r.pkgList[0];
    ASSERT_EQ(r.unresolvedRequires.size(), 1u);
    // Checked with count before the subscript is used, because the subscript of a map would create
    // a missing entry.
    ASSERT_EQ(r.unresolvedRequires.count(a1), 1u);
    // Only one requirement is kept for each package, the first that failed; the later ones appear
    // in the log alone.
    EXPECT_EQ(r.unresolvedRequires[a1]->getKey(), "missing-one");
    EXPECT_TRUE(log.contains("Warning: unresolved requires 'missing-one' from a-1-1.noarch\n"));
    EXPECT_TRUE(log.contains("Warning: unresolved requires 'a-only-new' from a-1-1.noarch\n"));
    EXPECT_TRUE(log.contains("Warning: unresolved requires 'missing-three' from inst-1-1.noarch\n"));
    EXPECT_FALSE(log.contains("qv-test-ignored-name"));
    // The entry stays once the requirement is met.
    r.adoptPackage(std::unique_ptr<Package>(new Package("fill", "1-1")), nullptr);
    // The package was appended by the adoption, so it is the last of the list. The next pass has
    // to see a provide that was added after the package joined.
    r.pkgList.back()->addProvide("missing-one");
    r.resolveRequires();
    EXPECT_EQ(r.unresolvedRequires[a1]->getKey(), "missing-one");
}

// -------------------------------------------------------------- conflicts

TEST(RepositoryRelations, DeclaredConflicts) {
    Repository r;
    load(r, rec("a", "1-1", {"P:a", "C:b < 2", "C:a", "C:bee"}) + rec("b", "1-1", {"P:b = 1-1", "P:bee"}) +
                rec("c", "1-1", {"P:b = 3-1"}));
    Package* a = named(r, "a");
    Package* b = named(r, "b");
    // b matches twice, by "b < 2" with its version 1-1 and by "bee", but is listed once. a is its
    // own conflict through "C:a" and "P:a". c provides b as 3-1, outside the range.
    EXPECT_EQ(names(r.getConflictsOf(a)), (Names{"b", "a"}));
    EXPECT_TRUE(r.isConflicting(a, b));
    // A declared conflict runs one way: only a names b.
    EXPECT_FALSE(r.isConflicting(b, a));
    EXPECT_TRUE(r.isConflicting(a, a));
    EXPECT_FALSE(r.isConflicting(a, named(r, "c")));
    EXPECT_EQ(names(r.getConflictersOf(b)), Names{"a"});
}

TEST(RepositoryRelations, FileConflicts) {
    // Two different sums are enough for the rule. In a record, a "5:" line belongs to the "P:"
    // path before it.
    const char* md5a = "5:0123456789abcdef0123456789abcdef";
    const char* md5b = "5:ffffffffffffffffffffffffffffffff";
    LogCapture log;
    Repository r;
    load(r, rec("a", "1-1", {"P:/usr/bin/tool", "m:33261", md5a, "P:/usr/share/doc", "m:16877", "5:",
                             "P:/usr/lib/link", "m:41471", "5:target-one", "P:/usr/lib/same", "m:33188", md5a}) +
                rec("b", "1-1", {"P:/usr/bin/tool", "m:33261", md5b, "P:/usr/share/doc", "m:16877", "5:",
                                 "P:/usr/lib/same", "m:33188", md5a}) +
                rec("c", "1-1", {"P:/usr/lib/link", "m:41471", "5:target-two"}) +
                rec("d", "1-1", {"P:/usr/lib/same", "m:33188", md5a}));
    Package* a = named(r, "a");
    Package* b = named(r, "b");
    Package* c = named(r, "c");
    Package* d = named(r, "d");
    EXPECT_TRUE(r.isConflicting(a, b));
    // Unlike a declared conflict, one found by files holds in both directions.
    EXPECT_TRUE(r.isConflicting(b, a));
    // The two share only /usr/lib/link, with "target-one" on one side and "target-two" on the
    // other; that difference counts like a different sum.
    EXPECT_TRUE(r.isConflicting(a, c));
    EXPECT_TRUE(r.isConflicting(c, a));
    // They share only /usr/lib/same with the same sum, and equal contents are no conflict.
    EXPECT_FALSE(r.isConflicting(a, d));
    EXPECT_FALSE(r.isConflicting(b, d));
    // No record has a "C:" line, so these entries come from the file comparison alone.
    EXPECT_EQ(names(r.getConflictsOf(a)), (Names{"b", "c"}));
    EXPECT_TRUE(log.contains("Warning: packages conflict by files detected: package a-1-1.noarch\n"
                             "  conflict with package b-1-1.noarch\n"
                             "  both have file /usr/bin/tool with different md5 sum.\n"));
}

TEST(RepositoryRelations, FileConflictsBetweenVersionsOfOneName) {
    const char* md5a = "5:0123456789abcdef0123456789abcdef";
    const char* md5b = "5:ffffffffffffffffffffffffffffffff";
    struct Case {
        const char* versionB;
        const char* archB;
        bool conflict;
    } cases[] = {
        {"2-1", "i686", true},    // other version and architecture
        {"2-1", "i386", false},   // same architecture
        {"1-1", "i686", false},   // same version
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.versionB) + "." + c.archB);
        Repository r;
        // The path is the same and the sums differ in each case, so the file rule would always
        // apply; what varies is whether two packages of one name are compared at all. That needs
        // both another version and another architecture.
        load(r, rec("p", "1-1", {"P:/bin/p", "m:33261", md5a}, "i386") +
                    rec("p", c.versionB, {"P:/bin/p", "m:33261", md5b}, c.archB));
        EXPECT_EQ(r.isConflicting(r.pkgList[0], r.pkgList[1]), c.conflict);
        EXPECT_EQ(r.isConflicting(r.pkgList[1], r.pkgList[0]), c.conflict);
    }
}

// -------------------------------------------------------------- obsoletes

TEST(RepositoryRelations, ObsoletesAndSuseRule) {
    for (bool suse : {false, true}) {
        SCOPED_TRACE(suse ? "SuSE" : "Debian");
        // The vendor override and the rule flag are static, so each vendor gets its own child
        // process and leaves nothing behind for other tests.
        int status = testsupport::run_in_child([suse] {
            // Set before the repository is created and asked for obsoletes, since the rule depends
            // on it.
            Opsys::override_os_vendor = suse ? "SuSE" : "Debian";
            LogCapture log;
            Repository r;
            // Both b and x provide "x", but only one bears the name. The record "new" 0-1 provides
            // what "new" 1-1 obsoletes, and is still not expected in the result because it has the
            // same name.
            load(r, rec("new", "1-1", {"O:x", "O:new"}) + rec("b", "1-1", {"P:x"}) + rec("x", "1-1", {"P:x"}) +
                        rec("new", "0-1", {"P:new"}));
            Package* n = named(r, "new");
            // Under the SuSE rule an obsoletes entry hits only the package named x; under the
            // general rule it hits every provider, so b as well.
            CHILD_ASSERT((names(r.getObsoletedBy(n)) == (suse ? Names{"x"} : Names{"b", "x"})));
            CHILD_ASSERT(r.getObsoleterOf(named(r, "x")) == n);
            CHILD_ASSERT((r.getObsoleterOf(named(r, "b")) == (suse ? nullptr : n)));
            CHILD_ASSERT(Repository::suseObsoletesRule == suse);
            // Comparing with the flag checks both sides: the warning must appear under the SuSE
            // rule and must be absent otherwise.
            CHILD_ASSERT(log.contains("Warning: ignore obsolete package b-1-1.noarch by package new-1-1.noarch "
                                      "because it not supporting on this system\n") == suse);
            CHILD_ASSERT(log.contains("Warning: SuSE have patched rpm") == suse);
            // A remover keeps the general rule.
            Package* remover = r.addRemoverFor("x");
            CHILD_ASSERT((names(r.getObsoletedBy(remover)) == Names{"b", "x"}));
            // For SuSE the remover is the only obsoleter of b, since the entry of "new" was
            // ignored. Otherwise both are listed, in the order in which they were added.
            CHILD_ASSERT((names(r.getObsoletersOf(named(r, "b"))) == (suse ? Names{"dummy_obsoleter_x"}
                                                                               : Names{"new", "dummy_obsoleter_x"})));
        });
        EXPECT_EQ(status, 0);
    }
}

// ----------------------------------------------------------- dummy packages

TEST(RepositoryRelations, Removers) {
    LogCapture log;
    Repository r;
    load(r, rec("b", "1-1", {"P:x"}) + rec("x", "2-1"));
    Package* remover = r.addRemoverFor("x");
    // A second request for the same name returns the existing dummy, so the list holds two loaded
    // packages and one remover.
    EXPECT_EQ(r.addRemoverFor("x"), remover);
    EXPECT_EQ(r.pkgList.size(), 3u);
    EXPECT_EQ(printedList({remover}), Names{"dummy_obsoleter_x-0.0~d"});
    EXPECT_EQ(remover->getFileName(), "dummy_remover_for_x");
    EXPECT_EQ(remover->getSource(), nullptr);
    // Only packages providing x by an explicit entry: x itself has none.
    EXPECT_EQ(names(r.getObsoletedBy(remover)), Names{"b"});
    EXPECT_EQ(r.getObsoleterOf(named(r, "b")), remover);
    const std::string text = log.text();
    // Equal first and last positions mean that the line is not logged a second time by the
    // repeated call.
    EXPECT_EQ(text.find("addRemoverFor: add package for obsolete x\n"),
              text.rfind("addRemoverFor: add package for obsolete x\n"));
    // With a valid obsoletes cache the remover's entries go straight in.
    Repository v;
    load(v, rec("b", "1-1", {"P:y"}));
    // This query has to come before addRemoverFor: it builds the obsoletes cache, which the new
    // remover must then extend.
    EXPECT_EQ(v.getObsoleterOf(named(v, "b")), nullptr);
    Package* y = v.addRemoverFor("y");
    EXPECT_EQ(v.getObsoleterOf(named(v, "b")), y);
    EXPECT_EQ(v.removers.at("y"), y);
}

TEST(RepositoryRelations, Requirers) {
    LogCapture log;
    Repository r;
    // The epoch decides here: 1:2.0-3 is newer than 1.0-1, and each record provides "lib" with its
    // own version.
    load(r, rec("lib", "1:2.0-3", {"P:lib = 1:2.0-3"}) + rec("lib", "1.0-1", {"P:lib = 1.0-1"}));
    Package* versioned = r.addRequirerFor("comp", "lib", true);
    Package* plain = r.addRequirerFor("comp", "lib", false);
    Package* missing = r.addRequirerFor("comp", "absent", true);
    // The versioned flag is part of what identifies a requirer, so the same two names with and
    // without it give two packages.
    EXPECT_NE(versioned, plain);
    EXPECT_EQ(printedList({versioned}), Names{"dummy_requirer_lib-1.2.3~d"});
    EXPECT_EQ(versioned->getFileName(), "dummy_package_of_comp_comp_for_require_lib");
    std::ostringstream text;
    versioned->getRequire(0)->print(text);
    // The version comes from the newest "lib" in the repository at the time of the call.
    EXPECT_EQ(text.str(), "lib = 1:2.0-3");
    EXPECT_EQ(plain->getRequire(0)->getKey(), "lib");
    // Nothing named "absent" exists to take a version from, so the name is required on its own
    // although a versioned one was asked for.
    EXPECT_EQ(missing->getRequire(0)->getKey(), "absent");
    EXPECT_TRUE(log.contains("addRequirerFor: add versioned require: lib = 1:2.0-3\n"));
    EXPECT_TRUE(log.contains("addRequirerFor: add package for require absent\n"));
    EXPECT_EQ(r.pkgList.size(), 5u);
    // The requirers resolve to the newest package only when versioned.
    EXPECT_EQ(r.getRequiresOf(versioned).size(), 1u);
    EXPECT_EQ(r.getRequiresOf(plain).size(), 2u);
    // The two queries above have run the resolving pass, which is what files this entry.
    EXPECT_EQ(r.unresolvedRequires.count(missing), 1u);
}

// -------------------------------------------------------------- termination

// A stream that serves its pieces one read at a time and asks for the
// run's termination before it serves the second.
FILE* terminatingStream(std::vector<std::string>* pieces) {
    cookie_io_functions_t io{};
    io.read = [](void* cookie, char* buf, size_t size) -> ssize_t {
        auto* list = static_cast<std::vector<std::string>*>(cookie);
        // The counter is static and shared by all streams made here, so a process can use this
        // function for one stream only.
        static size_t served = 0;
        if (served >= list->size()) return 0;
        // The request is made while the second piece is being fetched, so the first record has
        // already been delivered in full.
        if (served == 1) requestTermination(SIGTERM);
        std::string& piece = (*list)[served];
        // A piece longer than the buffer is served in parts: the served bytes are cut off, and the
        // counter moves on only when the piece is empty.
        size_t n = std::min(size, piece.size());
        std::memcpy(buf, piece.data(), n);
        piece.erase(0, n);
        if (piece.empty()) ++served;
        return static_cast<ssize_t>(n);
    };
    return fopencookie(pieces, "r", io);
}

TEST(RepositoryTermination, FillStopsAndRebuildsStayStale) {
    // A termination request and the counter of the stream last for the whole process, so the
    // scenario gets a child of its own.
    int status = testsupport::run_in_child([] {
        LogCapture log;
        FakeSource mine;
        Repository r;
        load(r, rec("app", "1-1", {"R:lib"}) + rec("lib", "1-1", {"P:lib"}), 'u', 0, &mine);
        Package* app = named(r, "app");
        // Builds the requires cache with a pointer to the first "lib", so a load that is stopped
        // halfway has something to invalidate.
        CHILD_ASSERT(r.getRequiresOf(app).size() == 1);
        // A replacing load stopped after its first record.
        std::vector<std::string> pieces{rec("lib", "1-1", {"P:lib"}), rec("more", "1-1")};
        FILE* f = terminatingStream(&pieces);
        bool stopped = false;
        try {
            // The stop surfaces as an error thrown out of the load, and the flag records that it
            // really happened.
            stop_answered([&] { r.addFromCache(f, 'u', 2, &mine); });
        } catch (const error&) {
            stopped = true;
        }
        fclose(f);
        CHILD_ASSERT(stopped);
        // The count shows that "more" was not added; "lib" keeps its slot whether or not its
        // replacement came through.
        CHILD_ASSERT(r.pkgList.size() == 2);
        // Without the reset the pending request would also stop the steps that follow.
        resetTermination();
        // A pass stopped by the request leaves the requires cache stale.
        requestTermination(SIGTERM);
        bool passStopped = false;
        try {
            stop_answered([&] { r.resolveRequires(); });
        } catch (const error&) {
            passStopped = true;
        }
        CHILD_ASSERT(passStopped);
        resetTermination();
        PackageRange now = r.getRequiresOf(app);
        // The cache must be rebuilt from the current list. Comparing with position 1 rules out an
        // answer left over from before the load or from the stopped pass.
        CHILD_ASSERT(now.size() == 1 && *now.begin() == r.pkgList[1]);
        CHILD_ASSERT(r.getRequirersOf(r.pkgList[1]).size() == 1);
    });
    EXPECT_EQ(status, 0);
}

// ------------------------------------------------------------- diagnostics

TEST(Repository, DumpStatRefusesLinksAndForeignFiles) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root for a private /tmp";
    // The fixed file names under /tmp and the change of owner call for a private /tmp and root
    // rights, hence the isolated child.
    int status = testsupport::run_isolated([] {
        Repository r;
        load(r, rec("a", "1-1", {}, "i386"), 's');
        testsupport::write_file("/tmp/target", "kept");
        // The argument of dumpStat becomes part of the file name, so this link stands exactly
        // where the dump would be written.
        CHILD_ASSERT(symlink("/tmp/target", "/tmp/libvc3_package_names_link.txt") == 0);
        r.dumpStat("link");
        CHILD_ASSERT(testsupport::read_file("/tmp/target") == "kept");

        testsupport::write_file("/tmp/libvc3_package_names_foreign.txt", "theirs");
        // The file now belongs to another user than the one running the test, and the dump has to
        // leave its contents alone.
        CHILD_ASSERT(chown("/tmp/libvc3_package_names_foreign.txt", 65534, 65534) == 0);
        r.dumpStat("foreign");
        CHILD_ASSERT(testsupport::read_file("/tmp/libvc3_package_names_foreign.txt") == "theirs");

        // Longer on purpose: if the file were overwritten without being truncated, the tail of the
        // old text would remain and the comparison would fail.
        testsupport::write_file("/tmp/libvc3_package_names_own.txt", "old contents that are longer");
        r.dumpStat("own");
        std::ostringstream expected;
        // A dump line is the address of the package, its printed form, a space and the type after
        // a tilde. The address differs from run to run, so the expected text is built here in the
        // same process.
        expected << static_cast<const void*>(r.pkgList[0]) << " a-1-1.i386 ~s\n";
        CHILD_ASSERT(testsupport::read_file("/tmp/libvc3_package_names_own.txt") == expected.str());
    });
    EXPECT_EQ(status, 0);
}

} // namespace

}  // namespace repository_test
}  // namespace
