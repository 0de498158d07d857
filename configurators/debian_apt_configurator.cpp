#include "configurators/debian_apt_configurator.h"

#include <cctype>
#include <cerrno>
#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <unistd.h>
#include <vector>

#include <boost/filesystem.hpp>

#include "catalogue/source_manager.h"
#include "common/error.h"
#include "common/log.h"
#include "installers/install_deb.h"
#include "messages/messages.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "sources/downloader.h"
#include "system/digest.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/private_dir.h"
#include "system/opsys.h"
#include "system/regex.h"
#include "system/systemcmd.h"
#include "system/tool_wait.h"
#include "system/utils.h"

const char* const DebianAPTConfigurator::sources_list = "/etc/apt/sources.list";
const char* const DebianAPTConfigurator::sources_list_backup = "/etc/apt/sources.list.vc_back";
const char* const DebianAPTConfigurator::sources_list_dir = "/etc/apt/sources.list.d";
const char* const DebianAPTConfigurator::product_list = "/etc/apt/sources.list.d/50ks_velocamp.list";
const char* const DebianAPTConfigurator::auth_dir = "/etc/apt/auth.conf.d";
const char* const DebianAPTConfigurator::auth_file = "/etc/apt/auth.conf.d/50ks_velocamp.conf";
const char* const DebianAPTConfigurator::lists_dir = "/var/lib/apt/lists";

