// The package tools' reader of the product's repositories: a loopback
// server for the run that fetches from a signed source only the files a
// tool asks for, and hands each out only once it matches what vouches for
// it (the signed index, the repomd.xml, the package list). The source is
// served over HTTP by the download tests' server, whose log shows what was
// fetched from it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "common/stop.h"
#include "configurators/checked_repositories.h"
#include "installers/refused_file.h"
#include "sources/curl_downloader.h"
#include "sources/signed_index.h"
#include "sources/source_trust.h"
#include "system/private_dir.h"
#include "system/progress.h"
#include "system/source_url.h"
#include "system/utils.h"
#include "tests/installers/zypper_harness.h"
#include "tests/sources/servers.h"
#include "tests/configurators/local_stranger.h"
#include "tests/configurators/sample_publisher.h"
#include "tests/support/overlay.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace checked_repositories_test {

using testsupport::read_file;
using testsupport::shell;
using testsupport::write_file;

using sample_publisher::publish;
using sample_publisher::run;

namespace {

const std::string& sampleKey = sample_publisher::key();

// What one GET of the server answered.
struct Got {
    int status = 0;  // the HTTP status; 0: no connection
    std::string body;
};

Got get(const std::string& url, const std::string& method = "GET") {
    testsupport::TempDir out;
    int status = 0;
    const std::string how = method == "HEAD" ? "-I" : "-X " + method;
    const std::string code = shell("curl -s --path-as-is " + how + " -o " + shell_quote(out.file("body")) +
                                       " -w '%{http_code}' " + shell_quote(url),
                                   &status);
    Got got;
    got.status = status == 0 ? std::atoi(code.c_str()) : 0;
    if (::access(out.file("body").c_str(), F_OK) == 0) got.body = read_file(out.file("body"));
    return got;
}

// The files below the folder, one a line, sorted.
std::string files(const std::string& dir) {
    return shell("cd " + shell_quote(dir) + " && find . -type f | sort");
}

// A source signed with its index, served over HTTP: one release "r10"
// whose repository holds foo, bar and baz; and the reader of the checked
// repositories for it.
struct Signed {
    // `local`: the source is the directory itself, not its HTTP server.
    explicit Signed(const std::string& scratch, bool local = false) : dir(scratch + "/source/") {
        zypperharness::make_repository(dir + "r10/dist", {{"foo", "1.0", "1", "", ""},
                                                          {"bar", "1.0", "1", "", ""},
                                                          {"baz", "1.0", "1", "", ""}});
        run("rm -rf " + shell_quote(dir + "r10/dist.build"));
        publish(dir);
        server.reset(new servers::Server("http", dir));
        // Published at the server's address too: its index names it.
        publish(dir, true, server->base() + "files/");
        keys = scratch + "/keys";
        ::mkdir(keys.c_str(), 0755);
        run("cp " + shell_quote(sampleKey) + " " + shell_quote(keys + "/sample.asc"));
        SourceTrust::keyring_directory = keys;
        url = local ? dir : server->base() + "files/";
        SourceTrust::establish(SourceUrl(url), scratch);
    }
    ~Signed() { SourceTrust::forget(); }
    // The paths the source was asked for, below the release's repository.
    std::string asked() const {
        std::string out;
        std::istringstream lines(servers::request_log(server->port()));
        for (std::string line; std::getline(lines, line);) {
            const std::string prefix = "/files/r10/dist/";
            if (line.compare(0, prefix.size(), prefix) == 0) out += line.substr(prefix.size()) + "\n";
        }
        return out;
    }
    std::string dir;
    std::string keys;
    std::string url;
    std::unique_ptr<servers::Server> server;
};

// The primary list's href in the repository's repomd.xml.
std::string primaryHref(const std::string& repository) {
    const std::string repomd = read_file(repository + "/repodata/repomd.xml");
    std::smatch m;
    const std::regex primary("<data type=\"primary\">[\\s\\S]*?href=\"([^\"]+)\"");
    return std::regex_search(repomd, m, primary) ? m[1].str() : std::string();
}

void withSigned(const std::function<void(Signed&, const std::string& scratch)>& body, bool local = false) {
    if (!zypperharness::have_tools()) GTEST_SKIP() << "needs createrepo_c and rpmbuild";
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::OverlayOptions options;
    options.dirs = {"/var/tmp"};
    const int status = testsupport::run_overlaid(options, [&](const std::string& scratch) {
        // The private folders of this test alone, so they can be counted.
        const std::string tmp = scratch + "/tmp";
        ::mkdir(tmp.c_str(), 0755);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        Signed source(scratch, local);
        // A failed check returns: the source's server ends with the body.
        if (SourceTrust::kind() != SourceTrust::signed_index) {
            ADD_FAILURE() << "the source is not signed";
            return;
        }
        refused_file::clear();
        body(source, scratch);
    });
    EXPECT_EQ(status, 0);
}

// The refusal kept for the run; empty when none is.
std::string keptRefusal() {
    try {
        refused_file::check("The tool failed.");
    } catch (const error& e) {
        return e.message();
    }
    return std::string();
}

// How often the source was asked for the file of the release's repository.
std::size_t timesAsked(const Signed& source, const std::string& file) {
    std::istringstream lines(source.asked());
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += line == file;
    return n;
}

// Whether the other end closed the connection (a read gives no byte).
bool closedByPeer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The port of a served address.
int portOf(const std::string& address) {
    return std::atoi(address.c_str() + std::string("http://127.0.0.1:").size());
}

} // namespace

