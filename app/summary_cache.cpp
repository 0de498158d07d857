/*
 * Saves what was learnt about the selected releases so that a later run can take it instead of
 * finding it again. The saved text is the key's lines, a line reading `facts`, then one line a
 * release: id, grade, component names. `apply` accepts the file only when its head equals the key
 * made now, and changes the catalogue after the last check has passed. `store` writes from a
 * catalogue, `JobFacts` from a job, by `take`, `learn` and `keep` in that order, since each uses
 * what the one before left. An empty key switches reading and writing off.
 */
#include "app/summary_cache.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include <boost/shared_ptr.hpp>

#include "app/system_choice.h"
#include "catalogue/build.h"
#include "catalogue/build_manager.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/log.h"
#include "common/stop.h"
#include "components/component_manager.h"
#include "components/vc_component.h"
#include "installers/micro_update_manager.h"
#include "packages/rpm_adapter.h"
#include "sources/source.h"
#include "sources/source_trust.h"
#include "system/digest.h"
#include "system/fileops.h"
#include "system/opsys.h"
#include "updates/mu_installed_db.h"

namespace summary_cache {

const char* const file_name = ".summary-facts";

namespace {

// Files that change only when packages are installed or removed: their
// identity (device, inode, size, change time) stands for their content.
// dpkg's status and the installed ports' folder; rpm's database in each of
// its forms (Berkeley DB, SUSE's ndb, SQLite) is looked for in every folder
// of rpm_database_dirs.
const char* const package_databases[] = {"/var/lib/dpkg/status", "/var/lib/pkg"};
const char* const rpm_database_files[] = {"Packages", "Packages.db", "rpmdb.sqlite"};
// The package manager's configuration, which the installer changes for a
// while and puts back as it was: compared by content.
const char* const package_sources[] = {"/etc/apt/sources.list", "/etc/apt/sources.list.d", "/etc/apt/preferences",
                                       "/etc/apt/preferences.d", "/etc/yum.repos.d", "/etc/zypp/repos.d"};

// A missing path gives "-", so a database that appears or goes away alters the key as a changed
// one does. Device 2049, inode 77, size 4096 and a change time of 1700000000 s and 5 ns give
// 2049:77:4096:1700000000.5.
std::string identity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "-";
    std::ostringstream out;
    out << st.st_dev << ':' << st.st_ino << ':' << st.st_size << ':' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
    return out.str();
}

// The digest of a file, or of each file of a folder with its name.
std::string content(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "-";
    if (!S_ISDIR(st.st_mode)) return md5_file_string(path);
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        ::closedir(dir);
    }
    // readdir returns names in no fixed order, so without the sort the same folder could give two
    // texts. Files b and a with digests D2 and D1 give " a=D1 b=D2".
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) text += " " + name + "=" + md5_file_string(path + "/" + name);
    return text;
}

std::string path_of(const std::string& target) { return target + "/" + file_name; }

// A word of the file: one without blanks or line breaks.
bool plain_word(const std::string& word) {
    return !word.empty() && word.find_first_of(" \t\r\n") == std::string::npos;
}

// Appends the line of one release's facts to `text`; false when a word
// would not read back as one.
bool fact_line(const std::string& id, int grade, const std::vector<std::string>& names, std::string& text) {
    // Id r1 with grade 2 and names a and b becomes the line r1 2 a b. A refused name leaves the
    // start of its line in `text`, so a caller must drop the whole text on false; both callers
    // return without writing.
    if (!plain_word(id)) return false;
    text += id + " " + std::to_string(grade);
    for (const std::string& name : names) {
        if (!plain_word(name)) return false;
        text += " " + name;
    }
    text += "\n";
    return true;
}

void write_facts(const std::string& target, const std::string& key, const std::string& facts) {
    if (key.empty()) return;
    try {
        // A key made by `key` ends with a line break, which puts `facts` on a line of its own,
        // where `apply` splits the file.
        fileops::write_private_file(path_of(target), key + "facts\n" + facts);
    } catch (const error& e) {
        Log(2) << "The summary's facts are not kept: " << e.message() << "\n";
    }
}

} // namespace

