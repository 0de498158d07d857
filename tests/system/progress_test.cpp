// The status record on real System V shared memory, and the termination
// state. Record cases run in a private IPC namespace, so the machine's own
// segment is never touched.
#include "system/progress.h"

#include <atomic>
#include <chrono>
#include <poll.h>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <exception>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "common/stop.h"
#include "messages/messages.h"
#include "system/stop_hold.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace progress_test {

using testsupport::run_in_child;
using testsupport::run_isolated;

namespace {

class StatusRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    }
};

// A copy of the record as another process would read it.
status_record_t read_record() {
    StatusShm shm;
    return *shm.record();
}

TEST_F(StatusRecordTest, StagesStepsAndEnd) {
    EXPECT_EQ(0, run_isolated([] {
        Progress p;
        p.stage(3, 12);
        status_record_t r = read_record();
        CHILD_ASSERT(r.stage == 3 && r.stage_n == 4 && r.step == 0 && r.step_n == 12);
        CHILD_ASSERT(std::string(r.stage_id) == "download");
        CHILD_ASSERT(std::string(r.stage_title) == Messages::get("progress_stage_download"));

        p.stage(4, 2);
        for (int i = 0; i < 3; ++i) p.step("download", "file " + std::to_string(i));
        r = read_record();
        CHILD_ASSERT(std::string(r.stage_id) == "inst");
        CHILD_ASSERT(std::string(r.stage_title) == Messages::get("install_start"));
        CHILD_ASSERT(r.step == 3 && r.step_n == 3);
        CHILD_ASSERT(std::string(r.step_id) == "download" && std::string(r.step_title) == "file 2");

        // An unknown stage keeps the previous texts and resets the steps.
        p.stage(5, 1);
        r = read_record();
        CHILD_ASSERT(r.stage == 5 && r.stage_n == 4 && r.step == 0 && r.step_n == 1);
        CHILD_ASSERT(std::string(r.stage_id) == "inst" && r.step_id[0] == '\0' && r.step_title[0] == '\0');

        p.fail("it broke");
        r = read_record();
        CHILD_ASSERT(r.finished == 1 && r.failed == 1 && std::string(r.error_text) == "it broke");
        // A new stage clears the end marks but keeps the old report.
        p.stage(0, 0);
        r = read_record();
        CHILD_ASSERT(r.finished == 0 && r.failed == 0 && std::string(r.error_text) == "it broke");
        CHILD_ASSERT(std::string(r.stage_id) == "init");
        p.finish();
        r = read_record();
        CHILD_ASSERT(r.finished == 1 && r.failed == 0);
    }));
}

// A job that ends while its run goes on (the web interface's installation)
// records its outcome as a run does, and its next stage clears it again; a
// process that only answers a query leaves the last run's record as it is,
// whatever it writes.
TEST_F(StatusRecordTest, JobOutcomeAndAQueryLeavingTheRecord) {
    EXPECT_EQ(0, run_isolated([] {
        Progress p;
        p.stage(4, 1);
        p.step("install", "Installing packages");
        p.jobEnded("");
        status_record_t r = read_record();
        CHILD_ASSERT(r.finished == 1 && r.failed == 0 && r.stage == 4);
        p.stage(2, 3);
        p.jobEnded("Interrupted by user");
        r = read_record();
        CHILD_ASSERT(r.finished == 1 && r.failed == 1 && std::string(r.error_text) == "Interrupted by user");

        p.fail("the last installation failed");
        const status_record_t before = read_record();
        Progress::keepLastRunsRecord();
        CHILD_ASSERT(Progress::lastRunsRecordKept());
        p.beginRun();
        p.stage(2, 3);
        p.step("check_system_packages", "Checking");
        p.finish();
        p.fail("a query's own failure");
        p.jobEnded("");
        p.clear();
        r = read_record();
        CHILD_ASSERT(std::memcmp(&r, &before, sizeof r) == 0);
        CHILD_ASSERT(std::string(r.error_text) == "the last installation failed" && r.failed == 1);
    }));
}