// The tool gets what it asks for, each file as the source holds it; the
// source is asked for nothing else (the repository's other packages stay
// where they are), and a package leaves the private folder once served.
// Only the run's prefix and the repositories' numbers lead anywhere. When
// the reader ends, its port is closed and its folder gone.
TEST(CheckedRepositories, ServesWhatIsAskedAndFetchesNothingElse) {
    withSigned([](Signed& source, const std::string&) {
        const std::string repository = source.dir + "r10/dist/";
        const std::string primary = primaryHref(repository);
        if (primary.empty()) {
            ADD_FAILURE() << "no primary list";
            return;
        }
        CheckedRepositories checked;
        const std::string address = checked.use(source.url + "r10/dist/");
        EXPECT_TRUE(std::regex_match(address, std::regex("http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{32}/0/")))
            << address;
        EXPECT_TRUE(checked.isServed(address));
        EXPECT_EQ(checked.use(source.url + "r10/dist/"), address);
        EXPECT_EQ(source.asked(), "repodata/repomd.xml\n");

        for (const std::string& file :
             {std::string("repodata/repomd.xml"), std::string("repodata/repomd.xml.asc"), primary,
              std::string("foo-1.0-1.noarch.rpm")}) {
            SCOPED_TRACE(file);
            const Got got = get(address + file);
            EXPECT_EQ(got.status, 200);
            EXPECT_EQ(got.body, read_file(repository + file));
        }
        // A HEAD has the headers only.
        EXPECT_EQ(get(address + "foo-1.0-1.noarch.rpm", "HEAD").status, 200);
        EXPECT_EQ(source.asked(), "repodata/repomd.xml\nrepodata/repomd.xml.asc\n" + primary +
                                      "\nfoo-1.0-1.noarch.rpm\nfoo-1.0-1.noarch.rpm\n");

        const std::string top = address.substr(0, address.size() - 2);
        const std::string other = top.substr(0, top.size() - 33) + std::string(32, '0') + "/0/";
        struct Refused {
            std::string url;
            std::string method;
            int status;
        };
        const std::vector<Refused> refused = {
            {address + "qux-1.0-1.noarch.rpm", "GET", 404},          // listed nowhere
            {address + "repodata/repomd.xml.key", "GET", 404},       // no file of the metadata
            {address + "repodata/../foo-1.0-1.noarch.rpm", "GET", 404},
            {address + "..%2f..%2frepodata/repomd.xml", "GET", 404},
            {other + "repodata/repomd.xml", "GET", 404},            // another prefix
            {top + "7/repodata/repomd.xml", "GET", 404},             // no such repository
            {address + "repodata/repomd.xml", "POST", 405},
            {address + "bad%zzescape", "GET", 400},
        };
        for (const Refused& r : refused) {
            SCOPED_TRACE(r.url);
            EXPECT_EQ(get(r.url, r.method).status, r.status);
        }
        // Nothing was refused for not matching.
        EXPECT_NO_THROW(refused_file::check("the tool failed"));

        // The private folder holds the metadata, no package.
        const std::string base = fileops::temp_base();
        const std::string folders = shell("cd " + shell_quote(base) + " && ls -d qv-repos-*");
        if (std::count(folders.begin(), folders.end(), '\n') != 1) {
            ADD_FAILURE() << folders;
            return;
        }
        const std::string folder = base + "/" + folders.substr(0, folders.size() - 1);
        EXPECT_EQ(files(folder), "./0/" + primary + "\n./0/repodata/repomd.xml\n");
        struct stat st{};
        if (::stat(folder.c_str(), &st) != 0) {
            ADD_FAILURE() << folder;
            return;
        }
        EXPECT_EQ(st.st_mode & 07777, 0700u);

        checked.clear();
        EXPECT_EQ(get(address + "repodata/repomd.xml").status, 0);
        EXPECT_EQ(shell("cd " + shell_quote(base) + " && ls -d qv-repos-* 2>/dev/null"), "");
    });
}

