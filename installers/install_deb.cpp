#include "installers/install_deb.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <memory>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "catalogue/build.h"
#include "catalogue/build_inf_file.h"
#include "catalogue/products_progress.h"
#include "common/error.h"
#include "common/log.h"
#include "common/stop.h"
#include "components/component_manager.h"
#include "components/system_specific_configurator.h"
#include "installers/apt_requests.h"
#include "installers/apt_sources.h"
#include "installers/deb_script_failures.h"
#include "installers/package_database.h"
#include "messages/messages.h"
#include "packages/deb_version.h"
#include "packages/dependency.h"
#include "packages/package.h"
#include "sources/downloader.h"
#include "sources/source_sys_deb.h"
#include "system/digest.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/private_dir.h"
#include "system/progress.h"
#include "system/runner.h"
#include "system/regex.h"
#include "system/systemcmd.h"
#include "system/tool_wait.h"
#include "system/package_locks.h"
#include "system/utils.h"

const char* const InstallDeb::debconf_dir_template = "/tmp/velocamp3_debconf.XXXXXX";
const char* const InstallDeb::debconf_answers = "velocamp3_debconf_answ";

namespace {

// What dpkg knows of the installed packages, and its log, which grows with
// every dpkg run that starts to act. Both stay as they were when apt-get
// refuses a request before it hands anything to dpkg.
const char* const dpkg_status_file = "/var/lib/dpkg/status";
const char* const dpkg_log_file = "/var/log/dpkg.log";

// A mark of the two files; empty when the package database cannot be read.
std::string dpkg_state() {
    const std::string status = md5_file_string(dpkg_status_file);
    if (status.empty()) return status;
    struct stat st;
    const std::string log = ::stat(dpkg_log_file, &st) == 0 ? std::to_string(st.st_size) : "-";
    return status + " " + log;
}

const char* const apt_get_prefix =
    "DEBIAN_FRONTEND=noninteractive LANG=C apt-get --assume-yes --show-upgraded --purge --no-reinstall "
    "-o Dpkg::options::=--force-confdef -o Dpkg::options::=--force-confold -o Acquire::Retries=3 ";

// The records the dry run adds to the resolved list. The list does not own
// them, and callers may read the list after the back-end is gone: they live
// as long as the process.
std::vector<std::unique_ptr<Package>>& dry_run_records() {
    static std::vector<std::unique_ptr<Package>> records;
    return records;
}

bool holdsName(const cpkgs_t& list, const std::string& name) {
    for (const Package* p : list)
        if (p && p->getName().str() == name) return true;
    return false;
}

// One word of the package arguments; a word apt-get would take for an
// option is refused before anything runs.
std::string packageWord(const std::string& word) {
    if (word.empty() || word[0] == '-') {
        Log(1) << "Refusing the package argument '" << word << "' for apt-get" << "\n";
        throw error(class_packages, rep_none, sys_stable, supp_maybe)
            << "The package name '" << word << "' cannot be passed to apt-get: it is empty or begins with '-'.";
    }
    return shell_quote(word) + " ";
}

// apt-get ignores SIGHUP while dpkg runs, and dpkg would hand that on to
// the package scripts and the daemons they start: apt-get starts dpkg
// through this starter in a directory of the run's own, which gives the
// hang-up its default action back. apt-get starts it as the leader of a
// session whose terminal is apt-get's pseudo-terminal; the leader's end
// hangs up that terminal's foreground process group. So the starter stays
// the leader and runs dpkg as a job of its own in the foreground (job
// control, where it has that terminal), and takes the terminal back when
// dpkg has ended: a daemon a script started with "&" stays in dpkg's group
// and outlives the installation as it does under apt-get alone, while it
// still hears a hang-up sent to it. apt-get holds the directory as long as
// it works, so that the clean-up of a later start leaves it to an apt-get
// that outlived a killed run. Null (dpkg started as it is) when the
// directory cannot be made.
std::unique_ptr<fileops::PrivateDir> dpkg_starter() {
    try {
        std::unique_ptr<fileops::PrivateDir> dir(
            new fileops::PrivateDir(fileops::temp_base() + "/qv-dpkg-XXXXXX", "the dpkg starter"));
        dir->holdForChildren();
        dir->write("dpkg", "#!/bin/sh\n"
                           "if true 2>/dev/null </dev/tty; then set -m; fi\n"
                           "env --default-signal=HUP dpkg \"$@\"\n"
                           "exit $?\n");
        if (::fchmodat(dir->fd(), "dpkg", 0700, 0) == 0) return dir;
        Log(1) << "Cannot make " << dir->path << "/dpkg executable: " << std::strerror(errno) << "\n";
    } catch (const error& e) {
        Log(1) << e.message() << "\n";
    }
    Log(1) << "apt-get starts dpkg itself: the package scripts inherit SIGHUP ignored\n";
    return nullptr;
}

// apt-get's error lines ("E: ...", each ending in "\n") without those that
// `failures` quotes (the source's) and without apt's advice that goes with
// them ("try with --fix-missing"): the source's remedy is the installer's.
std::string other_apt_errors(const std::string& errors, const std::string& failures) {
    if (failures.empty()) return errors;
    const std::string quoted = "\n" + failures;
    std::istringstream lines(errors);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        const std::string text = line.compare(0, 3, "E: ") == 0 ? line.substr(3) : line;
        if (quoted.find("\n" + text + "\n") != std::string::npos || text.find("--fix-missing") != std::string::npos ||
            text == "Some files failed to download")
            continue;
        kept += line + "\n";
    }
    return kept;
}

