#include "system/progress.h"
#include "system/stop_hold.h"

#include "common/stop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <cstring>
#include <new>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"

namespace {

// Only root may see the record: it holds the cookie that status requests
// must present.
const int segment_mode = 0600;

// Copies `text` into a buffer of `width` bytes: at most width - 1 bytes, up
// to the first NUL of the text, always terminated.
template <size_t width>
void copy_text(char (&buffer)[width], const std::string& text) {
    size_t n = std::min(text.size(), width - 1);
    const char* nul = static_cast<const char*>(std::memchr(text.data(), '\0', n));
    if (nul) n = static_cast<size_t>(nul - text.data());
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

status_record_t* local_record() {
    static status_record_t* const record = [] {
        status_record_t* r = static_cast<status_record_t*>(::operator new(sizeof(status_record_t)));
        r->stage = r->stage_n = r->step = r->step_n = 0;
        r->finished = r->failed = r->awaiting_job = r->last_steps = 0;
        r->stage_id[0] = r->stage_title[0] = r->step_id[0] = r->step_title[0] = '\0';
        r->error_text[0] = r->secure_cookie[0] = '\0';
        return r;
    }();
    return record;
}

bool& record_kept() {
    static bool kept = false;
    return kept;
}

bool& segment_of_another() {
    static bool seen = false;
    return seen;
}

void log_no_segment(const std::string& why) {
    Log(0) << "Error: Can't create/access to shm segment: " << why << "\n"
           << "Remove status reporter feature will unavailable." << std::endl;
}

const char* const another_users_segment = "the segment belongs to another user";

// A segment made by someone else under our key could be read by them: it is
// not used. One of our own left readable by others is closed down.
bool segment_is_ours(int shmid, std::string& why) {
    struct shmid_ds ds;
    if (::shmctl(shmid, IPC_STAT, &ds) != 0) {
        why = std::strerror(errno);
        return false;
    }
    const uid_t me = ::geteuid();
    if (ds.shm_perm.uid != me || ds.shm_perm.cuid != me) {
        why = another_users_segment;
        return false;
    }
    if ((ds.shm_perm.mode & 0777) != segment_mode) {
        ds.shm_perm.mode = (ds.shm_perm.mode & ~0777) | segment_mode;
        if (::shmctl(shmid, IPC_SET, &ds) != 0) {
            why = std::strerror(errno);
            return false;
        }
    }
    return true;
}

} // namespace

StatusShm::StatusShm() : lock(2, true), shmid(no_segment), rec(nullptr) {
    int id = ::shmget(status_shm_key, status_record_size, IPC_CREAT | segment_mode);
    std::string why;
    if (id == -1) {
        why = std::strerror(errno);
    } else if (!segment_is_ours(id, why)) {
        id = -1;
        // Another user made the segment under our key: said once, not at
        // every access of the record.
        if (why == another_users_segment) {
            if (segment_of_another()) why.clear();
            segment_of_another() = true;
        }
    }
    if (id == -1) {
        if (!why.empty()) log_no_segment(why);
        rec = local_record();
        return;
    }
    void* addr = ::shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1))
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << "Can't access to shm segment: " << std::strerror(errno);
    shmid = id;
    rec = static_cast<status_record_t*>(addr);
}

StatusShm::~StatusShm() {
    if (shmid == no_segment) return;
    if (::shmdt(rec) != 0) {
        const int saved = errno;
        try {
            Log(0) << "Warning: shmdt error: " << std::strerror(saved) << std::endl;
        } catch (...) {
        }
    }
}

void StatusShm::markForRemoval() {
    if (shmid == no_segment) return;
    if (::shmctl(shmid, IPC_RMID, nullptr) != 0)
        Log(0) << "Warning: can't set delete flag for shm: " << std::strerror(errno) << std::endl;
}

void Progress::keepLastRunsRecord() {
    record_kept() = true;
}

bool Progress::lastRunsRecordKept() {
    return record_kept();
}

void Progress::clear() {
    if (record_kept()) return;
    run_record::end();
    try {
        StatusShm shm;
        status_record_t* r = shm.record();
        r->stage = r->stage_n = r->step = r->step_n = 0;
        r->finished = r->failed = r->awaiting_job = r->last_steps = 0;
        r->stage_id[0] = r->stage_title[0] = r->step_id[0] = r->step_title[0] = '\0';
        r->error_text[0] = '\0';
    } catch (...) {
        Log(2) << "Progress::clear() was interrupted by exception" << std::endl;
    }
}

