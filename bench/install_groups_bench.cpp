// Cutting the resolved list of task-gnome-desktop (resolved over the whole
// Debian bookworm main list by libsolv, on an empty system) into install groups,
// beside rpm's own dependency check and ordering of the same packages as
// files (`rpm -U --test` into a temporary root), in one run.
//
// The list is converted with the test converter's resolver mode; the
// resolver's result is written as package-cache records and, once, as
// empty noarch RPM files with the same provides and requires (one rpmbuild
// of one spec with a subpackage each; kept in $TMPDIR/qv-install-groups-rpms
// for later runs). Then, round by round and rotating which goes first, a
// fresh process (so its peak memory is its own) does one of:
//   groups  reads the records into a repository (load), then
//           Installer::installPackages with a back-end that only counts
//           the groups (cut), in private mount and IPC namespaces so the
//           status record and the lock file stay its own;
//   rpm     rpm --root <empty root> -U --test <every file>.
// Medians of the rounds are printed.
//
// Usage: install_groups_bench [rounds] [Packages list]   (as root)

#include "bench/bench_support.h"

#include <chrono>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sched.h>
#include <spawn.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <solv/pool.h>
#include <solv/poolarch.h>
#include <solv/repo.h>
#include <solv/repo_deb.h>
#include <solv/solver.h>
#include <solv/transaction.h>
}

#include "common/error.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "installers/installer.h"
#include "packages/pkg_manager.h"
#include "packages/repository.h"
#include "tests/packages/tools/deb_list_to_cache.h"

namespace {

typedef std::chrono::steady_clock Clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void quiet() {
    Log::console_level = -1;
    Log::summary_level = -1;
    Log::file_level = -1;
}

struct Report {
    double load = -1, cut = -1;
    long packages = 0, groups = 0, largest = 0;
};

class CountingInstaller : public Installer {
public:
    CountingInstaller(Repository* r, ComponentManager* m) : Installer(r, m, nullptr) {}
    cpkgs_t& resolveAll() override { return resolvedList; }
    void installPackageGroup(cpkgs_t& group) override {
        ++groups;
        largest = std::max<long>(largest, static_cast<long>(group.size()));
    }
    cpkgs_t& resolved() { return resolvedList; }
    long groups = 0, largest = 0;
};

int runGroups(const char* records, int out) {
    quiet();
    // The status record and the lock file of this process only.
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) return 1;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 1;
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return 1;
    // QV_BENCH_LOG=<file>: the debug log of the run, for a look at a failure.
    if (const char* log = std::getenv("QV_BENCH_LOG")) {
        Log::open_file(log, true);
        Log::file_level = 3;
    }
    Report r;
    auto start = Clock::now();
    Repository repo;
    if (!benchsupport::loadCacheRecords(repo, records, 'u')) return 1;
    r.load = since(start);
    r.packages = static_cast<long>(repo.pkgList.size());
    ComponentManager manager;
    CountingInstaller installer(&repo, &manager);
    for (Package* p : repo.pkgList) installer.resolved().push_back(p);
    start = Clock::now();
    try {
        installer.installPackages(installer.resolved(), false);
    } catch (const error& e) {
        std::fprintf(stderr, "groups: %s", e.message().c_str());
        return 1;
    }
    r.cut = since(start);
    r.groups = installer.groups;
    r.largest = installer.largest;
    return write(out, &r, sizeof r) == sizeof r ? 0 : 1;
}

// Starts the program (this one for "install_groups_bench") with the
// arguments; `closeFd` is closed in the child, `outFd` becomes its output.
pid_t spawn(std::vector<std::string> args, int closeFd, int outFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (closeFd >= 0) posix_spawn_file_actions_addclose(&actions, closeFd);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    const bool self = args[0] == "install_groups_bench";
    int rc = self ? posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ)
                  : posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (outFd >= 0) close(outFd);
    return rc == 0 ? pid : -1;
}

struct Run {
    Report report;
    double wall = 0;
    long peakKiB = 0;
    bool ok = false;
};

Run groupsChild(const std::string& records) {
    Run run;
    int fds[2];
    if (pipe(fds) != 0) return run;
    auto begin = Clock::now();
    // Spawned, not forked: a forked child would start with this process's
    // pages counted in its peak.
    std::vector<std::string> all = {"install_groups_bench", "--child", records, std::to_string(fds[1])};
    pid_t pid = spawn(all, fds[0], -1);
    if (pid < 0) return run;
    close(fds[1]);
    ssize_t n = read(fds[0], &run.report, sizeof run.report);
    close(fds[0]);
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.wall = since(begin);
    run.ok = n == sizeof run.report && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.peakKiB = usage.ru_maxrss;
    return run;
}

Run rpmChild(const std::string& root, const std::vector<std::string>& files) {
    Run run;
    std::vector<std::string> all = {"rpm", "--root", root, "-U", "--test"};
    all.insert(all.end(), files.begin(), files.end());
    auto begin = Clock::now();
    pid_t pid = spawn(all, -1, open("/dev/null", O_WRONLY));
    if (pid < 0) return run;
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.wall = since(begin);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.peakKiB = usage.ru_maxrss;
    return run;
}