// Names in `e` every package script that dpkg reports as failed in
// apt-get's output, with its exit status or signal, and notes them with the
// packages dpkg now lists as unfinished, for the next installation to tell
// what left them. Whether it found any.
bool noteFailedScripts(error& e, const std::string& output) {
    failed_scripts_note note;
    note.failures = deb_script_failures(output);
    if (note.failures.empty()) return false;
    for (const deb_script_failure& failure : note.failures) e << "\n" << describe_script_failure(failure);
    for (const auto& package : SourceSysDeb::unfinishedList()) note.left.push_back(package.first);
    note.save();
    return true;
}

// The lines of apt-get's output that `keep` takes, trimmed, each ending in
// "\n".
template <typename Keep>
std::string kept_lines(const std::string& output, Keep keep) {
    std::istringstream lines(output);
    std::string found;
    for (std::string line; std::getline(lines, line);) {
        const std::string text = trim(line);
        if (keep(text)) found += text + "\n";
    }
    return found;
}

}  // namespace

std::string apt_option(const std::string& name, const std::string& value) {
    return " -o " + shell_quote(name + "=" + value);
}

std::string apt_signature_complaints(const std::string& output) {
    static const char* const marks[] = {"NO_PUBKEY", "is not signed", "BADSIG", "EXPKEYSIG", "KEYEXPIRED",
                                        "REVKEYSIG", "signatures were invalid", "signatures couldn't be verified"};
    return kept_lines(output, [](const std::string& line) {
        for (const char* mark : marks)
            if (line.find(mark) != std::string::npos) return true;
        return false;
    });
}

std::string apt_written_uri(const std::string& uri) {
    std::string text = uri;
    const size_t scheme = text.find(':');
    // "file:///srv/x" is "file:/srv/x" to apt.
    if (text.compare(0, 7, "file://") == 0 && text.compare(7, 1, "/") == 0) text.erase(5, 2);
    // No login: apt leaves it out of what it writes.
    if (scheme != std::string::npos && text.compare(scheme, 3, "://") == 0) {
        const size_t host = scheme + 3;
        const size_t path = text.find('/', host);
        const size_t at = text.rfind('@', path == std::string::npos ? std::string::npos : path);
        if (at != std::string::npos && at >= host) text.erase(host, at + 1 - host);
    }
    // The path percent-decoded once.
    std::string decoded = percent_decode(text);
    while (decoded.size() > 1 && decoded.back() == '/' && decoded[decoded.size() - 2] != '/') decoded.pop_back();
    return decoded;
}