namespace {

const char* const header_line_1 = "## This is temporary appended by Velocamp for \n";
const char* const header_line_2 = "## specify source of product's packages for APT.\n";

[[noreturn]] void throw_file_error(const char* key, const std::string& path, int err) {
    throw error(class_system, rep_none, sys_stable, supp_maybe)
        << (message_format(key) % path % std::strerror(err));
}

// Writes the text to an open stream; a failure names the file.
void put(std::ofstream& out, const std::string& path, const std::string& text) {
    out << text;
    if (!out) throw_file_error("err_filewrite2", path, errno ? errno : EIO);
}

void finish(std::ofstream& out, const std::string& path) {
    out.flush();
    if (!out) throw_file_error("err_filewrite2", path, errno ? errno : EIO);
    out.close();
    if (out.fail()) throw_file_error("err_filewrite2", path, errno ? errno : EIO);
}

// The number before the first '.', or -1 when the text does not start with
// one.
int major_number(const std::string& version) {
    const std::string head = version.substr(0, version.find('.'));
    if (head.empty() || head.size() > 6 || head.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::atoi(head.c_str());
}

// The value of the first "key=" field of a comma-separated policy record.
std::string field(const std::string& record, const std::string& key) {
    size_t pos = 0;
    while (pos <= record.size()) {
        size_t end = record.find(',', pos);
        if (end == std::string::npos) end = record.size();
        const std::string item = trim(record.substr(pos, end - pos));
        if (item.compare(0, key.size() + 1, key + "=") == 0) return item.substr(key.size() + 1);
        pos = end + 1;
    }
    return std::string();
}

// Where a refresh keeps the source lists apt reads in place of the
// machine's: a directory of the run's own, root's only, gone after it.
const char* const apt_dir_pattern = "/tmp/velocamp3_apt.XXXXXX";

// The names of the regular files of a directory; empty when it cannot be
// read.
std::vector<std::string> regular_files(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        const std::string path = dir + "/" + name;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// The index files apt keeps in its lists directory (its lock is none).
std::set<std::string> index_files() {
    std::set<std::string> names;
    for (const std::string& name : regular_files(DebianAPTConfigurator::lists_dir))
        if (name != "lock") names.insert(name);
    return names;
}

// The lines, trimmed, of the one-line source lists in sources.list.d other
// than the product's own.
std::set<std::string> lines_in_parts() {
    std::set<std::string> lines;
    const std::string own = DebianAPTConfigurator::product_list;
    for (const std::string& name : regular_files(DebianAPTConfigurator::sources_list_dir)) {
        const std::string path = std::string(DebianAPTConfigurator::sources_list_dir) + "/" + name;
        if (path == own || !ends_with(name, ".list")) continue;
        std::ifstream in(path);
        if (!in) {
            Log(1) << (message_format("err_fileread1") % path % std::strerror(errno)).str() << "\n";
            continue;
        }
        for (std::string line; std::getline(in, line);) lines.insert(trim(line));
    }
    return lines;
}

// Writes the lines into a source list in the directory, beside an empty
// list directory; the list's path.
std::string write_list(const fileops::PrivateDir& dir, const std::vector<std::string>& lines) {
    const std::string list = dir.path + "/product.list";
    std::ofstream out(list, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out) throw_file_error("err_filewrite1", list, errno ? errno : EIO);
    for (const std::string& line : lines) put(out, list, line + "\n");
    finish(out, list);
    const std::string parts = dir.path + "/parts";
    if (::mkdir(parts.c_str(), 0700) != 0) throw_file_error("err_filewrite1", parts, errno);
    return list;
}

// The options that make apt read the list alone.
std::string list_options(const fileops::PrivateDir& dir, const std::string& list) {
    // The list directory named is empty.
    return apt_option("Dir::Etc::sourcelist", list) + apt_option("Dir::Etc::sourceparts", dir.path + "/parts");
}

}  // namespace

DebianAPTConfigurator::DebianAPTConfigurator(SourceUrl sourceUrl, SourceManager* sourceManager,
                                             Repository* repository)
    : sourceManager(sourceManager), sourcesListModified(false), apt_conf_d_used(false), sourceUrl(sourceUrl),
      cdromSourceFound(false), repository(repository) {
    // The source lines go to world-readable files: the login of the URL
    // goes to apt's login file instead.
    if (!sourceUrl.isLocal()) {
        credentials = secrets::split_url_credentials(sourceUrl.url);
        if (credentials.present()) this->sourceUrl = SourceUrl(credentials.bare);
    }
}

DebianAPTConfigurator::~DebianAPTConfigurator() {
    for (Package* p : answers) delete p;
}

void DebianAPTConfigurator::reconfigure() {
    restoreSourcesList();
    writeSources();
    // Only the product's lines changed: apt read the machine's own sources
    // at configure time.
    aptGetUpdate(true, !fullUpdateDone);
}

Installer* DebianAPTConfigurator::createInstaller(checked_pointer<ComponentManager> components) {
    return new InstallDeb(repository, components, this);
}

void DebianAPTConfigurator::doConfigure() {
    setProxyVariable();
    writeSources();
    aptGetUpdate(true, !ownSourcesAsFound);
    if (!fullUpdateDone) {
        try {
            checkSourceForCurrentRelease();
            return;
        } catch (const error& e) {
            // apt's indexes of the machine's own sources do not name the
            // system's release (never fetched, or cleaned away): they are
            // fetched after all.
            Log(2) << e.message() << "apt's indexes of the machine's own sources are fetched too\n";
            aptGetUpdate(true, true);
        }
    }
    try {
        checkSourceForCurrentRelease();
    } catch (const error& missing) {
        // A source that shares its host with the system's mirror takes the
        // system's release with it when it is lost: the lost source is the
        // cause, and the one to name.
        if (sourceUpdateFailures_.empty()) throw;
        Log(1) << missing.message();
        error lost(class_repository, rep_again, sys_stable, supp_none);
        blame_apt_source(lost, *this, sourceUpdateFailures_);
        throw lost;
    }
}

void DebianAPTConfigurator::doRestore() {
    Log(3) << "~DebianAPTConfigurator: apt_conf_d_used=" << (apt_conf_d_used ? "true" : "false") << "\n";
    removeAuth();
    if (apt_conf_d_used) {
        if (fileops::exists(product_list)) fileops::remove(product_list);
    } else if (sourcesListModified) {
        restoreSourcesList();
    }
    // apt's indexes go back to those of the machine's own sources, without
    // fetching them again.
    removeProductLists();
}

void DebianAPTConfigurator::writeAuth() {
    if (!credentials.present()) return;
    // The login file is a list of blank-separated words: a login that holds
    // a blank (or is empty) cannot be written into it.
    for (const std::string* word : {&credentials.user, &credentials.password}) {
        bool plain = !word->empty();
        for (char c : *word)
            if (std::isspace(static_cast<unsigned char>(c)) || c == '\0') plain = false;
        if (!plain)
            throw error(class_user, rep_none, sys_stable, supp_maybe)
                << "The user name and password of the source URL cannot be handed to apt: they must not be empty "
                   "or hold blanks.";
    }
    if (!fileops::is_directory(auth_dir)) {
        if (::mkdir(auth_dir, 0755) != 0 && errno != EEXIST) throw_file_error("err_filewrite1", auth_file, errno);
        authDirMade = true;
    }
    // Without a path the entry serves every repository of the host, on the
    // source's scheme and port only.
    fileops::write_private_file(auth_file, "machine " + credentials.scheme + "://" + credentials.host + " login " +
                                               credentials.user + " password " + credentials.password + "\n");
    authWritten = true;
    Log(2) << "The login of the source went to " << auth_file << "\n";
}

void DebianAPTConfigurator::removeAuth() {
    if (!authWritten) return;
    if (::unlink(auth_file) != 0 && errno != ENOENT)
        Log(1) << "Warning: unable to remove " << auth_file << ": " << std::strerror(errno) << "\n";
    if (authDirMade) ::rmdir(auth_dir);
    authWritten = authDirMade = false;
}

void DebianAPTConfigurator::restoreSourcesList() {
    if (!fileops::exists(sources_list_backup)) return;
    fileops::remove(sources_list);
    fileops::rename(sources_list_backup, sources_list);
}

void DebianAPTConfigurator::restoreLeftovers() {
    if (fileops::exists(sources_list_backup))
        Log(1) << "A previous run left " << sources_list_backup << ": it goes back to " << sources_list << "\n";
    restoreSourcesList();
    for (const char* path : {product_list, auth_file}) {
        if (::unlink(path) == 0)
            Log(1) << "A previous run left " << path << ": removed\n";
        else if (errno != ENOENT)
            Log(1) << "Warning: unable to remove " << path << ": " << std::strerror(errno) << "\n";
    }
}

void DebianAPTConfigurator::writeSources() {
    restoreSourcesList();
    productLines.clear();
    writeAuth();

    // Each line once, and none that one of the machine's own lists in
    // sources.list.d holds already: apt warns of a source configured twice
    // on every call. (Builds of several products of one source name the
    // same repository.)
    std::vector<std::string> lines;
    std::set<std::string> written;
    const std::set<std::string> machines = lines_in_parts();
    for (const AptRepositoryRef& record : sourceManager->getAptRepositories()) {
        const std::string line = getSourceLine(record.aptRepository, record.aptSource, record.baseUrl);
        if (line.empty()) {
            Log(1) << "Warning: a build description names no apt repository; no source line for it\n";
            continue;
        }
        if (!written.insert(trim(line)).second) continue;
        if (machines.count(trim(line))) {
            Log(1) << "source line '" << line << "' is already in " << sources_list_dir << "\n";
            continue;
        }
        lines.push_back(line);
    }

    if (fileops::exists(sources_list)) {
        sourcesListModified = false;
        std::vector<std::string> missing;
        for (const std::string& line : lines)
            if (!file_has_line(sources_list, line.c_str())) missing.push_back(line);
        if (missing.empty()) {
            Log(1) << "all source lines is already in source list, sources.list is not modified" << "\n";
            return;
        }
        productLines = missing;
        productEver.insert(missing.begin(), missing.end());
        try {
            if (fileops::exists(sources_list_backup)) fileops::remove(sources_list_backup);
            fileops::copy_file(sources_list, sources_list_backup);
        } catch (error& e) {
            e.push_back(class_system, rep_none, sys_stable, supp_maybe)
                << (message_format("err_srclist_backup") % sources_list);
            throw;
        }
        // From here on a restore puts the backup back, also when appending
        // fails half-way.
        sourcesListModified = true;
        std::ofstream out(sources_list, std::ios::out | std::ios::app | std::ios::binary);
        if (!out) throw_file_error("err_filewrite1", sources_list, errno ? errno : EIO);
        put(out, sources_list, std::string("\n") + header_line_1 + header_line_2);
        for (const std::string& line : missing) {
            Log(1) << "add line '" << line << "' to source.list" << "\n";
            put(out, sources_list, line + "\n");
        }
        finish(out, sources_list);
        return;
    }

    if (fileops::exists(sources_list_dir)) {
        apt_conf_d_used = true;
        productLines = lines;
        productEver.insert(lines.begin(), lines.end());
        std::ofstream out(product_list, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!out) throw_file_error("err_filewrite1", product_list, errno ? errno : EIO);
        put(out, product_list, std::string(header_line_1) + header_line_2);
        for (const std::string& line : lines) {
            Log(1) << "add line '" << line << "' to source list" << "\n";
            put(out, product_list, line + "\n");
        }
        finish(out, product_list);
        return;
    }

    throw error() << "Can't configure APT sources";
}

namespace {

// apt percent-decodes the path of a sources line's URL once before it asks
// the server: a path written %-encoded (a blank as %20) reaches the server
// as written only with each '%' of it encoded again.
std::string apt_network_url(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path == std::string::npos) return url;
    std::string out = url.substr(0, path);
    for (size_t i = path; i < url.size(); ++i) out += url[i] == '%' ? std::string("%25") : std::string(1, url[i]);
    return out;
}

// The address of each source line ("deb [options] URI suite ..."), without
// a '/' at its end: apt names the files it fetches below it.
std::vector<std::string> line_addresses(const std::set<std::string>& lines) {
    std::vector<std::string> addresses;
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string word;
        words >> word;  // "deb"
        if (!(words >> word)) continue;
        if (word[0] == '[') {
            // The options, to the word that closes them.
            while (word.back() != ']' && words >> word) {
            }
            if (!(words >> word)) continue;
        }
        while (word.size() > 1 && word.back() == '/') word.pop_back();
        if (word.find("://") != std::string::npos || word.compare(0, 5, "file:") == 0) addresses.push_back(word);
    }
    return addresses;
}

} // namespace