// What differs from what vouches for it is refused to the tool, naming the
// file and why, and kept as the run's refusal: a package changed after the
// list was made, a package list of another release beside this release's
// repomd.xml (mixed metadata); a repomd.xml of another release is refused
// before anything is served.
TEST(CheckedRepositories, RefusesWhatDoesNotMatch) {
    struct Case {
        const char* what;
        // Changes the source's repository (`dir`, ending in '/') once the
        // index is signed; gives the file the tool then asks for.
        std::function<std::string(const std::string& dir, const std::string& scratch)> change;
        std::string why;  // what the refusal names
    };
    const std::vector<Case> cases = {
        {"a changed package",
         [](const std::string& dir, const std::string&) {
             // One byte of it, so that its size stays the listed one.
             run("printf X | dd of=" + shell_quote(dir + "foo-1.0-1.noarch.rpm") +
                 " bs=1 seek=1000 conv=notrunc status=none");
             return std::string("foo-1.0-1.noarch.rpm");
         },
         "does not match"},
        {"another release's package list",
         [](const std::string& dir, const std::string& scratch) {
             zypperharness::make_repository(scratch + "/other", {{"foo", "6.6", "6", "", ""}});
             const std::string primary = primaryHref(dir);
             run("cp " + shell_quote(scratch + "/other/" + primaryHref(scratch + "/other")) + " " +
                 shell_quote(dir + primary));
             return primary;
         },
         "does not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        withSigned([&](Signed& source, const std::string& scratch) {
            CheckedRepositories checked;
            const std::string address = checked.use(source.url + "r10/dist/");
            const std::string file = c.change(source.dir + "r10/dist/", scratch);
            const Got got = get(address + file);
            EXPECT_EQ(got.status, 502);
            EXPECT_NE(got.body, read_file(source.dir + "r10/dist/" + file));
            try {
                refused_file::check("The tool failed.");
                ADD_FAILURE() << "no refusal kept";
            } catch (const error& e) {
                const std::string text = e.message();
                EXPECT_NE(text.find("r10/dist/" + file + " of the update source " + source.url + " " + c.why),
                          std::string::npos)
                    << text;
                EXPECT_EQ(text.find("The tool failed."), 0u) << text;
            }
            // Refused, it is not kept either.
            const std::string base = fileops::temp_base();
            EXPECT_EQ(shell("cd " + shell_quote(base) + " && find qv-repos-* -name " +
                            shell_quote(file.substr(file.rfind('/') + 1))),
                      "");
        });
    }
    withSigned([](Signed& source, const std::string& scratch) {
        SCOPED_TRACE("another release's repomd.xml");
        zypperharness::make_repository(scratch + "/other", {{"foo", "6.6", "6", "", ""}});
        run("cp -R " + shell_quote(scratch + "/other/.") + " " + shell_quote(source.dir + "r10/dist/"));
        CheckedRepositories checked;
        try {
            checked.use(source.url + "r10/dist/");
            ADD_FAILURE() << "the repository was used";
        } catch (const error& e) {
            EXPECT_NE(e.message().find("r10/dist/repodata/repomd.xml of the update source " + source.url +
                                       " does not match the source's signed index"),
                      std::string::npos)
                << e.message();
        }
        EXPECT_EQ(shell("cd " + shell_quote(fileops::temp_base()) + " && ls -d qv-repos-*/0/*.rpm 2>/dev/null"), "");
    });
}

