#ifndef QV_SYSTEM_STOP_HOLD_H
#define QV_SYSTEM_STOP_HOLD_H

// The hold of the run's stop (system/progress.h) on one thread.

// While one lives on a thread, the run's stop is held there: the thread's
// check points (checkTermination, raiseTermination, a woken wait,
// sleepUnlessStopped) neither raise it nor wait less for it, and its waits
// never take it (takeTerminationRequest answers false). A stop asked
// meanwhile stays pending; once the last hold of the thread has gone, the
// run's next check point stops the run with it. For the work that must run
// to its end whatever comes: the restore of the package manager's files.
// Nests.
class StopHeld {
public:
    StopHeld();
    ~StopHeld();
    StopHeld(const StopHeld&) = delete;
    StopHeld& operator=(const StopHeld&) = delete;
};
// Whether the calling thread holds the stop.
bool stopHeld();

#endif