std::vector<std::string> rpm_database_dirs() {
    // The lambda runs at the first call and its list stays for the process, so texts built at
    // different moments of a run cover the same folders and can be compared.
    static const std::vector<std::string> dirs = [] {
        std::vector<std::string> found = {"/var/lib/rpm"};
        std::string configured = rpmadapter::databaseFolder();
        while (configured.size() > 1 && configured.back() == '/') configured.pop_back();
        if (!configured.empty() && configured[0] == '/' && configured != found.front()) found.push_back(configured);
        return found;
    }();
    return dirs;
}

std::string package_database_lines(const std::vector<std::string>& rpm_dirs) {
    std::ostringstream out;
    // Absent files keep their line, with "-" for the identity, so the text has two lines plus
    // three for each folder: eight for two folders.
    for (const char* path : package_databases) out << "packages " << path << " " << identity(path) << "\n";
    for (const std::string& dir : rpm_dirs)
        for (const char* name : rpm_database_files) {
            const std::string path = dir + "/" + name;
            out << "packages " << path << " " << identity(path) << "\n";
        }
    return out.str();
}

std::string key(const std::string& source, const std::string& target, const BuildManager& catalogue,
                const std::vector<std::string>& extra) {
    return key(source, target, catalogue.getSelectedReleaseIds(), extra);
}

std::string key(const std::string& source, const std::string& target, const std::vector<std::string>& releases,
                const std::vector<std::string>& extra) {
    const std::string index = SourceTrust::indexFile();
    const std::string indexDigest = index.empty() ? std::string() : md5_file_string(index);
    // No digest of the index means that a change of the source could not be noticed, so there is
    // no key and nothing is read or written.
    if (indexDigest.empty()) return std::string();
    std::ostringstream out;
    out << "source " << SourceTrust::normalisedSource(source) << " " << indexDigest << "\n";
    out << "target " << target << "\n";
    // stat follows this link to the running program's file, so an installer replaced by another
    // build has a new identity and does not take the older one's facts.
    out << "installer " << identity("/proc/self/exe") << "\n";
    const Opsys os;
    out << "system " << os->name << " " << os->vendor << " " << os->version << " " << os->arch << " "
        << os->environment << "\n";
    out << package_database_lines(rpm_database_dirs());
    for (const char* path : package_sources) out << "sources " << path << " " << content(path) << "\n";
    out << "micro-updates " << content(MUInstalledDB::getDbPath()) << "\n";
    for (const std::string& word : extra) out << "option " << word << "\n";
    // The catalogue lists releases in its own order and `learn` in the order it meets their
    // components; sorting a copy gives both the same key for the same set.
    std::vector<std::string> ids(releases);
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) out << "release " << id << "\n";
    // One line a fact: a word holding a line break would make the file
    // mean something else.
    for (const std::string& word : extra)
        if (word.find_first_of("\r\n") != std::string::npos) return std::string();
    if ((source + target).find_first_of("\r\n") != std::string::npos) return std::string();
    return out.str();
}

std::vector<std::string> option_words(const std::vector<Options::additional_source_t>& additionalSources) {
    // Type t, priority 5 and url u give the word "t 5 u", which `key` writes as the line option t
    // 5 u.
    std::vector<std::string> words;
    for (const Options::additional_source_t& extra : additionalSources)
        words.push_back(extra.type + " " + std::to_string(extra.priority) + " " + extra.url);
    return words;
}