TEST_F(StatusRecordTest, TextsAreCutToTheirWidth) {
    EXPECT_EQ(0, run_isolated([] {
        Progress p;
        p.stage(1, 1);
        p.step(std::string(100, 'i'), std::string(5000, 't'));
        p.fail(std::string(9000, 'e'));
        p.setSecureCookie(std::string(4096, 'c'));
        status_record_t r = read_record();
        CHILD_ASSERT(std::string(r.step_id) == std::string(79, 'i'));
        CHILD_ASSERT(std::string(r.step_title) == std::string(4095, 't'));
        CHILD_ASSERT(std::string(r.error_text) == std::string(8095, 'e'));
        CHILD_ASSERT(std::string(r.secure_cookie) == std::string(4095, 'c'));
        // A NUL inside a text ends the copy there.
        p.step(std::string("ab\0cd", 5), "x");
        CHILD_ASSERT(std::string(read_record().step_id) == "ab");
    }));
}

TEST_F(StatusRecordTest, SegmentIsSharedAndRootOnly) {
    EXPECT_EQ(0, run_isolated([] {
        ::umask(0);
        Progress().setSecureCookie("secret-cookie");
        int id = ::shmget(status_shm_key, 0, 0);
        CHILD_ASSERT(id >= 0);
        struct shmid_ds ds;
        CHILD_ASSERT(::shmctl(id, IPC_STAT, &ds) == 0);
        CHILD_ASSERT((ds.shm_perm.mode & 0777) == 0600);
        CHILD_ASSERT(ds.shm_segsz == status_record_size);
        CHILD_ASSERT(ds.shm_nattch == 0);  // detached after each access

        // Another process sees what this one wrote.
        int status = run_in_child([] {
            Progress().step("checking_comps_status", "Checking");
            CHILD_ASSERT(std::string(read_record().secure_cookie) == "secret-cookie");
        });
        CHILD_ASSERT(status == 0);
        status_record_t r = read_record();
        CHILD_ASSERT(std::string(r.step_id) == "checking_comps_status" && r.step == 1);

        // Removal is only marked; the system deletes the segment after the
        // last detach.
        {
            StatusShm shm;
            shm.markForRemoval();
        }
        CHILD_ASSERT(::shmget(status_shm_key, 0, 0) == -1);
    }));
}

TEST_F(StatusRecordTest, HoldsLockTwoWhileAttached) {
    EXPECT_EQ(0, run_isolated([] {
        int go[2], done[2];
        CHILD_ASSERT(::pipe(go) == 0 && ::pipe(done) == 0);
        pid_t holder = ::fork();
        if (holder == 0) {
            {
                StatusShm shm;
                char c = 'x';
                if (::write(done[1], &c, 1) != 1) ::_exit(3);
                if (::read(go[0], &c, 1) != 1) ::_exit(3);
            }
            ::_exit(0);
        }
        char c;
        CHILD_ASSERT(::read(done[0], &c, 1) == 1);
        CHILD_ASSERT(Lock::test(2) == holder);
        CHILD_ASSERT(::write(go[1], "x", 1) == 1);
        int status;
        ::waitpid(holder, &status, 0);
        CHILD_ASSERT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        CHILD_ASSERT(Lock::test(2) == 0);
    }));
}