bool apt_names_uri(const std::string& line, const std::string& uri) {
    if (uri.empty()) return false;
    for (size_t at = line.find(uri); at != std::string::npos; at = line.find(uri, at + 1)) {
        // The address starts a word (or a quoted one) and ends where apt
        // goes on with the suite or a file below it: never the first part
        // of a longer path, port or host name.
        const bool starts = at == 0 || line[at - 1] == ' ' || line[at - 1] == '\'' || line[at - 1] == '"';
        const size_t end = at + uri.size();
        const bool ends = end == line.size() || line[end] == ' ' || line[end] == '/' || line[end] == '\'' ||
                          line[end] == '"';
        if (starts && ends) return true;
    }
    return false;
}

namespace {

// Whether the address field of apt's line, which starts at `at`, is the
// address `uri` or a file below it. (A local folder's address may hold
// blanks: the field is known by where it starts, not by its words.)
bool field_names_uri(const std::string& line, size_t at, const std::string& uri) {
    if (uri.empty() || at > line.size() || line.compare(at, uri.size(), uri) != 0) return false;
    // A quote right after it goes on with a longer address ("…/debian's"):
    // apt's quote closes the field only after the suite.
    const size_t end = at + uri.size();
    return end == line.size() || line[end] == ' ' || line[end] == '/';
}

// apt's http method ends a failure with the server it last connected to,
// " [IP: ADDRESS PORT]", and a worker that connected to another server
// before (another port, another address) names that one after a failure
// of this one. The suffix stays only where it can be the line's own: the
// port of the address field at `at` (the scheme's where it gives none),
// and its host where that is an address itself.
std::string without_foreign_ip(const std::string& text, size_t at) {
    static const std::string opening = " [IP: ";
    const size_t ip = text.rfind(opening);
    if (ip == std::string::npos || text.back() != ']') return text;
    std::istringstream words(text.substr(ip + opening.size(), text.size() - 1 - ip - opening.size()));
    std::string address, port, rest;
    if (!(words >> address >> port) || (words >> rest)) return text;
    // The field's "scheme://host[:port]".
    const size_t scheme = text.find("://", at);
    if (at >= text.size() || scheme == std::string::npos || text.find_first_of(" /", at) < scheme) return text;
    const std::string protocol = text.substr(at, scheme - at);
    const size_t start = scheme + 3;
    const std::string authority = text.substr(start, text.find_first_of(" /", start) - start);
    std::string host = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
    std::string own_port;
    const size_t close = host.rfind(']');
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        own_port = host.substr(colon + 1);
        host.erase(colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (own_port.empty()) own_port = protocol == "http" ? "80" : protocol == "https" ? "443" : std::string();
    const bool literal = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
    const bool foreign =
        (!own_port.empty() && own_port != port) || ((literal || host.find(':') != std::string::npos) && host != address);
    return foreign ? text.substr(0, ip) : text;
}

} // namespace

std::string apt_fetch_failures(const std::string& output, const std::vector<std::string>& addresses) {
    std::vector<std::string> uris;
    for (const std::string& address : addresses)
        if (!address.empty()) uris.push_back(apt_written_uri(address));
    // Only the line's address field counts: another source's line may name
    // the product's address further on (a redirection, a mirror's reason).
    auto named = [&](const std::string& line, size_t field) {
        if (addresses.empty()) return true;
        for (const std::string& uri : uris)
            if (field_names_uri(line, field, uri)) return true;
        return false;
    };
    // apt says it in three ways: "Failed to fetch URL  reason" (the file
    // and why), "The repository 'URI SUITE Release' does not have (or no
    // longer has) a Release file", and the line "Err:N URI SUITE FILE" with
    // the reason on the next line (a status of the server, a connection
    // refused). The last is kept only where apt wrote no "Failed to fetch"
    // line, which says the same with the file's whole address.
    std::vector<std::string> fetched, others, failed;
    std::istringstream lines(output);
    std::string line;
    bool more = static_cast<bool>(std::getline(lines, line));
    while (more) {
        std::string text = trim(line);
        more = static_cast<bool>(std::getline(lines, line));
        while (text.compare(0, 3, "W: ") == 0 || text.compare(0, 3, "E: ") == 0) text.erase(0, 3);
        std::vector<std::string>* kind = nullptr;
        // Where the address field starts: after "Failed to fetch ", after
        // "The repository '", after "Err:N ".
        size_t field = std::string::npos;
        if (text.find("Failed to fetch ") != std::string::npos) {
            kind = &fetched;
            field = text.find("Failed to fetch ") + 16;
        } else if (text.compare(0, 15, "The repository ") == 0 &&
                   (ends_with(text, "does not have a Release file.") || ends_with(text, "no longer has a Release file."))) {
            kind = &others;
            field = text.compare(15, 1, "'") == 0 ? 16 : 15;
        } else if (text.compare(0, 4, "Err:") == 0) {
            kind = &failed;
            const size_t blank = text.find(' ');
            field = blank == std::string::npos ? text.size() : text.find_first_not_of(' ', blank);
            if (field == std::string::npos) field = text.size();
            // The reason, indented on the next line.
            if (more && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
                const std::string reason = trim(line);
                if (!reason.empty()) text += "  " + reason;
                more = static_cast<bool>(std::getline(lines, line));
            }
        }
        if (!kind || !named(text, field)) continue;
        if (kind != &others) text = without_foreign_ip(text, field);
        // apt repeats a line for each attempt.
        if (std::find(kind->begin(), kind->end(), text) == kind->end()) kind->push_back(text);
    }
    std::string found;
    for (const std::string& text : fetched) found += text + "\n";
    if (fetched.empty())
        for (const std::string& text : failed) found += text + "\n";
    for (const std::string& text : others) found += text + "\n";
    return found;
}

void blame_apt_source(error& e, const AptSources& apt, const std::string& failures) {
    if (failures.empty()) return;
    e.e_class = class_repository;
    e.e_rep = rep_again;
    e.e_supp = supp_none;
    e.flags.insert(error::flag_source_failed);
    if (!e.lines.back().empty()) e << "\n";
    e << (message_format("err_apt_source_failed") % apt.updateSourceName()) << "\n" << failures
      << Messages::get("err_apt_source_remedy");
}

std::string apt_error_lines(const std::string& output) {
    return kept_lines(output, [](const std::string& line) { return line.compare(0, 3, "E: ") == 0; });
}

int apt_progress_line(const std::string& line, std::string& package) {
    std::istringstream words(line);
    std::string first, second;
    words >> first;
    int stage = -1;
    if (first.compare(0, 4, "Get:") == 0) {
        // "Get:N ADDRESS SUITE/AREA ARCH NAME ARCH VERSION [SIZE]"
        std::string skip;
        words >> skip >> skip >> skip;
        stage = ProductsProgress::stage_downloaded;
    } else if (first == "Unpacking") {
        stage = ProductsProgress::stage_unpacked;
    } else if (first == "Setting" && (words >> second) && second == "up") {
        stage = ProductsProgress::stage_installed;
    } else {
        return -1;
    }
    if (!(words >> package) || package.empty()) return -1;
    // "name:amd64" names the package with its architecture.
    package = package.substr(0, package.find(':'));
    return stage;
}

namespace {

// Passes apt-get's output on to its collector and the log (its trace of
// its download methods left out) and moves each package's progress on as
// apt-get reports it: fetched, unpacked, set up. The front end hears of
// apt-get's requests to the product's network source (`addresses`, the
// addresses of its source lines) while one is pending.
class AptProgress : public std::streambuf {
public:
    AptProgress(std::ostream& collector, const std::vector<std::string>& addresses)
        : collector(collector), requests(addresses) {}
    ~AptProgress() override {
        if (!line.empty()) take();
    }

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        if (c != '\n') {
            line += static_cast<char>(c);
            return c;
        }
        take();
        line.clear();
        return c;
    }
    std::streamsize xsputn(const char* data, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) overflow(static_cast<unsigned char>(data[i]));
        return n;
    }

private:
    void take() {
        if (requests.line(line)) {
            fetch.ask(requests.pending());
            return;
        }
        const std::string whole = line + "\n";
        Log(0).write_raw(whole.data(), static_cast<int>(whole.size()));
        collector << whole;
        std::string package;
        const int stage = apt_progress_line(line, package);
        if (stage >= 0)
            if (ProductsProgress* progress = ProductsProgress::get_instance()) progress->set_progress(stage, package);
    }