// A file that what vouches for it lists is the listed file or nothing: a
// source that answers 404 or 410 for it (or a local source that lost it)
// does not have the tool take the repository for an unsigned one or skip a
// package; the file is refused, named as missing on the server (asked for
// once: neither answer is tried again), and kept as the run's refusal.
TEST(CheckedRepositories, RefusesAListedFileTheSourceWithholds) {
    struct Case {
        const char* what;
        std::string answer;  // "gone": removed; else the source's status
        bool local;
    };
    const std::vector<Case> cases = {{"404", "gone", false}, {"410", "410", false}, {"local", "gone", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        withSigned(
            [&](Signed& source, const std::string&) {
                CurlDownloader::timing.retry_pause_ms = 10;
                const std::string repository = source.dir + "r10/dist/";
                // Each with a reader of its own, which has not read the
                // package list yet: the package is asked for before the
                // list is taken away.
                for (const std::string& file :
                     {std::string("repodata/repomd.xml.asc"), std::string("foo-1.0-1.noarch.rpm"),
                      primaryHref(repository)}) {
                    SCOPED_TRACE(file);
                    CheckedRepositories checked;
                    const std::string address = checked.use(source.url + "r10/dist/");
                    if (c.answer == "gone")
                        run("rm " + shell_quote(repository + file));
                    else
                        write_file(repository + file + ".__answer", c.answer);
                    const std::size_t before = timesAsked(source, file);
                    EXPECT_EQ(get(address + file).status, 502);
                    const std::string refusal = keptRefusal();
                    EXPECT_NE(refusal.find(source.url + "r10/dist/" + file), std::string::npos) << refusal;
                    EXPECT_EQ(refusal.find("The tool failed."), 0u) << refusal;
                    if (!c.local) {
                        const std::string code = c.answer == "gone" ? "404" : c.answer;
                        EXPECT_NE(refusal.find(testsupport::formatted("err_dwnld_missing", code)), std::string::npos)
                            << refusal;
                        EXPECT_EQ(timesAsked(source, file), before + 1) << source.asked();
                        ::unlink((repository + file + ".__answer").c_str());
                    }
                    refused_file::clear();
                }
            },
            c.local);
    }
}

// A source that sends far more than the listed size of a file is cut off
// at that size and refused: a download never writes past it (here the
// process may write no file over 8 MiB, and the source would send 256 MiB).
TEST(CheckedRepositories, StopsDownloadsAtTheListedSize) {
    for (const std::string which : {"primary", "package"}) {
        SCOPED_TRACE(which);
        withSigned([&](Signed& source, const std::string&) {
            const std::string repository = source.dir + "r10/dist/";
            const std::string file = which == "primary" ? primaryHref(repository) : "foo-1.0-1.noarch.rpm";
            const std::uint64_t size = testsupport::read_file(repository + file).size();
            CheckedRepositories checked;
            const std::string address = checked.use(source.url + "r10/dist/");
            write_file(repository + file + ".__answer", "endless");
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit bound = {8 << 20, 8 << 20};
            ::setrlimit(RLIMIT_FSIZE, &bound);
            EXPECT_EQ(get(address + file).status, 502);
            const std::string refusal = keptRefusal();
            EXPECT_NE(refusal.find("r10/dist/" + file), std::string::npos) << refusal;
            EXPECT_NE(refusal.find("larger than " + std::to_string(size) + " bytes"), std::string::npos) << refusal;
        });
    }
}

// Only root's tool is served, and no one holds it up: a connection of
// another local user is closed at once, before a byte of it is read; past
// the bound of connections at once, the oldest still waiting for its
// request goes, and root's request is answered whatever the others do.
TEST(CheckedRepositories, ServesOnlyRootAndNoConnectionHoldsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    withSigned([](Signed& source, const std::string&) {
        CheckedRepositories::timing.head_s = 3600;  // only the owner and the bound close
        CheckedRepositories::timing.connections = 3;
        CheckedRepositories checked;
        const std::string address = checked.use(source.url + "r10/dist/");
        const int port = portOf(address);
        {
            local_stranger::Stranger stranger(port, 6);
            EXPECT_TRUE(testsupport::wait_until([&] { return stranger.count('x') == 6; })) << stranger.told();
        }
        // Root's silent connections fill the bound; a stranger's are
        // closed as they come; root's request is served all the same.
        std::vector<int> silent;
        for (int i = 0; i < 3; ++i) silent.push_back(servers::connect_loopback(port));
        local_stranger::Stranger stranger(port, 6);
        EXPECT_TRUE(testsupport::wait_until([&] { return stranger.count('x') == 6; })) << stranger.told();
        const Got got = get(address + "repodata/repomd.xml");
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, read_file(source.dir + "r10/dist/repodata/repomd.xml"));
        // The oldest silent one made room.
        EXPECT_TRUE(testsupport::wait_until([&] { return closedByPeer(silent[0]); }));
        for (int fd : silent) ::close(fd);
    });
}

