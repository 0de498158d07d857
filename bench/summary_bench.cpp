// The web interface's summary right after a job that installed a product,
// and later with the product installed, beside the same summary on a
// machine without it, in a throw-away root (scripts/throwaway-root.sh) over
// the sample update source served on loopback. Each measurement starts the
// built installer in web mode, waits until its command loop answers (a
// question that reads nothing of the source) and then times the summary's
// own request, the releases list, as the web server passes it on. Each
// round installs Torvi's core on a clean machine by a job of the command
// line and times the first summary after it and one more, installs it
// again by a job of the console wizard (its keys on standard input) and
// times the first summary after that, and times the summary of the clean
// machine; the side that goes first turns from round to round, after one
// warm-up round. The medians and their ratios to the clean one are printed
// (the goal: 1.2 or less, the first summaries after the jobs included).
//
//   summary_bench [rounds]        as root; default 7 rounds
#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const linkSocket = "/run/quorvance_installer/webui_socket";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

[[noreturn]] void fail(const std::string& what) {
    std::cerr << "summary_bench: " << what << "\n";
    std::exit(1);
}

bool shell(const std::string& text) {
    std::fflush(nullptr);
    return std::system(("(" + text + ") >&2").c_str()) == 0;
}

// One exchange over the installer's link; empty when nobody answers.
std::string ask(const std::string& document) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, linkSocket, sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return std::string();
    }
    const std::string framed = std::to_string(document.size()) + "\n" + document;
    if (::write(fd, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) {
        ::close(fd);
        return std::string();
    }
    std::string answer;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return answer;
}

std::string command(const std::string& name) { return "<request><command value='" + name + "'/></request>"; }

class Bench {
public:
    Bench() : installer(env("QV_BUILD") + "/quorvance_installer"), source(env("QV_SOURCE")) {}

    // The seconds of one summary in a fresh run of the installer; the
    // answer must list Torvi, installed or not as `installed` says.
    double summary(bool installed) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::FILE* out = std::freopen("/dev/null", "w", stdout);
            std::FILE* err = std::freopen("/dev/null", "w", stderr);
            if (!out || !err) ::_exit(126);
            ::execl(installer.c_str(), installer.c_str(), "--source", source.c_str(), "--web-interface",
                    "--disable-browser", "--override-os-name", "Linux", "--override-os-vendor", "Debian",
                    "--override-os-version", "12", "--override-os-arch", "x86_64", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto until = Clock::now() + std::chrono::seconds(120);
        while (ask(command("get_current_page")).empty()) {
            if (Clock::now() > until) fail("the installer's command loop never answered");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto start = Clock::now();
        const std::string answer = ask(command("get_releases_list"));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ask(command("exit"));
        int status = 0;
        ::waitpid(pid, &status, 0);
        const bool listed = answer.find("status=\"ok\"") != std::string::npos &&
                            answer.find("id=\"torvi\"") != std::string::npos;
        const bool shownInstalled = answer.find("current_version=\"10.0\"") != std::string::npos;
        if (!listed || shownInstalled != installed)
            fail("the summary did not answer as expected:\n" + answer.substr(0, 2000));
        return seconds;
    }

    // Removes what the sample installed.
    void clean() {
        if (!isInstalled) return;
        if (!shell("dpkg-query -W -f '${db:Status-Abbrev} ${Package}\\n' 'torvi-*' 2>/dev/null | "
                   "awk '$1 == \"ii\" {print $2}' | xargs -r apt-get purge -y -qq >/dev/null"))
            fail("cannot remove the sample's packages");
        isInstalled = false;
    }

    // Installs Torvi's core on the clean machine, a job of the command line.
    void install() {
        clean();
        if (!shell(quote(installer) + " --source " + quote(source) +
                   " --select-release-id torvi-10.0 --install-component core --no-daemon" + system + " >/dev/null"))
            fail("the installation of Torvi's core failed");
        isInstalled = true;
    }

    // The same by a job of the console wizard, its keys read from standard
    // input: the welcome, source and proxy pages passed, Torvi chosen (its
    // first release, 10.0), the custom type with every component deselected
    // but the required core, then the disk space, settings and package
    // pages passed.
    void installByConsole() {
        clean();
        if (!shell("printf 'N\\nN\\nN\\n1\\nN\\n4\\nN\\nD\\nN\\nN\\nN\\nN\\n' | " + quote(installer) +
                   " --source " + quote(source) + " --no-clear" + system + " >/dev/null"))
            fail("the console's installation of Torvi's core failed");
        isInstalled = true;
    }

private:
    static std::string quote(const std::string& word) {
        std::string q = "'";
        for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }

    const std::string system =
        " --override-os-name Linux --override-os-vendor Debian --override-os-version 12 --override-os-arch x86_64";
    std::string installer, source;
    bool isInstalled = true;  // unknown at first: made clean
};

int inside(int rounds) {
    if (::access((env("QV_BUILD") + "/quorvance_installer").c_str(), X_OK) != 0) fail("the installer is not built");
    std::signal(SIGPIPE, SIG_IGN);
    Bench bench;
    std::vector<double> first, later, console, clean;
    // The warm-up round is not counted.
    for (int round = -1; round < rounds; ++round) {
        std::fprintf(stderr, "summary_bench: round %d of %d\n", round + 1, rounds);
        for (int turn = 0; turn < 3; ++turn) {
            switch ((round + 1 + turn) % 3) {
            case 0: {
                bench.install();
                const double a = bench.summary(true), b = bench.summary(true);
                if (round < 0) continue;
                first.push_back(a);
                later.push_back(b);
                break;
            }
            case 1: {
                bench.installByConsole();
                const double a = bench.summary(true);
                if (round >= 0) console.push_back(a);
                break;
            }
            default: {
                bench.clean();
                const double c = bench.summary(false);
                if (round >= 0) clean.push_back(c);
            }
            }
        }
    }
    bench.clean();
    const double f = benchsupport::median(first) * 1000, l = benchsupport::median(later) * 1000,
                 t = benchsupport::median(console) * 1000, c = benchsupport::median(clean) * 1000;
    std::printf("summary_bench: %d interleaved rounds after a warm-up, medians of the releases list's answer\n", rounds);
    std::printf("  first summary after a command-line job:  %9.1f ms (%.2f times the clean one)\n", f, f / c);
    std::printf("  first summary after a console job:       %9.1f ms (%.2f times the clean one)\n", t, t / c);
    std::printf("  a later summary, Torvi installed:        %9.1f ms (%.2f times the clean one)\n", l, l / c);
    std::printf("  nothing installed:                       %9.1f ms\n", c);
    std::printf("  goal: 1.2 times the clean one or less\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--inside") == 0)
        return inside(argc > 2 ? std::max(1, std::atoi(argv[2])) : 7);
    const std::string rounds = argc > 1 ? argv[1] : "7";
    if (::geteuid() != 0) fail("run as root (the runs need a throw-away root)");
    const std::string script = std::string(QV_SOURCE_DIR) + "/scripts/throwaway-root.sh";
    ::execlp("bash", "bash", script.c_str(), QV_BUILD_DIR, "bash", "-c",
             "exec \"$QV_BUILD/bench/summary_bench\" --inside \"$1\"", "summary_bench", rounds.c_str(),
             static_cast<char*>(nullptr));
    std::perror("bash");
    return 1;
}