    std::ostream& collector;
    std::string line;
    AptRequests requests;
    // apt-get's requests to the product's network source, for the front end.
    Downloader::Asked fetch;
};

} // namespace

bool parseAptDryRunLine(const std::string& line, AptDryRunLine& out) {
    Regexp installs("(Inst|Conf|Remv|Purg) ([a-z0-9+.-]+) \\(([A-Za-z0-9.+:~-]+) .+\\)", true);
    // apt 2.x reports a removal as "Remv name [version]" (or "Purg").
    Regexp removals("(Remv|Purg) ([a-z0-9+.-]+) \\[([A-Za-z0-9.+:~-]+)\\]", true);
    Regexp* match = installs.matchSub(line) ? &installs : removals.matchSub(line) ? &removals : nullptr;
    if (!match) return false;
    out.action = match->getMatch(1);
    out.name = match->getMatch(2);
    out.version = match->getMatch(3);
    return true;
}

InstallDeb::InstallDeb(Repository* repository, checked_pointer<ComponentManager> components,
                       SystemSpecificConfigurator* configurator)
    : Installer(repository, components, configurator) {
    AptSources* apt = dynamic_cast<AptSources*>(configurator);
    if (!apt) throw error(class_internal, rep_none, sys_stable, supp_need) << Messages::get("err_deb_initobj");
    aptConfigurator = apt;
    if (!fileops::exists("/usr/bin/apt-get"))
        throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_no_apt");
}