// A dependency name rpm takes as it is; the converter's alternative groups
// ("a|b(>=1)") get a plain name of their own.
std::string depName(const std::string& name, std::map<std::string, std::string>& renamed) {
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("+._-", c)) {
            auto it = renamed.find(name);
            if (it == renamed.end()) it = renamed.emplace(name, "qvalt" + std::to_string(renamed.size())).first;
            return it->second;
        }
    return name;
}

std::string depText(const Dependency* d, std::map<std::string, std::string>& renamed) {
    std::ostringstream out;
    d->print(out);
    std::string text = out.str();
    size_t blank = text.find(' ');
    return depName(text.substr(0, blank), renamed) + (blank == std::string::npos ? "" : text.substr(blank));
}

// The spec of one subpackage per resolved package.
std::string specOf(const cpkgs_t& list) {
    std::map<std::string, std::string> renamed;
    std::ostringstream spec;
    spec << "Name: qvbench\nVersion: 1\nRelease: 1\nSummary: x\nLicense: MIT\nBuildArch: noarch\n"
            "%description\nx\n";
    std::ostringstream files;
    for (const Package* p : list) {
        const Version* v = p->getVersion();
        std::string text = v->toString();
        std::string epoch;
        size_t colon = text.find(':');
        if (colon != std::string::npos) {
            epoch = text.substr(0, colon);
            text.erase(0, colon + 1);
        }
        size_t dash = text.rfind('-');
        std::string version = dash == std::string::npos ? text : text.substr(0, dash);
        std::string release = dash == std::string::npos ? "0" : text.substr(dash + 1);
        const std::string name = p->getName().str();
        spec << "%package -n " << name << "\nSummary: x\nVersion: " << version << "\nRelease: " << release << "\n";
        if (!epoch.empty()) spec << "Epoch: " << epoch << "\n";
        for (unsigned i = 0; const Dependency* d = p->getProvide(i); ++i) {
            std::string t = depText(d, renamed);
            if (t.compare(0, name.size() + 1, name + " ") == 0) continue;  // its own
            spec << "Provides: " << t << "\n";
        }
        for (unsigned i = 0; const Dependency* d = p->getRequire(i); ++i) spec << "Requires: " << depText(d, renamed) << "\n";
        spec << "%description -n " << name << "\nx\n";
        files << "%files -n " << name << "\n";
    }
    return spec.str() + files.str();
}

using benchsupport::median;

} // namespace

int run(int argc, char** argv);

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const error& e) {
        std::fprintf(stderr, "install_groups_bench: %s", e.message().c_str());
        return 1;
    }
}

