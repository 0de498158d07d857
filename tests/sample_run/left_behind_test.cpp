// scripts/left-behind.sh, the sample run's check of what the run left
// behind, on a real overlay in a private mount namespace: of what appears
// below a place while the run goes on, only what the run wrote counts, not
// what the machine below gains meanwhile.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "system/utils.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

namespace {
namespace left_behind_test {

namespace {

const std::string script = std::string(QV_SOURCE_DIR) + "/scripts/left-behind.sh";

std::string check(const std::string& mode, const std::string& file, const std::string& places) {
    int status = 0;
    const std::string out =
        testsupport::shell("bash " + shell_quote(script) + " " + mode + " " + shell_quote(file) + " " + places, &status);
    return status == 0 ? out : "status " + std::to_string(status) + ": " + out;
}

} // namespace

TEST(LeftBehind, OnlyWhatTheRunWrote) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    testsupport::TempDir dir;
    const std::string place = dir.file("place"), below = dir.file("below"), upper = dir.file("upper"),
                      work = dir.file("work"), own = dir.file("own"), before = dir.file("before");
    for (const std::string& d : {place + "/kept", place + "/changed", place + "/removed", below, upper, work, own})
        testsupport::mkdirs(d);
    testsupport::write_file(own + "/there-before", "");
    const std::string places = shell_quote(place + "=" + upper) + " " + shell_quote(own);
    const int status = testsupport::run_isolated([&] {
        // The machine's side of the place stays reachable at `below`.
        CHILD_ASSERT(::mount(place.c_str(), below.c_str(), nullptr, MS_BIND, nullptr) == 0);
        CHILD_ASSERT(testsupport::mount_overlay(place, upper, work));
        CHILD_ASSERT(check("snapshot", before, places) == "");
        // The run's writes: a new folder, a file in a folder that was
        // there, a folder removed, a file in a place of its own.
        testsupport::mkdirs(place + "/run-folder");
        testsupport::write_file(place + "/changed/inside", "");
        CHILD_ASSERT(::rmdir((place + "/removed").c_str()) == 0);
        testsupport::write_file(own + "/run-file", "");
        // The machine below gains a folder and a file meanwhile, which the
        // overlay shows.
        testsupport::mkdirs(below + "/machine-folder");
        testsupport::write_file(below + "/kept/machine-file", "");
        CHILD_ASSERT(testsupport::present(place + "/machine-folder"));
        const std::string found = check("new", before, places);
        if (found != own + "/run-file\n" + place + "/run-folder\n") {
            std::fprintf(stderr, "the check found:\n%s", found.c_str());
            ::_exit(1);
        }
    });
    EXPECT_EQ(status, 0);
}

}  // namespace left_behind_test
}  // namespace