bool apply(const std::string& target, const std::string& key, BuildManager& catalogue) {
    if (key.empty()) return false;
    std::vector<std::string> lines;
    try {
        // Only a file that only root may change is believed.
        lines = SourceTrust::root_only_lines(path_of(target), "the summary's facts");
    } catch (const error& e) {
        Log(2) << e.message() << "\n";
        return false;
    }
    std::string kept;
    size_t at = 0;
    // Puts the line breaks back so that the head can be compared with the key as one text.
    // Reaching the end means that there is no `facts` line, and the file is refused.
    for (; at < lines.size() && lines[at] != "facts"; ++at) kept += lines[at] + "\n";
    if (at == lines.size() || kept != key) {
        Log(2) << "The summary's facts were found for another state of the source or the machine\n";
        return false;
    }
    struct fact_t {
        int grade;
        std::vector<std::string> components;
    };
    std::vector<std::pair<std::string, fact_t>> facts;
    for (++at; at < lines.size(); ++at) {
        std::istringstream words(lines[at]);
        std::string id;
        fact_t fact;
        // The grade must be a number from 0 to 2, so r1 3 a is refused, as is an empty line. One
        // such line discards the file while the catalogue is still untouched.
        if (!(words >> id >> fact.grade) || fact.grade < 0 || fact.grade > 2) return false;
        for (std::string name; words >> name;) fact.components.push_back(name);
        facts.emplace_back(id, fact);
    }
    // Every installed release has its facts, or none is taken.
    std::vector<std::pair<Release*, const fact_t*>> found;
    for (const boost::shared_ptr<Release>& release : catalogue.releases) {
        if (!release || !release->selected) continue;
        const auto entry = std::find_if(facts.begin(), facts.end(), [&](const std::pair<std::string, fact_t>& f) {
            return f.first == release->id;
        });
        if (entry == facts.end()) return false;
        found.emplace_back(release.get(), &entry->second);
    }
    // Catches lines for releases that are not selected now and an id written twice: two lines for
    // r1 with r1 alone selected give one found against two facts.
    if (found.size() != facts.size()) return false;
    for (const auto& pair : found) {
        for (const std::string& name : pair.second->components) pair.first->add_installed_component(name);
        if (pair.second->grade == 2) pair.first->set_update_available();
        if (pair.second->grade == 1) pair.first->set_microupdate_available();
    }
    Log(2) << "The summary takes the facts of the installed builds found for this state of the source and the "
              "machine\n";
    return true;
}

void store(const std::string& target, const std::string& key, const BuildManager& catalogue) {
    std::string text;
    for (const boost::shared_ptr<Release>& release : catalogue.releases) {
        if (!release || !release->selected) continue;
        // One release whose facts cannot be written as a line ends the whole store, because
        // `apply` wants every selected release covered. The earlier file then stays, still guarded
        // by its own key.
        if (!fact_line(release->id, release->update_grade(), release->installed_components(), text)) return;
    }
    write_facts(target, key, text);
}

void JobFacts::take(const ComponentManager& tree) {
    class Take : public ComponentManager::Visitor {
    public:
        explicit Take(std::vector<taken_t>& taken_) : taken(taken_) {}
        void visit(VcComponent* component) override {
            const boost::shared_ptr<Build> build = component->getBuild();
            const boost::shared_ptr<Release> release = build ? build->getRelease() : boost::shared_ptr<Release>();
            // The shared pointer keeps the component alive even when the tree is edited or
            // released later. Components without a build or a release are left out, having no line
            // to go to.
            if (release) taken.push_back(taken_t{component->shared_from_this(), component->name, release->id});
        }
        std::vector<taken_t>& taken;
    };
    taken.clear();
    ids.clear();
    facts.clear();
    Take visitor(taken);
    tree.accept(visitor);
}