int run(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) return runGroups(argv[2], std::atoi(argv[3]));
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    std::string source = argc > 2 ? argv[2] : benchsupport::findBookwormList();
    if (source.empty()) {
        std::fprintf(stderr, "no bookworm main amd64 Packages list under /var/lib/apt/lists (run apt-get update)\n");
        return 77;
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string tmpdir = tmp && *tmp ? tmp : "/tmp";
    std::string dir = tmpdir + "/qv-install-groups-bench-XXXXXX";
    if (!mkdtemp(&dir[0])) return 1;
    const std::string list = dir + "/Packages", records = dir + "/resolved.cache", root = dir + "/root";
    std::string cmd = "/usr/lib/apt/apt-helper cat-file '" + source + "' > '" + list + "'";
    if (std::system(cmd.c_str()) != 0) return 1;

    // The preparation runs in a child of its own, so that this process
    // stays small: a child inherits its parent's peak memory.
    const std::string rpms = tmpdir + "/qv-install-groups-rpms";
    auto prepare = [&]() -> int {
        // The resolved list of task-gnome-desktop on an empty system.
        quiet();
        std::string all;
        {
            std::ifstream in(list);
            std::ostringstream out;
            testtools::convert_deb_list_for_resolver(in, out);
            all = out.str();
        }
        Repository repo;
        {
            FILE* f = fmemopen(&all[0], all.size(), "r");
            repo.addFromCache(f, 'u', Repository::dups_append, nullptr);
            std::fclose(f);
        }
        repo.resolveRequires();
        repo.regenConflictsCache();
        repo.regenObsoletesCache();
        // The list libsolv resolves is taken: the resolver's own run over
        // the whole list takes far longer (see resolver_bench), and the cut
        // into groups is measured here, not the resolution.
        cpkgs_t packages;
        {
            Pool* pool = pool_create();
            pool_setdisttype(pool, DISTTYPE_DEB);
            pool_setarch(pool, "amd64");
            Repo* solvRepo = repo_create(pool, "list");
            FILE* f = std::fopen(list.c_str(), "r");
            if (!f || repo_add_debpackages(solvRepo, f, 0) != 0) return 1;
            std::fclose(f);
            pool_addfileprovides(pool);
            pool_createwhatprovides(pool);
            Queue job;
            queue_init(&job);
            queue_push2(&job, SOLVER_INSTALL | SOLVER_SOLVABLE_NAME, pool_str2id(pool, "task-gnome-desktop", 1));
            Solver* solver = solver_create(pool);
            solver_set_flag(solver, SOLVER_FLAG_IGNORE_RECOMMENDED, 1);
            if (solver_solve(solver, &job) != 0) return 1;
            Transaction* trans = solver_create_transaction(solver);
            for (int i = 0; i < trans->steps.count; ++i) {
                Solvable* s = pool_id2solvable(pool, trans->steps.elements[i]);
                const std::string name = pool_id2str(pool, s->name);
                const std::string version = testtools::encode_version(pool_id2str(pool, s->evr));
                const Package* found = nullptr;
                for (const Package* p : repo.findByName(InternedString(name)))
                    if (!found && p->getVersion()->toString() == version) found = p;
                if (!found) {
                    std::fprintf(stderr, "no record for %s %s\n", name.c_str(), version.c_str());
                    return 1;
                }
                packages.push_back(found);
            }
            transaction_free(trans);
            solver_free(solver);
            queue_free(&job);
            pool_free(pool);
        }
        {
            FILE* f = std::fopen(records.c_str(), "w");
            for (const Package* p : packages) p->dumpToCache(f);
            std::fclose(f);
        }

        // The RPM files, made once.
        const std::string spec = specOf(packages);
        std::string stamp;
        {
            std::ifstream in(rpms + "/spec");
            std::ostringstream s;
            s << in.rdbuf();
            stamp = s.str();
        }
        if (stamp != spec) {
            cmd = "rm -rf '" + rpms + "' && mkdir -p '" + rpms + "'";
            if (std::system(cmd.c_str()) != 0) return 1;
            std::ofstream(rpms + "/bench.spec") << spec;
            cmd = "rpmbuild -bb --quiet --define '_topdir " + rpms + "/top' --define '_build_id_links none' '" + rpms +
                  "/bench.spec' > '" + rpms + "/build.log' 2>&1";
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "rpmbuild failed, see %s/build.log\n", rpms.c_str());
                return 1;
            }
            std::ofstream(rpms + "/spec") << spec;
        }
        return 0;
    };
    pid_t preparer = fork();
    if (preparer == 0) _exit(prepare());
    int prepared = 0;
    if (waitpid(preparer, &prepared, 0) != preparer || !WIFEXITED(prepared) || WEXITSTATUS(prepared) != 0) return 1;
    std::vector<std::string> files;
    {
        cmd = "find '" + rpms + "/top/RPMS' -name '*.rpm' | sort";
        FILE* p = popen(cmd.c_str(), "r");
        char line[4096];
        while (p && fgets(line, sizeof line, p)) {
            std::string l = line;
            if (!l.empty() && l.back() == '\n') l.pop_back();
            files.push_back(l);
        }
        if (p) pclose(p);
    }
    mkdir(root.c_str(), 0755);
    cmd = "rpm --root '" + root + "' --initdb";
    if (std::system(cmd.c_str()) != 0) return 1;
    std::printf("%s: task-gnome-desktop resolves to %zu RPM files (libsolv); %d rounds, rotating order\n",
                source.c_str(), files.size(), rounds);

    std::vector<Run> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
        for (int k = 0; k < 2; ++k) {
            const bool groups = (i + k) % 2 == 0;
            Run r = groups ? groupsChild(records) : rpmChild(root, files);
            if (!r.ok) std::fprintf(stderr, "%s run failed\n", groups ? "groups" : "rpm");
            (groups ? ours : theirs).push_back(r);
        }
    }
    auto med = [](const std::vector<Run>& runs, double Run::*field) {
        std::vector<double> v;
        for (const Run& r : runs) v.push_back(r.*field);
        return median(v);
    };
    std::vector<double> load, cut, peakOurs, peakRpm;
    for (const Run& r : ours) {
        load.push_back(r.report.load * 1000);
        cut.push_back(r.report.cut * 1000);
        peakOurs.push_back(r.peakKiB / 1024.0);
    }
    for (const Run& r : theirs) peakRpm.push_back(r.peakKiB / 1024.0);
    std::printf("  groups   wall %8.1f ms  (load %.1f ms, cut %.1f ms; %ld groups, largest %ld)  peak %.1f MiB  %s\n",
                med(ours, &Run::wall) * 1000, median(load), median(cut), ours.empty() ? 0 : ours[0].report.groups,
                ours.empty() ? 0 : ours[0].report.largest, median(peakOurs), ours[0].ok ? "ok" : "FAILED");
    std::printf("  rpm -U --test wall %8.1f ms  peak %.1f MiB  %s\n", med(theirs, &Run::wall) * 1000, median(peakRpm),
                theirs[0].ok ? "ok" : "FAILED (dependency problems, see rpm's output)");
    cmd = "rm -rf '" + dir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