// Segments under our key that cannot be used: the run goes on with a
// private record and the shared one is left alone.
TEST_F(StatusRecordTest, UnusableSegmentFallsBackToPrivateRecord) {
    struct Case {
        const char* name;
        void (*plant)();
    };
    const Case cases[] = {
        {"too small", [] { CHILD_ASSERT(::shmget(status_shm_key, 100, IPC_CREAT | 0600) >= 0); }},
        {"owned by another user",
         [] {
             int id = ::shmget(status_shm_key, status_record_size, IPC_CREAT | 0666);
             CHILD_ASSERT(id >= 0);
             struct shmid_ds ds;
             CHILD_ASSERT(::shmctl(id, IPC_STAT, &ds) == 0);
             ds.shm_perm.uid = 65534;
             CHILD_ASSERT(::shmctl(id, IPC_SET, &ds) == 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, run_isolated([&c] {
            c.plant();
            Log::summary.str("");
            Progress p;
            p.stage(2, 3);
            p.step("a", "first");
            p.step("b", "second");
            p.setSecureCookie("cookie");
            StatusShm shm;
            CHILD_ASSERT(shm.record()->step == 2 && std::string(shm.record()->step_id) == "b");
            CHILD_ASSERT(Log::summary.str().find("Error: Can't create/access to shm segment: ") != std::string::npos);
            CHILD_ASSERT(Log::summary.str().find("Remove status reporter feature will unavailable.") !=
                         std::string::npos);

            // Nothing reached the planted segment.
            int id = ::shmget(status_shm_key, 0, 0);
            CHILD_ASSERT(id >= 0);
            void* addr = ::shmat(id, nullptr, SHM_RDONLY);
            CHILD_ASSERT(addr != reinterpret_cast<void*>(-1));
            struct shmid_ds ds;
            CHILD_ASSERT(::shmctl(id, IPC_STAT, &ds) == 0);
            std::vector<char> zero(ds.shm_segsz, 0);
            CHILD_ASSERT(std::memcmp(addr, zero.data(), ds.shm_segsz) == 0);
            ::shmdt(addr);
        }));
    }
}

TEST_F(StatusRecordTest, OwnSegmentLeftOpenIsClosedDown) {
    EXPECT_EQ(0, run_isolated([] {
        int id = ::shmget(status_shm_key, status_record_size, IPC_CREAT | 0666);
        CHILD_ASSERT(id >= 0);
        Progress().stage(1, 10);
        struct shmid_ds ds;
        CHILD_ASSERT(::shmctl(id, IPC_STAT, &ds) == 0);
        CHILD_ASSERT((ds.shm_perm.mode & 0777) == 0600);
        CHILD_ASSERT(std::string(read_record().stage_id) == "prep");
    }));
}

TEST_F(StatusRecordTest, LogsStagesAndSteps) {
    testsupport::TempDir dir;
    const std::string log = dir.file("log");
    EXPECT_EQ(0, run_isolated([&log] {
        Log::file_level = 3;
        Log::pending.str("");
        Log::open_file(log, true);
        Progress p;
        p.stage(3, 12);
        p.step("download", "Downloading x.rpm");
    }));
    const std::string text = testsupport::read_file(log);
    EXPECT_NE(std::string::npos,
              text.find("Progress::stage: --- 3/4 (12 steps) " + Messages::get("progress_stage_download") + "\n"));
    EXPECT_NE(std::string::npos, text.find("Progress::step: 1/12 Downloading x.rpm\n"));
}

// The termination state machine, one fresh process per case.
TEST(TerminationTest, StateMachine) {
    EXPECT_EQ(0, run_in_child([] {
        CHILD_ASSERT(!takeTerminationRequest() && !isTerminated());
        checkTermination();  // running: nothing

        requestTermination(0);
        CHILD_ASSERT(takeTerminationRequest());
        CHILD_ASSERT(!takeTerminationRequest());  // taken once
        requestTermination(SIGINT);               // ignored while taken
        try {
            checkTermination();
            CHILD_ASSERT(false);
        } catch (const run_stop& stop) {
            const error& e = stop.answer();
            CHILD_ASSERT(e.message() == Messages::get("user_canceled") + "\n");
            CHILD_ASSERT(e.e_class == 2 && e.e_rep == 2 && e.e_sys == 2 && e.e_supp == 1);
        }
        CHILD_ASSERT(isTerminated());
        checkTermination();  // stopped: not stopped again
        requestTermination(SIGHUP);
        CHILD_ASSERT(!takeTerminationRequest() && isTerminated());

        resetTermination();
        CHILD_ASSERT(!isTerminated());
        requestTermination(SIGHUP);
        bool thrown = false;
        try {
            checkTermination();  // a pending request, never taken, stops too
        } catch (const run_stop&) {
            thrown = true;
        }
        CHILD_ASSERT(thrown && isTerminated());
    }));
}

// The stop error says who stopped the run: the operator (Ctrl+C, the web
// interface's cancel) or a signal from elsewhere, which is no interrupt.
TEST(TerminationTest, StopErrorNamesTheSignal) {
    const struct {
        int signo;
        std::string first;
    } rows[] = {
        {0, Messages::get("user_canceled")},
        {SIGINT, Messages::get("user_canceled")},
        {SIGTERM, "Terminated by signal SIGTERM"},
        {SIGHUP, "Terminated by signal SIGHUP"},
        {SIGUSR1, "Terminated by signal " + std::to_string(SIGUSR1)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.signo);
        EXPECT_EQ(0, run_in_child([&row] {
            requestTermination(row.signo);
            try {
                checkTermination();
                CHILD_ASSERT(false);
            } catch (const run_stop& stop) {
            const error& e = stop.answer();
                CHILD_ASSERT(e.message() == row.first + "\n");
            }
        }));
    }
}

extern "C" void on_stop_signal(int signo) {
    requestTermination(signo);
}

TEST(TerminationTest, SignalHandlerRequestsAndFirstSignalWins) {
    testsupport::TempDir dir;
    const std::string log = dir.file("log");
    EXPECT_EQ(0, run_in_child([&log] {
        Log::pending.str("");
        Log::open_file(log, true);
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_stop_signal;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGHUP, &sa, nullptr);
        ::raise(SIGHUP);
        ::raise(SIGINT);
        try {
            checkTermination();
        } catch (const run_stop&) {
        }
        resetTermination();
        requestTermination(0);
        try {
            checkTermination();
        } catch (const run_stop&) {
        }
    }));
    const std::string stopped =
        Messages::get("Velocamp") + " process has received termination signal and stopped working";
    const std::string text = testsupport::read_file(log);
    EXPECT_NE(std::string::npos, text.find("\n" + stopped + " (signal number 1).\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("(signal number 2)")) << text;
    EXPECT_NE(std::string::npos, text.find("\n" + stopped + ".\n")) << text;
}

// Many threads race to ask for one stop and to take it: each takes it once,
// on its own, and a check in yet another thread still stops that thread
// once.
TEST(TerminationTest, EveryThreadTakesTheRequestOnce) {
    EXPECT_EQ(0, run_in_child([] {
        for (int round = 0; round < 200; ++round) {
            resetTermination();
            std::atomic<int> takers{0};
            std::atomic<bool> start{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < 4; ++i)
                threads.emplace_back([&] {
                    while (!start) {
                    }
                    requestTermination(SIGINT);
                    if (takeTerminationRequest()) ++takers;
                    if (takeTerminationRequest()) ++takers;
                });
            start = true;
            for (auto& t : threads) t.join();
            CHILD_ASSERT(takers == 4);
            int stops = 0;
            for (int i = 0; i < 2; ++i) {
                try {
                    checkTermination();
                } catch (const run_stop&) {
                    ++stops;
                }
            }
            CHILD_ASSERT(stops == 1 && isTerminated());
        }
    }));
}

// Whatever one thread does with the stop leaves it whole for every other
// thread of the run: the command loop that carried it out (and logged its
// line) does not keep it from the job, whose wait still takes it and whose
// check point still stops it; a watcher seated at the job's seat takes it
// for the job; a stop handed back on one thread is pending there alone;
// and a reset ends it for all.
TEST(TerminationTest, EachThreadStopsWithTheOneStop) {
    testsupport::TempDir dir;
    const std::string log = dir.file("log");
    EXPECT_EQ(0, run_in_child([&log] {
        Log::pending.str("");
        Log::open_file(log, true);
        requestTermination(SIGTERM);
        // The command loop looks first and stops.
        int loopStops = 0;
        for (int i = 0; i < 2; ++i) {
            try {
                checkTermination();
            } catch (const run_stop& stop) {
                loopStops += stop.signo() == SIGTERM ? 1 : 100;
            }
        }
        CHILD_ASSERT(loopStops == 1 && isTerminated() && !takeTerminationRequest());

        bool jobTook = false, jobStopped = false, jobTerminated = false, jobHandedBack = false;
        bool watcherTook = false, jobTookAfterWatcher = true, jobTakenSeen = false;
        std::thread job([&] {
            CHILD_ASSERT(terminationAsked() && !isTerminated() && terminationSignal() == SIGTERM);
            // A command's watcher takes the stop for the job's thread.
            std::thread watcher([&, &seat = stopSeat()] {
                const SeatedAt seated(seat);
                watcherTook = takeTerminationRequest();
            });
            watcher.join();
            jobTakenSeen = terminationTaken();
            jobTookAfterWatcher = takeTerminationRequest();
            try {
                checkTermination();
            } catch (const run_stop& stop) {
                jobStopped = stop.signo() == SIGTERM;
            }
            jobTerminated = isTerminated();
            // Handed back here: pending for the job alone.
            keepStopPending();
            jobHandedBack = !isTerminated() && sleepUnlessStopped(testsupport::patience_seconds * 1000);
            jobTook = takeTerminationRequest();
        });
        job.join();
        CHILD_ASSERT(watcherTook && jobTakenSeen && !jobTookAfterWatcher);
        CHILD_ASSERT(jobStopped && jobTerminated && jobHandedBack && jobTook);
        // The loop's own part is as it left it.
        CHILD_ASSERT(isTerminated() && terminationWakeFd() == -1);
        checkTermination();

        // A reset ends the stop for every thread; the next stop is new to
        // all of them.
        resetTermination();
        CHILD_ASSERT(!terminationAsked() && !isTerminated() && terminationSignal() == 0);
        requestTermination(SIGHUP);
        bool again = false;
        std::thread next([&] { again = takeTerminationRequest() && !isTerminated(); });
        next.join();
        CHILD_ASSERT(again && !isTerminated());
    }));
    const std::string text = testsupport::read_file(log);
    const std::string stopped =
        Messages::get("Velocamp") + " process has received termination signal and stopped working";
    const size_t first = text.find(stopped + " (signal number 15).");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(stopped, first + 1), std::string::npos) << text;
}

// A wait blocked on one thread wakes for the stop however the other
// threads meet it: the command loop carrying it out and its own woken wait
// leave the pipe readable for the job's wait, which then stops.
TEST(TerminationTest, OneThreadsStopLeavesTheOthersWaitsToWake) {
    EXPECT_EQ(0, run_in_child([] {
        std::atomic<bool> blocking{false};
        bool woke = false, stopped = false;
        std::thread job([&] {
            blocking = true;
            woke = sleepUnlessStopped(testsupport::patience_seconds * 1000);
            try {
                checkTermination();
            } catch (const run_stop&) {
                stopped = true;
            }
        });
        while (!blocking) {
        }
        requestTermination(SIGTERM);
        try {
            terminationWoke();
        } catch (const run_stop&) {
        }
        // Carried out here: a wait of this thread that wakes now empties
        // nothing the job's wait needs.
        terminationWoke();
        job.join();
        CHILD_ASSERT(woke && stopped);
    }));
}

// A signal after the operator's cancel is the stop's from then on: the
// process is to end once the run has stopped. No other request changes it.
TEST(TerminationTest, SignalAfterACancelNamesTheStop) {
    EXPECT_EQ(0, run_in_child([] {
        requestTermination(0);
        CHILD_ASSERT(terminationSignal() == 0 && takeTerminationRequest());
        requestTermination(SIGTERM);
        CHILD_ASSERT(terminationSignal() == SIGTERM && terminationTaken());
        requestTermination(SIGHUP);
        requestTermination(0);
        CHILD_ASSERT(terminationSignal() == SIGTERM);
        bool stopped = false;
        try {
            checkTermination();
        } catch (const run_stop& stop) {
            stopped = stop.signo() == SIGTERM && stop.answer().message() == "Terminated by signal SIGTERM\n";
        }
        CHILD_ASSERT(stopped);
    }));
}

// A stop is no failure: a catch of ordinary failures, one that logs and
// goes on, never takes it, whatever it catches (the installer's error, the
// standard exceptions); it reaches the run's top level, which answers it
// as a stop always was: its line, of the user's class, to be tried again,
// the system's state unsure, no support needed.
TEST(TerminationTest, NoCatchOfFailuresTakesTheStop) {
    EXPECT_EQ(0, run_in_child([] {
        requestTermination(SIGTERM);
        bool swallowed = false;
        error answered;
        try {
            stop_answered([&] {
                try {
                    try {
                        checkTermination();
                    } catch (const error&) {
                        swallowed = true;
                    }
                } catch (const std::exception&) {
                    swallowed = true;
                }
            });
        } catch (const error& e) {
            answered = e;
        }
        CHILD_ASSERT(!swallowed);
        CHILD_ASSERT(answered.message() == "Terminated by signal SIGTERM\n");
        CHILD_ASSERT(answered.e_class == class_user && answered.e_rep == rep_again && answered.e_sys == sys_unsure &&
                     answered.e_supp == supp_none);
        CHILD_ASSERT(answered.report() == answered.message());
    }));
}

bool readable(int fd, int ms = 0) {
    struct pollfd watched = {fd, POLLIN, 0};
    return ::poll(&watched, 1, ms) == 1;
}

// The wake-up of blocking waits: readable from the request on, until the
// state was reset. A forked child's own stop does not wake its parent's
// waits.
TEST(TerminationTest, StopWakesBlockingWaits) {
    EXPECT_EQ(0, run_in_child([] {
        const int fd = terminationWakeFd();
        CHILD_ASSERT(fd >= 0 && !readable(fd));
        CHILD_ASSERT(!sleepUnlessStopped(1));

        const pid_t child = ::fork();
        if (child == 0) {
            requestTermination(SIGTERM);
            ::_exit(0);
        }
        int status = 0;
        CHILD_ASSERT(::waitpid(child, &status, 0) == child && status == 0);
        CHILD_ASSERT(!readable(fd));

        requestTermination(SIGTERM);
        CHILD_ASSERT(readable(fd));
        CHILD_ASSERT(sleepUnlessStopped(60 * 60 * 1000));  // at once
        bool stopped = false;
        try {
            terminationWoke();
        } catch (const run_stop&) {
            stopped = true;
        }
        CHILD_ASSERT(stopped && isTerminated());
        // Carried out on this thread: its waits have nothing to wake for,
        // and leave the pipe readable for the other threads' waits.
        terminationWoke();
        CHILD_ASSERT(readable(fd) && terminationWakeFd() == -1 && !sleepUnlessStopped(1));

        // A request while a sleep blocks, from another thread: no signal
        // interrupts it, the descriptor does.
        resetTermination();
        CHILD_ASSERT(!readable(fd));
        std::thread asker([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            requestTermination(SIGHUP);
        });
        CHILD_ASSERT(readable(fd, -1));
        CHILD_ASSERT(sleepUnlessStopped(60 * 60 * 1000));
        asker.join();
        resetTermination();
        CHILD_ASSERT(!readable(fd));
    }));
}

// While a thread holds the stop, none of its check points raises it, its
// waits neither take it nor wake for it, and it stays pending: the first
// check point after the last hold stops the run with it. Another thread's
// check points are not held.
TEST(TerminationTest, HeldStopWaitsForTheHoldsEnd) {
    EXPECT_EQ(0, run_in_child([] {
        const int fd = terminationWakeFd();
        {
            const StopHeld held;
            requestTermination(SIGTERM);
            {
                const StopHeld inner;
                checkTermination();
            }
            CHILD_ASSERT(stopHeld());
            checkTermination();
            raiseTermination();
            CHILD_ASSERT(!takeTerminationRequest());
            CHILD_ASSERT(!sleepUnlessStopped(20));
            terminationWoke();
            CHILD_ASSERT(!isTerminated() && terminationAsked());
            bool elsewhere = false;
            std::thread other([&] {
                CHILD_ASSERT(!stopHeld());
                elsewhere = takeTerminationRequest();
            });
            other.join();
            // Taken there for that thread: here it is still untouched.
            CHILD_ASSERT(elsewhere && !terminationTaken());
        }
        CHILD_ASSERT(!stopHeld());
        // The waits that come after the hold wake for it.
        CHILD_ASSERT(readable(fd) && terminationWakeFd() == fd);
        bool stopped = false;
        try {
            checkTermination();
        } catch (const run_stop& stop) {
            stopped = stop.signo() == SIGTERM;
        }
        CHILD_ASSERT(stopped && isTerminated());
    }));
}

} // namespace

}  // namespace progress_test
}  // namespace