std::string DebianAPTConfigurator::sourceFetchFailures(const std::string& output) const {
    const std::vector<std::string> addresses = line_addresses(productEver);
    return addresses.empty() ? std::string() : apt_fetch_failures(output, addresses);
}

std::vector<std::string> DebianAPTConfigurator::sourceAddresses() const {
    return networkSource() ? line_addresses(productEver) : std::vector<std::string>();
}

std::string DebianAPTConfigurator::getSourceLine(std::string apt_repository, std::string apt_source,
                                                 const std::string& path_prefix) const {
    std::string line;
    if (!apt_source.empty()) {
        line = "deb ";
        if (sourceUrl.isLocal()) line += "file://";
        // apt reads a file: URL's path percent-decoded, and a blank would
        // end the URL.
        std::string dir = sourceUrl.isLocal() ? url_path_encode(sourceUrl.getDirectory())
                                              : apt_network_url(sourceUrl.getDirectory());
        Log(3) << "DEBUG: getSourceLine: src 1 = " << dir << "\n";
        if (!sourceUrl.getFileName().empty()) {
            // The source names a catalogue file: the directory may already
            // hold the start of the repository path.
            const size_t slash = apt_source.find('/');
            if (slash != std::string::npos) {
                const size_t blank = apt_source.find(' ');
                const size_t end = blank == std::string::npos || blank < slash ? std::string::npos : blank;
                const std::string stop_before =
                    apt_source.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
                Log(3) << "DEBUG: getSourceLine: variable stop_before=" << stop_before << "\n";
                const size_t at = stop_before.empty() ? std::string::npos : dir.find(stop_before);
                if (at != std::string::npos) dir.erase(at);
            }
        }
        line += dir;
        if (!path_prefix.empty()) line += path_prefix + "/";
        line += apt_source;
    } else {
        if (apt_repository.empty()) return std::string();
        Log(2) << "Warning: deprecated attribute from config used: apt_repository" << "\n";
        const std::string distribution = Opsys()->vendor == "Ubuntu" ? "ubuntu" : "debian";
        if (sourceUrl.isLocal()) {
            const std::string& source = sourceUrl.url;
            const size_t slash = source.rfind('/');
            line = "deb file://" + url_path_encode(slash == std::string::npos ? source : source.substr(0, slash)) +
                   "/" + distribution + " " + apt_repository + "/";
        } else {
            // A source naming the catalogue file stands for its folder, as
            // for the catalogue's reader.
            line = "deb " + apt_network_url(sourceUrl.getDirectory()) + distribution + " " + apt_repository + "/";
        }
    }
    if (line.find_first_of("\r\n") != std::string::npos) {
        Log(1) << "Refusing an apt source line with a line break: '" << line << "'\n";
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << "The apt source line of a build description holds a line break; APT sources are not changed.";
    }
    Log(2) << "Calculated source line is '" << line << "'" << "\n";
    return line;
}

