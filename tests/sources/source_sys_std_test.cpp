/*
 * Checks how SourceSysStd turns the version files of two installed products into version strings,
 * and which packages of a component tree it then puts into a Repository. Tests that need those
 * files go through with_version_files, which runs the body in an isolated child over fresh tmpfs
 * mounts, so the host's own files are neither read nor changed. The body reports with
 * CHILD_ASSERT, and the parent sees the result through the child's exit status. Tree stands in for
 * the component tree, and added() reads back what a load left in the repository.
 */
#include "sources/source_sys_std.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "common/log.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "tests/sources/system_sources.h"
#include "tests/support/test_support.h"

namespace {
namespace source_sys_std_test {

namespace {

// Runs `body` with private, empty /usr/local and /opt holding only the
// given version files (null: no file).
void with_version_files(const char* torvi, const char* loomsmith, const std::function<void()>& body) {
    // GTEST_SKIP returns from this helper alone, so the calling test carries on: a loop over cases
    // calls in again and skips each time, and the null-tree check at the end of BriefLoadFailures
    // still runs.
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    struct stat st;
    // Both directories must already exist, because a tmpfs needs a directory to be mounted on.
    if (::stat("/opt", &st) != 0 || ::stat("/usr/local", &st) != 0) GTEST_SKIP() << "no /opt or /usr/local";
    const int status = testsupport::run_isolated([&] {
        CHILD_ASSERT(testsupport::mount_tmpfs("/usr/local", "mode=0755"));
        CHILD_ASSERT(testsupport::mount_tmpfs("/opt", "mode=0755"));
        // Null and empty differ here: an empty text still makes a file, which
        // ShortControlPanelLine relies on to tell a blank file from a missing one.
        if (torvi) {
            CHILD_ASSERT(::mkdir("/usr/local/tvx", 0755) == 0);
            testsupport::write_file(SourceSysStd::torviVersionFile, torvi);
        }
        if (loomsmith) {
            CHILD_ASSERT(::mkdir("/opt/loomsmith", 0755) == 0);
            testsupport::write_file(SourceSysStd::loomsmithVersionFile, loomsmith);
        }
        body();
    });
    // The body ran in the child, so this status is what carries its outcome into the test's
    // result.
    EXPECT_EQ(status, 0);
}

TEST(SourceSysStd, ProductVersions) {
    struct Case {
        const char* what;
        const char* torvi;
        const char* loomsmith;
        const char* product;
        const char* os;
        const char* version;
    } const cases[] = {
        {"control panel", "8.6.0 CentOS 5 13\n", nullptr, "torvi", "Linux", "8.6.0"},
        {"control panel on FreeBSD after 8.2.0", "8.6.0 FreeBSD 7 13\n", nullptr, "torvi", "FreeBSD", ""},
        {"control panel 8.2.0 on FreeBSD", "8.2.0 FreeBSD 7 13\n", nullptr, "torvi", "FreeBSD", "8.2.0"},
        {"control panel below 8.2.0 on FreeBSD", "8.1.9 FreeBSD 7 13", nullptr, "torvi", "FreeBSD", "8.1.9"},
        {"TORVI ids never take the FreeBSD rule", "8.6.0 FreeBSD 7 13\n", nullptr, "TORVI_X", "FreeBSD", "8.6.0"},
        {"quoted values", "'8.6.0' \"Cent OS\" 5 13 extra\nsecond line\n", nullptr, "torvi", "Linux", "8.6.0"},
        {"value with a dash is cut", "8.6.0-rc1 CentOS 5 13\n", nullptr, "torvi", "Linux", "8.6.0"},
        {"no control panel file", nullptr, "4.5.1-7\n", "torvi", "Linux", ""},
        {"site builder", nullptr, "  4.5.1-7 rest\n", "loomsmith", "Linux", "4.5.1"},
        {"site builder without dash", nullptr, "4.5.1", "loomsmith", "FreeBSD", "4.5.1"},
        {"site builder file of blanks", nullptr, "   \n ", "loomsmith", "Linux", ""},
        {"no site builder file", "8.6.0 CentOS 5 13\n", nullptr, "loomsmith", "Linux", ""},
        {"other product reads nothing", "8.6.0 CentOS 5 13\n", "4.5.1", "other", "Linux", ""},
        {"ids are case-sensitive", "8.6.0 CentOS 5 13\n", "4.5.1", "Torvi", "Linux", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own child and mounts, so a file written for one row cannot be seen by
        // the next.
        with_version_files(c.torvi, c.loomsmith, [&] {
            CHILD_ASSERT(SourceSysStd::getProductVersion(c.product, c.os) == c.version);
        });
    }
    with_version_files("8.6.0 CentOS 5 13\n", nullptr, [] {
        // The full version joins the first and fourth words of the line, so "8.6.0 CentOS 5 13"
        // becomes 8.6.0-13, while getProductVersion gives 8.6.0 for the same line.
        CHILD_ASSERT(SourceSysStd::readTorviVersion() == "8.6.0-13");
        CHILD_ASSERT(SourceSysStd::readLoomsmithVersion().empty());
    });
}

// An existing file whose first line has fewer than four words is an error, unlike a missing file.
// The third text has a complete second line and must fail too, which shows that the blank first
// line is the one that counts.
TEST(SourceSysStd, ShortControlPanelLine) {
    for (const char* text : {"8.6.0 CentOS 5\n", "", "\n8.6.0 CentOS 5 13\n"}) {
        with_version_files(text, nullptr, [] {
            const std::string expected = testsupport::formatted("err_bad_prodverfile", "/usr/local/tvx/version");
            for (const char* id : {"torvi", "TORVI"}) {
                // Stays false both when nothing is thrown and when the error differs in its text
                // or in one of its four codes, so the single assert below covers both.
                bool thrown = false;
                try {
                    SourceSysStd::getProductVersion(id, "Linux");
                } catch (const error& e) {
                    thrown = e.message() == expected + "\n" && e.e_class == 4 && e.e_rep == 1 && e.e_sys == 1 &&
                             e.e_supp == 3;
                }
                CHILD_ASSERT(thrown);
            }
        });
    }
}

// A component tree of (product id, packages) pairs, in order.
class Tree : public SourceSysStd::ComponentTree {
public:
    // Gives every package the arch i386, which added() expects to find again on the records the
    // source makes from them.
    void add(const std::string& product, const std::vector<std::pair<std::string, std::string>>& packages) {
        std::vector<Package*> list;
        for (const auto& p : packages) {
            Package* package = new Package(p.first, p.second);
            package->setArch("i386");
            list.push_back(package);
        }
        // Appending keeps a product that is added twice as two entries, which the brief load test
        // uses to get "core" listed twice.
        components.emplace_back(product, list);
    }
    void forEachComponent(const component_fn& fn) const override {
        for (const auto& c : components) fn(c.first, c.second);
    }

private:
    std::vector<std::pair<std::string, std::vector<Package*>>> components;
};

// "name version" of each package the source added, in order.
std::vector<std::string> added(Repository& r, const Source& source) {
    std::vector<std::string> out;
    // Selecting by source keeps the records of another source in the same repository out of the
    // result.
    for (Package* p : systest::packages_of(r, &source)) {
        CHILD_ASSERT(p->getType() == 's');
        CHILD_ASSERT(p->getArch().str() == "i386");
        // The record provides itself through a dependency of its own: the
        // arena's self-provide would be deleted twice.
        CHILD_ASSERT(p->getProvide(0) != nullptr && p->getProvide(0) != p->getSelfProvide());
        std::ostringstream provide;
        // For the package core 8.5.0-1 this prints "core = 8.5.0-1", an exact version rather than
        // a bare name.
        p->getProvide(0)->print(provide);
        CHILD_ASSERT(provide.str() == p->getName().str() + " = " + p->getVersion()->toString());
        out.push_back(p->getName().str() + " " + p->getVersion()->toString());
    }
    return out;
}

// With torvi at 8.6.0-13, web 8.6.0-13 is equal and gets in, while 8.6.0-14 and 9.0.0-1 are newer
// and stay out. For loomsmith at 4.5.1-7, site-new 4.5.2-1 is left out in the same way. The second
// torvi entry yields "core" again, since duplicates are not merged, and the records follow the
// order of the tree.
TEST(SourceSysStd, BriefLoadAddsThePackagesNotNewerThanTheInstalledProduct) {
    const struct {
        const char* what;
        const char* torvi;
        const char* loomsmith;
        std::vector<std::string> expected;
    } cases[] = {
        {"both installed", "8.6.0 CentOS 5 13\n", "4.5.1-7\n",
         {"core 8.5.0-1", "web 8.6.0-13", "core 8.5.0-1", "site 4.5.1-7", "site-old 4.0-1"}},
        {"site builder file of blanks", "8.6.0 CentOS 5 13\n", " \n\t",
         {"core 8.5.0-1", "web 8.6.0-13", "core 8.5.0-1"}},
        {"no product files", nullptr, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        with_version_files(c.torvi, c.loomsmith, [&] {
            Tree tree;
            tree.add("torvi", {{"core", "8.5.0-1"}, {"web", "8.6.0-13"}, {"newer", "8.6.0-14"}, {"next", "9.0.0-1"}});
            tree.add("other", {{"other", "1.0-1"}});
            tree.add("torvi", {{"core", "8.5.0-1"}});
            tree.add("loomsmith", {{"site", "4.5.1-7"}, {"site-new", "4.5.2-1"}, {"site-old", "4.0-1"}});
            Repository r;
            // Declared after the tree and the repository, so it is destroyed first, while the
            // repository it takes its packages out of still exists.
            SourceSysStd source(&r, &tree);
            // Emptied so that the heading looked for below must come from this load.
            Log::pending.str("");
            source.getBrief();
            CHILD_ASSERT(added(r, source) == c.expected);
            // The total equals this source's share, so nothing was added under another source.
            CHILD_ASSERT(r.pkgList.size() == c.expected.size());
            CHILD_ASSERT(Log::pending.str().find("Checking for installed standard packages\n") != std::string::npos);
            // The full load adds no further packages to those of the brief one.
            source.getFull();
            CHILD_ASSERT(r.pkgList.size() == c.expected.size());
        });
    }
}

TEST(SourceSysStd, BriefLoadFailures) {
    // A short control panel line stops the load; what came before stays.
    // Other products never read it.
    with_version_files("8.6.0 CentOS 5\n", "4.5.1-7", [] {
        Tree others;
        others.add("other", {{"other", "1.0-1"}});
        Repository r;
        SourceSysStd quiet(&r, &others);
        quiet.getBrief();
        CHILD_ASSERT(r.pkgList.empty());

        // The order matters: loomsmith comes first, so site 4.0-1 is already in the repository
        // when the torvi entry runs into the short line.
        Tree tree;
        tree.add("loomsmith", {{"site", "4.0-1"}});
        tree.add("torvi", {{"core", "8.5.0-1"}});
        SourceSysStd source(&r, &tree);
        bool thrown = false;
        try {
            source.getBrief();
        } catch (const error& e) {
            thrown = e.message() == testsupport::formatted("err_bad_prodverfile", "/usr/local/tvx/version") + "\n" &&
                     e.e_class == 4 && e.e_supp == 3;
        }
        CHILD_ASSERT(thrown);
        CHILD_ASSERT(added(r, source) == std::vector<std::string>{"site 4.0-1"});
        // The failed load is not marked as done, although one of its packages stays in the
        // repository.
        CHILD_ASSERT(!source.isBriefLoaded());
    });

    // Needs no version files and so runs in the test process itself: without a component tree the
    // load must raise an error and leave the repository empty.
    Repository r;
    SourceSysStd source(&r, nullptr);
    testsupport::expect_error([&] { source.getBrief(); }, Messages::get("err_no_cm"), 3, 1, 1, 3);
    EXPECT_TRUE(r.pkgList.empty());
}

} // namespace

}  // namespace source_sys_std_test
}  // namespace
