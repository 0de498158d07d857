// zypper reading a product repository through the installer's reader of
// checked repositories (configurators/checked_repositories.h) beside zypper
// reading the same repository from the source itself: the same signed
// source served on loopback by the tests' server script, the same component
// of four packages installed into a fresh zypper root each time. Two
// repository sizes are made here (105 and 405 packages by default): the
// component's packages of 256 KiB each and fillers of 16 KiB. Per side it
// prints the medians of the bytes and requests the source served, the wall
// time, and for the reader the peak of its private folder in TMPDIR beside
// the bytes of the packages installed. Rounds are interleaved (the side that
// goes first alternates). The repositories are registered without zypper's
// signature checks on both sides: the bench weighs what is fetched.
//
//   rpm_fetch_bench [rounds] [size...]   as root; default 3 rounds, 105 405
//
// zypper's log and lock go to the bench's own folder (ZYPP_LOGFILE,
// ZYPP_LOCKFILE_ROOT), and so do its temporary files and the reader's.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "configurators/checked_repositories.h"
#include "sources/source_trust.h"
#include "system/source_url.h"
#include "system/utils.h"

namespace {

using Clock = std::chrono::steady_clock;

const int componentSize = 256 * 1024;
const int fillerSize = 16 * 1024;
const char* const component[] = {"comp-a", "comp-b", "comp-c", "comp-d"};

std::string run(const std::string& command, bool check = true) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) throw std::runtime_error("popen");
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int status = ::pclose(p);
    if (check && status != 0) throw std::runtime_error(command + " failed:\n" + out);
    return out;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

long long fileSize(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The bytes of the regular files below `dir`.
long long treeSize(const std::string& dir) {
    long long total = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            total += treeSize(path);
        else if (S_ISREG(st.st_mode))
            total += st.st_size;
    }
    ::closedir(d);
    return total;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One spec whose subpackages are the repository's packages, each holding
// one file of random bytes (which the payload's compression cannot shrink).
void makeRepository(const std::string& work, const std::string& dir, int packages) {
    const std::string top = work + "/build-" + std::to_string(packages);
    run("mkdir -p " + shell_quote(top + "/SPECS") + " " + shell_quote(dir));
    std::ostringstream spec, install;
    spec << "Name: bench-" << packages << "\nVersion: 1.0\nRelease: 1\nSummary: bench\nLicense: GPL\n"
         << "BuildArch: noarch\n%description\nbench\n";
    std::vector<std::string> names(std::begin(component), std::end(component));
    for (int i = 0; i + 4 < packages; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "filler-%03d", i);
        names.push_back(name);
    }
    for (const std::string& name : names) {
        const bool big = name.compare(0, 5, "comp-") == 0;
        spec << "%package -n " << name << "\nSummary: " << name << "\n%description -n " << name << "\n" << name
             << "\n%files -n " << name << "\n/opt/bench/" << name << "\n";
        install << "head -c " << (big ? componentSize : fillerSize) << " /dev/urandom > %{buildroot}/opt/bench/"
                << name << "\n";
    }
    spec << "%install\nmkdir -p %{buildroot}/opt/bench\n" << install.str();
    const std::string file = top + "/SPECS/bench.spec";
    writeFile(file, spec.str());
    run("rpmbuild -bb --quiet --define " + shell_quote("_topdir " + top) + " --define " +
        shell_quote("_rpmdir " + dir) + " --define '_source_payload w0.gzdio' --define '_binary_payload w0.gzdio'" +
        " --define " + shell_quote("_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm") + " " +
        shell_quote(file));
    run("createrepo_c -q --simple-md-filenames " + shell_quote(dir));
}

// The loopback server of the tests, serving `root` at /files/.
struct Server {
    explicit Server(const std::string& root, const std::string& work) {
        const std::string portFile = work + "/server-port";
        pid = ::fork();
        if (pid == 0) {
            if (!std::freopen(portFile.c_str(), "w", stdout)) ::_exit(127);
            const std::string script = std::string(QV_SOURCE_DIR) + "/tests/sources/data/test_server.py";
            ::execlp("python3", "python3", "-u", script.c_str(), "http", root.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 600 && port == 0; ++i) {
            std::ifstream in(portFile);
            std::string word;
            if (in >> word >> port && word == "PORT") break;
            port = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (port == 0) throw std::runtime_error("the source server did not start");
    }
    ~Server() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    // The paths served so far.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::istringstream in(run("curl -s " + base() + "__log"));
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, 7, "/files/") == 0) lines.push_back(line.substr(7));
        return lines;
    }
    pid_t pid = -1;
    int port = 0;
};

struct Round {
    double bytes = 0;
    double requests = 0;
    double seconds = 0;
    double peak = 0;
};

class Bench {
public:
    Bench(const std::string& work, const std::string& source, Server& server)
        : work(work), source(source), server(server) {}