std::string InstallDeb::getBaseCommand() const {
    std::string release;
    if (const VcComponent* main = components->getMainComponent("")) {
        const boost::shared_ptr<Build> build = main->getBuild();
        if (build) release = build->build_inf ? build->build_inf->os.os_release_name : build->os_release_name;
    }
    return std::string(apt_get_prefix) + " -t " + shell_quote(release + "*") + " ";
}

std::string InstallDeb::getPackageList(const cpkgs_t& packages, bool systemOnly) {
    std::string list;
    for (const Package* p : packages) {
        const Package::type_t type = p->getType();
        if (type == 'd') {
            if (const Dependency* first = p->getRequire(0)) list += packageWord(first->getKey());
            continue;
        }
        if (type == 'b') {
            if (systemOnly) continue;
            const Version* version = p->getVersion();
            if (!version->version.empty()) {
                list += packageWord(p->getName().str() + "=" + version->toString());
                continue;
            }
        }
        list += packageWord(p->getName().str());
    }
    return list;
}

bool InstallDeb::hasJavaPackages(const cpkgs_t& packages) {
    for (const Package* p : packages) {
        const std::string name = p->getName().str();
        if (name == "j2re1.4" || name == "j2sdk1.4" || name == "sun-java6-jdk" || name == "sun-java6-jre")
            return true;
    }
    return false;
}