void Progress::beginRun() {
    if (record_kept()) return;
    clear();
    stage(0, 0);
    // The run's own record, which no other user can make or change,
    // tells a killed run even when the status segment is not root's.
    run_record::begin();
}

bool Progress::segmentOfAnotherUser() {
    return segment_of_another();
}

bool Progress::outcomeRecorded() {
    try {
        StatusShm shm;
        const status_record_t* r = shm.record();
        return r->finished || r->stage_id[0] == '\0';
    } catch (...) {
        return true;
    }
}

void Progress::stage(uint32_t stage, uint32_t steps) {
    static const struct {
        const char* id;
        const char* title_key;
    } stages[] = {
        {"init", "progress_stage_init"},
        {"prep", "progress_stage_prep"},
        {"resolv", "progress_stage_resolv"},
        {"download", "progress_stage_download"},
        {"inst", "install_start"},
    };
    if (record_kept()) return;
    try {
        StatusShm shm;
        status_record_t* r = shm.record();
        r->stage = stage;
        r->stage_n = 4;
        r->finished = 0;
        r->failed = 0;
        r->awaiting_job = 0;
        r->last_steps = 0;
        r->step = 0;
        r->step_n = steps;
        r->step_id[0] = '\0';
        r->step_title[0] = '\0';
        if (stage <= 4) {
            copy_text(r->stage_id, stages[stage].id);
            copy_text(r->stage_title, Messages::get(stages[stage].title_key));
        }
        Log(3) << "Progress::stage: --- " << r->stage << "/" << r->stage_n << " (" << r->step_n << " steps) "
               << r->stage_title << std::endl;
    } catch (...) {
        Log(2) << "Progress::stage() was interrupted by exception" << std::endl;
    }
}

void Progress::awaitFirstJob() {
    if (record_kept()) return;
    try {
        StatusShm shm;
        shm.record()->awaiting_job = 1;
    } catch (...) {
        Log(2) << "Progress::awaitFirstJob() was interrupted by exception" << std::endl;
    }
}

void Progress::lastSteps(bool running) {
    if (record_kept()) return;
    try {
        StatusShm shm;
        shm.record()->last_steps = running ? 1 : 0;
    } catch (...) {
        Log(2) << "Progress::lastSteps() was interrupted by exception" << std::endl;
    }
}

void Progress::step(const std::string& id, const std::string& title) {
    if (record_kept()) return;
    try {
        StatusShm shm;
        status_record_t* r = shm.record();
        r->step = r->step + 1;
        if (r->step > r->step_n) r->step_n = r->step;
        copy_text(r->step_id, id);
        copy_text(r->step_title, title);
        Log(3) << "Progress::step: " << r->step << "/" << r->step_n << " " << title << std::endl;
    } catch (...) {
        Log(2) << "Progress::step() was interrupted by exception" << std::endl;
    }
}

void Progress::finish() {
    if (record_kept()) return;
    run_record::end();
    try {
        StatusShm shm;
        shm.record()->finished = 1;
        shm.record()->failed = 0;
        shm.record()->last_steps = 0;
    } catch (...) {
        Log(2) << "Progress::finish() was interrupted by exception" << std::endl;
    }
}

void Progress::fail(const std::string& text) {
    if (record_kept()) return;
    run_record::end();
    try {
        StatusShm shm;
        status_record_t* r = shm.record();
        r->finished = 1;
        r->failed = 1;
        r->last_steps = 0;
        copy_text(r->error_text, text);
    } catch (...) {
        Log(2) << "Progress::fail() was interrupted by exception" << std::endl;
    }
}

void Progress::jobEnded(const std::string& failure) {
    if (record_kept()) return;
    try {
        StatusShm shm;
        status_record_t* r = shm.record();
        r->finished = 1;
        r->failed = failure.empty() ? 0 : 1;
        r->last_steps = 0;
        copy_text(r->error_text, failure);
    } catch (...) {
        Log(2) << "Progress::jobEnded() was interrupted by exception" << std::endl;
    }
}

void Progress::runEnded() {
    if (record_kept()) return;
    run_record::end();
}

void Progress::setSecureCookie(const std::string& cookie) {
    StatusShm shm;
    copy_text(shm.record()->secure_cookie, cookie);
}

