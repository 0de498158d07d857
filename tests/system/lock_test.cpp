// The numbered locks, on real fcntl record locks. Every case runs in a
// private mount namespace with its own /tmp, so the machine's lock file is
// never touched.
#include "system/lock.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace lock_test {

using testsupport::run_isolated;

namespace {

std::string text_of(const char* key) {
    return message_format(key).str() + "\n";
}

// A forked process that runs `body`; `ready` and `go` are one-byte pipes
// between it and the caller.
struct Peer {
    pid_t pid = -1;
    int to_peer[2];
    int from_peer[2];

    template <typename F>
    explicit Peer(F body) {
        CHILD_ASSERT(::pipe(to_peer) == 0 && ::pipe(from_peer) == 0);
        pid = ::fork();
        CHILD_ASSERT(pid >= 0);
        if (pid == 0) {
            int code = 0;
            try {
                code = body(*this);
            } catch (...) {
                code = 99;
            }
            ::_exit(code);
        }
    }
    void tell() { CHILD_ASSERT(::write(to_peer[1], "x", 1) == 1); }
    void tell_parent() { CHILD_ASSERT(::write(from_peer[1], "x", 1) == 1); }
    void await_parent() {
        char c;
        CHILD_ASSERT(::read(to_peer[0], &c, 1) == 1);
    }
    // Waits up to `ms` for the peer's signal.
    bool heard(int ms) {
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        fd_set set;
        FD_ZERO(&set);
        FD_SET(from_peer[0], &set);
        if (::select(from_peer[0] + 1, &set, nullptr, nullptr, &tv) <= 0) return false;
        char c;
        return ::read(from_peer[0], &c, 1) == 1;
    }
    int finish() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    }
};

TEST_F(LockTest, SecondHolderWithoutWaitingIsRefused) {
    EXPECT_EQ(0, run_isolated([] {
        Lock mine(0, false);
        Peer other([](Peer&) {
            try {
                Lock second(0, false);
            } catch (const error& e) {
                if (e.message() != text_of("err_lock_locked")) return 3;
                if (e.e_class != 4 || e.e_rep != 2 || e.e_sys != 1 || e.e_supp != 1) return 4;
                return 0;
            }
            return 2;
        });
        CHILD_ASSERT(other.finish() == 0);
        // The first holder keeps its lock.
        Peer again([](Peer&) { return Lock::test(0) == getppid() ? 0 : 5; });
        CHILD_ASSERT(again.finish() == 0);
    }));
}

TEST_F(LockTest, WaitingHolderBlocksUntilTheFirstReleases) {
    EXPECT_EQ(0, run_isolated([] {
        std::unique_ptr<Lock> mine(new Lock(2, true));
        Peer waiter([](Peer& self) {
            Lock second(2, true);
            self.tell_parent();
            return 0;
        });
        CHILD_ASSERT(!waiter.heard(500));
        mine.reset();
        CHILD_ASSERT(waiter.heard(testsupport::patience_seconds * 1000));
        CHILD_ASSERT(waiter.finish() == 0);
    }));
}

extern "C" void note_signal(int) {}

TEST_F(LockTest, SignalDoesNotEndTheWait) {
    EXPECT_EQ(0, run_isolated([] {
        std::unique_ptr<Lock> mine(new Lock(2, true));
        Peer waiter([](Peer& self) {
            struct sigaction sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = note_signal;  // no SA_RESTART: fcntl sees EINTR
            ::sigaction(SIGUSR1, &sa, nullptr);
            self.tell_parent();
            Lock second(2, true);
            self.tell_parent();
            return 0;
        });
        CHILD_ASSERT(waiter.heard(testsupport::patience_seconds * 1000));
        ::usleep(200 * 1000);
        ::kill(waiter.pid, SIGUSR1);
        CHILD_ASSERT(!waiter.heard(300));
        mine.reset();
        CHILD_ASSERT(waiter.heard(testsupport::patience_seconds * 1000));
        CHILD_ASSERT(waiter.finish() == 0);
    }));
}

TEST_F(LockTest, TestReportsTheHolderOfAnotherProcess) {
    EXPECT_EQ(0, run_isolated([] {
        CHILD_ASSERT(Lock::test(1) == 0);
        Peer server([](Peer& self) {
            Lock held(1, false);
            // A process never sees its own lock.
            if (Lock::test(1) != 0) return 6;
            self.tell_parent();
            self.await_parent();
            return 0;
        });
        CHILD_ASSERT(server.heard(testsupport::patience_seconds * 1000));
        CHILD_ASSERT(Lock::test(1) == server.pid);
        CHILD_ASSERT(Lock::test(0) == 0);
        server.tell();
        CHILD_ASSERT(server.finish() == 0);
        CHILD_ASSERT(Lock::test(1) == 0);
    }));
}