cpkgs_t& InstallDeb::resolveAll() {
    components->getBootstrapperPackagesToInstall(bootstrapperList, repository.operator->());
    if (!resolvedList.empty()) throw internal_error("InstallDeb", 77);
    resolvedList.insert(resolvedList.end(), bootstrapperList.begin(), bootstrapperList.end());
    components->getPackagesToInstall(resolvedList, repository.operator->(), configurator);
    if (resolvedList.empty()) return resolvedList;

    showProgressStep("checking_deps", Messages::get("checking_deps"));
    const std::string command = getBaseCommand() + " --just-print install -- " + getPackageList(resolvedList, false);
    std::string output;
    // apt reads the lists and the package database that another tool at
    // work is changing: the dry run comes after it.
    package_locks::wait_while_busy();
    try {
        SystemCmd dryRun(command, SystemCmd::mode_read, true);
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, dryRun.file)) {
            output += buffer;
            const std::string line = trim(buffer);
            Log(3) << "DEBUG: output: " << line << "\n";
            AptDryRunLine parsed;
            if (!parseAptDryRunLine(line, parsed)) continue;
            const std::string& action = parsed.action;
            const std::string& name = parsed.name;
            const std::string& version = parsed.version;
            Log(3) << "DEBUG: resolve with apt: " << action << " " << name << "\n";
            if (action == "Inst" || action == "Conf") {
                if (holdsName(resolvedList, name)) continue;
                dry_run_records().emplace_back(new DebPackage(name, new DebVersion(version)));
                Package* record = dry_run_records().back().get();
                record->setType('u');
                resolvedList.push_back(record);
                Log(2) << "  add to install list " << *record << "\n";
            } else {
                Package* remover = repository->addRemoverFor(name);
                Log(2) << "  add to remove list " << *remover << "\n";
                resolvedList.push_back(remover);
            }
        }
        // Leaving the scope closes the command: a non-zero status throws.
    } catch (const error& e) {
        // apt-get killed by the operator's Ctrl+C (or the signal passed on
        // to it) failed for that reason alone.
        checkTermination();
        if (isTerminated()) throw;
        showFailureReport("Apt failed to resolve packages:\n");
        showFailureReport("Error: " + e.message() + "\n");
        showFailureReport("Command line: " + command + "\n");
        showFailureReport("Output:\n" + output + "\n");
        Log(0) << "---X--- `apt-get` output ---------------------\n"
               << output << "\n"
               << "---------------------- `apt-get` output ---X---\n";
        const std::string collecting = Messages::get("process_collecting_error_details");
        // The details collected for support (the sources lists with the
        // installer's own comment lines, the installed packages) stay in the
        // log file; the web interface's view of the log leaves them out but
        // for the line that says where the packages are listed.
        std::unique_ptr<Log::OffPage> details(new Log::OffPage);
        Log(0) << collecting << "\n";
        showFailureReport(collecting + "\n");

        Log(1) << "Sources list:\n";
        showFailureReport("Sources list:\n");
        std::ostringstream collector;
        try {
            executeCommand("cat /etc/apt/sources.list", false, false, &collector);
        } catch (const error& detail) {
            Log(1) << detail.message();
        }
        showFailureReport(collector.str() + "\n");

        details.reset();
        // The installed packages (hundreds of lines) go to the log only.
        Log(1) << "Installed in system packages:\n";
        const std::string log_name = Log::get_file_name();
        showFailureReport("Installed in system packages: see the list in the log" +
                          (log_name.empty() ? std::string() : " " + log_name) + "\n");
        try {
            const Log::OffPage offPage;
            executeCommand("dpkg -l", false, false, nullptr);
        } catch (const error& detail) {
            Log(1) << detail.message();
        }
        error stopped(class_dependencies, rep_none, sys_stable, supp_need);
        stopped << Messages::get("err_installation_stopped");
        // A repository apt refused for its signature is the likely cause:
        // it is named last, with the remedy.
        const std::string complaints = aptConfigurator->signatureComplaints();
        if (!complaints.empty()) {
            stopped.e_class = class_repository;
            stopped.e_supp = supp_none;
            stopped << "\napt-get update refused a repository for its signature, so its packages are missing:\n"
                    << complaints
                    << "Install the repository's signing key in /etc/apt/trusted.gpg.d/ (for NO_PUBKEY, the key "
                       "with that ID), or sign the repository, then run the installer again.";
        } else {
            blame_apt_source(stopped, *aptConfigurator, aptConfigurator->sourceUpdateFailures());
        }
        throw stopped;
    }
    return resolvedList;
}

void InstallDeb::install(bool systemOnly) {
    Progress().stage(4, 1);
    showProgressStep("installing_pkgs", Messages::get("installling_pkgs"));
    if (!systemOnly) installPrep();
    if (resolvedList.empty()) {
        Log(0) << Messages::get("err_no_packages") << "\n";
        return;
    }
    withFailureActions([&] { installPackages(resolvedList, systemOnly); });
    if (!systemOnly) installPost();
    Log(1) << "Install command execution success" << "\n";
}

