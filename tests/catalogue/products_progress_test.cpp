/*
 * Checks how per-package stages are turned into one row per release, with a state and a
 * percentage. Packages are registered under a release, then advanced by name, and get_progress
 * writes the result into a vector that the caller keeps and passes in again. A living
 * ProductsProgress can be reached through get_instance, which is how the download step reports
 * without being handed the object, so the tests keep to one at a time except where two are the
 * point. Cases that change the log settings, use threads or need isolation run in a child process,
 * and its exit status carries the verdict.
 */
#include "catalogue/products_progress.h"

#include <atomic>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/log.h"
#include "packages/repository.h"
#include "packages/repository_source.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace products_progress_test {

namespace {

typedef ProductsProgress::release_progress_t Row;

// Each call makes a new release with its own product. Rows are matched by pointer, so two releases
// of the same name would still be different ones.
boost::shared_ptr<Release> release(const std::string& name) {
    boost::shared_ptr<Product> p(new Product("torvi", "Torvi"));
    return boost::shared_ptr<Release>(new Release(p, name, name, "1.0", "1.0"));
}

// The result points into `rows` and may dangle once get_progress has changed the vector, so look
// the row up again after each call. It is null when the release has no row.
const Row* row_of(const std::vector<Row>& rows, const boost::shared_ptr<Release>& r) {
    for (const Row& row : rows)
        if (row.release == r) return &row;
    return nullptr;
}

TEST(ProductsProgress, WorkedExample) {
    ProductsProgress progress;
    boost::shared_ptr<Release> a = release("A"), b = release("B");
    for (const char* p : {"a1", "a2", "a3", "a4"}) progress.add_product_package(a, p);
    progress.add_product_package(b, "b1");
    progress.add_product_package(b, "b2");
    // An installed package counts 3 and a downloaded one 1. Release A has 3 + 3 + 1 + 0 = 7 of 4 *
    // 3 = 12, and 700 / 12 is cut to 58.
    progress.set_progress(ProductsProgress::stage_installed, "a1");
    progress.set_progress(ProductsProgress::stage_installed, "a2");
    progress.set_progress(ProductsProgress::stage_downloaded, "a3");

    std::vector<Row> rows;
    progress.get_progress(rows);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(row_of(rows, a)->state, 2);
    EXPECT_EQ(row_of(rows, a)->percent, 58);
    EXPECT_EQ(row_of(rows, b)->state, 0);
    EXPECT_EQ(row_of(rows, b)->percent, 0);

    // The started mark lifts only a release with nothing done: B goes from 0 to 1, while A stays
    // at 2.
    progress.set_started();
    progress.get_progress(rows);
    ASSERT_EQ(rows.size(), 2u);  // updated in place
    EXPECT_EQ(row_of(rows, a)->state, 2);
    EXPECT_EQ(row_of(rows, b)->state, 1);
}

TEST(ProductsProgress, ReleaseResults) {
    struct Case {
        const char* what;
        std::vector<int> stages;
        int state;
        int percent;
    } const cases[] = {
        {"all installed", {3, 3, 3}, 2, 100},
        {"one downloaded of three", {1, 0, 0}, 2, 11},
        {"stage beyond the scale", {5}, 2, 100},
        {"one failed, one installed", {-10000, 3}, -10000, 50},
        {"negative done count", {-2, 0}, 2, 0},
        {"nothing done yet", {0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        // A new object for each case keeps packages of the same name from mixing, and the previous
        // one is destroyed before the next is made.
        ProductsProgress progress;
        boost::shared_ptr<Release> r = release("R");
        for (size_t i = 0; i < c.stages.size(); ++i) {
            const std::string name = "p" + std::to_string(i);
            progress.add_product_package(r, name);
            progress.set_progress(c.stages[i], name);
        }
        std::vector<Row> rows;
        progress.get_progress(rows);
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0].state, c.state) << c.what;
        EXPECT_EQ(rows[0].percent, c.percent) << c.what;
    }
}

TEST(ProductsProgress, RegistrationAndEdgeCases) {
    ProductsProgress progress;
    boost::shared_ptr<Release> a = release("A"), b = release("B"), other = release("other");

    // No package: rows left exactly as they were.
    std::vector<Row> rows{{other, 7, 42}};
    progress.get_progress(rows);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, 7);
    EXPECT_EQ(rows[0].percent, 42);

    // Unknown package: nothing changes.
    progress.set_progress(3, "ghost");
    progress.add_product_package(a, "pkg");
    // Brings the package to its last stage under A, so that the 0 % seen later proves that
    // registering again resets it.
    progress.set_progress(3, "pkg");
    // Registering again moves it to B at stage 0; A disappears.
    progress.add_product_package(b, "pkg");
    // Drops the row of `other`, so the size below counts only releases that the progress itself
    // reports.
    rows.clear();
    progress.get_progress(rows);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].release, b);
    EXPECT_EQ(rows[0].percent, 0);

    // Every package failed: a failed row at 0 %, updated in place.
    progress.set_progress(ProductsProgress::stage_failed, "pkg");
    progress.get_progress(rows);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].release, b);
    EXPECT_EQ(rows[0].state, ProductsProgress::state_failed);
    EXPECT_EQ(rows[0].percent, 0);
}

