// The build file guard: a list of guards released in the normal course
// does nothing; released while a failure unwinds, each guard fetches its
// file again and reports a change.

#include <stdexcept>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "catalogue/product_inf3_file_guard.h"
#include "common/error.h"
#include "system/progress.h"
#include "tests/sources/fixture.h"

namespace {
namespace product_inf3_file_guard_test {

namespace {

// Holding guards by shared pointer means that when the vector grows only pointers move, so no
// guard is destroyed early; the guards go when the list does.
typedef std::vector<boost::shared_ptr<ProductInf3FileGuard>> guards_t;

class GuardTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        // The flag lives outside the fixture and would otherwise carry over from an earlier test,
        // so it is cleared here and again in TearDown.
        newBuildAvailable = false;
        serve("a.inf3", "<build>a</build>");
        serve("b.inf3", "<build>b</build>");
    }
    void TearDown() override {
        newBuildAvailable = false;
        NetTest::TearDown();
    }

    // Fills a list of guards for the two files, runs `between` and then
    // fails, so that the list is released during the unwinding.
    void failWithGuards(FileFetcher& fetcher, const std::function<void()>& between) {
        // The list is declared inside the try block, so its guards are destroyed after the throw
        // but before the handler runs. Once this method returns, the results of their checks can
        // be read.
        try {
            guards_t guards;
            for (const char* name : {"a.inf3", "b.inf3"})
                guards.push_back(boost::shared_ptr<ProductInf3FileGuard>(new ProductInf3FileGuard(fetcher, name)));
            // The file can be read here because the constructor has already fetched it. Callers
            // must therefore have a.inf3 at its initial content on entry.
            EXPECT_EQ(testsupport::read_file(guards[0]->localPath()), "<build>a</build>");
            EXPECT_EQ(guards[1]->md5sum().size(), 32u);
            // Anything changed here comes after the first downloads, so only the checks made
            // during the unwinding can see it.
            between();
            throw std::runtime_error("the run failed");
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "the run failed");  // the failure goes on unchanged
        }
    }
    // Counts occurrences that don't overlap. `what` must not be empty, because the search moves on
    // by its length.
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
        return n;
    }
};

TEST_F(GuardTest, NormalEndMakesNoSecondRequest) {
    FileFetcher fetcher(SourceUrl(http().base() + "files/"), target);
    {
        guards_t guards;
        guards.push_back(boost::shared_ptr<ProductInf3FileGuard>(new ProductInf3FileGuard(fetcher, "a.inf3")));
        // The content changes while the guard is alive, so a check made at the closing brace would
        // show both as a second request and in the flag.
        serve("a.inf3", "<build>changed</build>");
    }
    EXPECT_EQ(requests("/files/a.inf3"), 1);
    EXPECT_FALSE(newBuildAvailable);
}

TEST_F(GuardTest, UnchangedFilesAreFetchedOnceMoreQuietly) {
    FileFetcher fetcher(SourceUrl(http().base() + "files/"), target);
    failWithGuards(fetcher, [] {});
    // One request comes from the constructor and one from the check during the unwinding.
    EXPECT_EQ(requests("/files/a.inf3"), 2);
    EXPECT_EQ(requests("/files/b.inf3"), 2);
    EXPECT_FALSE(newBuildAvailable);
    EXPECT_EQ(count(Log::pending.str(), Messages::get("new_build_avail")), 0);
    EXPECT_EQ(count(Log::pending.str(), Messages::get("download_file")), 2);  // only the first downloads are shown
}

TEST_F(GuardTest, ChangedFileRaisesTheFlagOncePerFile) {
    FileFetcher fetcher(SourceUrl(http().base() + "files/"), target);
    failWithGuards(fetcher, [&] { serve("b.inf3", "<build>b2</build>"); });
    EXPECT_TRUE(newBuildAvailable);
    EXPECT_EQ(count(Log::pending.str(), Messages::get("new_build_avail")), 1);

    // The pending log accumulates, so without this reset the final count would be 3 instead of 2.
    // The second run's guards start from what they fetch themselves: b.inf3 goes from b2 to b3.
    newBuildAvailable = false;
    Log::summary.str("");
    Log::pending.str("");
    failWithGuards(fetcher, [&] {
        serve("a.inf3", "<build>a3</build>");
        serve("b.inf3", "<build>b3</build>");
    });
    EXPECT_TRUE(newBuildAvailable);
    EXPECT_EQ(count(Log::pending.str(), Messages::get("new_build_avail")), 2);
}

TEST_F(GuardTest, LocalSourceEditedInPlace) {
    // The source is the served directory itself, so there are no requests to count and the flag
    // alone shows the change.
    FileFetcher fetcher(SourceUrl(served + "/"), target);
    failWithGuards(fetcher, [&] { serve("a.inf3", "<build>edited</build>"); });
    EXPECT_TRUE(newBuildAvailable);
}

TEST_F(GuardTest, FileGoneOrServerDownIsOneLogLine) {
    FileFetcher fetcher(SourceUrl(http().base() + "files/"), target);
    // The file goes only after its first download. The failed check must stay inside the
    // destructor, since an exception leaving it during unwinding would end the process.
    failWithGuards(fetcher, [&] { ::unlink((served + "/a.inf3").c_str()); });
    EXPECT_FALSE(newBuildAvailable);
    EXPECT_EQ(count(Log::pending.str(), "Warning: unable to check the build description a.inf3 on the update source: "), 1);
    EXPECT_EQ(count(Log::pending.str(), "build description b.inf3"), 0);

    // A server that is gone: every check gives up with its line.
    Log::summary.str("");
    Log::pending.str("");
    // Puts back the file removed above, which failWithGuards needs at its initial content.
    serve("a.inf3", "<build>a</build>");
    // A server of its own can be stopped midway without taking down the one the fixture provides.
    std::unique_ptr<servers::Server> own(new servers::Server("http", served));
    FileFetcher gone(SourceUrl(own->base() + "files/"), target);
    failWithGuards(gone, [&] { own.reset(); });
    EXPECT_FALSE(newBuildAvailable);
    EXPECT_EQ(count(Log::pending.str(), "Warning: unable to check the build description "), 2);
}

TEST_F(GuardTest, NoCheckAfterTermination) {
    FileFetcher fetcher(SourceUrl(http().base() + "files/"), target);
    failWithGuards(fetcher, [&] {
        serve("a.inf3", "<build>changed</build>");
        requestTermination(SIGINT);
    });
    // The request to terminate outlasts the guards, so it is withdrawn before the expectations and
    // cannot affect later tests.
    resetTermination();
    EXPECT_EQ(requests("/files/a.inf3"), 1);
    EXPECT_FALSE(newBuildAvailable);
}

TEST_F(GuardTest, MissingFileFailsConstruction) {
    FileFetcher fetcher(SourceUrl(served + "/"), target);
    // The constructor itself throws, so no guard comes into being and no destructor check follows.
    testsupport::expect_error([&] { ProductInf3FileGuard guard(fetcher, "missing.inf3"); },
                              testsupport::formatted("err_misfile", served + "/missing.inf3"), 4, 2, 1, 1);
}

}  // namespace

}  // namespace product_inf3_file_guard_test
}  // namespace