// A request head must arrive whole within its time: a silent connection
// and one that sends its head a byte at a time are closed once it is over.
TEST(CheckedRepositories, ClosesAHeadThatDoesNotArriveInTime) {
    withSigned([](Signed& source, const std::string&) {
        CheckedRepositories::timing.head_s = 1;
        CheckedRepositories checked;
        const std::string address = checked.use(source.url + "r10/dist/");
        const int silent = servers::connect_loopback(portOf(address));
        const int dripping = servers::connect_loopback(portOf(address));
        const std::string head = "GET /" + std::string(4000, 'a');
        bool closed = false;
        // A byte every 50 ms: the whole head would take 200 s.
        for (std::size_t i = 0; i < head.size() && !closed; ++i) {
            if (::send(dripping, &head[i], 1, MSG_NOSIGNAL) != 1) break;
            ::usleep(50 * 1000);
            closed = closedByPeer(dripping);
        }
        EXPECT_TRUE(closed || closedByPeer(dripping));
        EXPECT_TRUE(testsupport::wait_until([&] { return closedByPeer(silent); }));
        ::close(silent);
        ::close(dripping);
        // The server is still there for a whole request.
        EXPECT_EQ(get(address + "repodata/repomd.xml").status, 200);
    });
}

// The file the tool waits for longer than the bound is named, by the
// reader and by the hook a runner of the tool asks; once it has its answer
// (here a refusal: the source stalled), none is.
TEST(CheckedRepositories, NamesTheFileTheToolIsStalledOn) {
    withSigned([](Signed& source, const std::string&) {
        CheckedRepositories::timing.stall_s = 1;
        // The source's own stall is seen later than the tool's.
        CurlDownloader::timing.stall_seconds = 2;
        CurlDownloader::timing.retry_pause_ms = 10;
        const std::string repository = source.dir + "r10/dist/";
        CheckedRepositories checked;
        const std::string address = checked.use(source.url + "r10/dist/");
        EXPECT_EQ(checked.stalledFile(), "");
        write_file(repository + "foo-1.0-1.noarch.rpm.__answer", "stall");
        Got got;
        std::thread tool([&] { got = get(address + "foo-1.0-1.noarch.rpm"); });
        const std::string file = source.url + "r10/dist/foo-1.0-1.noarch.rpm";
        EXPECT_TRUE(testsupport::wait_until([&] { return checked.stalledFile() == file; })) << checked.stalledFile();
        tool.join();
        // The tool is answered with an error naming the file, and so is
        // every later request; the run fails naming it.
        EXPECT_EQ(got.status, 504);
        EXPECT_NE(got.body.find(file), std::string::npos) << got.body;
        EXPECT_EQ(get(address + "repodata/repomd.xml").status, 503);
        try {
            refused_file::check("the tool failed");
            ADD_FAILURE() << "no refusal kept";
        } catch (const error& e) {
            EXPECT_NE(e.message().find(file), std::string::npos) << e.message();
        }
        EXPECT_EQ(checked.stalledFile(), file);
        checked.clear();
        refused_file::clear();
        EXPECT_EQ(checked.stalledFile(), "");
    });
}