// No package of the progress is done: a run of the last steps alone, whose
// only entries are the releases' patches, each failed; or every package of
// every release failed. Each release is drawn as failed, the started mark
// changing nothing; a release with one patch applied beside them is not.
TEST(ProductsProgress, NoPackageDone) {
    ProductsProgress progress;
    boost::shared_ptr<Release> a = release("A"), b = release("B"), c = release("C");
    progress.add_product_package(a, "a patches");
    progress.add_product_package(b, "b1");
    progress.add_product_package(b, "b2");
    // Without the failures below, this mark would show both releases as started; failure takes
    // precedence over it.
    progress.set_started();
    for (const char* p : {"a patches", "b1", "b2"}) progress.set_progress(ProductsProgress::stage_failed, p);
    std::vector<Row> rows;
    progress.get_progress(rows);
    ASSERT_EQ(rows.size(), 2u);
    for (const boost::shared_ptr<Release>& r : {a, b}) {
        // Stops before the null pointer that row_of returns for a missing row would be
        // dereferenced.
        ASSERT_NE(row_of(rows, r), nullptr) << r->name;
        EXPECT_EQ(row_of(rows, r)->state, ProductsProgress::state_failed) << r->name;
        EXPECT_EQ(row_of(rows, r)->percent, 0) << r->name;
    }

    progress.add_product_package(c, "c patches");
    progress.set_progress(ProductsProgress::stage_installed, "c patches");
    // The vector still holds the rows of A and B, which are updated while C's row is added.
    progress.get_progress(rows);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(row_of(rows, a)->state, ProductsProgress::state_failed);
    EXPECT_EQ(row_of(rows, c)->state, ProductsProgress::state_in_progress);
    EXPECT_EQ(row_of(rows, c)->percent, 100);
}

TEST(ProductsProgress, InstanceRegistry) {
    EXPECT_EQ(ProductsProgress::get_instance(), nullptr);
    {
        ProductsProgress one;
        EXPECT_EQ(ProductsProgress::get_instance(), &one);
        {
            ProductsProgress two;
            // With two objects alive there is no single answer, so get_instance throws instead of
            // choosing one.
            try {
                ProductsProgress::get_instance();
                ADD_FAILURE() << "no error";
            } catch (const error& e) {
                EXPECT_EQ(e.e_class, class_internal);
                EXPECT_NE(e.message().find("ProductsProgress, line 30"), std::string::npos) << e.message();
            }
        }
        // Destroying the second object makes the first one reachable again, so the registry must
        // not simply be emptied by a destructor.
        EXPECT_EQ(ProductsProgress::get_instance(), &one);
    }
    EXPECT_EQ(ProductsProgress::get_instance(), nullptr);
}

