// The operator's explanations of refused packages: conflicts, the chain of
// reasons behind a refused requested package, and the short report that a
// failed installation shows.

#include <sstream>
#include <vector>

#include "common/log.h"
#include "messages/messages.h"
#include "packages/dependency_file.h"
#include "packages/pkg_manager.h"
#include "packages/pkg_manager_detail.h"

using namespace pkg_manager_detail;

namespace {

// The catalogue text of `key` formatted with the arguments, then a line end.
std::string line(const char* key, const std::string& a) {
    return (message_format(key) % a).str() + "\n";
}
std::string line(const char* key, const std::string& a, const std::string& b) {
    return (message_format(key) % a % b).str() + "\n";
}
std::string line(const char* key, const std::string& a, const std::string& b, const std::string& c) {
    return (message_format(key) % a % b % c).str() + "\n";
}

// The first file provide of `package` (not a directory) whose path `other`
// also provides as a file, or null.
const Dependency* sharedFile(const Package* package, const Package* other) {
    // The search compares each file of one package with each provide of the other and stops at the
    // first pair with the same key. The result is the entry that belongs to `package`, so the
    // caller must not take it for one of `other`.
    for (unsigned i = 0; const Dependency* d = package->getProvide(i); ++i) {
        const DependencyFile* f = dynamic_cast<const DependencyFile*>(d);
        // The cast gives null for provides that are not files. Directories are passed over on both
        // sides, so two packages that merely share a directory have no file clash.
        if (!f || f->isDirectory()) continue;
        for (unsigned j = 0; const Dependency* e = other->getProvide(j); ++j) {
            const DependencyFile* g = dynamic_cast<const DependencyFile*>(e);
            if (g && !g->isDirectory() && f->sameKey(g)) return f;
        }
    }
    return nullptr;
}

// The first conflict of `package` that `other` provides, or null.
const Dependency* conflictCovering(const Package* package, const Package* other) {
    // Only one direction is looked at, so explainConflict calls this twice with the packages
    // swapped. The index runs until getConflict gives null.
    for (unsigned i = 0; const Dependency* c = package->getConflict(i); ++i)
        if (other->provides(c)) return c;
    return nullptr;
}

} // namespace

// Adds exactly one text to `explanations`, whatever the cause. The causes are tried from the most
// specific down: an older version of the same name, then a shared file, then a declared conflict.
// The order of the arguments matters: with 1.0 blocked by 2.0 of the same name the downgrade text
// comes out, while the swapped call would report a clash.
void PkgManager::explainConflict(const Package* blocked, const Package* other) {
    std::string text;
    if (blocked->getName() == other->getName() && *blocked->getVersion() < *other->getVersion()) {
        text += line("err_pkg_downgrade", blocked->getName().str(), printed(blocked->getVersion()),
                     printed(other->getVersion()));
    } else {
        text += line("err_pkg_clash", printed(blocked), printed(other));
        if (const Dependency* file = sharedFile(blocked, other)) {
            text += line("err_pkg_fileconfl", printed(file));
        } else {
            // Remembers whose conflict entry was found, because the message names the declaring
            // package. It changes to `other` when only the second search finds something.
            const Package* conflicting = blocked;
            const Dependency* conflict = conflictCovering(blocked, other);
            if (!conflict) {
                conflicting = other;
                conflict = conflictCovering(other, blocked);
            }
            if (!conflict) {
                text += ".\n";
            } else {
                text += line("err_pkg_depconfl", printed(conflicting), printed(conflict));
                // Which chosen packages needed each side for something the
                // other side does not give.
                const Package* sides[2][2] = {{blocked, other}, {other, blocked}};
                // Each round takes one side as `x` and the other as `y`, so both packages get
                // their own list of reasons.
                for (const auto& side : sides) {
                    const Package* x = side[0];
                    const Package* y = side[1];
                    bool headed = false;
                    const PackageRange range = repository.getRequirersOf(x);
                    const std::vector<const Package*> requirers(range.begin(), range.end());
                    for (const Package* r : requirers) {
                        // A package that merely could use `x` explains nothing; it must itself
                        // have been chosen.
                        if (!listed(necessaryList, r)) continue;
                        for (unsigned i = 0; const Dependency* d = r->getRequire(i); ++i) {
                            // A requirement that both sides meet is left out, since it gives no
                            // ground for preferring `x`. If `r` needs two things from `x` and `y`
                            // gives one of them, one line is printed.
                            if (!x->provides(d) || y->provides(d)) continue;
                            // The heading waits for the first reason, so a side that nobody needed
                            // leaves no empty heading.
                            if (!headed) {
                                text += line("pkg_select_reason", printed(x));
                                headed = true;
                            }
                            text += line("pkg_select_depend", printed(d), printed(r));
                        }
                    }
                }
            }
        }
    }
    Log(1) << text;
    explanations.push_back(text);
}

