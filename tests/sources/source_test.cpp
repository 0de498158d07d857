// The package source base: registration, the two load levels with their
// retry, and taking a source's packages out when it goes.

#include <sstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/error.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "sources/source.h"

namespace {
namespace source_test {

namespace {

// Counts its loads; the brief load can be made to fail.
class CountingSource : public Source {
public:
    explicit CountingSource(Repository* r) : Source(r) {}

    int briefLoads = 0;
    int fullLoads = 0;
    bool failBrief = false;

protected:
    void doGetBrief() override {
        // Counted before the throw, so failed attempts show in the total as well.
        ++briefLoads;
        if (failBrief) throw error(1, 2, 1, 2) << "cannot read the list";
        // The count is part of the name, so a repeated load would add a second package, "brief-2",
        // instead of passing unnoticed.
        repository->adoptPackage(std::unique_ptr<Package>(new Package("brief-" + std::to_string(briefLoads), "1-1")),
                                 this);
    }
    void doGetFull() override { ++fullLoads; }
};

std::string idOf(const Source& s) {
    std::ostringstream out;
    s.putId(out);
    return out.str();
}

TEST(Source, EachLevelLoadsOnce) {
    Repository r;
    CountingSource briefFirst(&r), fullFirst(&r);
    EXPECT_FALSE(briefFirst.isBriefLoaded());
    EXPECT_EQ(briefFirst.getPriority(), 500);

    briefFirst.getBrief();
    briefFirst.getBrief();
    EXPECT_EQ(briefFirst.briefLoads, 1);
    EXPECT_EQ(briefFirst.fullLoads, 0);

    // No brief load was asked for here, yet briefLoads ends at 1: the full load runs the missing
    // brief one itself, and the later getBrief finds it done.
    fullFirst.getFull();
    fullFirst.getFull();
    fullFirst.getBrief();
    EXPECT_EQ(fullFirst.briefLoads, 1);
    EXPECT_EQ(fullFirst.fullLoads, 1);
    EXPECT_TRUE(fullFirst.isBriefLoaded() && fullFirst.isFullLoaded());

    // The repository walks its sources in registration order.
    r.getFull();
    EXPECT_EQ(briefFirst.fullLoads, 1);
    EXPECT_EQ(r.pkgList.size(), 2u);
    EXPECT_EQ(r.pkgList[0]->getSource(), &briefFirst);
}

TEST(Source, FailedLoadIsTriedAgain) {
    Repository r;
    CountingSource s(&r);
    s.failBrief = true;
    EXPECT_THROW(s.getBrief(), error);
    // The full load tries the brief one again and fails with it, so doGetFull is not reached and
    // fullLoads stays 0.
    EXPECT_THROW(s.getFull(), error);
    EXPECT_EQ(s.fullLoads, 0);
    EXPECT_FALSE(s.isBriefLoaded());
    s.failBrief = false;
    s.getFull();
    // One failed getBrief, one failed getFull and the getFull that succeeded make three attempts.
    EXPECT_EQ(s.briefLoads, 3);
    EXPECT_EQ(s.fullLoads, 1);
}

TEST(Source, RegistersAndTakesItsPackagesAlong) {
    // The test keeps ownership of this package and declares it before the repository, so it
    // outlives the list that holds its raw pointer.
    std::unique_ptr<Package> looseOwner(new Package("loose", "1-1"));
    Package* loose = looseOwner.get();
    Repository r;
    r.addPackage(loose, nullptr);
    CountingSource kept(&r);
    Package* keptPackage = nullptr;
    {
        CountingSource gone(&r);
        EXPECT_EQ(r.sources.size(), 2u);
        EXPECT_EQ(r.sources[1], &gone);
        // The loading order fixes the list as loose, kept's package, gone's package, which is why
        // index 1 is kept's below.
        kept.getBrief();
        gone.getBrief();
        gone.getFull();
        keptPackage = r.pkgList[1];
        EXPECT_EQ(r.pkgList.size(), 3u);
        EXPECT_TRUE(idOf(gone).rfind("Package_source_0x", 0) == 0);
        EXPECT_NE(idOf(gone), idOf(kept));
    }
    ASSERT_EQ(r.sources.size(), 1u);
    EXPECT_EQ(r.sources[0], &kept);
    ASSERT_EQ(r.pkgList.size(), 2u);
    EXPECT_EQ(r.pkgList[0], loose);
    EXPECT_EQ(r.pkgList[1], keptPackage);
    // The package of the destroyed source leaves pkgList but is kept among the purged ones with
    // type 'z', while the loose one, which has no source, keeps its type 'n'.
    EXPECT_EQ(r.purgedPackages.size(), 1u);
    EXPECT_EQ((*r.purgedPackages.begin())->getType(), 'z');
    EXPECT_EQ(loose->getType(), 'n');

    // The base needs no download and fetches nothing.
    EXPECT_FALSE(kept.needDownload());
    kept.downloadPackage(keptPackage);
    EXPECT_EQ(r.getPkgVersionFromSystemDirectly("loose"), "");
}

} // namespace

}  // namespace source_test
}  // namespace