TEST(ProductsProgress, LogLines) {
    testsupport::TempDir dir;
    const std::string log = dir.file("progress.log");
    const int status = testsupport::run_in_child([&] {
        // The log level and file are settings of the whole process, so they are changed in the
        // child only.
        Log::file_level = 3;
        Log::open_file(log, true);
        ProductsProgress progress;
        std::vector<Row> rows;
        // Called before any package is registered, to produce the "no data" line.
        progress.get_progress(rows);
        boost::shared_ptr<Release> r = release("Rel");
        progress.add_product_package(r, "p");
        progress.set_progress(5, "p");
        // The package is unknown and changes no row, but the call is still logged.
        progress.set_progress(3, "never");
        progress.get_progress(rows);
    });
    ASSERT_EQ(status, 0);
    const std::string text = testsupport::read_file(log);
    // Addresses differ from run to run, so the constructor and destructor lines are matched only
    // up to "0x". The destructor's line is written when `progress` leaves the child's lambda.
    for (const char* line : {"ProductsProgress::get_progress: no data for now \n",
                             "ProductsProgress::add_product_package: 'Rel': p\n",
                             "ProductsProgress::set_progress: p stage 5\n",
                             "ProductsProgress::set_progress: never stage 3\n",
                             "DEBUG: ProductsProgress::get_progress(): percents too big- 166, strip to 100\n",
                             "ProductsProgress::ProductsProgress(): _instance=0x",
                             "ProductsProgress::~ProductsProgress(): this=0x"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// The installation thread registers and advances packages while the web
// interface's thread reads the progress and the instance, and a third thread
// keeps the log lock busy: no update is lost and nothing deadlocks.
TEST(ProductsProgress, ConcurrentUse) {
    // The alarm ends the child if the threads deadlock, so the test fails instead of hanging.
    const int status = testsupport::run_in_child([] {
        ::alarm(testsupport::patience_seconds);
        boost::shared_ptr<Release> a = release("A"), b = release("B");
        // Held by pointer so that the object can be destroyed after the threads have ended and the
        // registry checked within the same scope.
        std::unique_ptr<ProductsProgress> progress(new ProductsProgress);
        const int count = 400;
        std::atomic<bool> done(false);

        std::thread installer([&] {
            for (int i = 0; i < count; ++i) {
                const std::string name = "pkg" + std::to_string(i);
                // Odd numbers go to A and even ones to B, 200 packages each.
                progress->add_product_package(i % 2 ? a : b, name);
                progress->set_progress(1, name);
                if (i == count / 2) progress->set_started();
                progress->set_progress(3, name);
            }
            // Both other loops run until this is set, so it must come after the last update;
            // without it their joins would never return.
            done = true;
        });
        std::thread reader([&] {
            std::vector<Row> rows;
            while (!done) {
                CHILD_ASSERT(ProductsProgress::get_instance() == progress.get());
                progress->get_progress(rows);
                // The same vector is reused for every reading, so a release that was appended
                // again instead of updated would exceed two rows.
                CHILD_ASSERT(rows.size() <= 2);
                for (const Row& r : rows) CHILD_ASSERT(r.percent >= 0 && r.percent <= 100);
            }
        });
        std::thread logger([&] {
            while (!done) {
                // The log object lives for one turn of the loop. Yielding between its two writes
                // gives the other threads a chance to run into the held lock.
                Log log(3);
                log << "holding the log lock ";
                std::this_thread::yield();
                log << "and done" << std::endl;
            }
        });
        // All three threads must have ended before the final reading, and above all before the
        // object they use is destroyed.
        installer.join();
        reader.join();
        logger.join();

        std::vector<Row> rows;
        progress->get_progress(rows);
        CHILD_ASSERT(rows.size() == 2);
        for (const Row& r : rows) {
            CHILD_ASSERT(r.state == ProductsProgress::state_in_progress);
            // One lost update is enough to miss 100: a package left at stage 1 gives 598 * 100 /
            // 600, which is cut to 99.
            CHILD_ASSERT(r.percent == 100);
        }
        progress.reset();
        CHILD_ASSERT(ProductsProgress::get_instance() == nullptr);
    });
    EXPECT_EQ(status, 0);
}

// A source whose package files must be fetched; fetching `failing` fails.
class FetchedSource : public RepositorySource {
public:
    void getBrief() override {}
    void getFull() override {}
    bool needDownload() const override { return true; }
    void downloadPackage(Package* p) const override {
        // Throws before the name is recorded, so `fetched` lists successful fetches only.
        if (p->getName().str() == failing) throw error(class_system, rep_again, sys_stable, supp_none) << "gone";
        fetched.push_back(p->getName().str());
    }
    std::string failing;
    // Mutable because downloadPackage is const and still has to record what it fetched.
    mutable std::vector<std::string> fetched;
};

// The download step marks each fetched package of a product as downloaded,
// which the web progress reads; without a living progress it only fetches.
TEST(ProductsProgress, DownloadStepRecordsEachFetchedPackage) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root for a private status record";
    const int status = testsupport::run_isolated([] {
        // Declared before the repository, which is given its address with each package, so the
        // source is destroyed after it.
        FetchedSource source;
        Repository repository;
        for (const char* name : {"a1", "a2", "b1", "b2"})
            repository.adoptPackage(std::unique_ptr<Package>(new Package(name, "1.0-1")), &source);
        const cpkgs_t all(repository.pkgList.begin(), repository.pkgList.end());

        // Nobody listens: the files are fetched all the same.
        repository.downloadPackages(all);
        CHILD_ASSERT(source.fetched.size() == 4);

        {
            ProductsProgress progress;
            boost::shared_ptr<Release> a = release("A"), b = release("B");
            progress.add_product_package(a, "a1");
            progress.add_product_package(a, "a2");
            progress.add_product_package(b, "b1");
            progress.add_product_package(b, "b2");
            // The other three packages are still fetched in this round, so B ends up with one
            // downloaded package and one that made no progress.
            source.failing = "b2";
            bool failed = false;
            try {
                repository.downloadPackages(all);
            } catch (const error&) {
                // The error must come out of downloadPackages; catching it here lets the rows be
                // read afterwards.
                failed = true;
            }
            CHILD_ASSERT(failed);
            std::vector<Row> rows;
            progress.get_progress(rows);
            CHILD_ASSERT(rows.size() == 2);
            // Downloaded is one third of a package's way.
            CHILD_ASSERT(row_of(rows, a)->percent == 33);
            // A has both packages at stage 1, so 200 / 6 is cut to 33. B has only b1 there, so 100
            // / 6 is cut to 16.
            CHILD_ASSERT(row_of(rows, b)->percent == 16);
        }

        // The progress is gone: the step no longer reaches it.
        source.failing.clear();
        repository.downloadPackages(all);
        // Four without a progress, three in the round where b2 failed, and four again now.
        // Packages fetched before are fetched anew each time.
        CHILD_ASSERT(source.fetched.size() == 4 + 3 + 4);
    });
    EXPECT_EQ(status, 0);
}

} // namespace

}  // namespace products_progress_test
}  // namespace