// Follows the refusals down from one package, depth first. Each package's own problem is stored
// before those of its providers, and getDependencyReport shows the first three texts, so this
// order decides what the operator sees.
void PkgManager::explainProblem(const Package* package, visited_t* visited) {
    FunctionTrace trace(debugLogged() ? "explainProblem for " + printed(package) : std::string());
    auto entry = blackList.find(package);
    if (entry == blackList.end()) {
        Log(1) << "There is no explanation for the \"" << package->getName() << "\" package." << std::endl;
        return;
    }
    // This copy of the shared pointer keeps the reason alive while `unresolved` or `clash` points
    // into it.
    const boost::shared_ptr<Reason> reason = entry->second;
    // Must come before the recursion. If A needs something from B and B needs something from A,
    // the walk goes A, B and then finds A already visited; otherwise it would not end.
    visited->insert(package);
    Log(1) << "Searching problems for the \"" << package->getName() << "\" package." << std::endl;

    if (const ReasonUnresolved* unresolved = dynamic_cast<const ReasonUnresolved*>(reason.get())) {
        const Dependency* dependency = unresolved->dependency;
        const std::string problem =
            (message_format("err_dep_from_pkg_unresolved") % printed(package) % printed(dependency)).str();
        Log(1) << "    " << problem;
        explanations.push_back(problem);
        // With no provider at all there is nothing to descend into. The second text is a separate
        // entry, so this case takes two numbers in the report.
        if (dependency->resolvers.empty()) {
            const std::string missing =
                (message_format("err_deps_install_build") % printed(dependency) % printed(package)).str();
            Log(1) << missing << std::endl;
            explanations.push_back(missing + "\n");
            return;
        }
        // Copied: the explanations below leave the lists alone, but a
        // resolver list is not ours to walk while others may change it.
        const std::vector<const Dependency*> resolvers(dependency->resolvers.begin(), dependency->resolvers.end());
        for (const Dependency* resolver : resolvers) {
            const Package* q = resolver->master;
            Log(1) << "    The \"" << *q << "\" package resolves \"" << *dependency << "\"." << std::endl;
            if (!visited->count(q)) explainProblem(q, visited);
        }
    } else if (const ReasonClash* clash = dynamic_cast<const ReasonClash*>(reason.get())) {
        explainConflict(clash->package, clash->other);
    } else {
        Log(1) << "Unknown reason type encountered." << std::endl;
    }
}

std::string PkgManager::getDependencyReport() const {
    const std::string& head = Messages::get("deps_report_head");
    std::string report = "\n\n" + head + "\n";
    Log(1) << "\n\n" << head << "\n";
    // All texts go to the log, but the returned report holds at most three. With five explanations
    // it shows 1) to 3) and then a line naming the log file; with a single one no number is
    // printed.
    const std::size_t n = explanations.size();
    for (std::size_t i = 1; i <= n; ++i) {
        const std::string& text = explanations[i - 1];
        if (n > 1) {
            Log(1) << i << ")";
            if (i <= 3) report += std::to_string(i) + ") ";
        }
        Log(1) << text << std::endl;
        if (i <= 3) report += text + "\n";
    }
    if (n > 3) report += (message_format("deps_long_report") % Log::get_file_name()).str() + "\n";
    return report;
}
