// Whole runs of the built installer in a throw-away root. The test body
// itself runs inside the root (the isolated child of run_overlaid, made by
// the same pieces as the driver tests' runs): private mount, IPC, UTS, PID
// and network namespaces with only loopback up, tmpfs on /tmp and /run,
// overlays over /etc, /usr/bin, /usr/local (the error-report tool) and apt's and dpkg's databases, fresh /root,
// /opt and /var/tmp, apt seeing only a signed release repository and trusting the
// sample source's key. The body is the first process of the PID namespace:
// every process the installer leaves behind (the status server, a detached
// run) ends with it. The body starts the binary as often as it likes; a
// failed check in it fails the test.
#ifndef QV_TESTS_E2E_ROOT_H
#define QV_TESTS_E2E_ROOT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/status_server.h"
#include "system/utils.h"
#include "tests/app/run_fixture.h"
#include "tests/sources/servers.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

namespace e2e {

using testsupport::contains;
using testsupport::tail;

const std::string sampleDir = std::string(QV_SAMPLE_SOURCE_DIR) + "/";
const std::string logPath = "/tmp/velocamp3.log";

// How long one run of the binary may take before the test stops it: a
// whole installation on a machine busy with other work.
const int run_seconds = 900;

// What one finished run of the binary left.
struct Run {
    int status = -1;  // exit status, 128 + signal when killed, -1 when it had to be killed after the time limit
    std::string out;
    std::string err;
};

// Where the root's update source is and how it is reached.
struct Options {
    // The directory of the update source (the sample's by default).
    std::string source = sampleDir;
    // Served over loopback HTTP inside the root instead of read as a directory.
    bool http = false;
    // With `http`: the server holds the download of a file whose path ends
    // with this half-way until the file `holdGate` exists (in the root).
    std::string holdSuffix;
    std::string holdGate;
    // Runs as root in the root before anything is noted: the system the
    // installer meets (extra apt sources, installed packages...).
    std::function<void()> system;
    // Stand-in tools first on PATH: name -> script.
    std::map<std::string, std::string> tools;
};

class Root {
public:
    Root(const std::string& scratch, const std::string& sourceWord, int port)
        : scratch_(scratch), source_(sourceWord), port_(port), before_(runs::aptFiles()) {}

    // The --source word of the update source.
    const std::string& source() const { return source_; }
    // The HTTP server's port, 0 for a directory source.
    int port() const { return port_; }
    // The directory the HTTP server serves; empty for a directory source.
    const std::string& served() const { return served_; }
    void servedFrom(const std::string& dir) { served_ = dir; }
    // The source is published at `address` too (a proxy in front of the
    // server): its publisher's index is signed for that address as well.
    void publishAt(const std::string& address) const {
        if (!served_.empty()) runs::publishAt(served_, address);
    }
    const std::string& scratch() const { return scratch_; }

    // The words of a run against the update source as Debian 12 on x86_64:
    // --source first, then `words`, then the system overrides.
    std::vector<std::string> args(const std::vector<std::string>& words) const {
        std::vector<std::string> all = {"--source", source_};
        all.insert(all.end(), words.begin(), words.end());
        return runs::debian(all);
    }

    // Starts the binary with `words` (no --source added) and the extra
    // environment (a variable given empty is unset); standard input is
    // /dev/null. Returns its process id.
    pid_t start(const std::vector<std::string>& words, const std::map<std::string, std::string>& env = {},
                const std::string& binary = QV_INSTALLER_BINARY) {
        const int n = ++runs_;
        const std::string out = scratch_ + "/out" + std::to_string(n), err = scratch_ + "/err" + std::to_string(n);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            ::setpgid(0, 0);
            const int in = ::open("/dev/null", O_RDONLY);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || o < 0 || e < 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            for (const auto& v : env) {
                if (v.second.empty())
                    ::unsetenv(v.first.c_str());
                else
                    ::setenv(v.first.c_str(), v.second.c_str(), 1);
            }
            // The test process ignores nothing the installer should see.
            ::signal(SIGPIPE, SIG_DFL);
            std::vector<std::string> storage;
            storage.push_back(binary);
            storage.insert(storage.end(), words.begin(), words.end());
            std::vector<char*> argv;
            for (std::string& w : storage) argv.push_back(&w[0]);
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
        files_[pid] = {out, err};
        return pid;
    }