void InstallDeb::installPackages(cpkgs_t& packages, bool systemOnly) {
    {
        Log log(3);
        log << "DEBUG:  installing packages: ";
        if (packages.empty()) log << "(empty)";
        for (const Package* p : packages) log << *p << " ";
        log << "\n";
    }
    if (packages.empty()) return;
    const std::string list = getPackageList(packages, systemOnly);
    if (list.empty()) return;
    // apt-get needs dpkg's locks: the run waits for another tool that holds
    // them before it counts as touching anything.
    package_locks::wait_while_busy();

    int status = -1;
    std::string commandLine;
    std::ostringstream output;
    try {
        if (hasJavaPackages(packages)) acceptJavaLicenses();
        if (aptConfigurator->isCdromSourceFound())
            Log(0) << "\n\n" << Messages::get("warn_apt_cdrom_in_source") << "\n\n";
        commandLine = getBaseCommand() + " install -- " + list;
        // An apt-get that refuses the request before it unpacks anything
        // leaves the package database as it was: then the run has still
        // touched nothing.
        const bool touchedBefore = packages_touched();
        const std::string databaseBefore = dpkg_state();
        set_packages_touched(true);
        try {
            if (ProductsProgress* progress = ProductsProgress::get_instance()) progress->set_started();
            std::unique_ptr<fileops::PrivateDir> starter = dpkg_starter();
            // apt-get traces its requests to its download methods (see
            // AptRequests) for the front end.
            const std::string run =
                getBaseCommand() + apt_request_trace() +
                (starter ? apt_option("Dir::Bin::dpkg", starter->path + "/dpkg") : std::string()) + " install -- " +
                list;
            // The product's packages come from its source: while a request
            // of apt-get's to a network source is pending, the front end
            // names it.
            const std::vector<std::string> addresses =
                systemOnly ? std::vector<std::string>() : aptConfigurator->sourceAddresses();
            // apt-get runs in a session of its own: what is sent to the
            // installer's process group (a time-out's SIGTERM, Ctrl+C, the
            // hang-up of a terminal or an SSH session) reaches neither
            // apt-get nor dpkg nor the package scripts. The runner passes a
            // stop on to apt-get alone as SIGINT and waits for it. Its input
            // is the null device: it asks nothing, and nothing it runs waits
            // for a terminal.
            auto runApt = [&] {
                AptProgress progress(output, addresses);
                std::ostream watched(&progress);
                return executeCommand((run + " </dev/null").c_str(), true, false, &watched,
                                      commandLine.c_str(), false, StartIn::installer, OutputLog::stream);
            };
            const runner::LeftByStop left;
            try {
                status = runApt();
                // apt-get refused to start because another tool took dpkg's
                // locks after the look above: that tool is waited for, and
                // apt-get runs again.
                for (int again = 0; again < 2 && status != 0 && !isTerminated() && !databaseBefore.empty() &&
                                    dpkg_state() == databaseBefore && package_locks::at_work();
                     ++again) {
                    package_locks::wait_while_busy();
                    output.str(std::string());
                    status = runApt();
                }
            } catch (const run_stop&) {
                if (!left.ended()) throw;
                // apt-get ended under the stop: the stop is answered below,
                // with what apt-get and dpkg had done by then.
                status = left.status();
                keepStopPending();
                takeTerminationRequest();
            }
            // apt-get names the dpkg it ran in its messages: the operator
            // reads dpkg's own name, not the run's starter that is gone.
            if (starter) {
                const std::string started = starter->path + "/dpkg";
                std::string text = output.str();
                bool changed = false;
                for (size_t at = text.find(started); at != std::string::npos; at = text.find(started, at)) {
                    text.replace(at, started.size(), "/usr/bin/dpkg");
                    at += std::strlen("/usr/bin/dpkg");
                    changed = true;
                }
                if (changed) {
                    output.str(text);
                    output.seekp(0, std::ios::end);
                }
            }
            if (status != 0 && !databaseBefore.empty() && dpkg_state() == databaseBefore)
                set_packages_touched(touchedBefore);
            // A termination request taken while apt-get ran ends the run
            // here, once apt-get has stopped. apt-get may have finished its
            // work all the same (dpkg is not stopped half-way, and apt-get
            // may end with a failure once dpkg is done): then the report
            // says that the packages are installed, as dpkg says.
            try {
                checkTermination();
            } catch (run_stop& stopped) {
                error& stop = stopped.answer();
                if (status == 0 || package_database::dpkgInPlace(packages, systemOnly))
                    stop << "\n" << Messages::get("err_deb_stop_installed");
                else
                    stop << "\n" << (message_format("err_deb_stop_halted") % status);
                // A script that failed meanwhile (or that a signal ended) is
                // named, and noted for the next run as any failed script.
                if (status != 0) noteFailedScripts(stop, output.str());
                throw;
            }
        } catch (error& e) {
            if (!isTerminated())
                e.push_back(class_system, rep_none, sys_unsure, supp_maybe) << Messages::get("err_deb_inst_exec");
            throw;
        }
        if (status != 0) {
            error failed(class_packages, rep_none, sys_broken, supp_need);
            failed << Messages::get("err_debinstall");
            // apt-get's own error lines name the cause (a package file it
            // could not fetch, a full archive folder...).
            // The files it could not fetch from the source are the source's
            // failure, named below.
            const std::string failures = aptConfigurator->sourceFetchFailures(output.str());
            const std::string cause = other_apt_errors(apt_error_lines(output.str()), failures);
            if (!cause.empty()) failed << "\n" << Messages::get("err_apt_reported") << "\n" << cause.substr(0, cause.size() - 1);
            if (noteFailedScripts(failed, output.str())) {
                // The cause is known: the script named above, with what
                // mends it; support is not the only way on.
                failed << "\n" << Messages::get("err_deb_scripts_remedy");
                failed.e_supp = supp_none;
            }
            blame_apt_source(failed, *aptConfigurator, failures);
            throw failed;
        }
        Log(3) << "DEBUG:  installed packages: " << list << "\n";
    } catch (const error& e) {
        if (isTerminated()) throw;
        showFailureReport("Apt failed to install packages:\n");
        showFailureReport("Error: " + e.message() + "\n");
        showFailureReport("Command line: " + commandLine + "\n");
        showFailureReport("Return code: " + std::to_string(status) + "\n");
        showFailureReport("Output:\n" + output.str() + "\n");
        throw;
    }
}

