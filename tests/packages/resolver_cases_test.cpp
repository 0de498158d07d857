// Resolutions described by case files (tests/packages/resolver/*.case):
// repositories in package-cache form, a request, and the expected result
// or failure. Every case runs twice, the second time with the records laid
// out in the opposite address order, and must give the same bytes.
//
// A case file is a series of directives, each on a line of its own, and
// package-cache records (lines "T:value") after a `packages` directive:
//
//   # comment
//   packages <kind> <source>     records follow, of that kind and source
//   debian <kind> <source>       Debian control paragraphs follow ("Field: value"
//                                lines, each paragraph opened by "Package:"),
//                                converted as the benchmarks convert a Packages list
//   start <pkg>...               the start list; <pkg> is name[=version][@arch]
//   preselect <pkg>...           addPreselectedPackages
//   os_arch <arch>               default x86_64; "-" leaves it unset
//   upgrade_system_packages yes
//   level <n>                    the resolver's first-attempt level
//   preferred <name>...          names of preferred packages
//   blacklist_unresolved yes     addUnresolvedToBlackList before resolving
//   expect                       the rest of the file is the expected text
//
// The expected text of a success is "result", one line per package of the
// list ("  <package> ~<kind> <source>"), "statistics" with the three groups
// (installs/upgrades/removals/size) and "passes <n> trials <n>". A failure
// is "error <class>", its message lines ("message <line>"), and, when the
// resolver holds explanations, "report" with the dependency report's lines
// ("| <line>"). An expected line "message key <key> <arg>..." stands for the
// English catalogue text of the key formatted with the arguments.
// QV_RESOLVER_CASES_REWRITE=1 writes the outcomes into the files instead.

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/pkg_manager.h"
#include "packages/repository.h"
#include "tests/packages/tools/deb_list_to_cache.h"
#include "tests/packages/tools/log_capture.h"
#include "tests/packages/tools/resolver_fixture.h"
#include "tests/support/tree_paths.h"

namespace {
namespace resolver_cases_test {

namespace {

using testtools::Layout;

// A named source; the resolver never asks it anything.
class NamedSource : public RepositorySource {
public:
    explicit NamedSource(const std::string& name) : name(name) {}
    void getBrief() override {}
    void getFull() override {}
    bool needDownload() const override { return false; }
    void downloadPackage(Package*) const override {}
    std::string name;
};

struct Section {
    Package::type_t kind;
    std::string source;
    std::string records;
    bool debian;  // `records` holds Debian control paragraphs
};

struct Case {
    std::string name;
    std::vector<Section> sections;
    std::vector<std::string> start, preselect, preferred;
    std::string osArch = "x86_64";
    bool upgradeSystemPackages = false;
    int level = 1;
    bool blacklistUnresolved = false;
    std::string expected;
};

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

bool isRecordLine(const std::string& line) {
    return line.size() >= 2 && line[1] == ':';
}

// The expected text with "message key" lines written out.
std::string expand(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 12, "message key ") == 0) {
            std::vector<std::string> w = words(line.substr(12));
            boost::format f(Messages::get(w.at(0).c_str()));
            for (std::size_t i = 1; i < w.size(); ++i) f % w[i];
            std::istringstream text(f.str());
            for (std::string l; std::getline(text, l);) out += "message " + l + "\n";
            continue;
        }
        out += line + "\n";
    }
    return out;
}

Case parse(const std::string& path) {
    Case c;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (isRecordLine(line)) {
            if (c.sections.empty()) ADD_FAILURE() << path << ": a record before any packages line";
            else c.sections.back().records += line + "\n";
            continue;
        }
        std::vector<std::string> w = words(line);
        if (w.empty()) continue;
        const std::string& key = w[0];
        if (!c.sections.empty() && c.sections.back().debian && key.size() > 1 && key.back() == ':') {
            if (key == "Package:") c.sections.back().records += "\n";
            c.sections.back().records += line + "\n";
            continue;
        }
        std::vector<std::string> rest(w.begin() + 1, w.end());
        if (key == "packages" || key == "debian") {
            c.sections.push_back(Section{rest.at(0).at(0), rest.size() > 1 ? rest[1] : "none", "", key == "debian"});
        } else if (key == "start") {
            c.start = rest;
        } else if (key == "preselect") {
            c.preselect = rest;
        } else if (key == "preferred") {
            c.preferred = rest;
        } else if (key == "os_arch") {
            c.osArch = rest.at(0) == "-" ? std::string() : rest.at(0);
        } else if (key == "upgrade_system_packages") {
            c.upgradeSystemPackages = rest.at(0) == "yes";
        } else if (key == "level") {
            c.level = std::stoi(rest.at(0));
        } else if (key == "blacklist_unresolved") {
            c.blacklistUnresolved = rest.at(0) == "yes";
        } else if (key == "expect") {
            for (std::string l; std::getline(in, l);) c.expected += l + "\n";
        } else {
            ADD_FAILURE() << path << ": unknown directive " << line;
        }
    }
    c.expected = expand(c.expected);
    return c;
}