// The termination state of the process: whether a stop was asked, the
// signal that asked it, whether its line was logged, and the generation
// that every reset begins anew, in one lock-free atomic so that a signal
// handler can change it and every thread sees each change whole. Which
// thread took the stop (passed it on to its command) or carried it out
// (raised it) is each thread's own: every thread that works for the run
// stops with it, whichever thread looked first.
namespace {

using term_word = uint64_t;
const term_word asked_bit = 1, logged_bit = 2;

std::atomic<term_word> termination{0};
static_assert(std::atomic<term_word>::is_always_lock_free, "termination state must be signal-safe");

bool asked_in(term_word value) { return (value & asked_bit) != 0; }
int signal_of(term_word value) { return static_cast<int>((value >> 8) & 0xffff); }
uint32_t generation_of(term_word value) { return static_cast<uint32_t>(value >> 32); }
term_word with_signal(term_word value, int signo) {
    return (value & ~(term_word(0xffff) << 8)) | (term_word(signo & 0xffff) << 8);
}

} // namespace

// A thread's own part, for the generation it was reached in: an older
// generation's counts as untouched.
struct StopSeat {
    enum seat_state { untouched = 0, taken = 1, stopped = 2 };

    std::atomic<term_word> value{0};

    seat_state state(uint32_t generation) const {
        const term_word v = value.load();
        return generation_of(v) == generation ? static_cast<seat_state>(v & 0xff) : untouched;
    }
    // Moves from one of `from` (a bit per state) to `to`; false when the
    // seat was in none of them.
    bool move(uint32_t generation, unsigned from, seat_state to) {
        term_word v = value.load();
        for (;;) {
            const seat_state now = generation_of(v) == generation ? static_cast<seat_state>(v & 0xff) : untouched;
            if ((from & (1u << now)) == 0) return false;
            if (value.compare_exchange_weak(v, (term_word(generation) << 32) | to)) return true;
        }
    }
};

namespace {

using seat_state = StopSeat::seat_state;
const seat_state untouched = StopSeat::untouched, taken = StopSeat::taken, stopped = StopSeat::stopped;

thread_local StopSeat own_seat;
thread_local StopSeat* lent_seat = nullptr;

StopSeat& seat() { return lent_seat ? *lent_seat : own_seat; }

// A stop asked for and not yet carried out by this thread.
bool stopPending() {
    const term_word value = termination.load();
    return asked_in(value) && seat().state(generation_of(value)) != stopped;
}

// The wake-up of blocking waits: a pipe that the request writes one byte
// into, so that a wait that watches its read end wakes when a stop comes,
// even one that came between its look at the state and its block. Made
// before main, and anew in every forked child (a background copy of the
// run, a test's child): a stop of the child must not wake its parent's
// waits, nor the parent's stop the child's.
struct wake_pipe {
    std::atomic<int> read_end{-1}, write_end{-1};

    wake_pipe() {
        open();
        ::pthread_atfork(nullptr, nullptr, [] { wake.renew(); });
    }
    void open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        read_end = fds[0];
        write_end = fds[1];
    }
    void renew() {
        const int r = read_end.exchange(-1), w = write_end.exchange(-1);
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
        open();
    }
    // Signal-safe.
    void ring() const {
        const int fd = write_end;
        if (fd < 0) return;
        const char byte = 1;
        const ssize_t written = ::write(fd, &byte, 1);
        (void)written;  // a full pipe already wakes every wait
    }
    void drain() const {
        const int fd = read_end;
        if (fd < 0) return;
        char bytes[64];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
    }
    // Empties the pipe of what no stop asks for any more. While a stop is
    // asked it stays readable: the waits of the threads that have not
    // carried it out yet must wake, also one that looked at the state
    // just before the emptying and blocks just after it.
    void settle() const {
        drain();
        if (asked_in(termination.load())) ring();
    }
    static wake_pipe wake;
};
wake_pipe wake_pipe::wake;
const wake_pipe& wake = wake_pipe::wake;

thread_local int stop_holds = 0;

} // namespace

StopHeld::StopHeld() {
    ++stop_holds;
}

StopHeld::~StopHeld() {
    // A stop asked while it was held wakes the waits that come after it,
    // whatever woke (and emptied) the pipe meanwhile.
    if (--stop_holds == 0 && stopPending()) wake.ring();
}

bool stopHeld() { return stop_holds > 0; }

StopSeat& stopSeat() { return seat(); }