// The installer's restart into another build keeps its lock through the
// exec; any other program it starts leaves the lock file closed behind it.
TEST_F(LockTest, OnlyTheRestartKeepsTheLockThroughExec) {
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept across exec" : "plain exec");
        EXPECT_EQ(0, run_isolated([keep] {
            Peer restarted([keep](Peer& self) {
                Lock held(0, false);
                if (keep) Lock::keepAcrossExec();
                if (::dup2(self.to_peer[0], 0) < 0 || ::dup2(self.from_peer[1], 1) < 0) return 7;
                ::execl("/bin/sh", "sh", "-c", "echo; read line", static_cast<char*>(nullptr));
                return 8;
            });
            CHILD_ASSERT(restarted.heard(testsupport::patience_seconds * 1000));
            CHILD_ASSERT(Lock::test(0) == (keep ? restarted.pid : 0));
            CHILD_ASSERT(::write(restarted.to_peer[1], "\n", 1) == 1);
            CHILD_ASSERT(restarted.finish() == 0);
        }));
    }
}

TEST_F(LockTest, BadNumbers) {
    EXPECT_EQ(0, run_isolated([] {
        for (int n : {3, -1}) {
            try {
                Lock::test(n);
                CHILD_ASSERT(false);
            } catch (const error& e) {
                CHILD_ASSERT(e.message() == text_of("err_bad_semnum"));
                CHILD_ASSERT(e.e_class == 3 && e.e_supp == 3);
            }
        }
        // The query checks before it opens anything.
        CHILD_ASSERT(::access(Lock::file_path, F_OK) != 0);

        // A construction opens the file first and fails in the attempt.
        try {
            Lock bad(3, true);
            CHILD_ASSERT(false);
        } catch (const error& e) {
            CHILD_ASSERT(e.message() == text_of("err_bad_semnum"));
        }
        CHILD_ASSERT(::access(Lock::file_path, F_OK) == 0);
        // Nothing is held after the failure: another process gets lock 0.
        Peer other([](Peer&) {
            Lock l(0, false);
            return 0;
        });
        CHILD_ASSERT(other.finish() == 0);
    }));
}

// The lock file is root's only, never handed to a command the holder starts,
// and released with the last holder.
TEST_F(LockTest, FileIsRootOnlyAndReleasedWithTheLastHolder) {
    EXPECT_EQ(0, run_isolated([] {
        ::umask(022);
        const std::map<int, std::string> inherited = testsupport::inheritable_descriptors();
        {
            Lock a(0, false);
            Lock b(2, true);
            // No command the holder starts gets the file.
            CHILD_ASSERT(testsupport::inheritable_descriptors() == inherited);
            struct stat st;
            CHILD_ASSERT(::lstat(Lock::file_path, &st) == 0);
            CHILD_ASSERT(S_ISREG(st.st_mode));
            CHILD_ASSERT((st.st_mode & 07777) == 0600);
            CHILD_ASSERT(st.st_size == 0);
        }
        // Closing the file released everything; another process can lock.
        Peer other([](Peer&) {
            Lock l(0, false);
            Lock m(2, false);
            return 0;
        });
        CHILD_ASSERT(other.finish() == 0);
        // The file is reopened and locked again, then left behind.
        {
            Lock again(0, false);
            Peer probe([](Peer&) { return Lock::test(0) == getppid() ? 0 : 7; });
            CHILD_ASSERT(probe.finish() == 0);
        }
        CHILD_ASSERT(::access(Lock::file_path, F_OK) == 0);
    }));
}