void InstallDeb::acceptJavaLicenses() {
    Log(1) << "Need to install java, set default selections for j2re1.4 and j2sdk1.4" << "\n";
    // root feeds these answers to debconf: they live in a directory of its
    // own that no other user can enter, never at a name in /tmp that a
    // local user could create first.
    std::vector<char> buffer(debconf_dir_template, debconf_dir_template + std::strlen(debconf_dir_template) + 1);
    std::string dir, answers;
    if (::mkdtemp(buffer.data())) {
        dir = buffer.data();
        answers = dir + "/" + debconf_answers;
    } else {
        Log(1) << "Cannot create a directory from " << debconf_dir_template << ": " << std::strerror(errno) << "\n";
    }
    bool written = false;
    if (!dir.empty()) {
        const int fd = ::open(answers.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            Log(1) << "Cannot create " << answers << ": " << std::strerror(errno) << "\n";
        } else {
            const std::string text =
                "j2re1.4 j2re1.4/license boolean true\n"
                "j2sdk1.4 j2sdk1.4/license boolean true\n"
                "sun-java5-jre shared/accepted-sun-dlj-v1-1 boolean true\n"
                "\n";
            written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (!written) Log(1) << "Cannot write " << answers << ": " << std::strerror(errno) << "\n";
            if (::close(fd) != 0) written = false;
        }
    }
    const auto remove_answers = [&] {
        if (dir.empty()) return;
        ::unlink(answers.c_str());
        ::rmdir(dir.c_str());
    };
    // Without the whole answers file debconf is not run at all.
    if (!written) {
        remove_answers();
        throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_deb_options");
    }
    int status;
    try {
        status = executeCommand(("debconf-set-selections " + shell_quote(answers)).c_str(), false, false, nullptr);
    } catch (error& e) {
        if (!isTerminated())
            e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_debconf_exec");
        throw;
    }
    // A failed run keeps the answers for the operator to look at.
    if (status != 0) throw error(class_system, rep_none, sys_stable, supp_need) << Messages::get("err_deb_options");
    remove_answers();
}

const package_database::Family* InstallDeb::packageDatabase() const { return &package_database::dpkg(); }