SeatedAt::SeatedAt(StopSeat& lent) : outer_(lent_seat) { lent_seat = &lent; }

SeatedAt::~SeatedAt() { lent_seat = outer_; }

void requestTermination(int signo) {
    const int saved = errno;
    term_word value = termination.load();
    for (;;) {
        term_word next;
        if (!asked_in(value))
            next = with_signal(value & ~logged_bit, signo) | asked_bit;
        else if (signal_of(value) == 0 && signo != 0)
            // A signal after the operator's cancel: the process is to end
            // once the run has stopped, as for any signal.
            next = with_signal(value, signo);
        else
            break;
        if (termination.compare_exchange_weak(value, next)) {
            if (!asked_in(value)) wake.ring();
            break;
        }
    }
    errno = saved;
}

int terminationWakeFd() {
    // Nothing to wake this thread for: it carried the stop out, or holds
    // it (the check point after the hold looks at it before it waits).
    const term_word value = termination.load();
    if (asked_in(value) && (stopHeld() || seat().state(generation_of(value)) == stopped)) return -1;
    return wake.read_end;
}

void terminationWoke() {
    checkTermination();
    wake.settle();
}

bool sleepUnlessStopped(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stopPending() && !stopHeld()) return true;
        const long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        struct pollfd woken = {terminationWakeFd(), POLLIN, 0};
        if (woken.fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 50L)));
            continue;
        }
        if (::poll(&woken, 1, static_cast<int>(std::min(left, 1000L))) > 0 && !stopPending()) wake.settle();
    }
}

bool takeTerminationRequest() {
    if (stopHeld()) return false;
    const term_word value = termination.load();
    return asked_in(value) && seat().move(generation_of(value), 1u << untouched, taken);
}

void checkTermination() {
    if (stopHeld()) return;
    term_word value = termination.load();
    if (!asked_in(value) || !seat().move(generation_of(value), (1u << untouched) | (1u << taken), stopped)) return;
    // The line is logged once for the stop, by the first thread that
    // carries it out.
    bool first = false;
    for (term_word now = value; asked_in(now) && generation_of(now) == generation_of(value);) {
        if (now & logged_bit) break;
        if (termination.compare_exchange_weak(now, now | logged_bit)) {
            first = true;
            value = now;
            break;
        }
    }
    const int signo = signal_of(value);
    if (first) {
        // The log file keeps it; the web interface's view of the log, which
        // says that the job stops in its own words, leaves it out.
        const Log::OffPage internals;
        Log log(2);
        log << "\n" << Messages::get("Velocamp") << " process has received termination signal and stopped working";
        if (signo != 0)
            log << " (signal number " << signo << ").";
        else
            log << ".";
        log << std::endl;
    }
    throw run_stop(terminationText(signo), signo);
}

std::string terminationText(int signo) {
    // Ctrl+C and the web interface's cancel come from the operator; any
    // other signal was sent by the system or another program.
    if (signo == 0 || signo == SIGINT) return Messages::get("user_canceled");
    const char* name = signo == SIGTERM ? "SIGTERM" : signo == SIGHUP ? "SIGHUP" : nullptr;
    return name ? std::string("Terminated by signal ") + name
                : "Terminated by signal " + std::to_string(signo);
}

void keepStopPending() {
    const term_word value = termination.load();
    if (asked_in(value) && seat().move(generation_of(value), 1u << stopped, untouched)) wake.ring();
}

bool isTerminated() {
    const term_word value = termination.load();
    return asked_in(value) && seat().state(generation_of(value)) == stopped;
}

bool terminationTaken() {
    const term_word value = termination.load();
    return asked_in(value) && seat().state(generation_of(value)) == taken;
}

void raiseTermination() {
    if (stopHeld()) return;
    checkTermination();
    const term_word value = termination.load();
    if (!asked_in(value)) return;
    throw run_stop(terminationText(signal_of(value)), signal_of(value));
}

bool terminationAsked() {
    return asked_in(termination.load());
}

int terminationSignal() {
    const term_word value = termination.load();
    return asked_in(value) ? signal_of(value) : 0;
}

void resetTermination() {
    // A new generation: what any thread took or carried out is of the
    // stop that was, and counts for none that comes.
    term_word value = termination.load();
    while (!termination.compare_exchange_weak(value, term_word(generation_of(value) + 1u) << 32)) {
    }
    wake.settle();
}
