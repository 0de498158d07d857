// The common ground of the installed-system source tests: each case runs in
// a child with private mount and IPC namespaces (the progress record and the
// fixed files under /tmp stay the child's own), whose temporary files live in
// that child's private /tmp; stand-in commands are put first on PATH.
#ifndef QV_TESTS_SOURCES_SYSTEM_SOURCES_H
#define QV_TESTS_SOURCES_SYSTEM_SOURCES_H

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "packages/package.h"
#include "packages/repository.h"
#include "system/progress.h"
#include "system/utils.h"
#include "tests/support/test_support.h"

namespace systest {

// Every case runs its body through isolated(); skipped where namespaces
// cannot be made.
class SystemSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    }
    // The child's own failures are reported above this one.
    static void isolated(const std::function<void()>& body) {
        EXPECT_EQ(0, testsupport::run_isolated([&] {
            ::setenv("TMPDIR", "/tmp", 1);
            body();
        }));
    }
};

// Writes an executable shell script.
inline void write_script(const std::string& path, const std::string& body) {
    testsupport::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

inline void prepend_path(const std::string& dir) {
    const char* old = std::getenv("PATH");
    ::setenv("PATH", (dir + ":" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
}

// The packages of the repository that this source added, in list order.
inline std::vector<Package*> packages_of(Repository& r, const RepositorySource* source) {
    std::vector<Package*> out;
    for (Package* p : r.pkgList)
        if (p->getSource() == source) out.push_back(p);
    return out;
}

inline Package* find_package(Repository& r, const std::string& name) {
    for (Package* p : r.pkgList)
        if (p->getName().str() == name) return p;
    return nullptr;
}

inline std::string version_of(const Package* p) {
    return p ? p->getVersion()->toString() : std::string("(missing)");
}

// The id of the last step in the progress record.
inline std::string last_step() {
    StatusShm shm;
    return shm.record()->step_id;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Names that must reach the package database as names, never as shell code
// or options; each would create `mark` if it did.
inline std::vector<std::string> hostile_names(const std::string& mark) {
    return {"x;touch " + mark,
            "$(touch " + mark + ")",
            "`touch " + mark + "`",
            "a'b;touch " + mark + ";'",
            "x\"; touch " + mark + "; \"",
            "x\ntouch " + mark};
}

} // namespace systest

#endif
