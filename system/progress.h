#ifndef QV_SYSTEM_PROGRESS_H
#define QV_SYSTEM_PROGRESS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "system/lock.h"

// The System V key of the shared-memory status record. The installer writes
// the record; the status server and the status query read it.
const int status_shm_key = 567671;

// The status record: an interprocess format, fixed byte for byte (host byte
// order). Texts are NUL-terminated and cut to their width less one byte.
struct status_record_t {
    uint32_t stage;            // 0 init, 1 prep, 2 resolv, 3 download, 4 inst
    uint32_t stage_n;          // the last stage's number, always 4
    char stage_id[80];
    char stage_title[4096];
    uint32_t step;             // counted from 1; 0 before the first step
    uint32_t step_n;           // announced steps, raised when outrun
    char step_id[80];
    char step_title[4096];
    uint8_t finished;
    uint8_t failed;
    char error_text[8096];
    char secure_cookie[4096];  // empty: status requests are not checked
    uint8_t awaiting_job;      // a web session waits for its operator's first job
    uint8_t last_steps;        // the run runs an installation's last steps
};

const size_t status_record_size = 20564;

static_assert(sizeof(status_record_t) == status_record_size, "status record layout");
static_assert(offsetof(status_record_t, stage_title) == 88, "status record layout");
static_assert(offsetof(status_record_t, step) == 4184, "status record layout");
static_assert(offsetof(status_record_t, step_title) == 4272, "status record layout");
static_assert(offsetof(status_record_t, finished) == 8368, "status record layout");
static_assert(offsetof(status_record_t, error_text) == 8370, "status record layout");
static_assert(offsetof(status_record_t, secure_cookie) == 16466, "status record layout");
static_assert(offsetof(status_record_t, awaiting_job) == 20562, "status record layout");
static_assert(offsetof(status_record_t, last_steps) == 20563, "status record layout");

// One attachment of the status record, made on the stack around each access.
// It holds lock number 2 for its whole life, so no process ever sees a record
// that another is still writing. When the segment cannot be created the
// holder works on a private record of the process instead.
class StatusShm {
public:
    StatusShm();
    ~StatusShm();
    StatusShm(const StatusShm&) = delete;
    StatusShm& operator=(const StatusShm&) = delete;

    status_record_t* record() { return rec; }
    // Asks the system to delete the segment after its last detach.
    void markForRemoval();

private:
    static const int no_segment = -1;

    Lock lock;
    int shmid;
    status_record_t* rec;
};

// The writer of the status record. Every call opens the record anew.
// stage, step, finish and fail never throw: a failure is logged and the
// caller's work goes on.
class Progress {
public:
    // Marks the record as held by a new run that has not ended: what an
    // earlier run left (its stage and step, finish, failure and error text)
    // gives way to the first stage, "init". A run killed before it records
    // its outcome leaves the record so, which tells that it was killed.
    // The cookie stays.
    void beginRun();
    // Whether this process found the status segment made by another user
    // (it then works on a record of its own that nobody else sees).
    static bool segmentOfAnotherUser();
    // Clears the record: no run is told of, none begun or ended.
    void clear();
    // Whether the run that last began recorded its outcome (or none began).
    bool outcomeRecorded();
    // A stage begun is work: the record no longer tells a session that
    // awaits its first job.
    void stage(uint32_t stage, uint32_t steps);
    // The web session holds the run and awaits its operator's first job:
    // no job is at work until the next stage.
    void awaitFirstJob();
    // The run runs an installation's last steps (its "post" actions and
    // patches) now, or no longer; every new stage and end clears it.
    void lastSteps(bool running);
    void step(const std::string& id, const std::string& title);
    void finish();
    void fail(const std::string& text);
    // Throws when the record cannot be opened.
    void setSecureCookie(const std::string& cookie);
    // The outcome of a job that ends while its run goes on (the web
    // interface's installation, after which the pages stay): finished, or
    // failed with `failure` when that is not empty. The run itself has not
    // ended: a kill of it is still told as such.
    void jobEnded(const std::string& failure);
    // The run ends with the outcome its last job recorded (jobEnded): the
    // record then tells that outcome, no longer a kill of the run.
    void runEnded();