void DebianAPTConfigurator::setProxyVariable() {
    const Downloader::Proxy& proxy = Downloader::getProxy();
    if (proxy.host.empty()) return;
    std::string url = "http://";
    if (!proxy.user.empty()) url += proxy.user + ":" + proxy.password + "@";
    url += proxy.host + ":" + std::to_string(proxy.port);
    if (::setenv("http_proxy", url.c_str(), 1) != 0) Log(0) << Messages::get("err_set_proxyvar") << "\n";
}

AptUpdatePhases::AptUpdatePhases(std::ostream& collector, const std::vector<std::string>& addresses, bool loud)
    : collector(collector), loud(loud), requests(addresses) {}

AptUpdatePhases::~AptUpdatePhases() {
    // apt-get's last words, without a line break.
    if (!line.empty()) take(line);
}

void AptUpdatePhases::take(const std::string& text) {
    if (requests.line(text)) {
        asked.ask(requests.pending());
        if (requests.answered()) working.tell(true);
        return;
    }
    const std::string whole = text + "\n";
    Log(loud ? 0 : 2).write_raw(whole.data(), static_cast<int>(whole.size()));
    collector << whole;
    if (starts_with(text, "Reading package lists")) {
        requests.over();
        asked.ask(false);
        working.tell(true);
    }
}

