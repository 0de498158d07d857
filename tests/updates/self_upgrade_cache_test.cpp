/*
 * Follows a cached installer up to its start: the directory is made, the check file read, the
 * binary asked for its version, and the process replaced if the binary passes. put_cached() lays
 * out binary, check file and trust record, and run_with_cache() runs a case in a child. The cached
 * test binary writes its arguments and two variables to the file named by QV_TEST_RECORD and ends
 * with status 7, so the parent can tell a replaced process (7) from one that went on (0). Status
 * 77 stands for a case that could not be prepared.
 */
#include "updates/self_upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "tests/support/test_support.h"
#include "tests/system/options_fixture.h"
#include "tests/updates/upgrade_fixture.h"

namespace {
namespace self_upgrade_cache_test {

using testsupport::read_file;
using testsupport::write_file;
using upgradetest::cache;
using upgradetest::installer;
using upgradetest::logged;
using upgradetest::run_with_cache;

namespace {

// Puts a stand-in installer and, unless `check` is null, its check file
// into the cache under the canonical name, with the record of a binary
// from an authenticated source (or the record given, none when null).
std::string put_cached(const std::string& version, const char* check = "",
                       const char* trust = "authenticated\nThe update source x is authenticated by HTTPS.\n") {
    // Called for its effect: the directory has to exist, with the mode the product gives it,
    // before files are written into it.
    SelfUpgrade::getCacheDir();
    const std::string path = cache + SelfUpgrade::getBinaryName();
    write_file(path, installer(version));
    ::chmod(path.c_str(), 0500);
    // An empty `check` asks for the true sum of the file just written; any other text goes in as
    // it is, which lets a row plant a wrong or blank sum.
    if (check) write_file(path + ".md5sum", *check ? std::string(check) : upgradetest::md5_of(path));
    if (trust) write_file(path + ".trust", trust);
    return path;
}

std::string cached_path() {
    return cache + SelfUpgrade::getBinaryName();
}

} // namespace

TEST(SelfUpgradeCache, DirectoryIsMadePrivateOnce) {
    SKIP_UNLESS_ISOLATED();
    int status = run_with_cache([] {
        ::umask(022);
        // Under a umask of 022 a directory made with default permissions would get 0755, so 0700
        // has to come from the product itself.
        CHILD_ASSERT(SelfUpgrade::getCacheDir() == cache);
        CHILD_ASSERT(upgradetest::mode_of("/var/cache/quorvance_installer") == 0700);
        // The umask can only be read by setting it and taking the previous value, here to see that
        // getCacheDir() left it at 022.
        const mode_t mask = ::umask(022);
        CHILD_ASSERT(mask == 022);
        // An existing directory is left as it is.
        ::chmod("/var/cache/quorvance_installer", 0750);
        CHILD_ASSERT(SelfUpgrade::getCacheDir() == cache);
        CHILD_ASSERT(upgradetest::mode_of("/var/cache/quorvance_installer") == 0750);
    });
    EXPECT_EQ(status, 0);
}

TEST(SelfUpgradeCache, CheckFileGivesItsFirstWord) {
    testsupport::TempDir dir;
    // The first word counts, with leading blanks skipped and letter case kept, and it need not
    // look like a digest: "  abc  def" gives "abc". A file without a word and an absent file end
    // in the same error.
    struct Row {
        const char* content;  // null: no file
        const char* word;     // null: the error
    } rows[] = {
        {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
        {"  abc  def\n", "abc"},
        {"ABC\n", "ABC"},
        {"", nullptr},
        {" \n\t\n", nullptr},
        {nullptr, nullptr},
    };
    int n = 0;
    for (const Row& row : rows) {
        const std::string path = dir.file("sum" + std::to_string(n++));
        if (row.content) write_file(path, row.content);
        if (row.word) {
            EXPECT_EQ(SelfUpgrade::readMd5sum(path), row.word);
        } else {
            testsupport::expect_error([&] { SelfUpgrade::readMd5sum(path); },
                                      Messages::get("err_self_upgrade_no_md5sum"), 1, 1, 1, 3);
        }
    }
}

TEST(SelfUpgradeCache, BinaryVersionIsAskedSafely) {
    testsupport::TempDir dir;
    // The version is the first output line with its blanks trimmed, so ' 3.11.0 ' followed by
    // "second" gives 3.11.0. It is empty when the binary is absent, prints nothing or exits with a
    // failure, even if it printed a version first.
    struct Row {
        const char* name;
        const char* script;  // null: no file
        const char* version;
    } rows[] = {
        {"plain", "#!/bin/sh\necho ' 3.11.0 '\necho second\n", "3.11.0"},
        {"with space and 'quote'", "#!/bin/sh\n[ \"$1\" = --print-version-of-this-binary ] && echo 4.0\n", "4.0"},
        {"fails", "#!/bin/sh\necho 3.11.0\nexit 1\n", ""},
        {"silent", "#!/bin/sh\nexit 0\n", ""},
        {"missing", nullptr, ""},
        {"x; touch injected", "#!/bin/sh\necho 5.0\n", "5.0"},
    };
    for (const Row& row : rows) {
        const std::string path = dir.file(row.name);
        if (row.script) {
            write_file(path, row.script);
            ::chmod(path.c_str(), 0700);
        }
        EXPECT_EQ(SelfUpgrade::getBinaryVersion(path), row.version) << row.name;
    }
    // Were the path put unquoted into a shell command, the name "x; touch injected" would create
    // this file, either beside the script or in the working directory.
    EXPECT_FALSE(std::ifstream(dir.file("injected")).good());
    EXPECT_FALSE(std::ifstream("injected").good());
}

// The start-up switch in its outcomes: each row prepares the cache and
// says whether the process is replaced by the cached binary, whether that
// binary is still there afterwards, and a text the log must hold.
TEST(SelfUpgradeCache, StartUpSwitchOutcomes) {
    SKIP_UNLESS_ISOLATED();
    testsupport::TempDir dir;
    const char* notStarted = "did not come from an authenticated update source, so it is not started. Give "
                             "--allow-unauthenticated to start it, or remove it.";
    const char* unauthenticated = "unauthenticated\nThe update source x is not authenticated.\n";
    // The running version is 3.10.0 (the "equal" row), and versions compare by number, part by
    // part: 3.9.9 counts as older although it sorts later as text. Only an equal or older binary
    // is removed; one that fails a check or gives no usable version stays in the cache.
    struct Row {
        const char* name;
        std::function<void()> prepare;
        bool restarted;
        bool kept;
        const char* logged;
        bool accept = false;  // the run accepts unauthenticated sources
    } rows[] = {
        {"newer", [] { put_cached("3.10.1"); }, true, true, "in cache is more recent, switch to it"},
        {"equal", [] { put_cached("3.10.0"); }, false, false, "not execute from cache, clean it."},
        {"older", [] { put_cached("3.9.9"); }, false, false, "not execute from cache, clean it."},
        {"no version answer", [] { put_cached(""); }, false, true, "unable to get version from VC executable"},
        {"unparsable version", [] { put_cached("-5"); }, false, true,
         "Warning: unable to execute version from VC self-upgrade cache."},
        {"sum mismatch", [] { put_cached("3.10.1", "0123456789abcdef0123456789abcdef"); }, false, true,
         "SelfUpgrade: md5 missmatch, do not execute this file."},
        {"sum in upper case",
         [] {
             // The digits are right and only their case differs, yet the row expects a mismatch:
             // at start-up the sum is compared exactly.
             const std::string path = put_cached("3.10.1", nullptr);
             std::string sum = upgradetest::md5_of(path);
             for (char& c : sum) c = static_cast<char>(toupper(c));
             write_file(path + ".md5sum", sum);
         },
         false, true, "md5 missmatch"},
        {"no check file", [] { put_cached("3.10.1", nullptr); }, false, true, "md5sum file is not exists, return"},
        {"empty check file", [] { put_cached("3.10.1", "\n"); }, false, true,
         "Unable to download the MD5 sum for the new Quorvance Installer binary."},
        {"no binary", [] { SelfUpgrade::getCacheDir(); }, false, false, "not exists, return"},
        {"from an unauthenticated source", [&] { put_cached("3.10.1", "", unauthenticated); }, false, true,
         notStarted},
        {"no record of its source", [] { put_cached("3.10.1", "", nullptr); }, false, true, notStarted},
        {"record of another form", [] { put_cached("3.10.1", "", "authenticated by a friend\n"); }, false, true,
         notStarted},
        {"from an unauthenticated source, accepted", [&] { put_cached("3.10.1", "", unauthenticated); }, true, true,
         "in cache is more recent, switch to it", true},
        {"group-writable directory",
         [] {
             put_cached("3.10.1");
             ::chmod("/var/cache/quorvance_installer", 0775);
         },
         false, true, "cache directory is unsecure, avoid to using it."},
        {"directory of another owner",
         [] {
             put_cached("3.10.1");
             // Giving a directory to another owner needs privileges; where that is refused, status
             // 77 makes the parent skip instead of fail.
             if (::chown("/var/cache/quorvance_installer", 65534, 65534) != 0) ::_exit(77);
         },
         false, true, "cache directory is unsecure"},
        {"directory replaced by a link",
         [] {
             put_cached("3.10.1");
             ::rename("/var/cache/quorvance_installer", "/var/cache/elsewhere");
             // The directory behind the link is the proper private one, so the link itself is what
             // has to be refused.
             if (::symlink("/var/cache/elsewhere", "/var/cache/quorvance_installer") != 0) ::_exit(77);
         },
         false, true, "cache directory is unsecure"},
        {"binary is a link",
         [] {
             const std::string path = put_cached("3.10.1");
             ::rename(path.c_str(), "/var/cache/real");
             if (::symlink("/var/cache/real", path.c_str()) != 0) ::_exit(77);
         },
         false, true, "cached binary is unsecure"},
        {"group-writable binary",
         [] {
             const std::string path = put_cached("3.10.1");
             ::chmod(path.c_str(), 0570);
         },
         false, true, "cached binary is unsecure"},
        {"binary of another owner",
         [] {
             const std::string path = put_cached("3.10.1");
             if (::chown(path.c_str(), 65534, 65534) != 0) ::_exit(77);
         },
         false, true, "cached binary is unsecure"},
    };
    for (const Row& row : rows) {
        // The record is removed before each row, so finding one afterwards proves that this row's
        // binary was started.
        const std::string record = dir.file("record");
        ::unlink(record.c_str());
        int status = run_with_cache([&] {
            row.prepare();
            ::setenv("QV_TEST_RECORD", record.c_str(), 1);
            std::vector<std::string> words = {"/usr/sbin/quorvance_installer", "--debug"};
            if (row.accept) words.push_back("--allow-unauthenticated");
            upgradetest::Args args(words);
            // On a switch this call does not return: the cached binary takes over the process, and
            // the parent judges by status 7 and the record.
            SelfUpgrade::switchToCachedBinary();
            // Still here: the switch went on with this program.
            const std::string path = cache + SelfUpgrade::getBinaryName();
            CHILD_ASSERT(row.kept == (::access(path.c_str(), F_OK) == 0));
            // A binary cleaned away keeps its check file.
            if (!row.kept && std::string(row.name) != "no binary")
                CHILD_ASSERT(::access((path + ".md5sum").c_str(), F_OK) == 0);
            if (logged().find(row.logged) == std::string::npos) {
                fprintf(stderr, "%s", logged().c_str());
                CHILD_ASSERT(false);
            }
        });
        if (status == 77) GTEST_SKIP() << "cannot prepare " << row.name;
        if (row.restarted) {
            ASSERT_EQ(status, 7) << row.name;
            // The first word is now the cached path instead of the old program's, and the other
            // words are passed on unchanged; MARK and SECRETS are empty because the row set
            // neither variable.
            EXPECT_EQ(read_file(record), cached_path() + "\n--debug\n" + (row.accept ? "--allow-unauthenticated\n" : "") +
                                             "MARK=\nSECRETS=\n") << row.name;
        } else {
            EXPECT_EQ(status, 0) << row.name;
            // Asking for the version also runs the cached binary but leaves no record, so the
            // absence of the file means that it was not started as the installer.
            EXPECT_FALSE(std::ifstream(record).good()) << row.name;
        }
    }
}

TEST(SelfUpgradeCache, StartedFromTheCacheItNeverSwitches) {
    SKIP_UNLESS_ISOLATED();
    int status = run_with_cache([] {
        // The cached binary is newer, which would otherwise cause a switch; the program's first
        // word being the cached path is what stops it.
        const std::string path = put_cached("3.10.1");
        upgradetest::Args args({path, "--debug"});
        SelfUpgrade::switchToCachedBinary();
        CHILD_ASSERT(logged().find("DEBUG: SelfUpgrade: already runing from cache.\n") != std::string::npos);
        CHILD_ASSERT(::access(path.c_str(), F_OK) == 0);
    });
    EXPECT_EQ(status, 0);
}

TEST(SelfUpgradeRestart, RunsTheCachedBinaryWithTheArgumentsAndEnvironment) {
    SKIP_UNLESS_ISOLATED();
    testsupport::TempDir dir;
    const std::string record = dir.file("record");
    int status = run_with_cache([&] {
        put_cached("3.10.1");
        ::setenv("QV_TEST_RECORD", record.c_str(), 1);
        ::setenv("QV_TEST_MARK", "kept", 1);
        // Only the first word may change on restart; "with space" has to arrive as one argument,
        // not split in two.
        upgradetest::Args args({"/old/installer", "--source", "http://127.0.0.1/x/", "with space"});
        SelfUpgrade::restart(args.argv());
    });
    ASSERT_EQ(status, 7);
    EXPECT_EQ(read_file(record),
              cached_path() + "\n--source\nhttp://127.0.0.1/x/\nwith space\nMARK=kept\nSECRETS=\n");
}

TEST(SelfUpgradeRestart, FailedExecIsReportedWithStatusOne) {
    SKIP_UNLESS_ISOLATED();
    testsupport::TempDir dir;
    const std::string errors = dir.file("stderr");
    const std::string log = dir.file("log");
    // The cache gets no binary here, so execv fails with "No such file or directory" and the
    // process has to end with status 1.
    int status = run_with_cache([&] {
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        Log::open_file(log, true);
        upgradetest::Args args({"/old/installer", "--proxy-password", "hunter2", "--debug"});
        SelfUpgrade::restart(args.argv());
    });
    EXPECT_EQ(status, 1);
    const std::string text = read_file(errors);
    EXPECT_NE(text.find("Can't re-run Velocamp: No such file or directory\n"), std::string::npos) << text;
    const std::string logged_text = read_file(log);
    EXPECT_NE(logged_text.find("Doing restart of Quorvance Installer...\n"), std::string::npos) << logged_text;
    EXPECT_NE(logged_text.find("DEBUG: try to do execv with following args: "), std::string::npos) << logged_text;
    // The log line repeats the arguments for execv, and the password following --proxy-password
    // must not be among them.
    EXPECT_EQ(logged_text.find("hunter2"), std::string::npos) << logged_text;
}

TEST(SelfUpgradeRestart, InheritedSecretsReachTheNewBinary) {
    SKIP_UNLESS_ISOLATED();
    testsupport::TempDir dir;
    const std::string record = dir.file("record");
    // "--proxy-password" and "pw", as a parent installer hands them over.
    const std::string hidden = "2d2d70726f78792d70617373776f7264 7077";
    int status = run_with_cache([&] {
        if (!testsupport::mount_tmpfs("/root", "mode=0700")) ::_exit(77);
        optest::clear_environment();
        put_cached("3.10.1");
        ::setenv("QV_TEST_RECORD", record.c_str(), 1);
        ::setenv(Options::secret_arguments_variable, hidden.c_str(), 1);
        upgradetest::Args args({"/old/installer", "--proxy-host", "p.example", "--proxy-user", "u"});
        // Reading the options takes the secrets from the variable and removes it, so the two
        // checks must stay in this order.
        CHILD_ASSERT(Options::instance().proxy.password == "pw");
        CHILD_ASSERT(!std::getenv(Options::secret_arguments_variable));
        SelfUpgrade::restart(args.argv());
    });
    ASSERT_EQ(status, 7);
    // The variable was gone before the restart, so its return in the record, with the same text,
    // shows that restart() puts it back.
    EXPECT_EQ(read_file(record),
              cached_path() + "\n--proxy-host\np.example\n--proxy-user\nu\nMARK=\nSECRETS=" + hidden + "\n");
}

}  // namespace self_upgrade_cache_test
}  // namespace
