/*
 * Drives SelfUpgrade::downloadNewVersion from the published file to the cached binary. A case
 * publishes a binary on a test server or in a directory, calls require() to fill the static fields
 * that say what is wanted, and then checks what the cache holds: the binary with mode 0500, its
 * sum and a record of whether its source was authenticated. Failed downloads have to leave the
 * cache as it was. The cases run in children through run_with_cache(), so fields and options set
 * by one row do not reach the next.
 */
#include "updates/self_upgrade.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"
#include "sources/source_trust.h"
#include "system/options.h"
#include "tests/sources/trusted_source.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"
#include "tests/system/options_fixture.h"
#include "tests/updates/upgrade_fixture.h"

namespace {
namespace self_upgrade_download_test {

using testsupport::formatted;
using testsupport::read_file;
using testsupport::write_file;
using upgradetest::cache;
using upgradetest::installer;
using upgradetest::logged;
using upgradetest::run_with_cache;

namespace {

// The other tests download from a source that counts as authenticated.
const bool trustedSource = TrustedSourceEnvironment::add();

// Has to agree with require(): the server's source lies under /src, and the product appends
// required_binary_directory and the binary's name to it.
const std::string dir_path = "/src/Quorvance_Installer/";

// upgradetest::md5_of() works on a file, so the text takes a detour through a temporary one that
// is gone on return.
std::string md5_text(const std::string& text) {
    testsupport::TempDir dir;
    write_file(dir.file("f"), text);
    return upgradetest::md5_of(dir.file("f"));
}

// These are static members that downloadNewVersion() reads, so this has to be called before it.
// `name` is what the source calls the file and may differ from the name used in the cache; without
// a sum in `md5` the product fetches the .md5sum file from the source.
void require(const std::string& version, const std::string& name, const std::string& md5) {
    SelfUpgrade::required_version = version;
    SelfUpgrade::required_binary_directory = "Quorvance_Installer";
    SelfUpgrade::required_binary_name = name;
    SelfUpgrade::required_md5 = md5;
}

std::string target() {
    return cache + SelfUpgrade::getBinaryName();
}

// The cache holds exactly the binary and its check file.
bool cache_is_clean() {
    // An entry other than the binary, its .md5sum and its .trust makes this false, so a staging
    // file left behind is noticed. Absent files do not, and the tests look at those on their own.
    const std::vector<std::string> entries = upgradetest::cache_entries();
    for (const std::string& e : entries)
        if (e != SelfUpgrade::getBinaryName() && e != SelfUpgrade::getBinaryName() + ".md5sum" &&
            e != SelfUpgrade::getBinaryName() + ".trust")
            return false;
    return true;
}

} // namespace

// The successful roads: the digest from the catalogue or the server, in
// either letter case, a server name in another letter case, a binary the
// cache holds already, and no required version.
TEST(SelfUpgradeDownload, NewBinaryLandsVerifiedUnderTheCanonicalName) {
    SKIP_UNLESS_ISOLATED();
    // A reported version above the required one is accepted (3.11.0 for 3.10.1), and without a
    // required version even a binary that names none is.
    struct Row {
        const char* name;
        bool md5_in_catalogue;
        bool upper_case_md5;
        bool server_name_upper;
        bool cached_already;
        const char* required;
        const char* reported;     // what the new binary says its version is
        bool binary_requested;
        bool sum_requested;
    } rows[] = {
        {"md5 from catalogue", true, false, false, false, "3.10.1", "3.10.1", true, false},
        {"md5 from server", false, false, false, false, "3.10.1", "3.11.0", true, true},
        {"md5 in upper case", true, true, false, false, "3.10.1", "3.10.1", true, false},
        {"server name in upper case", true, false, true, false, "3.10.1", "3.10.1", true, false},
        {"reused from the cache", true, false, false, true, "3.10.1", "3.10.1", false, false},
        {"no required version", true, false, false, false, "", "", true, false},
    };
    for (const Row& row : rows) {
        int status = run_with_cache([&] {
            upgradetest::Server server;
            const std::string body = installer(row.reported);
            std::string sum = md5_text(body);
            std::string name = SelfUpgrade::getBinaryName();
            if (row.server_name_upper)
                for (char& c : name) c = static_cast<char>(toupper(c));
            server.put_file(dir_path + name, body);
            // The server offers this file in each row, so the request list can show that it is
            // left alone when the catalogue gave a sum.
            server.put_file(dir_path + name + ".md5sum", sum + "  " + name + "\n");
            std::string given = row.md5_in_catalogue ? sum : "";
            if (row.upper_case_md5)
                for (char& c : given) c = static_cast<char>(toupper(c));
            require(row.required, name, given);
            if (row.cached_already) {
                // The cached file has the right content but mode 0755 and no check file. No
                // request is expected, yet the checks below want mode 0500 and a sum, so reusing
                // the file has to supply both.
                SelfUpgrade::getCacheDir();
                write_file(target(), body);
                ::chmod(target().c_str(), 0755);
            }

            SelfUpgrade::downloadNewVersion(SourceUrl(server.source()));

            CHILD_ASSERT(read_file(target()) == body);
            CHILD_ASSERT(upgradetest::mode_of(target()) == 0500);
            // The sum is stored in lower case even if the catalogue gave it in upper case; the
            // start-up switch compares exactly and would refuse the other form.
            CHILD_ASSERT(read_file(target() + ".md5sum") == sum);
            // Later runs start it: its source was authenticated.
            CHILD_ASSERT(read_file(target() + ".trust").compare(0, 14, "authenticated\n") == 0);
            CHILD_ASSERT(cache_is_clean());
            CHILD_ASSERT(upgradetest::mode_of("/var/cache/quorvance_installer") == 0700);
            // The sum has to be requested before the binary, and nothing else may be asked for.
            std::vector<std::string> want;
            if (row.sum_requested) want.push_back(dir_path + name + ".md5sum");
            if (row.binary_requested) want.push_back(dir_path + name);
            CHILD_ASSERT(server.requests() == want);
            CHILD_ASSERT(logged().find(row.md5_in_catalogue ? "MD5 sum given by the catalogue"
                                                           : "server's file " + name + ".md5sum") !=
                         std::string::npos);
            CHILD_ASSERT(logged().find("Getting done, Quorvance Installer is ready to restart.\n") !=
                         std::string::npos);
            // A sum taken from the server is written back to the static field, as if the catalogue
            // had given it.
            if (!row.md5_in_catalogue) CHILD_ASSERT(SelfUpgrade::required_md5 == sum);
        });
        EXPECT_EQ(status, 0) << row.name;
    }
}

// Every failure keeps the previous cached binary and its check file as
// they were, leaves no staging file, and reports the failure under the
// line naming the required version.
TEST(SelfUpgradeDownload, FailuresKeepThePreviousCache) {
    SKIP_UNLESS_ISOLATED();
    const std::string good = installer("3.10.1");
    struct Row {
        const char* name;
        std::function<void(upgradetest::Server&, const std::string& name)> serve;
        std::string catalogue_body;  // whose sum the catalogue gives; empty: none
        const char* reason;          // the failure's own line, newest but one
    } rows[] = {
        {"sum file missing", [](upgradetest::Server&, const std::string&) {}, "", "404"},
        {"sum file empty",
         [](upgradetest::Server& s, const std::string& n) { s.put_file(dir_path + n + ".md5sum", "\n"); }, "",
         "Unable to download the MD5 sum for the new Quorvance Installer binary."},
        {"binary missing",
         [&](upgradetest::Server& s, const std::string& n) {
             // With only the sum published, the first request succeeds and the 404 comes from the
             // binary.
             s.put_file(dir_path + n + ".md5sum", md5_text(good));
         },
         "", "404"},
        {"binary differs from its sum",
         [&](upgradetest::Server& s, const std::string& n) {
             // 6.6.6 would satisfy the required 3.10.1, so the sum is the only thing that can
             // refuse this binary.
             s.put_file(dir_path + n + ".md5sum", md5_text(good));
             s.put_file(dir_path + n, installer("6.6.6"));
         },
         "", "The MD5 checksum of the"},
        {"transfer dropped midway",
         [&](upgradetest::Server& s, const std::string& n) {
             // The catalogue's sum belongs to the complete body, so the broken transfer alone
             // makes this row fail.
             upgradetest::Server::Reply r;
             r.body = good;
             r.drop = true;
             s.put(dir_path + n, r);
         },
         good, ""},
        {"version too low",
         [](upgradetest::Server& s, const std::string& n) { s.put_file(dir_path + n, installer("3.10.0")); }, installer("3.10.0"),
         "The version 3.10.0 that was downloaded is not suitable"},
        {"no version answer",
         [](upgradetest::Server& s, const std::string& n) { s.put_file(dir_path + n, installer("")); }, installer(""),
         "Version is not specified."},
    };
    for (const Row& row : rows) {
        int status = run_with_cache([&] {
            upgradetest::Server server;
            const std::string name = SelfUpgrade::getBinaryName();
            row.serve(server, name);
            // For "version too low" the catalogue's sum matches the served 3.10.0 binary, so the
            // failure can only come from the version check, 3.10.0 being below 3.10.1.
            require("3.10.1", name, row.catalogue_body.empty() ? "" : md5_text(row.catalogue_body));

            SelfUpgrade::getCacheDir();
            // The old binary's content differs from everything served, so even a partial
            // replacement would show.
            const std::string old = installer("3.10.0.1");
            write_file(target(), old);
            ::chmod(target().c_str(), 0500);
            write_file(target() + ".md5sum", md5_text(old));

            try {
                SelfUpgrade::downloadNewVersion(SourceUrl(server.source()));
                CHILD_ASSERT(false);
            } catch (const error& e) {
                // The newest context is last: the line on the required version closes the list,
                // and the actual reason stands just before it.
                CHILD_ASSERT(e.lines.size() >= 2);
                CHILD_ASSERT(e.lines.back() == formatted("err_unable_to_satisfy_version", "3.10.1"));
                if (e.lines[e.lines.size() - 2].find(row.reason) == std::string::npos) {
                    fprintf(stderr, "%s\n", e.message().c_str());
                    CHILD_ASSERT(false);
                }
            }
            CHILD_ASSERT(read_file(target()) == old);
            CHILD_ASSERT(read_file(target() + ".md5sum") == md5_text(old));
            CHILD_ASSERT(cache_is_clean());
        });
        EXPECT_EQ(status, 0) << row.name;
    }
}

TEST(SelfUpgradeDownload, ReplacesABinaryThatIsRunning) {
    SKIP_UNLESS_ISOLATED();
    int status = run_with_cache([] {
        upgradetest::Server server;
        const std::string name = SelfUpgrade::getBinaryName();
        const std::string body = installer("3.10.1");
        server.put_file(dir_path + name, body);
        require("3.10.1", name, md5_text(body));

        SelfUpgrade::getCacheDir();
        // A real executable is needed here, as Linux does not let a running one be opened for
        // writing. The download must therefore put a new file under the name, leaving the old one
        // to the process that runs it.
        if (testsupport::shell("cp /bin/sleep '" + target() + "' && echo ok") != "ok\n") ::_exit(77);
        const pid_t sleeper = ::fork();
        if (sleeper == 0) {
            ::execl(target().c_str(), "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The download comes once the sleeper runs the cached binary.
        CHILD_ASSERT(testsupport::wait_until([&] {
            // Between fork and exec the child still shows the test program here, so the link is
            // polled until it names the cached binary. readlink() adds no terminating zero, hence
            // the use of the returned length.
            char seen[4096] = {0};
            const ssize_t n = ::readlink(("/proc/" + std::to_string(sleeper) + "/exe").c_str(), seen, sizeof seen - 1);
            return n > 0 && std::string(seen, static_cast<size_t>(n)) == target();
        }));
        SelfUpgrade::downloadNewVersion(SourceUrl(server.source()));
        CHILD_ASSERT(read_file(target()) == body);
        CHILD_ASSERT(::waitpid(sleeper, nullptr, WNOHANG) == 0);  // still running its own copy
        ::kill(sleeper, SIGKILL);
        ::waitpid(sleeper, nullptr, 0);
    });
    EXPECT_EQ(status, 0);
}

TEST(SelfUpgradeDownload, LocalSourceKeepsItsFile) {
    SKIP_UNLESS_ISOLATED();
    testsupport::TempDir source;
    int status = run_with_cache([&] {
        const std::string name = SelfUpgrade::getBinaryName();
        const std::string body = installer("3.10.1");
        ::mkdir((source.path() + "/Quorvance_Installer").c_str(), 0755);
        const std::string published = source.path() + "/Quorvance_Installer/" + name;
        write_file(published, body);
        write_file(published + ".md5sum", md5_text(body));
        require("3.10.1", name, "");
        // The source is given as the path of its index file, and the installer's directory is
        // looked up beside it.
        SelfUpgrade::downloadNewVersion(SourceUrl(source.path() + "/products.inf3"));
        CHILD_ASSERT(read_file(target()) == body);
        CHILD_ASSERT(upgradetest::mode_of(target()) == 0500);
        // Moving or changing the published file would spoil the source for its next user, so its
        // content and mode 0644 must survive while the cached copy gets 0500.
        CHILD_ASSERT(read_file(published) == body);
        CHILD_ASSERT(upgradetest::mode_of(published) == 0644);
        CHILD_ASSERT(cache_is_clean());
    });
    EXPECT_EQ(status, 0);
}

TEST(SelfUpgradeDownload, RefusesACacheOthersCouldChange) {
    SKIP_UNLESS_ISOLATED();
    struct Row {
        const char* name;
        std::function<void()> spoil;
    } rows[] = {
        {"group-writable", [] { ::chmod("/var/cache/quorvance_installer", 0770); }},
        {"another owner",
         [] {
             if (::chown("/var/cache/quorvance_installer", 65534, 65534) != 0) ::_exit(77);
         }},
        {"a link",
         [] {
             ::rmdir("/var/cache/quorvance_installer");
             ::mkdir("/var/cache/elsewhere", 0700);
             // The link leads to an empty private directory, so being a link is all there is to
             // refuse.
             if (::symlink("/var/cache/elsewhere", "/var/cache/quorvance_installer") != 0) ::_exit(77);
         }},
    };
    for (const Row& row : rows) {
        int status = run_with_cache([&] {
            upgradetest::Server server;
            const std::string body = installer("3.10.1");
            server.put_file(dir_path + SelfUpgrade::getBinaryName(), body);
            require("3.10.1", SelfUpgrade::getBinaryName(), md5_text(body));
            // The directory is first made properly by the product and then spoiled, so each row
            // differs from a usable cache in one point.
            SelfUpgrade::getCacheDir();
            row.spoil();
            try {
                SelfUpgrade::downloadNewVersion(SourceUrl(server.source()));
                CHILD_ASSERT(false);
            } catch (const error& e) {
                CHILD_ASSERT(e.message().find("The self-upgrade cache directory /var/cache/quorvance_installer "
                                              "cannot be used") != std::string::npos);
            }
            // The refusal has to come before the server is asked for anything, not after a
            // download.
            CHILD_ASSERT(server.requests().empty());
            CHILD_ASSERT(::access(target().c_str(), F_OK) != 0);
        });
        EXPECT_EQ(status, 0) << row.name;
    }
}

// The new binary runs as root: from a source that is not authenticated it
// is not even fetched, unless the operator accepted such a source.
TEST(SelfUpgradeDownload, RefusedFromAnUnauthenticatedSource) {
    SKIP_UNLESS_ISOLATED();
    ASSERT_TRUE(trustedSource);
    struct Row {
        const char* name;
        bool looked_at;  // the run looked at its (plain HTTP) source
        bool accept;
        const char* why;  // empty: downloaded
    } rows[] = {
        {"no source looked at", false, false, "(was not checked)"},
        {"plain HTTP", true, false, "(it has no signed index and is not reached over HTTPS), so a new installer "
                                    "binary from it will not run as root."},
        {"plain HTTP, accepted", true, true, ""},
    };
    for (const Row& row : rows) {
        int status = run_with_cache([&] {
            upgradetest::Server server;
            const std::string body = installer("3.10.1");
            const std::string name = SelfUpgrade::getBinaryName();
            server.put_file(dir_path + name, body);
            require("3.10.1", name, md5_text(body));
            testsupport::TempDir target_dir;
            // Drops the verdict that otherwise holds for these tests, so a row that does not look
            // at its source is refused as not checked.
            SourceTrust::forget();
            if (row.looked_at) SourceTrust::establish(SourceUrl(server.source()), target_dir.path());
            // Establishing trust may make requests of its own; counting after it lets the refusal
            // be checked as adding none.
            const size_t asked = server.requests().size();
            Options::instance().allowUnauthenticated = row.accept;
            try {
                SelfUpgrade::downloadNewVersion(SourceUrl(server.source()));
                // A row with a reason must not get here; one without must not reach the handler,
                // which demands the reason's text, no further requests and an empty cache.
                CHILD_ASSERT(*row.why == 0);
                CHILD_ASSERT(read_file(target()) == body);
                CHILD_ASSERT(logged().find("Warning: The update source") != std::string::npos);
                // Only a later run that accepts such a source starts it.
                CHILD_ASSERT(read_file(target() + ".trust").compare(0, 16, "unauthenticated\n") == 0);
            } catch (const error& e) {
                if (*row.why == 0 || e.message().find(row.why) == std::string::npos) {
                    fprintf(stderr, "%s\n", e.message().c_str());
                    CHILD_ASSERT(false);
                }
                CHILD_ASSERT(server.requests().size() == asked);
                CHILD_ASSERT(upgradetest::cache_entries().empty());
            }
        });
        EXPECT_EQ(status, 0) << row.name;
    }
}

}  // namespace self_upgrade_download_test
}  // namespace
