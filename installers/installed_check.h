#ifndef QV_INSTALLERS_INSTALLED_CHECK_H
#define QV_INSTALLERS_INSTALLED_CHECK_H

#include <cstdint>
#include <string>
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

// One installed package as rpm lists it.
struct Installed {
    std::string name;
    std::uint32_t epoch = 0;  // rpm's epoch 0 when the package has none
    std::string version;
    std::string release;
    std::string arch;
};

// Whether the installed package is the resolved one: the same name, epoch
// (a resolved version without one is epoch 0, as for rpm), version,
// release (where the resolved version names one) and architecture (where
// the resolved record names one). Versions and releases are the same when
// rpm itself compares them as equal (its '~' and '^' rules included).
bool sameBuild(const Package& resolved, const Installed& installed);

// The installed packages of the output of
// "rpm -q --qf '%{NAME} %{EPOCHNUM} %{VERSION} %{RELEASE} %{ARCH}\n'", one
// a line of five words; rpm's lines about a name it does not know are left
// out. A name may come more than once (a kernel installed at several
// versions, a library in two architectures).
std::vector<Installed> parseQuery(const std::string& output);

// Asks rpm (the "rpm" on PATH, on the database the package tools use)
// which builds of the packages are installed, and throws naming the first
// one of which none is the resolved one (sameBuild).
void require(const std::vector<const Package*>& wanted);
// The same for expected(packages, systemOnly).
void require(const cpkgs_t& packages, bool systemOnly);

} // namespace installed_check

#endif
