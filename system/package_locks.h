#ifndef QV_SYSTEM_PACKAGE_LOCKS_H
#define QV_SYSTEM_PACKAGE_LOCKS_H

#include <string>

// The package tools at work on the machine, as their own locks show them.
// apt-get and dpkg hold record locks on dpkg's and apt's lock files for as
// long as they work on the packages (apt-get from before its downloads to
// after dpkg's last call), rpm holds its transaction lock, and zypper (or
// any program of its library) names itself in zypp's lock file. These tools
// run in a session of their own and outlive an installer that was killed:
// until they end, the packages are theirs.
namespace package_locks {

// Where the lock files are looked for: "" (the machine's root directory)
// or a directory standing in for it; tests point it into their own trees.
extern std::string root;

// One package tool found at work.
struct tool {
    // Its program name as the system shows it ("apt-get", "dpkg",
    // "zypper"); the lock file when the process cannot be seen.
    std::string name;
    // Its process id; 0 when no tool is at work.
    long pid = 0;
    explicit operator bool() const { return pid != 0; }
};

// The first package tool found at work: the holder of dpkg's frontend lock
// (apt-get, or dpkg run on its own), of dpkg's database lock, of apt's
// archive and list locks, of rpm's transaction lock, or the living process
// that zypp's lock file names (a file older than that process is a left-over
// whose number was given to another). Never throws: a lock file that cannot
// be read counts as free.
tool at_work();

// The readers of what the tools and the system write, for the checks above.
// The process id that the text of zypp's lock file gives (decimal digits,
// blanks and a line end around them); 0 when it gives none.
long pid_in_lock_file(const std::string& text);
// The start of a process in clock ticks after the boot, from the text of
// its /proc/<pid>/stat; -1 when the text gives none or tells a process that
// has ended (a zombie waiting to be collected, a dead one).
long long start_ticks(const std::string& stat);

} // namespace package_locks

#endif