TEST_F(LockTest, RefusesSymlinksAndForeignFiles) {
    struct Case {
        const char* name;
        void (*plant)();
        std::string why;
    };
    const Case cases[] = {
        {"symlink", [] { CHILD_ASSERT(::symlink("/tmp/target", Lock::file_path) == 0); }, std::strerror(ELOOP)},
        {"foreign file",
         [] {
             int fd = ::open(Lock::file_path, O_CREAT | O_WRONLY, 0666);
             CHILD_ASSERT(fd >= 0);
             CHILD_ASSERT(::fchown(fd, 65534, 65534) == 0);
             ::close(fd);
         },
         "owned by another user"},
        {"directory", [] { CHILD_ASSERT(::mkdir(Lock::file_path, 0700) == 0); }, std::strerror(EISDIR)},
        // A FIFO would block a plain open for ever, with or without a reader.
        {"fifo", [] { CHILD_ASSERT(::mkfifo(Lock::file_path, 0666) == 0); }, "not a regular file"},
        {"fifo with a reader",
         [] {
             CHILD_ASSERT(::mkfifo(Lock::file_path, 0666) == 0);
             CHILD_ASSERT(::open(Lock::file_path, O_RDONLY | O_NONBLOCK) >= 0);  // held until the child ends
         },
         "not a regular file"},
        {"second link of another file",
         [] {
             int fd = ::open("/tmp/target", O_CREAT | O_WRONLY, 0600);
             CHILD_ASSERT(fd >= 0);
             ::close(fd);
             CHILD_ASSERT(::link("/tmp/target", Lock::file_path) == 0);
             CHILD_ASSERT(::unlink("/tmp/target") == 0);
             CHILD_ASSERT(::link(Lock::file_path, "/tmp/other") == 0);
         },
         "the file has other hard links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, run_isolated([&c] {
            ::alarm(testsupport::patience_seconds);  // a blocking open ends the child with SIGALRM
            c.plant();
            try {
                Lock l(0, false);
                CHILD_ASSERT(false);
            } catch (const error& e) {
                CHILD_ASSERT(e.e_class == 4);
                CHILD_ASSERT(e.message() == (message_format("err_lock_file") % Lock::file_path % c.why).str() + "\n");
            }
            // The symlink's target was not created.
            CHILD_ASSERT(::access("/tmp/target", F_OK) != 0);
            // The failed open is not retried: the query fails too.
            try {
                Lock::test(0);
                CHILD_ASSERT(false);
            } catch (const error& e) {
                CHILD_ASSERT(e.e_class == 4);
            }
        }));
    }
}

// The status query opens the file the same way: a planted FIFO fails the
// query at once.
TEST_F(LockTest, StatusQueryRefusesFifo) {
    EXPECT_EQ(0, run_isolated([] {
        ::alarm(testsupport::patience_seconds);
        CHILD_ASSERT(::mkfifo(Lock::file_path, 0666) == 0);
        try {
            Lock::test(0);
            CHILD_ASSERT(false);
        } catch (const error& e) {
            CHILD_ASSERT(e.message() ==
                         (message_format("err_lock_file") % Lock::file_path % "not a regular file").str() + "\n");
        }
    }));
}

// Threads of one process take and drop locks at once: the holder count and
// the descriptor stay consistent, so no release fails on a descriptor that
// another thread closed and the file is closed once the last lock goes.
TEST_F(LockTest, HoldersAreCountedAcrossThreads) {
    EXPECT_EQ(0, run_isolated([] {
        const std::string before = Log::summary.str();
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 3000; ++i) Lock l(t % 3, t % 3 == 2);
            });
        for (auto& th : threads) th.join();
        CHILD_ASSERT(Log::summary.str() == before);
        // No descriptor of the lock file is left open.
        for (int fd = 3; fd < 1024; ++fd) {
            char link[64], target[256];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            ssize_t n = ::readlink(link, target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            CHILD_ASSERT(std::string(target) != Lock::file_path);
        }
    }));
}

