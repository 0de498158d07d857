#ifndef QV_SYSTEM_PACKAGE_LOCKS_H
#define QV_SYSTEM_PACKAGE_LOCKS_H

#include <string>

// The package tools at work on the machine, as their own locks show them.
// apt-get and dpkg hold record locks on dpkg's and apt's lock files for as
// long as they work on the packages (apt-get from before its downloads to
// after dpkg's last call), rpm holds its transaction lock, and zypper and
// yum (or any program of their libraries) name themselves in their pid
// files. These tools run in a session of their own and outlive an installer
// that was killed: until they end, the packages are theirs.
//
// Only root's processes count: a lock held for writing by any process of
// root's (a package tool, or another program that works through the
// package library: a script, a fleet tool's module, a daemon), the living
// root process that zypp's pid file names, or the living root yum that
// yum's pid file names. A read lock or a process of another user never
// counts.
namespace package_locks {

// Where the lock files are looked for: "" (the machine's root directory)
// or a directory standing in for it; tests point it into their own trees.
extern std::string root;

// One package tool found at work.
struct tool {
    // Its program as its executable shows it ("apt-get", "dpkg",
    // "zypper"), or for an interpreter the script it runs with its path
    // ("python3 /usr/bin/unattended-upgrade"; "python3" for a command given
    // to python3 -c). Never a text the process can change (its comm) and
    // never a byte that cannot be shown: a name that holds one is given
    // with '?' in its place.
    std::string name;
    // Its process id; 0 when no tool is at work.
    long pid = 0;
    // Whether the installer's run that the run record tells of started it
    // and never recorded its end (a killed run): the tool carries that
    // run's mark in its environment and started after the run. When no
    // installer runs, such a tool is the killed run's; any other is a tool
    // of the administrator's or of the system's.
    bool killed_runs = false;
    explicit operator bool() const { return pid != 0; }
};

// The package tool found at work: the root holder of dpkg's frontend lock
// (apt-get, or dpkg run on its own), of dpkg's database lock, of apt's
// archive and list locks, of rpm's transaction lock, or the living process
// that zypp's or yum's pid file names: zypp's when that process holds the
// file open, as libzypp does for its life, whatever the times; either when
// the file is not older than that process (else it is a left-over whose
// number was given to another). A tool that another
// package tool started (dpkg under apt-get, rpm under zypper) is named as
// the tool above it. A killed run's tool comes before any other. Never
// throws: a lock file that cannot be read counts as free.
tool at_work();

// zypper refuses to work while root's zypp pid file names a living
// process, whatever that process is. Before zypper runs, a file that no
// root process holds open and that names no process at_work waits for (a
// killed zypper's, whose number was given again) is a left-over, and is
// removed (another user's process holding it open, at the number it names
// or not, changes nothing: any user may open it):
// root's regular file in root's run folder, found unchanged (the same file,
// the same time of writing) just before, so that a zypper that writes it
// meanwhile keeps it.
// A file that a root process holds open (a zypp program at work, a
// starting zypper's still empty one) stays. Where a left-over names a living process
// and cannot be removed so, the run ends with an error naming the file, the
// process and its owner, and the remedy; where the path is no regular file
// (a link, a folder, a FIFO: never opened), with an error naming it and the
// remedy. Returns at once where there is no such file.
void clear_zypp_leftover();

// The readers of what the tools and the system write, for the checks above.
// The process id that the text of zypp's or yum's pid file gives (decimal
// digits, blanks and a line end around them); 0 when it gives none.
long pid_in_lock_file(const std::string& text);
// The start of a process in clock ticks after the boot, from the text of
// its /proc/<pid>/stat; -1 when the text gives none or tells a process that
// has ended (a zombie waiting to be collected, a dead one).
long long start_ticks(const std::string& stat);
// The parent's process id from the same text; 0 when it gives none.
long parent_of(const std::string& stat);
// Whether the text of /proc/<pid>/status tells a process whose real and
// effective user are root.
bool runs_as_root(const std::string& status);
// The program a process runs, from the target of its /proc/<pid>/exe link
// and its argument words (/proc/<pid>/cmdline, NUL-separated): the base
// name of the executable, or for an interpreter (python, perl, a shell...)
// the base name of the script it runs. "" when no name made only of
// letters, digits and ".+_-" results: such a name is never shown.
std::string program_name(const std::string& executable, const std::string& arguments);
// How a process is named to the operator: the program as program_name
// tells it, or for an interpreter, the interpreter as it was called and the
// script with its path ("python3 /usr/bin/unattended-upgrade"; a script
// given by a relative path is taken from `folder`, the process's working
// folder), the interpreter alone where no script can be shown. "" when
// nothing can be shown.
std::string shown_program(const std::string& executable, const std::string& arguments, const std::string& folder);
// Whether the NUL-separated environment text holds the entry `entry`
// ("NAME=value") exactly.
bool environment_holds(const std::string& environment, const std::string& entry);

} // namespace package_locks

#endif