int AptUpdatePhases::overflow(int c) {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (c != '\n') {
        line += static_cast<char>(c);
        return c;
    }
    take(line);
    line.clear();
    return c;
}

std::streamsize AptUpdatePhases::xsputn(const char* data, std::streamsize n) {
    for (std::streamsize i = 0; i < n; ++i) overflow(static_cast<unsigned char>(data[i]));
    return n;
}

void DebianAPTConfigurator::aptGetUpdate(bool loud, bool full) {
    Log(0) << Messages::get("process_apt_get_update") << "\n";
    indexTouched = true;
    if (!full) {
        updateProductSources(loud);
        return;
    }
    if (runUpdate("", loud, productLines))
        for (const std::string& line : productLines) fetchedLines.insert(trim(line));
    fullUpdateDone = true;
}

bool DebianAPTConfigurator::runUpdate(const std::string& options, bool loud, const std::vector<std::string>& lines) {
    const std::string command = "apt-get update" + options;
    std::ostringstream said;
    // apt-get update needs apt's list lock: the run waits for another tool
    // that holds it, and a refusal for the lock that another tool took
    // meanwhile is no answer about the sources.
    const bool ok = package_locks::run_when_free([&] {
        said.str(std::string());
        try {
            // apt-get asks the product's network source for its lines: a
            // front end that shows what the installer waits for names the
            // source meanwhile, and says that apt-get works once the answers
            // have come.
            AptUpdatePhases phases(
                said, networkSource() ? line_addresses({lines.begin(), lines.end()}) : std::vector<std::string>(), loud);
            std::ostream watched(&phases);
            const std::string traced = command + apt_request_trace();
            return executeCommand(traced.c_str(), loud, false, &watched, command.c_str(), false, StartIn::installer,
                                  OutputLog::stream) == 0;
        } catch (error& e) {
            e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_aptget_update_exec");
            throw;
        }
    });
    // A later update without the refused repository does not hide what
    // an earlier one said.
    const std::string complaints = apt_signature_complaints(said.str());
    if (!complaints.empty()) signatureComplaints_ = complaints;
    // The last update of the product's lines says whether the source
    // gave them: apt-get ends well when it only failed to fetch, and
    // the lines it could not read are fetched again next time.
    if (!lines.empty()) sourceUpdateFailures_ = sourceFetchFailures(said.str());
    if (!ok) {
        Log(0) << "Warning: there are errors in 'apt-get update'" << "\n";
        return false;
    }
    if (!lines.empty() && !sourceUpdateFailures_.empty()) return false;
    return true;
}

