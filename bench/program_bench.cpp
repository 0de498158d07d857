// Whole runs of the built installer beside the package tools doing the same
// job, in a throw-away root (scripts/throwaway-root.sh) over the sample
// update source served on loopback:
//   --show-all-releases  beside one curl invocation fetching the same
//                        catalogue files (the ones the installer asked for);
//   --show-components    beside apt-get update and apt-cache policy of the
//                        Debian packages of the builds the installer loaded;
//   --install-everything beside apt-get update and apt-get install of the
//                        packages the installation added,
// each for the sample's main product, Torvi.
// Every measurement starts from the same state: no downloaded apt index or
// package, nothing of the sample installed. Rounds are interleaved (the side
// that goes first alternates) after one warm-up round that also learns the
// peers' work; medians of the wall times are printed with the peak resident
// memory of the measured process tree, then where the installer's time goes
// in its median round: its standard-error lines stamped on arrival and the
// package tools it ran, timed by wrappers (the peers run the same wrappers).
//
//   program_bench [rounds]        as root; default 5 rounds
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const toolLog = "/tmp/qv-bench-tools.log";
const char* const outFile = "/tmp/qv-bench-out.txt";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string quote(const std::string& word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell text that is not measured; its output goes to standard
// error. False when it fails.
bool shell(const std::string& text) {
    std::fflush(nullptr);
    return std::system(("(" + text + ") >&2").c_str()) == 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Line {
    double at;  // seconds since the start of the run
    std::string text;
};

struct ToolCall {
    double start, seconds;
    std::string command;
};

struct Run {
    double seconds = 0;
    long peakKib = 0;
    int status = -1;
    std::vector<Line> err;        // standard error, stamped on arrival
    std::vector<ToolCall> tools;  // package tools the run started
    // Fetches of each apt source during the run: its InRelease asked for,
    // by the source's path on the web server.
    std::map<std::string, int> fetches;
};

// The apt sources whose InRelease the web server's log shows asked for
// after its first `mark` bytes, with the number of requests.
std::map<std::string, int> sourceFetches(size_t mark) {
    std::map<std::string, int> out;
    const std::string log = readFile(env("QV_HTTP_LOG"));
    for (const std::string& l : lines(mark < log.size() ? log.substr(mark) : std::string())) {
        const size_t get = l.find("\"GET /");
        if (get == std::string::npos) continue;
        std::string path = l.substr(get + 5, l.find(' ', get + 5) - get - 5);
        const size_t release = path.rfind("/InRelease");
        if (release == std::string::npos || release + 10 != path.size()) continue;
        path.erase(release);
        const size_t dists = path.find("/dists/");
        if (dists != std::string::npos) path.erase(dists);
        ++out[path];
    }
    return out;
}

// Runs argv with standard output into outFile and standard error read here
// line by line; wall time, peak resident memory of the process tree's
// largest process, and the package-tool calls the wrappers recorded.
Run measure(const std::vector<std::string>& argv) {
    writeFile(toolLog, "");
    const size_t httpMark = readFile(env("QV_HTTP_LOG")).size();
    int fds[2];
    if (::pipe(fds) != 0) std::exit(2);
    std::fflush(nullptr);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        std::FILE* out = std::freopen(outFile, "w", stdout);
        std::FILE* in = std::freopen("/dev/null", "r", stdin);
        if (!out || !in) ::_exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    Run run;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const double at = std::chrono::duration<double>(Clock::now() - start).count();
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
            run.err.push_back({at, pending.substr(0, eol)});
            pending.erase(0, eol + 1);
        }
    }
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!pending.empty()) run.err.push_back({run.seconds, pending});
    run.peakKib = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.fetches = sourceFetches(httpMark);
    const double startEpoch =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - run.seconds;
    for (const std::string& l : lines(readFile(toolLog))) {
        std::istringstream in(l);
        double begin = 0, end = 0;
        in >> begin >> end;
        std::string command;
        std::getline(in, command);
        if (!command.empty() && command[0] == ' ') command.erase(0, 1);
        run.tools.push_back({begin - startEpoch, end - begin, command});
    }
    return run;
}

// The package tools of the root, behind wrappers that time each call. The
// wrapper reads the clock without starting a process (bash's
// EPOCHREALTIME), so that little of its own time is counted as the
// caller's; the decimal mark is the locale's, hence the replacement.
void wrapTools() {
    for (const char* tool : {"apt-get", "apt-cache", "dpkg", "dpkg-query"}) {
        const std::string real = std::string("/usr/bin/") + tool;
        writeFile(std::string("/usr/local/sbin/") + tool,
                  "#!/bin/bash\ns=$EPOCHREALTIME\n" + real + " \"$@\"\nst=$?\ne=$EPOCHREALTIME\n"
                  "printf '%s %s %s\\n' \"${s/,/.}\" \"${e/,/.}\" \"" + tool + " $*\" >> " + toolLog + "\nexit $st\n",
                  0755);
    }
}

