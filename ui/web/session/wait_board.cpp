#include "ui/web/session/wait_board.h"

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "common/error.h"
#include "common/stop.h"
#include "system/package_locks.h"
#include "system/progress.h"

namespace wait_board {

namespace {

// A page's cancel, until the installer takes it (see ask_cancel).
struct cancel_mark {
    bool set;
    char page[33];
};

// The shared record. The texts are written and read under the mutex (shared
// between the processes); the counters are atomic.
struct board_t {
    pthread_mutex_t mutex;
    char tool[80];
    long pid;          // the tool's process; 0 while no tool is waited for
    // The installer's waits for a tool, counted: the current (or last) one,
    // and the processes it waited for, first to last (a tool that takes
    // over from another: apt's daily jobs one after the other).
    long round;
    long holders[8];
    // The wait the page asked to stop, and the process it waited for then.
    long stop_round;
    long stop_pid;
    // The page whose request the installer serves.
    char serving[33];
    // The pages' cancels, oldest first, the set ones before the others.
    cancel_mark cancels[8];
    char source[1024];
    std::atomic<int> requests;
    // When the pending requests began (the machine's monotonic clock, in
    // milliseconds): the page names the source only for a long wait.
    std::atomic<long long> asked_since;
    // The package manager's works on what the source sent.
    std::atomic<int> works;
};

static_assert(std::atomic<int>::is_always_lock_free, "a counter shared between processes");
static_assert(std::atomic<long long>::is_always_lock_free, "a time shared between processes");

board_t* board = nullptr;

// The installer's own mark that the page's stop ended a wait, and the tool
// it waited for (written before the mark).
std::atomic<bool> stopped{false};
package_locks::tool stopped_tool;

class held {
public:
    explicit held(board_t* b) : b_(b) { ::pthread_mutex_lock(&b_->mutex); }
    ~held() { ::pthread_mutex_unlock(&b_->mutex); }
    held(const held&) = delete;
    held& operator=(const held&) = delete;

private:
    board_t* b_;
};

// The machine's monotonic clock in milliseconds, the same in both
// processes.
long long now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

template <size_t width>
void put(char (&buffer)[width], const std::string& text) {
    const size_t n = std::min(text.size(), width - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

template <size_t width>
std::string taken(const char (&buffer)[width]) {
    return std::string(buffer, ::strnlen(buffer, width));
}

// The mark of the page served now, or null. Under the board's mutex.
cancel_mark* cancelOfServed(board_t* b) {
    for (cancel_mark& mark : b->cancels)
        if (mark.set && std::strcmp(mark.page, b->serving) == 0) return &mark;
    return nullptr;
}

} // namespace

void make() {
    if (board) return;
    void* at = ::mmap(nullptr, sizeof(board_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return;
    board_t* b = new (at) board_t();
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    const int made = ::pthread_mutex_init(&b->mutex, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
    if (made != 0) {
        ::munmap(at, sizeof(board_t));
        return;
    }
    board = b;
}

void tool_waited(const package_locks::tool& tool) {
    if (!board) return;
    // The operator stopped waiting for this process: the rest of the step
    // (putting the system's files back after it) does not wait for it
    // either.
    if (tool.pid != 0 && stopped && stopped_tool.pid == tool.pid)
        throw run_stop(terminationText(0), 0);
    bool stop = false;
    {
        held lock(board);
        if (tool.pid != 0) {
            // A wait begins: the processes of the last one are forgotten.
            if (board->pid == 0) {
                ++board->round;
                std::fill(std::begin(board->holders), std::end(board->holders), 0L);
            }
            long* const end = std::end(board->holders);
            if (std::find(std::begin(board->holders), end, tool.pid) == end) {
                // The oldest gives way once all places are taken.
                long* last = std::find(std::begin(board->holders), end, 0L);
                if (last == end) {
                    std::rotate(std::begin(board->holders), std::begin(board->holders) + 1, end);
                    last = end - 1;
                }
                *last = tool.pid;
            }
        }
        put(board->tool, tool.name);
        board->pid = tool.pid;
        // The stop is of the wait the page showed, whichever process it
        // waits for now. A stop asked for while one wait ended and the next
        // of the same step began still holds for the same process: it is
        // forgotten only with the step.
        // A cancel of the page served stops its waits until the installer
        // takes it.
        if (tool.pid != 0 && (cancelOfServed(board) || (board->stop_round != 0 && board->stop_round == board->round) ||
                              (board->stop_pid != 0 && board->stop_pid == tool.pid))) {
            stop = true;
            board->stop_round = 0;
            board->stop_pid = 0;
        }
    }
    if (stop) {
        stopped_tool = tool;
        stopped = true;
        requestTermination(0);
    }
}

void source_asked(bool pending) {
    if (!board) return;
    // The first of the pending requests starts the wait's time.
    if (pending && board->requests.load() <= 0) board->asked_since.store(now_ms());
    board->requests.fetch_add(pending ? 1 : -1);
}

void source_work(bool busy) {
    if (board) board->works.fetch_add(busy ? 1 : -1);
}

void set_source(const std::string& shown) {
    if (!board) return;
    held lock(board);
    put(board->source, shown);
}

bool stopped_waiting(package_locks::tool* which) {
    if (board) {
        held lock(board);
        board->stop_round = 0;
        board->stop_pid = 0;
    }
    if (!stopped.exchange(false)) return false;
    if (which) *which = stopped_tool;
    return true;
}

void serving(const std::string& page) {
    if (!board) return;
    held lock(board);
    put(board->serving, page);
}

bool cancel_taken() {
    if (!board) return false;
    held lock(board);
    cancel_mark* const mark = cancelOfServed(board);
    if (!mark) return false;
    // The marks after it move up: the oldest stays first.
    cancel_mark* const end = std::end(board->cancels);
    std::rotate(mark, mark + 1, end);
    (end - 1)->set = false;
    return true;
}

wait current() {
    wait now;
    if (!board) return now;
    held lock(board);
    if (board->pid != 0) {
        now.kind = wait::tool;
        now.name = taken(board->tool);
        now.pid = board->pid;
    } else if (board->requests.load() > 0) {
        now.kind = wait::source;
        now.name = taken(board->source);
        now.pending_ms = std::max(0LL, now_ms() - board->asked_since.load());
    } else if (board->works.load() > 0) {
        now.kind = wait::work;
    }
    return now;
}

bool ask_stop(long pid) {
    if (!board || pid <= 0) return false;
    held lock(board);
    // The page named one of the processes of the current wait: a tool that
    // took over since the page looked leaves it the same wait.
    if (board->pid == 0) return false;
    if (std::find(std::begin(board->holders), std::end(board->holders), pid) == std::end(board->holders))
        return false;
    board->stop_round = board->round;
    board->stop_pid = board->pid;
    return true;
}

bool page_ticket(const std::string& page) {
    return page.size() <= 32 && page.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void ask_cancel(const std::string& page) {
    if (!board || !page_ticket(page)) return;
    held lock(board);
    cancel_mark* const end = std::end(board->cancels);
    cancel_mark* mark = std::find_if(std::begin(board->cancels), end,
                                     [&](const cancel_mark& m) { return m.set && page == m.page; });
    if (mark != end) return;
    mark = std::find_if(std::begin(board->cancels), end, [](const cancel_mark& m) { return !m.set; });
    // All held: the oldest gives way (pages left with a request pending,
    // never served since).
    if (mark == end) {
        std::rotate(std::begin(board->cancels), std::begin(board->cancels) + 1, end);
        mark = end - 1;
    }
    mark->set = true;
    put(mark->page, page);
}

} // namespace wait_board
