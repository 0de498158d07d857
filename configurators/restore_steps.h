#ifndef QV_CONFIGURATORS_RESTORE_STEPS_H
#define QV_CONFIGURATORS_RESTORE_STEPS_H

#include <functional>
#include <string>

// The steps that put the package tool's files and rpm's keyring back at
// the end of a run, the end of a stopped run included.
namespace restore_steps {

// Runs one step; a failure is logged, so that the steps after it still run.
// (No stop is raised inside a restore: the configurator holds it.)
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