struct Comparison {
    Comparison(const std::string& name, const std::string& peer) : name(name), peer(peer) {}
    std::string name, peer;
    std::vector<double> ours, theirs;
    std::vector<long> oursPeak, theirsPeak;
    std::vector<Run> oursRuns;
    std::vector<Run> theirsRuns;
};

class Bench {
public:
    Bench()
        : installer(env("QV_BUILD") + "/quorvance_installer"), source(env("QV_SOURCE")), httpLog(env("QV_HTTP_LOG")) {
        std::ifstream release("/etc/os-release");
        std::string text((std::istreambuf_iterator<char>(release)), std::istreambuf_iterator<char>());
        const bool debian12 = text.find("\nID=debian") != std::string::npos &&
                              text.find("VERSION_ID=\"12\"") != std::string::npos && machineIs("x86_64");
        if (!debian12)
            osArgs = {"--override-os-name", "Linux", "--override-os-vendor", "Debian", "--override-os-version", "12",
                      "--override-os-arch", "x86_64"};
    }

    std::vector<std::string> installerArgs(std::vector<std::string> words) const {
        words.insert(words.begin(), {installer, "--source", source});
        words.insert(words.end(), osArgs.begin(), osArgs.end());
        return words;
    }
    std::vector<std::string> allReleases() const { return installerArgs({"--show-all-releases"}); }
    std::vector<std::string> components() const {
        return installerArgs({"--select-product-id", "torvi", "--select-release-latest", "--show-components"});
    }
    std::vector<std::string> install() const {
        return installerArgs(
            {"--select-product-id", "torvi", "--select-release-latest", "--install-everything", "--no-daemon"});
    }

    // The same state before every measurement: no apt index or package
    // downloaded, nothing of the sample installed, no status server left.
    void reset() {
        shell(quote(installer) + " --query-status >/dev/null; rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin "
              "/var/cache/apt/archives/*.deb /opt/quorvance-sample /root/.velocamp /etc/apt/sources.list.d/qv-peer.list"
              "; mkdir -p /var/lib/apt/lists/partial");
        if (!added.empty()) {
            std::string purge = "apt-get purge -y -qq";
            bool any = false;
            for (const std::string& p : installedOf(added)) {
                purge += " " + p;
                any = true;
            }
            if (any && !shell(purge + " >/dev/null")) fail("cannot purge the installed packages");
        }
    }

    // The warm-up round: every installer run once, learning the peers' work.
    void learn() {
        reset();
        size_t mark = readFile(httpLog).size();
        Run r = measure(allReleases());
        check(r, "--show-all-releases");
        urls = fetchedSince(mark);
        if (urls.empty()) fail("the installer fetched nothing over HTTP");

        reset();
        mark = readFile(httpLog).size();
        r = measure(components());
        check(r, "--show-components");
        // The Debian packages of the build descriptions it loaded.
        for (const std::string& url : fetchedSince(mark)) {
            const std::string rel = url.substr(url.find("/sample/") + 8);
            if (rel.size() < 5 || rel.compare(rel.size() - 5, 5, ".inf3") != 0 || std::count(rel.begin(), rel.end(), '/') < 2)
                continue;
            const std::string text = readFile(env("QV_BUILD") + "/sample-update-source/" + rel);
            for (size_t at = 0; (at = text.find("<package name=\"", at)) != std::string::npos;) {
                at += 15;
                const std::string name = text.substr(at, text.find('"', at) - at);
                const size_t file = text.find("file=\"", at);
                if (file != std::string::npos && text.compare(text.find('"', file + 6) - 4, 4, ".deb") == 0 &&
                    std::find(policyPackages.begin(), policyPackages.end(), name) == policyPackages.end())
                    policyPackages.push_back(name);
            }
        }
        if (policyPackages.empty()) fail("no Debian package in the build descriptions the installer loaded");

        reset();
        const std::set<std::string> before = installedNames();
        r = measure(install());
        check(r, "--install-everything");
        for (const std::string& n : installedNames())
            if (!before.count(n)) added.push_back(n);
        if (added.empty()) fail("the installation added no package");
    }

