// The pass limit of the resolver's driver. With the records of one
// repository every restart black-lists one more of its packages, so the
// limit is met with packages from outside the repository: a start package
// whose providers (outside too) fail, and which black-listing cannot enter
// (it enters the repository's packages equal to the refused one), so every
// pass restarts alike.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"
#include "packages/pkg_manager.h"
#include "tests/packages/tools/log_capture.h"
#include "tests/packages/tools/resolver_fixture.h"

namespace {
namespace pkg_manager_driver_test {

namespace {

using testtools::LogCapture;
using testtools::rec;
using testtools::RepoFixture;

std::unique_ptr<Package> record(const std::string& text) {
    std::string copy = text;
    FILE* f = fmemopen(&copy[0], copy.size(), "r");
    int lines = 0;
    std::unique_ptr<Package> p(Package::createFromCache(f, &lines));
    fclose(f);
    p->setType('u');
    return p;
}

TEST(PkgManagerDriver, EveryPassRestartedEndsAtThePassLimit) {
    LogCapture log;
    RepoFixture f;
    f.load(rec("filler1", "1-1") + rec("filler2", "1-1") + rec("filler3", "1-1"));
    f.settle();
    // q needs cap; x1 to x4 offer it, each with one requirement more than
    // the one before, all of them unresolvable.
    std::unique_ptr<Package> q = record(rec("q", "1-1", {"R:cap"}));
    std::vector<std::unique_ptr<Package>> providers;
    for (int i = 1; i <= 4; ++i) {
        std::string text = "N:x" + std::to_string(i) + "\nV:1\nL:1\n";
        for (int k = 0; k < i; ++k) text += "R:void" + std::to_string(k) + "\n";
        providers.push_back(record(text + "P:cap\nX:\n"));
        q->getRequire(0)->addResolver(providers.back()->getProvide(0));
    }
    cpkgs_t list{q.get()};
    PkgManager m(*f.repo, list, PkgManager::Settings());
    m.os_arch = "x86_64";
    try {
        m.findNecessaryPackages(false);
        FAIL() << "resolved";
    } catch (error& e) {
        EXPECT_EQ(e.e_class, 5);
        EXPECT_EQ(e.message(), Messages::get("err_bad_deps") + "\n");
    }
    // Three passes for a repository of three; the lines of the trials
    // carry their depth marks.
    const std::string text = "\n" + log.text();
    std::size_t restarts = 0;
    for (std::size_t at = 0; (at = text.find("\nUnhappy caught; try to resolve again.", at)) != std::string::npos; ++at)
        ++restarts;
    EXPECT_EQ(restarts, 3u);
    EXPECT_TRUE(log.contains("\npassCount is reached passLimit\n"));
    EXPECT_TRUE(log.contains("\nfindNecessaryPackages(): start pass 2\n"));
    EXPECT_FALSE(log.contains("\nfindNecessaryPackages(): start pass 3\n"));
    EXPECT_EQ(list, cpkgs_t{q.get()});
}

} // namespace

}  // namespace pkg_manager_driver_test
}  // namespace