    // This process only answers a query (a list of releases, of components,
    // the updates): the record, and the run record, stay as the last
    // installation left them, so that its outcome is read until the next
    // installation. Every writer above then changes nothing.
    static void keepLastRunsRecord();
    static bool lastRunsRecordKept();
};

// The run's termination state. requestTermination is safe to call from a
// signal handler; every transition is one atomic operation, so no request is
// lost between threads or to a handler. The stop is asked process-wide;
// taking it and carrying it out is each thread's own, so that every thread
// that works for the run (the web interface's job beside its command loop,
// a download thread) sees it and stops with it, whichever looked first.
void requestTermination(int signo);
// Takes a request once on this thread: true when a waiting operation
// should give up.
bool takeTerminationRequest();
// The check point between steps: stops the run on this thread (throws) when
// a stop was asked and this thread has not carried it out yet; nothing when
// the run goes on or this thread has already stopped. The first thread to
// stop logs the stop's line.
void checkTermination();
// Whether this thread carried the stop out.
bool isTerminated();
// Hands a stop that checkTermination() raised where it cannot travel up (a
// destructor's work) back to this thread's run: it is pending again, so that
// the thread's next check point, or a wait, raises it. Nothing when this
// thread carried no stop out.
void keepStopPending();
// Whether a stop was asked for, in any state (requested, taken or done).
bool terminationAsked();
// Whether this thread took the stop by a wait and has not carried it out yet.
bool terminationTaken();
// Stops the run (throws) for a stop that was asked, as checkTermination
// does, and with the same stop when this thread carried it out already:
// for a step that the stop ended, whose own outcome must not be read.
// Nothing when no stop was asked.
void raiseTermination();
// The signal that asked for the stop: 0 for the operator's cancel, and when
// no stop was asked. A signal that comes after a cancel is the stop's from
// then on.
int terminationSignal();
// The first line of the stop error for a request made with `signo`:
// "Interrupted by user" for Ctrl+C and a cancel (0), "Terminated by signal
// SIGTERM" (or the signal's name or number) for any other signal.
std::string terminationText(int signo);
// No stop is asked any more, and what each thread took or carried out of
// the last one counts for none that comes.
void resetTermination();

// How one thread sees the stop: whether it took it, carried it out. A
// thread that only helps another thread's step (the watcher of a command
// that thread runs) looks at the stop from that thread's seat while a
// SeatedAt lives: what it takes, that thread has taken.
struct StopSeat;
// The calling thread's seat.
StopSeat& stopSeat();
class SeatedAt {
public:
    explicit SeatedAt(StopSeat& seat);
    ~SeatedAt();
    SeatedAt(const SeatedAt&) = delete;
    SeatedAt& operator=(const SeatedAt&) = delete;

private:
    StopSeat* outer_;
};

// A descriptor that becomes readable once a stop is asked in this process,
// and stays so until resetTermination(): a blocking wait (select, poll)
// watches it beside what it waits for, after a look at the stop, so that a
// stop that came before the wait blocked, or while it blocks, wakes it at
// once. -1 when none could be made (the wait then polls), and when the
// calling thread has nothing to wake for: it carried the stop out, or
// holds it.
int terminationWakeFd();
// What a wait does when that descriptor woke it: stops the run (throws) when
// a stop is still to be carried out by this thread, else empties the pipe of
// what no stop asks for any more and returns.
void terminationWoke();
// Sleeps up to `ms` milliseconds and wakes at once on a stop still to be
// carried out by this thread; true when there is one (checkTermination()
// then stops).
bool sleepUnlessStopped(int ms);

#endif
