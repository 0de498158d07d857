// The configuration source and the package-cache source.
#include "sources/source_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "sources/source_sys_cache.h"
#include "tests/sources/system_sources.h"
#include "tests/support/test_support.h"

namespace {
namespace source_config_test {

namespace {

std::vector<std::string> names(Repository& r, const RepositorySource& source) {
    std::vector<std::string> out;
    for (Package* p : systest::packages_of(r, &source)) out.push_back(p->getName().str());
    return out;
}

TEST(SourceConfig, FullLoadEmptiesIt) {
    for (bool briefFirst : {false, true}) {
        SCOPED_TRACE(briefFirst);
        // The records stay their maker's (a build description's).
        Package a("a", "1.0-1"), b("b", "2.0-1"), c("c", "1.0-1");
        Repository r;
        SourceConfig config(&r);
        SourceConfig other(&r);
        config.addPackage(&a);
        config.addPackage(&b);
        other.addPackage(&c);
        EXPECT_EQ(names(r, config), (std::vector<std::string>{"a", "b"}));
        if (briefFirst) {
            config.getBrief();
            EXPECT_EQ(names(r, config), (std::vector<std::string>{"a", "b"}));
        }
        config.getFull();
        EXPECT_TRUE(names(r, config).empty());
        EXPECT_EQ(names(r, other), std::vector<std::string>{"c"});
        EXPECT_FALSE(config.needDownload());
    }
}

class SourceSysCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log::summary.str("");
        path = dir.file("cache file");
    }
    testsupport::TempDir dir;
    std::string path;
    Repository r;
};

TEST_F(SourceSysCacheTest, ReadsEveryRecordAsInstalled) {
    testsupport::write_file(path, "N:a\nV:1.0-1\nX:\nN:a\nV:1.0-1\nX:\n\nN:b\nV:2\nX:\n");
    SourceSysCache cache(&r, path);
    cache.getBrief();
    EXPECT_EQ(names(r, cache), (std::vector<std::string>{"a", "a", "b"}));  // no duplicate test
    for (Package* p : r.pkgList) EXPECT_EQ(p->getType(), 's');
    cache.getFull();
    EXPECT_EQ(r.pkgList.size(), 3u);
}

TEST_F(SourceSysCacheTest, MissingFile) {
    SourceSysCache cache(&r, path);
    const std::string text = testsupport::formatted("err_syscache_open", path);
    testsupport::expect_error([&] { cache.getBrief(); }, text, 4, 1, 1, 2);
    EXPECT_NE(Log::summary.str().find(text + ": No such file or directory\n"), std::string::npos) << Log::summary.str();
    EXPECT_FALSE(cache.isBriefLoaded());
}

TEST_F(SourceSysCacheTest, MalformedFileKeepsTheRecordsBefore) {
    testsupport::write_file(path, "N:good\nV:1.0\nX:\nN:bad\nV:1\nM:abc\nX:\nN:never\nV:1\nX:\n");
    SourceSysCache cache(&r, path);
    testsupport::expect_error([&] { cache.getBrief(); }, testsupport::formatted("err_syscache_read", path), 4, 1, 1, 2);
    EXPECT_NE(Log::summary.str().find("Error: Error in Package::createFromCache"), std::string::npos)
        << Log::summary.str();
    EXPECT_EQ(names(r, cache), std::vector<std::string>{"good"});
}

}  // namespace

}  // namespace source_config_test
}  // namespace