    void round(int index, Comparison& releases, Comparison& comps, Comparison& inst) {
        const bool oursFirst = index % 2 == 0;
        for (int side = 0; side < 2; ++side) {
            const bool ours = (side == 0) == oursFirst;
            reset();
            record(releases, ours, ours ? measure(allReleases()) : measure(curl()));
            reset();
            record(comps, ours, ours ? measure(components()) : measure(aptPeer(policyCommand())));
            reset();
            record(inst, ours, ours ? measure(install()) : measure(aptPeer(installCommand())));
        }
    }

    void describeWork() const {
        std::printf("curl fetches the %zu files the installer fetched:", urls.size());
        for (const std::string& u : urls) std::printf(" %s", u.substr(u.find("/sample/") + 8).c_str());
        std::printf("\napt source line of both sides: %s\n", sourceLine.c_str());
        std::printf("peer of --show-components: apt-get update; %s\n", policyCommand().c_str());
        std::printf("peer of --install-everything: apt-get update; %s\n\n", installCommand().c_str());
    }

private:
    static bool machineIs(const char* arch) {
        std::FILE* p = ::popen("uname -m", "r");
        char buffer[64] = {0};
        if (p) {
            if (!std::fgets(buffer, sizeof buffer, p)) buffer[0] = 0;
            ::pclose(p);
        }
        return std::string(buffer) == std::string(arch) + "\n";
    }
    // The sample's files fetched since the web server's log had `mark`
    // bytes, as URLs.
    std::vector<std::string> fetchedSince(size_t mark) const {
        std::vector<std::string> out;
        for (const std::string& l : lines(readFile(httpLog).substr(mark))) {
            const size_t get = l.find("\"GET /sample/");
            if (get == std::string::npos) continue;
            const size_t end = l.find(' ', get + 5);
            out.push_back("http://127.0.0.1" + portOf(source) + l.substr(get + 5, end - get - 5));
        }
        return out;
    }
    static std::string portOf(const std::string& url) {
        const size_t colon = url.find(':', 7);
        return colon == std::string::npos ? "" : url.substr(colon, url.find('/', colon) - colon);
    }
    [[noreturn]] static void fail(const std::string& what) {
        std::cerr << "program_bench: " << what << "\n";
        std::exit(1);
    }
    static void check(const Run& r, const char* what) {
        if (r.status == 0) return;
        for (const Line& l : r.err) std::cerr << l.text << "\n";
        std::cerr << readFile(outFile);
        fail(std::string("the installer's ") + what + " failed (status " + std::to_string(r.status) + ")");
    }
    static std::set<std::string> installedNames() {
        std::set<std::string> names;
        std::FILE* p = ::popen("/usr/bin/dpkg-query -W -f '${db:Status-Abbrev} ${Package}\\n'", "r");
        char buffer[512];
        while (p && std::fgets(buffer, sizeof buffer, p)) {
            std::istringstream in(buffer);
            std::string status, name;
            in >> status >> name;
            if (status == "ii") names.insert(name);
        }
        if (p) ::pclose(p);
        return names;
    }
    static std::vector<std::string> installedOf(const std::vector<std::string>& wanted) {
        const std::set<std::string> now = installedNames();
        std::vector<std::string> out;
        for (const std::string& w : wanted)
            if (now.count(w)) out.push_back(w);
        return out;
    }
    std::vector<std::string> curl() const {
        std::vector<std::string> argv = {"curl", "-sS", "--fail"};
        for (const std::string& u : urls) argv.insert(argv.end(), {"-o", "/dev/null", u});
        return argv;
    }
    std::string policyCommand() const {
        std::string text = "apt-cache policy";
        for (const std::string& p : policyPackages) text += " " + p;
        return text;
    }
    std::string installCommand() const {
        std::string text = "DEBIAN_FRONTEND=noninteractive apt-get install -y";
        for (const std::string& p : added) text += " " + p;
        return text;
    }
    // The peer sees the same apt sources as the installer's run: the
    // release repository and the installer's line for the sample.
    std::vector<std::string> aptPeer(const std::string& command) const {
        return {"sh", "-c",
                "echo " + quote(sourceLine) + " > /etc/apt/sources.list.d/qv-peer.list && apt-get update && " + command +
                    " >&2"};
    }

    void record(Comparison& c, bool ours, const Run& r) {
        if (r.status != 0) {
            for (const Line& l : r.err) std::cerr << l.text << "\n";
            fail(c.name + ": the " + (ours ? "installer" : c.peer) + " failed (status " + std::to_string(r.status) + ")");
        }
        (ours ? c.ours : c.theirs).push_back(r.seconds);
        (ours ? c.oursPeak : c.theirsPeak).push_back(r.peakKib);
        (ours ? c.oursRuns : c.theirsRuns).push_back(r);
    }