    // One install of the component into a fresh root, through the reader
    // or not.
    Round install(const std::string& repository, bool throughReader) {
        const std::string root = work + "/root-" + std::to_string(++roots);
        const std::string zypper = "env ZYPP_LOGFILE=" + shell_quote(work + "/zypper.log") +
                                   " ZYPP_LOCKFILE_ROOT=" + shell_quote(work) + " TMPDIR=" +
                                   shell_quote(work + "/zypper-tmp") + " zypper --non-interactive --root " +
                                   shell_quote(root) + " ";
        const size_t before = server.log().size();
        Round r;
        std::atomic<bool> done{false};
        std::atomic<long long> peak{0};
        std::thread watch([&] {
            while (!done) {
                peak = std::max<long long>(peak, treeSize(work + "/tmp"));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const Clock::time_point start = Clock::now();
        try {
            CheckedRepositories reader;
            const std::string url = server.base() + "files/" + repository + "/";
            const std::string address = throughReader ? reader.use(url) : url;
            run(zypper + "addrepo --no-gpgcheck " + shell_quote(address) + " bench");
            run(zypper + "install comp-a comp-b comp-c comp-d");
        } catch (...) {
            done = true;
            watch.join();
            throw;
        }
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        done = true;
        watch.join();
        const std::vector<std::string> served = server.log();
        for (size_t i = before; i < served.size(); ++i) {
            r.bytes += static_cast<double>(fileSize(source + "/" + served[i]));
            r.requests += 1;
        }
        r.peak = static_cast<double>(peak);
        run("rm -rf " + shell_quote(root));
        return r;
    }

private:
    std::string work;
    std::string source;
    Server& server;
    int roots = 0;
};

void report(const std::string& label, int packages, const std::vector<Round>& ours, const std::vector<Round>& alone,
            double installed) {
    auto pick = [](const std::vector<Round>& rounds, double Round::*field) {
        std::vector<double> v;
        for (const Round& r : rounds) v.push_back(r.*field);
        return median(v);
    };
    const double ob = pick(ours, &Round::bytes), ab = pick(alone, &Round::bytes);
    std::printf("%s: %d packages, component %.2f MB\n", label.c_str(), packages, installed / 1e6);
    std::printf("  reader + zypper: %10.0f bytes %4.0f requests %7.2f s  TMPDIR peak %9.0f bytes (%.2fx the component)\n",
                ob, pick(ours, &Round::requests), pick(ours, &Round::seconds), pick(ours, &Round::peak),
                pick(ours, &Round::peak) / installed);
    std::printf("  zypper alone:    %10.0f bytes %4.0f requests %7.2f s\n", ab, pick(alone, &Round::requests),
                pick(alone, &Round::seconds));
    std::printf("  bytes ratio %.3f\n", ob / ab);
}

} // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "rpm_fetch_bench runs as root (zypper installs into roots of its own)\n");
        return 2;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::max(5, std::atoi(argv[i])));
    if (sizes.empty()) sizes = {105, 405};

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/qv-rpm-fetch-bench.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string work = name.data();
    int status = 0;
    try {
        run("mkdir -p " + shell_quote(work + "/tmp") + " " + shell_quote(work + "/zypper-tmp") + " " +
            shell_quote(work + "/keys") + " " + shell_quote(work + "/trust"));
        // The reader's private folders go below the bench's own TMPDIR.
        ::setenv("TMPDIR", (work + "/tmp").c_str(), 1);
        // rpmbuild and gpg keep their state in the home.
        ::setenv("HOME", work.c_str(), 1);
        const std::string source = work + "/source";
        for (int size : sizes) makeRepository(work, source + "/r" + std::to_string(size), size);
        Server server(source, work);
        run("python3 " + shell_quote(std::string(QV_SOURCE_DIR) + "/samples/update-source/generate.py") +
            " --sign-index " + shell_quote(source) + " --origin " + shell_quote(server.base() + "files/") +
            " --work " + shell_quote(QV_SAMPLE_WORK_DIR));
        run("cp " + shell_quote(std::string(QV_SAMPLE_SOURCE_DIR) +
                                "/debian/quorvance-bookworm/quorvance-sample-archive.asc") +
            " " + shell_quote(work + "/keys/sample.asc"));
        SourceTrust::keyring_directory = work + "/keys";
        SourceTrust::establish(SourceUrl(server.base() + "files/"), work + "/trust");
        if (SourceTrust::kind() != SourceTrust::signed_index) throw std::runtime_error("the source is not signed");

        Bench bench(work, source, server);
        for (int size : sizes) {
            const std::string repository = "r" + std::to_string(size);
            double installed = 0;
            for (const char* c : component)
                installed += static_cast<double>(fileSize(source + "/" + repository + "/" + c + "-1.0-1.noarch.rpm"));
            std::vector<Round> ours, alone;
            bench.install(repository, true);  // warm-up: the first run of zypper
            for (int round = 0; round < rounds; ++round) {
                if (round % 2 == 0) {
                    ours.push_back(bench.install(repository, true));
                    alone.push_back(bench.install(repository, false));
                } else {
                    alone.push_back(bench.install(repository, false));
                    ours.push_back(bench.install(repository, true));
                }
            }
            report(repository, size, ours, alone, installed);
            std::printf("  repository %.2f MB\n", static_cast<double>(treeSize(source + "/" + repository)) / 1e6);
        }
        const long long left = treeSize(work + "/tmp");
        std::printf("TMPDIR after the runs: %lld bytes\n", left);
    } catch (const error& e) {
        std::fprintf(stderr, "%s\n", e.message().c_str());
        status = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    SourceTrust::forget();
    run("rm -rf " + shell_quote(work), false);
    return status;
}