// A fetch that a source trickles ends at once on a stop of the run, whoever
// took it (the run's own waits keep it), and when the reader ends: ending
// the reader never waits for the source. A stop is not the source's fault:
// nothing is refused for it.
TEST(CheckedRepositories, AStopOrTheReadersEndEndsATrickledFetch) {
    struct Case {
        const char* what;
        // 'r' a stop requested, 't' one the run's own wait took, 's' one the
        // run carried out; '-' none: the reader just ends.
        char stop;
    };
    const std::vector<Case> cases = {
        {"a stop requested", 'r'}, {"a stop taken", 't'}, {"a stop carried out", 's'}, {"the reader's end", '-'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        withSigned([&](Signed& source, const std::string&) {
            resetTermination();
            const std::string package = "foo-1.0-1.noarch.rpm";
            const std::string repository = source.dir + "r10/dist/";
            CheckedRepositories checked;
            const std::string address = checked.use(source.url + "r10/dist/");
            write_file(repository + package + ".__answer", "trickle");
            Got got;
            std::atomic<bool> answered{false};
            std::thread tool([&] {
                got = get(address + package);
                answered = true;
            });
            EXPECT_TRUE(testsupport::wait_until(
                [&] { return source.asked().find(package) != std::string::npos || answered; }));
            switch (c.stop) {
            case 'r':
                requestTermination(SIGTERM);
                break;
            case 't':
                requestTermination(SIGTERM);
                takeTerminationRequest();
                break;
            case 's':
                requestTermination(SIGTERM);
                EXPECT_THROW(checkTermination(), run_stop);
                break;
            }
            if (c.stop != '-') {
                EXPECT_TRUE(testsupport::wait_until([&] { return answered.load(); }));
                EXPECT_EQ(got.status, 503);
                EXPECT_EQ(keptRefusal(), "");
            }
            std::atomic<bool> ended{false};
            std::thread ender([&] {
                checked.clear();
                ended = true;
            });
            const bool endedInTime = testsupport::wait_until([&] { return ended.load(); });
            EXPECT_TRUE(endedInTime);
            // A reader that waits for the source is let go for the test to end.
            if (!endedInTime) source.server.reset();
            ender.join();
            tool.join();
            EXPECT_EQ(keptRefusal(), "");
            if (c.stop == 'r' || c.stop == 't') {
                EXPECT_THROW(checkTermination(), run_stop);
            }
            EXPECT_EQ(shell("cd " + shell_quote(fileops::temp_base()) + " && ls -d qv-repos-* 2>/dev/null"), "");
        });
    }
}

// A file's time runs from the moment its fetch starts: a file asked for
// while another is fetched waits its turn without a clock, and the stall
// answer names the file whose fetch took too long, not one that waited
// behind it (which, after a stall, is answered as such at once).
TEST(CheckedRepositories, AFileQueuedBehindASlowFetchGetsItsOwnTime) {
    withSigned([](Signed& source, const std::string&) {
        CheckedRepositories::timing.stall_s = 3;
        const std::string repository = source.dir + "r10/dist/";
        write_file(repository + "foo-1.0-1.noarch.rpm.__answer", "trickle");
        CheckedRepositories checked;
        const std::string address = checked.use(source.url + "r10/dist/");
        Got slow, queued;
        std::thread first([&] { slow = get(address + "foo-1.0-1.noarch.rpm"); });
        EXPECT_TRUE(testsupport::wait_until(
            [&] { return source.asked().find("foo-1.0-1.noarch.rpm") != std::string::npos; }));
        std::thread second([&] { queued = get(address + "bar-1.0-1.noarch.rpm"); });
        first.join();
        second.join();
        const std::string foo = source.url + "r10/dist/foo-1.0-1.noarch.rpm";
        EXPECT_EQ(slow.status, 504);
        EXPECT_NE(slow.body.find(foo), std::string::npos) << slow.body;
        EXPECT_EQ(checked.stalledFile(), foo);
        EXPECT_EQ(queued.status, 503) << queued.body;
        EXPECT_EQ(queued.body.find("bar-1.0-1"), std::string::npos) << queued.body;
        EXPECT_EQ(source.asked().find("bar-1.0-1"), std::string::npos) << source.asked();
    });
}

// The log tells of refused connections a line at a time: a local user's
// flood is one line, and a line with how many more there were.
TEST(CheckedRepositories, LogsRefusedConnectionsALineAtATime) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    withSigned([](Signed& source, const std::string&) {
        CheckedRepositories::timing.warning_s = 3600;
        Log::pending.str("");
        CheckedRepositories checked;
        const std::string address = checked.use(source.url + "r10/dist/");
        {
            local_stranger::Stranger stranger(portOf(address), 20);
            EXPECT_TRUE(testsupport::wait_until([&] { return stranger.count('x') == 20; })) << stranger.told();
        }
        const auto lines = [](const std::string& part) {
            std::istringstream log(Log::pending.str());
            int n = 0;
            for (std::string line; std::getline(log, line);) n += line.find(part) != std::string::npos;
            return n;
        };
        EXPECT_EQ(lines("closed a connection of user 65534"), 1) << Log::pending.str();
        checked.clear();
        EXPECT_EQ(lines(": 19 more connections of user 65534 closed within 3600 s"), 1) << Log::pending.str();
    });
}

// The tools the run starts inherit no socket of the reader: its listening
// socket and every connection it took are close-on-exec.
TEST(CheckedRepositories, TheReadersSocketsAreCloseOnExec) {
    withSigned([](Signed& source, const std::string&) {
        CheckedRepositories::timing.head_s = 3600;
        CheckedRepositories checked;
        const std::string address = checked.use(source.url + "r10/dist/");
        const int port = portOf(address);
        const int client = servers::connect_loopback(port);
        // The reader's sockets in this process: those bound to its port.
        const auto readers = [port] {
            std::vector<int> fds;
            for (int fd = 0; fd < 4096; ++fd) {
                sockaddr_in a{};
                socklen_t len = sizeof a;
                if (::fcntl(fd, F_GETFD) >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
                    a.sin_family == AF_INET && ntohs(a.sin_port) == port)
                    fds.push_back(fd);
            }
            return fds;
        };
        EXPECT_TRUE(testsupport::wait_until([&] { return readers().size() == 2; })) << readers().size();
        for (int fd : readers()) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
        ::close(client);
    });
}

}  // namespace checked_repositories_test
}  // namespace