void DebianAPTConfigurator::updateProductSources(bool loud) {
    std::vector<std::string> fresh;
    std::set<std::string> listed;
    for (const std::string& line : productLines) {
        const std::string key = trim(line);
        if (!fetchedLines.count(key) && listed.insert(key).second) fresh.push_back(line);
    }
    if (fresh.empty()) {
        Log(2) << "apt has read every source line of the product in this run already" << "\n";
        return;
    }
    fileops::PrivateDir dir(apt_dir_pattern, "apt's source list of this run");
    const std::string list = write_list(dir, fresh);
    // Only these lines, no clean-up (the indexes of every other source stay
    // as they are), and no package cache of them alone: apt's next use
    // builds the cache of all sources.
    if (runUpdate(list_options(dir, list) + apt_option("APT::Get::List-Cleanup", "false") +
                      apt_option("pkgCacheFile::Generate", "false"),
                  loud, fresh))
        for (const std::string& line : fresh) fetchedLines.insert(trim(line));
}

bool DebianAPTConfigurator::indexTargets(const std::string& options, AptIndexFiles& files) {
    const std::string command =
        "apt-get indextargets --no-release-info --format " + shell_quote("$(FILENAME) $(METAKEY)") + options;
    try {
        for (const std::string& line : getCommandOutput(command, "")) files.addTarget(line);
    } catch (const error& e) {
        Log(1) << "apt cannot name the index files of its sources: " << e.message();
        return false;
    }
    return true;
}

void DebianAPTConfigurator::removeProductLists() {
    if (!indexTouched) return;
    indexTouched = false;
    fetchedLines.clear();
    // The index files of every line the product gave apt in this run, and
    // those of the machine's own sources as they are now back in place.
    AptIndexFiles product, machine;
    bool named = false;
    try {
        fileops::PrivateDir dir(apt_dir_pattern, "apt's source list of this run");
        const std::string list = write_list(dir, std::vector<std::string>(productEver.begin(), productEver.end()));
        named = indexTargets(list_options(dir, list), product) && indexTargets("", machine);
    } catch (const error& e) {
        Log(1) << e.message();
    }
    if (!named) {
        // An apt without the listing: a whole refresh (with its clean-up)
        // leaves exactly the indexes of the machine's sources.
        aptGetUpdate(false, true);
        indexTouched = false;
        return;
    }
    for (const std::string& name : index_files()) {
        if (!product.holds(name) || machine.holds(name)) continue;
        const std::string path = std::string(lists_dir) + "/" + name;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            Log(1) << "Warning: unable to remove " << path << ": " << std::strerror(errno) << "\n";
        else
            Log(2) << "Removed the index " << path << " of the product's sources\n";
    }
}

void AptIndexFiles::addTarget(const std::string& line) {
    // "<path of the index> <its key in the Release file>"
    const size_t blank = line.rfind(' ');
    if (blank == std::string::npos) return;
    const std::string path = line.substr(0, blank);
    std::string key = line.substr(blank + 1);
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty() || key.empty()) return;
    targets.insert(name);
    // The index is named after the Release file's folder and the key, each
    // '/' a '_': the same folder holds the Release files.
    for (char& c : key)
        if (c == '/') c = '_';
    if (name.size() <= key.size() || name.compare(name.size() - key.size(), key.size(), key) != 0) return;
    const std::string folder = name.substr(0, name.size() - key.size());
    for (const char* release : {"InRelease", "Release", "Release.gpg"}) releases.insert(folder + release);
}