void JobFacts::learn(Repository& repository, SystemSpecificConfigurator* configurator, const ComponentManager& tree,
                     const MicroUpdateManager& microUpdates) {
    ids.clear();
    facts.clear();
    databases.clear();
    // The components are checked once: they go with the tree.
    const std::vector<taken_t> checked = std::move(taken);
    taken.clear();
    Source* system = last_system_source();
    // The system source must belong to `repository`, since the checks below look there for what is
    // read again. With nothing taken, or on a system without a source, no facts are made.
    if (checked.empty() || !system || system->getRepository() != &repository) return;
    try {
        // The databases are recorded before the reading and compared after it. If another program
        // installs a package in between, what was read may be a mix of both states, so it is
        // dropped.
        const std::string before = package_database_lines(rpm_database_dirs());
        system->readAgain();
        if (package_database_lines(rpm_database_dirs()) != before) {
            Log(2) << "The package databases changed while the job's facts were read: the summary finds them anew\n";
            return;
        }
        // Each release's components as the summary's check tells them: the
        // names of those not installed, and whether any has an update.
        struct fact_t {
            std::string id;
            int grade = 0;
            std::vector<std::string> names;
        };
        std::vector<fact_t> found;
        // Finds the release's entry or adds one. The reference holds just until the next call,
        // since adding an entry may move the vector's elements.
        auto of = [&found](const std::string& id) -> fact_t& {
            for (fact_t& f : found)
                if (f.id == id) return f;
            found.push_back(fact_t());
            found.back().id = id;
            return found.back();
        };
        for (const taken_t& t : checked) {
            fact_t& fact = of(t.release);
            t.component->checkInstalled(&repository, configurator);
            const int status = t.component->getStatus();
            if (status == VcComponent::status_upgrade) fact.grade = 2;
            if (status == VcComponent::status_install &&
                std::find(fact.names.begin(), fact.names.end(), t.name) == fact.names.end())
                fact.names.push_back(t.name);
        }
        // A patch of a product's release not installed yet (every one when
        // the options reinstall them) is a micro-update of that release.
        const MUInstalledDB& installed = MUInstalledDB::instance();
        for (const MicroUpdateManager::ProductEntry& entry : microUpdates.getEntries()) {
            const VcComponent* main = tree.getMainComponent(entry.id);
            const boost::shared_ptr<Build> build = main ? main->getBuild() : boost::shared_ptr<Build>();
            const boost::shared_ptr<Release> release = build ? build->getRelease() : boost::shared_ptr<Release>();
            if (!release || !(Version(entry.version) == release->version)) continue;
            for (const boost::shared_ptr<MUPatch>& patch : entry.patches)
                if (Options::instance().reinstallPatch || !installed.isInstalled(*patch)) {
                    fact_t& fact = of(release->id);
                    // A micro-update raises 0 to 1 and leaves 2 alone, so a release with a full
                    // update keeps that grade.
                    if (fact.grade == 0) fact.grade = 1;
                }
        }
        std::string text;
        for (const fact_t& fact : found)
            if (!fact_line(fact.id, fact.grade, fact.names, text)) return;
        // The members are filled only after every line has been made. `store` and `keep` go by
        // `ids`, so an early return above, which leaves it empty, means no facts.
        for (const fact_t& fact : found) ids.push_back(fact.id);
        facts = text;
        databases = before;
    } catch (const run_stop&) {
        // A stop is no failure of the facts: the run answers it.
        ids.clear();
        // Without this handler the catch-all below would swallow the stop and the job would carry
        // on.
        throw;
    } catch (const error& e) {
        Log(2) << "The job's facts for the summary are not kept: " << e.message() << "\n";
        ids.clear();
    } catch (...) {
        Log(2) << "The job's facts for the summary are not kept\n";
        ids.clear();
    }
}

void JobFacts::forget() {
    taken.clear();
    ids.clear();
    facts.clear();
    databases.clear();
}

bool JobFacts::store(const std::string& target, const std::string& key) const {
    if (ids.empty() || key.empty()) return false;
    // Time passes between `learn` and this call. A package installed meanwhile changes an
    // identity, and writing would then put old facts under a key of the new state, which `apply`
    // could not tell apart.
    if (package_database_lines(rpm_database_dirs()) != databases) {
        Log(2) << "The package databases changed since the job's facts were read: the summary finds them anew\n";
        return false;
    }
    write_facts(target, key, facts);
    return true;
}

void JobFacts::keep(const std::string& source, const std::string& target,
                    const std::vector<Options::additional_source_t>& additionalSources) {
    // The key is made here and not in `learn`, because it covers the package manager's
    // configuration files, which must be back as they were for the next run to arrive at the same
    // key.
    if (!ids.empty()) store(target, summary_cache::key(source, target, ids, option_words(additionalSources)));
    forget();
}

} // namespace summary_cache
