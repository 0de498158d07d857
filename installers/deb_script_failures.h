#ifndef QV_INSTALLERS_DEB_SCRIPT_FAILURES_H
#define QV_INSTALLERS_DEB_SCRIPT_FAILURES_H

#include <string>
#include <vector>

// A package's maintainer script that failed under dpkg: the package, dpkg's
// name for the script ("pre-installation", "post-installation",
// "pre-removal", "post-removal") and the script's exit status, or the
// signal that killed it.
struct deb_script_failure {
    std::string package;
    std::string script;
    int status = 0;
    // The signal's name ("SIGKILL"), or dpkg's words for a signal that has
    // no name here; empty when the script exited with `status`.
    std::string signal;
};

bool operator==(const deb_script_failure& a, const deb_script_failure& b);

// The scripts that dpkg reports as failed in apt-get's (or dpkg's) output,
// in the order reported, each once. dpkg says so in one line:
//   " installed X package post-installation script subprocess returned
//    error exit status N"
// or, for a script that a signal ended,
//   " installed X package post-installation script subprocess was killed
//    by signal (Killed)" (", core dumped" may follow; SIGINT is "was
//    interrupted")
// (older builds: "subprocess installed post-installation script returned
// error exit status N" after "dpkg: error processing package X (...)").
std::vector<deb_script_failure> deb_script_failures(const std::string& output);

// "The post-installation script of the package X failed with exit status N."
// or "... was killed by signal SIGKILL."
std::string describe_script_failure(const deb_script_failure& failure);

// What the installer notes when failed scripts ended an installation: the
// failures and the packages dpkg listed as unfinished right after it. The
// next installation that finds unfinished packages tells from it whether
// they are what those scripts left (nothing was interrupted).
struct failed_scripts_note {
    std::vector<deb_script_failure> failures;
    std::vector<std::string> left;  // package names

    // The note's text: one "failed<TAB>package<TAB>script<TAB>status" line
    // per script that exited, "killed<TAB>package<TAB>script<TAB>signal"
    // per script a signal ended, one "left<TAB>package" line per package.
    std::string text() const;
    // Reads a note's text; lines it does not understand are skipped.
    static failed_scripts_note parse(const std::string& text);

    // The note's file, root's only: "/var/cache/quorvance_installer/failed-package-scripts".
    static const char* const path;
    // Replaces the note. A failure to write it is logged, never thrown: the
    // installation's own failure is what the run reports.
    void save() const;
    // The saved note; empty when there is none or it is not root's alone.
    static failed_scripts_note load();
    // Removes the note: no package is left unfinished.
    static void forget();
};

// Packages dpkg lists as unfinished (name, state) as the refusals name
// them, each state in the operator's words: "x (half-configured), y
// (unpacked)" in English.
std::string describe_unfinished(const std::vector<std::pair<std::string, std::string>>& unfinished);

// The packages dpkg lists as unfinished (name, state) when every one of
// them is a package the noted failed scripts left, with those scripts and
// the remedy, as the refusal of the next installation says it; empty when
// no note explains them all (then an interrupted run may have left them).
std::string failed_scripts_refusal(const std::vector<std::pair<std::string, std::string>>& unfinished);

// Why an installation cannot go on while dpkg lists these packages as
// unfinished (name, state), and what the operator does: the failed
// scripts' refusal above when the note explains them all, else that an
// interrupted installation left them, for dpkg --configure -a to finish.
// Empty when none is listed.
std::string unfinished_packages_refusal(const std::vector<std::pair<std::string, std::string>>& unfinished);

// Whether a line of `text` begins one of the refusals above: what it tells
// holds only while dpkg lists those packages unfinished.
bool tells_unfinished_packages(const std::string& text);

#endif