bool AptIndexFiles::holds(const std::string& name) const {
    if (releases.count(name)) return true;
    // An index is kept compressed ("<name>.lz4") or beside its patches
    // ("<name>.diff_Index").
    for (const std::string& target : targets)
        if (name.compare(0, target.size(), target) == 0 && (name.size() == target.size() || name[target.size()] == '.'))
            return true;
    return false;
}

AptPolicyScan::AptPolicyScan(const std::string& vendor, const std::string& release)
    : byMajor(vendor == "Debian" && major_number(release) >= 7) {
    wanted = byMajor ? release.substr(0, release.find('.')) : major_minor(release);
}

void AptPolicyScan::line(const std::string& text) {
    if (!cdrom && text.find("cdrom://") != std::string::npos) cdrom = true;
    Regexp expression("release.+v=(.+),(.*)", true);
    if (!expression.matchSub(text)) return;
    // The fields of the record after "release"; apt names the component
    // anywhere among them.
    const std::string record = text.substr(text.find("release") + 7);
    const std::string v = field(record, "v");
    Log(3) << "DEBUG: checkSourceForCurrentRelease: " << v << "\n";
    if (byMajor ? v.substr(0, v.find('.')) == wanted : v.compare(0, wanted.size(), wanted) == 0 && v.size() >= wanted.size())
        found = true;
    const std::string section = field(record, "c");
    if (section.empty()) return;
    Log(3) << "DEBUG: checkSourceForCurrentRelease: add found section '" << section << "' \n";
    sections.insert(section);
}

void DebianAPTConfigurator::checkSourceForCurrentRelease() {
    const Opsys os;
    const std::string release = os->version;
    AptPolicyScan scan(os->vendor, release);
    Log(3) << "DEBUG: checkSourceForCurrentRelease: find source for OS release " << release
           << " (search for match without patch level- " << scan.wanted << ")" << "\n";
    {
        // Nothing is concluded from a list the stop cut short.
        SystemCmd policy("apt-cache policy", SystemCmd::mode_read, false);
        policy.read([&](FILE* in) {
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, in)) {
                std::string line(buffer);
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
                scan.line(line);
            }
        });
    }
    if (scan.cdrom) cdromSourceFound = true;

    if (!scan.found)
        throw error() << "Not found source for system packages (release " + release +
                             ") in APT software sources configuration";
    std::vector<const char*> recommended;
    if (os->vendor == "Ubuntu") recommended = {"universe", "multiverse"};
    if (os->vendor == "Debian") recommended = {"contrib", "non-free"};
    for (const char* section : recommended)
        if (!scan.sections.count(section))
            Log(0) << "Warning: not connected '" << section << "' repository section\n";
}

Package* DebianAPTConfigurator::queryPackage(const std::string& name) {
    if (name.empty() || name[0] == '-') {
        Log(1) << "Refusing to ask apt about the package name '" << name << "'\n";
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_deb_info_apt_cache") % name);
    }
    set_env("LC_ALL", "C");
    set_env("LANG", "C");
    std::vector<std::string> lines;
    try {
        lines = getCommandOutput("apt-cache policy " + shell_quote(name) + " 2>/dev/null", "");
    } catch (const error&) {
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_deb_info_apt_cache") % name);
    }
    std::string candidate;
    Regexp expression("Candidate: (.+)", true);
    for (const std::string& line : lines) {
        if (expression.matchSub(line)) {
            candidate = expression.getMatch(1);
            break;
        }
    }
    if (candidate == "(none)") candidate.clear();
    if (candidate.empty()) {
        Log(2) << "Package " << name << " not found in apt-cache" << "\n";
        return nullptr;
    }
    std::unique_ptr<Package> package(new DebPackage(name, new DebVersion(candidate)));
    package->setFileName("package_from_apt_cache");
    package->setType('u');
    answers.push_back(package.get());
    Log(2) << "Package " << name << " with version '" << candidate << "' is available from apt" << "\n";
    return package.release();
}
