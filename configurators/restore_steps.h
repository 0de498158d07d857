#ifndef QV_CONFIGURATORS_RESTORE_STEPS_H
#define QV_CONFIGURATORS_RESTORE_STEPS_H

#include <functional>
#include <string>

#include "system/runner.h"

// The steps that put the package tool's files and rpm's keyring back at
// the end of a run, the end of a stopped run included.
namespace restore_steps {

// While it lives, a stop of the run that arrived and was not taken yet is
// held as taken: the commands of the restore are not sent SIGTERM for it,
// and the next check point of the run (checkTermination) still stops the
// run with the signal's message.
class Held {
public:
    Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    // The restore's commands are never sent the stop, and run to their
    // end within a bound of their own.
    runner::Shield shield_;
};

// Runs one step; a failure is logged, so that the steps after it still run.
// A stop that ends a step stays pending for the run to end with.
void run(const std::function<void()>& step);

// Tells the operator of something the run added that its restore did not
// take back (`what`, as a sentence's subject), with the command that
// removes it.
void left(const std::string& what, const std::string& command);

// What a killed run left of the update source in the package tools: the
// product's repositories registered with zypper and the source's keys in
// rpm's keyring. Both go, or neither: the keys stay while a repository
// that checks its signatures with them is still registered. For the start
// of a run of any mode, under the installer's lock.
void removeLeftovers();

} // namespace restore_steps

#endif