// name[=version][@arch] -> the first such package loaded.
const Package* lookup(const Repository& repo, const std::string& wanted) {
    std::string name = wanted, version, arch;
    std::size_t at = name.find('@');
    if (at != std::string::npos) {
        arch = name.substr(at + 1);
        name.erase(at);
    }
    std::size_t eq = name.find('=');
    if (eq != std::string::npos) {
        version = name.substr(eq + 1);
        name.erase(eq);
    }
    for (const Package* p : repo.pkgList) {
        if (name != p->getName().c_str()) continue;
        if (!version.empty() && version != p->getVersion()->toString()) continue;
        if (!arch.empty() && arch != p->getArch().c_str()) continue;
        return p;
    }
    ADD_FAILURE() << "no package " << wanted;
    return nullptr;
}

std::string group(const PkgManager::Statistics::Group& g) {
    return std::to_string(g.installs) + "/" + std::to_string(g.upgrades) + "/" + std::to_string(g.removals) + "/" +
           std::to_string(g.size);
}

// Loads the case, resolves it and writes the outcome.
std::string run(const Case& c, Layout layout) {
    testtools::LogCapture log;
    std::vector<std::unique_ptr<NamedSource>> sources;
    std::vector<std::unique_ptr<Package>> records;
    Repository repo;
    for (const Section& s : c.sections) {
        sources.emplace_back(new NamedSource(s.source));
        std::string copy = s.records;
        if (s.debian) {
            std::istringstream paragraphs(s.records);
            std::ostringstream converted;
            testtools::convert_deb_list_for_resolver(paragraphs, converted);
            copy = converted.str();
        }
        FILE* f = fmemopen(&copy[0], copy.size(), "r");
        std::unique_ptr<testtools::DescendingHeap> descending(layout == Layout::reversed ? new testtools::DescendingHeap
                                                                                         : nullptr);
        int lines = 0;
        for (;;) {
            int ch = getc(f);
            if (ch == EOF) break;
            if (ch == '\n' || ch == ' ') continue;
            ungetc(ch, f);
            Package* p = Package::createFromCache(f, &lines);
            p->setType(s.kind);
            records.emplace_back(p);
            repo.addPackage(p, sources.back().get());
        }
        fclose(f);
    }
    repo.resolveRequires();

    PkgManager::preferredNames.clear();
    PkgManager::preferredNames.insert(c.preferred.begin(), c.preferred.end());
    cpkgs_t list, preselected;
    for (const std::string& s : c.start) list.push_back(lookup(repo, s));
    for (const std::string& s : c.preselect) preselected.push_back(lookup(repo, s));
    PkgManager::Settings settings;
    settings.upgradeSystemPackages = c.upgradeSystemPackages;
    PkgManager manager(repo, list, settings);
    manager.os_arch = c.osArch;
    manager.level = c.level;
    manager.addPreselectedPackages(preselected);
    const PkgManager::Counters before = PkgManager::counters;

    std::ostringstream out;
    try {
        if (c.blacklistUnresolved) manager.addUnresolvedToBlackList();
        manager.findNecessaryPackages(false);
        PkgManager::Statistics st;
        manager.countStatistics(st);
        out << "result\n";
        for (const Package* p : list) {
            const NamedSource* source = dynamic_cast<const NamedSource*>(p->getSource());
            out << "  " << *p << " ~" << static_cast<char>(p->getType()) << " "
                << (source ? source->name : std::string("-")) << "\n";
        }
        out << "statistics os " << group(st.os) << " build " << group(st.build) << " total " << group(st.total)
            << "\n";
        out << "passes " << PkgManager::counters.passes - before.passes << " trials "
            << PkgManager::counters.trials - before.trials << "\n";
    } catch (error& e) {
        out << "error " << e.e_class << "\n";
        std::istringstream message(e.message());
        for (std::string l; std::getline(message, l);) out << "message " << l << "\n";
        if (!manager.explanations.empty()) {
            out << "report\n";
            std::istringstream report(manager.getDependencyReport());
            for (std::string l; std::getline(report, l);) out << "| " << l << "\n";
        }
    } catch (PkgManager::unhappy&) {
        out << "unhappy escaped the resolver\n";
    }
    EXPECT_EQ(Log::depth, 0);
    return out.str();
}

std::vector<std::string> caseFiles() {
    std::vector<std::string> files;
    const std::string dir = std::string(QV_SOURCE_DIR) + "/tests/packages/resolver";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".case") == 0) files.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(ResolverCases, EveryCaseFileInBothHeapLayouts) {
    const std::vector<std::string> files = caseFiles();
    ASSERT_FALSE(files.empty());
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const Case c = parse(file);
        const std::string plain = run(c, Layout::plain);
        if (std::getenv("QV_RESOLVER_CASES_REWRITE")) {
            // Writes the outcome as the expected text, for review.
            std::ifstream in(file);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::ofstream(file) << text.substr(0, text.find("\nexpect\n") + 8) << plain;
            continue;
        }
        EXPECT_EQ(c.expected, plain);
        const std::string reversed = run(c, Layout::reversed);
        EXPECT_EQ(plain, reversed) << "the heap layout changed the outcome";
    }
}

} // namespace

}  // namespace resolver_cases_test
}  // namespace