// The run record beside the lock file: written whole by the run, read back
// only when it is root's own (a regular file with one link that nobody else
// may write), so that what a local user plants at its name tells nothing.
// A user's file there before the run starts is replaced by the run's own.
TEST_F(LockTest, RunRecordIsRootsOwn) {
    EXPECT_EQ(0, run_isolated([] {
        // Planted first by another user.
        testsupport::write_file(run_record::path, "tvx-installer run\npid 1\nstarted 1\nboot \nended 0\nend\n");
        CHILD_ASSERT(::chown(run_record::path, 65534, 65534) == 0);
        CHILD_ASSERT(!run_record::read());
        run_record::begin();
        run_record::run r = run_record::read();
        CHILD_ASSERT(r && r.pid == ::getpid() && !r.ended && r.installing.empty());
        CHILD_ASSERT(std::string(::getenv(run_record::environment_name)) == r.id());
        struct stat st;
        CHILD_ASSERT(::stat(run_record::path, &st) == 0 && st.st_uid == 0 && (st.st_mode & 0777) == 0600);
        run_record::installing({"qvlib=3.0-1", "qvtool"});
        r = run_record::read();
        CHILD_ASSERT(r && !r.ended && r.installing == std::vector<std::string>({"qvlib=3.0-1", "qvtool"}));
        run_record::end();
        r = run_record::read();
        CHILD_ASSERT(r && r.ended && r.installing.empty());

        // The same text in a file that is not root's own tells nothing.
        const std::string text = testsupport::read_file(run_record::path);
        const struct {
            const char* what;
            std::function<void()> make;
        } planted[] = {
            {"another user's", [] { CHILD_ASSERT(::chown(run_record::path, 65534, 65534) == 0); }},
            {"writable by others", [] { CHILD_ASSERT(::chmod(run_record::path, 0622) == 0); }},
            {"a second link", [] { CHILD_ASSERT(::link(run_record::path, "/tmp/second") == 0); }},
            {"a symbolic link", [] {
                 CHILD_ASSERT(::rename(run_record::path, "/tmp/target") == 0);
                 CHILD_ASSERT(::symlink("/tmp/target", run_record::path) == 0);
             }},
        };
        for (const auto& p : planted) {
            ::unlink("/tmp/second");
            ::unlink("/tmp/target");
            ::unlink(run_record::path);
            testsupport::write_file(run_record::path, text);
            CHILD_ASSERT(::chmod(run_record::path, 0600) == 0);
            CHILD_ASSERT(run_record::read());
            p.make();
            if (run_record::read()) testsupport::child_failure(__FILE__, __LINE__, p.what);
        }
    }));
}

// The record's text: what format writes, parse reads back; any other text,
// a cut one among them, is no record.
TEST(RunRecord, TextReadBack) {
    run_record::run r;
    r.pid = 4242;
    r.started = 123456;
    r.boot = "7c985d1f-d0c2-49d2-ba1f-6ce5937f1a07";
    r.installing = {"qvlib=1:3.0~rc1-1", "qv-tools"};
    const std::string text = run_record::format(r);
    const run_record::run back = run_record::parse(text);
    EXPECT_EQ(back.id(), "4242.123456");
    EXPECT_EQ(back.boot, r.boot);
    EXPECT_FALSE(back.ended);
    EXPECT_EQ(back.installing, r.installing);
    for (const std::string& bad : std::vector<std::string>{
             std::string(), text.substr(0, text.size() - 4), text + "pid 1\n", "x" + text,
             "tvx-installer run\npid 1\nstarted 1\nboot \nend\n",
             "tvx-installer run\npid -1\nstarted 1\nboot \nended 0\nend\n",
             "tvx-installer run\npid 1\nstarted 1\nboot \nended 0\ninstalling a b\nend\n",
             "tvx-installer run\npid 1\nstarted 1\nboot \nended 0\ninstalling -a\nend\n",
             "tvx-installer run\npid 1\nstarted 1\nboot \nended 2\nend\n",
         })
        EXPECT_FALSE(run_record::parse(bad)) << bad;
}

// The packages apt-get installs, from the command lines the runner starts.
TEST(RunRecord, PackagesOfAnInstallation) {
    using list = std::vector<std::string>;
    const struct {
        std::string line;
        list packages;
    } cases[] = {
        {"DEBIAN_FRONTEND=noninteractive LANG=C apt-get --assume-yes -o Dpkg::options::=--force-confdef -t "
         "'bookworm*' install -- 'qvlib=3.0-1' 'qvtool' 'old-' </dev/null",
         {"qvlib=3.0-1", "qvtool"}},
        {"apt-get -o Dir::Bin::dpkg='/tmp/qv dpkg-1/dpkg' install -- 'it'\\''s' a\\ b \"c=1\"", {"c=1"}},
        {"/usr/bin/apt-get install qvlib", {"qvlib"}},
        {"apt-get --just-print install -- qvlib", {}},
        {"apt-get -s install -- qvlib", {}},
        {"apt-get --download-only install -- qvlib", {}},
        {"apt-get update", {}},
        {"apt-get remove -- install", {}},
        {"dpkg -i qvlib.deb", {}},
        {"zypper install qvlib", {}},
        {"apt-get install -- 'qvlib", {}},
        {"apt-get install -- $(cat list)", {}},
        {"echo apt-get install x", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(run_record::packages_installed_by(c.line), c.packages) << c.line;
}

} // namespace

}  // namespace lock_test
}  // namespace
