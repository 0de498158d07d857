#ifndef QV_INSTALLERS_INSTALLED_CHECK_H
#define QV_INSTALLERS_INSTALLED_CHECK_H

#include <string>
#include <utility>
#include <vector>

#include "packages/repository.h"

// What the RPM back-ends ask of rpm's database once their package tool has
// reported success: a tool that skipped a repository, or was answered
// something other than what it asked for, can end with status 0 having
// installed nothing, or an older release. Only rpm's own record of what is
// installed says whether the run did its work.
namespace installed_check {

// The records of `packages` that the installation must leave installed:
// every package but an installed one ('s'), a removal request ('d'), a
// shell-script package (rpm never hears of it), and with systemOnly a build
// package ('b'). A name is taken once, at its first record.
std::vector<const Package*> expected(const cpkgs_t& packages, bool systemOnly);

// Whether an installed version, as rpm prints "[epoch:]version-release",
// is the resolved one: the same version, and the same epoch and release
// where the resolved version names them.
bool sameVersion(const Version& resolved, const std::string& installed);

// The (name, version) pairs of the output of
// "rpm -q --qf '%{NAME} [epoch:]version-release\n'", one a line of two
// words; rpm's lines about a name it does not know are left out. A name
// may come more than once (a kernel installed at several versions).
std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& output);

// Asks rpm (the "rpm" on PATH, on the database the package tools use)
// which versions of the packages are installed, and throws naming the
// first one that is not installed at its resolved version.
void require(const std::vector<const Package*>& wanted);
// The same for expected(packages, systemOnly).
void require(const cpkgs_t& packages, bool systemOnly);

} // namespace installed_check

#endif