    // Waits for a started run (at most `seconds`; then it is killed, the
    // status is -1 and the failure shows what it wrote).
    Run wait(pid_t pid, int seconds = run_seconds) {
        Run r;
        int st = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        pid_t got = 0;
        while ((got = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (got == pid) {
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        } else {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &st, 0);
        }
        r.out = testsupport::read_file(files_[pid].first);
        r.err = testsupport::read_file(files_[pid].second);
        if (got != pid)
            ADD_FAILURE() << "the run did not end within " << seconds << " seconds; it wrote:\n"
                          << tail(r.out) << "\nand on standard error:\n" << tail(r.err) << "\nthe log ends:\n"
                          << tail(log());
        return r;
    }

    // What a started run has written to its standard output so far.
    std::string outputSoFar(pid_t pid) { return testsupport::read_file(files_[pid].first); }
    // Whether a started run has ended (and waits to be collected).
    static bool ended(pid_t pid) {
        return testsupport::read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
    }

    // One whole run.
    Run run(const std::vector<std::string>& words, const std::map<std::string, std::string>& env = {},
            int seconds = run_seconds) {
        return wait(start(words, env), seconds);
    }

    // Stops the HTTP server of the update source (with Options::http): the
    // source is away from then on.
    void stopSource() {
        if (stopSource_) stopSource_();
        stopSource_ = nullptr;
    }
    void setSourceStopper(std::function<void()> stop) { stopSource_ = std::move(stop); }

    // The installer's log.
    std::string log() const { return testsupport::read_file(logPath); }
    // The package tools called so far, one a line.
    std::string record() const { return testsupport::read_file(scratch_ + "/record"); }
    void clearRecord() const { testsupport::write_file(scratch_ + "/record", ""); }
    // How apt's files differ from when the root was made; empty when not.
    std::string aptDiff() const { return before_.diff(testsupport::Snapshot(runs::aptFiles())); }

    // Reaps processes the installer left to the root (a finished detached
    // run, the status server) so that none stays a zombie.
    static void reap() {
        int st;
        while (::waitpid(-1, &st, WNOHANG) > 0) {
        }
    }

private:
    std::string scratch_;
    std::string source_;
    std::string served_;
    int port_;
    testsupport::Snapshot before_;
    int runs_ = 0;
    std::map<pid_t, std::pair<std::string, std::string>> files_;
    std::function<void()> stopSource_;
};

// Runs `body` in a fresh throw-away root. Returns false when this machine
// cannot make one (no namespaces); the caller skips then.
inline bool inRoot(const Options& options, const std::function<void(Root&)>& body) {
    const testsupport::AptRepo& release = runs::detail::releaseRepo();
    testsupport::OverlayOptions overlay;
    overlay.dirs = runs::detail::overlayDirs();
    overlay.tools = options.tools;
    const int status = testsupport::run_overlaid(overlay, [&](const std::string& scratch) {
        runs::Setup setup;
        setup.system = options.system;
        if (!options.http) setup.args = {"--source", options.source};
        const std::string record = scratch + "/record";
        testsupport::write_file(record, "");
        if (!testsupport::mount_tmpfs("/run", "mode=0755")) ::_exit(77);
        const std::vector<std::string> words = runs::detail::prepareRoot(setup, release, scratch, record);
        if (::unshare(CLONE_NEWUTS | CLONE_NEWPID) != 0) ::_exit(77);
        if (::sethostname("localhost", 9) != 0) ::_exit(77);
        std::fflush(nullptr);
        const pid_t first = ::fork();
        if (first < 0) ::_exit(77);
        if (first == 0) {
            // The first process of the new PID namespace. Answers in the
            // default language, whatever the machine's locale.
            ::setenv("LC_ALL", "C", 1);
            ::setenv("LANG", "C", 1);
            ::unsetenv("LANGUAGE");
            // The root's own /proc, as on a machine of its own: the process
            // ids that locks and pid files give name this namespace's
            // processes there. (Where it cannot be mounted the machine's
            // /proc stays, and only the names of such processes are wrong.)
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
            ::mkdir("/run/qv-gate", 0755);
            std::unique_ptr<servers::Process> server;
            std::string source, served = options.source;
            if (options.http) {
                // The server publishes the source at its address: a copy of
                // the build's sample, whose index is signed for it anew.
                if (served == sampleDir) {
                    served = scratch + "/served/";
                    testsupport::shell("cp -a " + shell_quote(sampleDir + ".") + " " + shell_quote(served));
                }
                if (options.holdSuffix.empty())
                    server.reset(new servers::Server("http", served));
                else
                    server.reset(new servers::Process({servers::python(), std::string(QV_TEST_DATA_DIR) +
                                                       "/hold_server.py", served, options.holdSuffix,
                                                       options.holdGate}, true));
                // The server's directory, as the usage text shows a network
                // source; the catalogue is its products.inf3.
                source = "http://127.0.0.1:" + std::to_string(server->port()) + "/files/";
                runs::publishAt(served, source);
            } else {
                source = words[1];
            }
            Root root(scratch, source, server ? server->port() : 0);
            if (options.http) root.servedFrom(served);
            root.setSourceStopper([&server] { server.reset(); });
            body(root);
            server.reset();
            std::fflush(nullptr);
            ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int st = 0;
        while (::waitpid(first, &st, 0) < 0) {
        }
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ::_exit(1);
    });
    if (status == 77) return false;
    EXPECT_EQ(status, 0) << "the run in the throw-away root failed (see the checks above)";
    return true;
}

// Runs the body (a lambda taking Root&) in a fresh root; skips the test
// where the machine cannot make one.
#define E2E_ROOT(options, ...)                                                         \
    do {                                                                               \
        if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";           \
        if (!::e2e::inRoot(options, __VA_ARGS__)) GTEST_SKIP() << "needs namespaces";  \
    } while (0)

// Replaces every occurrence of `from` by `to`.
// `text` as it stands inside an XML answer's element or attribute.
inline std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Copies the sample source into `dir` (a fresh directory); returns the
// copy's path with a trailing '/'.
inline std::string copySample(const testsupport::TempDir& dir) {
    int status = 0;
    const std::string target = dir.file("source");
    testsupport::shell("cp -a " + shell_quote(sampleDir + ".") + " " + shell_quote(target), &status);
    EXPECT_EQ(status, 0);
    return target + "/";
}

// One request through the test web client (tests/e2e/data/web_client.py)
// with its cookie jar `jar`: `options` are the client's own (e.g.
// "--plain"), `words` the request. The HTTP status (0 when no answer came,
// the body then holds what the client said) and the body.
struct WebReply {
    int http = 0;
    std::string body;
};
inline WebReply callWebClient(const std::string& jar, const std::vector<std::string>& options,
                              const std::vector<std::string>& words) {
    std::string line = shell_quote(servers::python()) + " " +
                       shell_quote(std::string(QV_TEST_DATA_DIR) + "/web_client.py") + " --jar " + shell_quote(jar);
    for (const std::string& w : options) line += " " + shell_quote(w);
    for (const std::string& w : words) line += " " + shell_quote(w);
    int status = 0;
    const std::string out = testsupport::shell(line + " 2>&1", &status);
    WebReply r;
    const size_t end = out.find('\n');
    if (status != 0 || out.compare(0, 5, "HTTP ") != 0 || end == std::string::npos) {
        r.body = out;
        return r;
    }
    r.http = std::atoi(out.c_str() + 5);
    r.body = out.substr(end + 1);
    return r;
}

// Publishes the test-only build 3.10.1 in the source copy `source` (with a
// trailing '/') as the self-upgrade looks for it: the binary named
// "qv-test-installer" under Quorvance_Installer/ with its MD5 beside it.
// The caller makes a catalogue or build file require it and signs the copy.
inline void publishTestBuild(const std::string& source) {
    ASSERT_EQ(::mkdir((source + "Quorvance_Installer").c_str(), 0755), 0);
    const std::string binary = source + "Quorvance_Installer/qv-test-installer";
    int status = 0;
    testsupport::shell("cp " + shell_quote(QV_INSTALLER_TEST_3_10_1) + " " + shell_quote(binary), &status);
    ASSERT_EQ(status, 0);
    testsupport::write_file(binary + ".md5sum",
                            testsupport::shell("md5sum " + shell_quote(binary) + " | cut -d' ' -f1"));
}

// The product file of Torvi in the source copy `source` requires the test
// build 3.10.1, which is published beside it.
inline void requireTestBuildForTorvi(const std::string& source) {
    const std::string product = source + "torvi/torvi.inf3";
    std::string catalogue = testsupport::read_file(product);
    const std::string from = "<required_installer version=\"3.10.0\"/>";
    ASSERT_NE(catalogue.find(from), std::string::npos);
    catalogue.replace(catalogue.find(from), from.size(),
                      "<required_installer version=\"3.10.1\" binary_name=\"qv-test-installer\"/>");
    testsupport::write_file(product, catalogue);
    publishTestBuild(source);
}

// Sends one request to the status server at `address` (dotted IPv4) and
// returns the answer; "<refused>" when nothing accepts the connection,
// "<silent>" when the connection gets no answer within `ms`.
inline std::string askStatus(const std::string& request, const std::string& address = "127.0.0.1",
                             int ms = testsupport::patience_seconds * 1000) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "<no socket>";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(status_server_port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "<refused>";
    }
    if (!request.empty() && ::write(fd, request.data(), request.size()) < 0) {
        ::close(fd);
        return "<write failed>";
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) {
            if (answer.empty()) answer = "<silent>";
            break;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, n);
    }
    ::close(fd);
    return answer;
}

// Compares an answer with the golden file `name` (below tests/e2e/golden).
// With QV_E2E_UPDATE_GOLDEN set in the environment the file is written
// instead, for review.
inline void expectGolden(const std::string& name, const std::string& text) {
    const std::string path = std::string(QV_E2E_GOLDEN_DIR) + "/" + name;
    if (std::getenv("QV_E2E_UPDATE_GOLDEN")) {
        testsupport::write_file(path, text);
        return;
    }
    if (!testsupport::present(path)) {
        ADD_FAILURE() << "no golden file " << path << "; the answer was:\n" << text;
        return;
    }
    EXPECT_EQ(testsupport::read_file(path), text) << "golden file " << name;
}

// Polls until `done` holds, at most `seconds`: long enough for a busy
// machine; the caller reports what it saw last when it never held.
inline bool waitFor(const std::function<bool()>& done, int seconds = testsupport::patience_seconds,
                    std::chrono::milliseconds pause = std::chrono::milliseconds::zero()) {
    return testsupport::wait_until(done, seconds, pause);
}

} // namespace e2e

#endif