    std::string installer, source, httpLog;
    std::vector<std::string> osArgs;
    std::vector<std::string> urls, policyPackages, added;
    // The line the apt configurator writes for the sample's builds.
    std::string sourceLine = "deb " + source + "debian quorvance-bookworm/";
};

const Run& medianRun(const std::vector<Run>& runs) {
    std::vector<size_t> order(runs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return runs[a].seconds < runs[b].seconds; });
    return runs[order[order.size() / 2]];
}

void printTools(const Run& r, const char* who) {
    double total = 0;
    for (const ToolCall& t : r.tools) total += t.seconds;
    std::printf("  %s: %.3f s, package tools %.3f s in %zu calls, the rest %.3f s (%.1f%%)\n", who, r.seconds,
                total, r.tools.size(), r.seconds - total, r.seconds > 0 ? 100 * (r.seconds - total) / r.seconds : 0.0);
    std::printf("    fetches of each apt source:");
    if (r.fetches.empty()) std::printf(" none");
    for (const auto& f : r.fetches) std::printf(" %s %d", f.first.c_str(), f.second);
    std::printf("\n");
    for (const ToolCall& t : r.tools)
        std::printf("    %7.3f +%6.3f s  %s\n", t.start, t.seconds, t.command.substr(0, 100).c_str());
}

// The installer's median run: its package-tool calls and the longest waits
// before a line of its standard error.
void whereTheTimeGoes(const Comparison& c) {
    std::printf("%s, the median rounds:\n", c.name.c_str());
    const Run& ours = medianRun(c.oursRuns);
    printTools(ours, "installer");
    struct Gap {
        double seconds, at;
        std::string line;
    };
    std::vector<Gap> gaps;
    double last = 0;
    for (const Line& l : ours.err) {
        gaps.push_back({l.at - last, l.at, l.text});
        last = l.at;
    }
    gaps.push_back({ours.seconds - last, ours.seconds, "(exit)"});
    std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.seconds > b.seconds; });
    std::printf("  longest waits before a line of the installer's standard error (%zu lines):\n", ours.err.size());
    for (size_t i = 0; i < gaps.size() && i < 6; ++i)
        std::printf("    %6.3f s before %7.3f  %s\n", gaps[i].seconds, gaps[i].at, gaps[i].line.substr(0, 90).c_str());
    printTools(medianRun(c.theirsRuns), c.peer.c_str());
    std::printf("\n");
}

int inside(int rounds) {
    if (::access((env("QV_BUILD") + "/quorvance_installer").c_str(), X_OK) != 0) {
        std::cerr << "program_bench: the installer is not built\n";
        return 1;
    }
    wrapTools();
    Bench bench;
    bench.learn();
    Comparison releases("--show-all-releases", "curl");
    Comparison components("--show-components", "apt-get update + apt-cache policy");
    Comparison install("--install-everything", "apt-get update + apt-get install");
    for (int r = 0; r < rounds; ++r) {
        std::fprintf(stderr, "program_bench: round %d of %d\n", r + 1, rounds);
        bench.round(r, releases, components, install);
    }
    bench.reset();

    std::printf("\nprogram_bench: %d interleaved rounds after a warm-up, medians of wall time; peak resident\n"
                "memory of the largest process of each measured tree\n\n",
                rounds);
    bench.describeWork();
    std::printf("%-22s %10s %10s %7s %12s %12s  peer\n", "", "installer", "peer", "ratio", "inst. peak", "peer peak");
    for (const Comparison* c : {&releases, &components, &install}) {
        std::vector<double> op(c->oursPeak.begin(), c->oursPeak.end()), tp(c->theirsPeak.begin(), c->theirsPeak.end());
        std::printf("%-22s %8.3f s %8.3f s %7.2f %8.1f MiB %8.1f MiB  %s\n", c->name.c_str(), median(c->ours),
                    median(c->theirs), median(c->ours) / median(c->theirs), median(op) / 1024, median(tp) / 1024,
                    c->peer.c_str());
    }
    std::printf("\n");
    for (const Comparison* c : {&releases, &components, &install}) whereTheTimeGoes(*c);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--inside") == 0) return inside(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
    const std::string rounds = argc > 1 ? argv[1] : "5";
    if (::geteuid() != 0) {
        std::cerr << "program_bench: run as root (the runs need a throw-away root)\n";
        return 1;
    }
    const std::string script = std::string(QV_SOURCE_DIR) + "/scripts/throwaway-root.sh";
    ::execlp("bash", "bash", script.c_str(), QV_BUILD_DIR, "bash", "-c",
             "exec \"$QV_BUILD/bench/program_bench\" --inside \"$1\"", "program_bench", rounds.c_str(),
             static_cast<char*>(nullptr));
    std::perror("bash");
    return 1;
}
