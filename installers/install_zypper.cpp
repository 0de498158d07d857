#include "installers/install_zypper.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

#include <tinyxml.h>

#include "catalogue/products_progress.h"
#include "common/error.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "installers/refused_file.h"
#include "messages/messages.h"
#include "packages/dependency.h"
#include "packages/package.h"
#include "sources/source_trust.h"
#include "system/error_report.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/options.h"
#include "system/progress.h"
#include "system/systemcmd.h"
#include "system/utils.h"

const char* const InstallZypper::outputFile = "/tmp/vc3_zypper_output.xml";
// Both end with "--": what follows is names (a removal "-name" included),
// never an option.
const char* const InstallZypper::dryRunOptions =
    "--non-interactive --xmlout install --dry-run --force-resolution -- ";
const char* const InstallZypper::installOptions =
    "--non-interactive install --auto-agree-with-licenses --force-resolution -- ";

namespace {

const char* const summaryGroups[] = {"to-install",  "to-remove", "to-upgrade", "to-downgrade",
                                     "to-upgrade-change-arch", "to-downgrade-change-arch", "to-reinstall",
                                     "to-change-arch"};

// zypper reads a word beginning with '-' as an option or a removal, so a
// name that already begins so never reaches its command line.
const std::string& checkedName(const std::string& name) {
    if (name.empty() || name[0] == '-')
        throw error(class_repository, rep_none, sys_stable, supp_need)
            << "The package name '" << name << "' cannot be passed to zypper: it is empty or begins with '-'.";
    return name;
}

// TinyXML's process-wide white-space setting, put back when the read is over.
class WhiteSpaceKept {
public:
    WhiteSpaceKept() : saved(TiXmlBase::IsWhiteSpaceCondensed()) { TiXmlBase::SetCondenseWhiteSpace(false); }
    ~WhiteSpaceKept() { TiXmlBase::SetCondenseWhiteSpace(saved); }
    WhiteSpaceKept(const WhiteSpaceKept&) = delete;
    WhiteSpaceKept& operator=(const WhiteSpaceKept&) = delete;

private:
    bool saved;
};

error fileError(const char* key, const std::string& path, int code) {
    return error(class_system, rep_none, sys_stable, supp_maybe) << (message_format(key) % path % std::strerror(code));
}

// The dry run's output file, made anew without following a link planted at
// its name.
int createOutputFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw fileError("err_filewrite1", path, errno);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw fileError("err_filewrite1", path, errno);
    return fd;
}

// zypper's exit status 106: it did its work, but skipped a repository it
// could not refresh. The machine's own repositories keep their signature
// checks, so one whose metadata fails them (or cannot be reached) is left
// out of the run by zypper rather than used; what the product's
// repositories were refused shows as the run's refusal.
const int repositoriesSkipped = 106;

int withoutSkippedRepositories(int status) {
    if (status != repositoriesSkipped) return status;
    Log(1) << "Warning: zypper skipped a repository it could not refresh (exit code " << status
           << "); see zypper's output above.\n";
    return 0;
}

}  // namespace

InstallZypper::InstallZypper(Repository* repository, checked_pointer<ComponentManager> components,
                             SystemSpecificConfigurator* configurator)
    : Installer(repository, components, configurator), installSucceeded(false) {}

InstallZypper::~InstallZypper() {
    if (!installSucceeded) return;
    try {
        fileops::remove(outputFile);
    } catch (const error& e) {
        Log(1) << "Warning: unable to remove " << outputFile << ": " << e.message();
    } catch (const std::exception& e) {
        Log(1) << "Warning: unable to remove " << outputFile << ": " << e.what() << "\n";
    }
}

std::string InstallZypper::commandStart() {
    // No switch of the whole command turns signature checks off: the
    // product's repositories are registered with theirs off when the source
    // is trusted otherwise, and the machine's own keep every check they have.
    return std::string("zypper ") + (Options::instance().debug ? "--verbose " : "");
}

std::string InstallZypper::getPackageList(const cpkgs_t& packages, bool withRemovals, bool systemOnly) {
    std::string text;
    for (const Package* p : packages) {
        const Dependency* removed = p->getType() == 'd' ? p->getObsolete(0) : nullptr;
        if (removed) {
            text += shell_quote("-" + checkedName(removed->getKey())) + " ";
            continue;
        }
        if (systemOnly && p->getType() == 'b') continue;
        text += shell_quote(checkedName(p->getName().str())) + " ";
    }
    if (withRemovals)
        for (const std::string& name : components->getPackagesToRemove(repository.get()))
            text += shell_quote("-" + checkedName(name)) + " ";
    return text;
}

cpkgs_t& InstallZypper::resolveAll() {
    components->getBootstrapperPackagesToInstall(bootstrapperList, repository.get());
    resolvedList.insert(resolvedList.end(), bootstrapperList.begin(), bootstrapperList.end());
    components->getPackagesToInstall(resolvedList, repository.get(), configurator);
    if (resolvedList.empty()) return resolvedList;

    showProgressStep("searching_need_pkgs", Messages::get("searching_need_pkgs"));
    const std::string command = commandStart() + dryRunOptions + getPackageList(resolvedList, true);

    const int fd = createOutputFile(outputFile);
    int status = 0;
    try {
        SystemCmd zypper(command, SystemCmd::mode_read, false);
        char block[1024];
        for (;;) {
            const std::size_t got = std::fread(block, 1, sizeof block, zypper.file);
            if (got == 0) break;
            std::size_t done = 0;
            while (done < got) {
                const ssize_t n = ::write(fd, block + done, got - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0)
                    throw error(class_system, rep_again, sys_stable, supp_maybe)
                        << "Unable to write data to file: " << std::strerror(n < 0 ? errno : ENOSPC);
                done += static_cast<std::size_t>(n);
            }
        }
        status = zypper.wait();
    } catch (const error& e) {
        ::close(fd);
        ConsoleLog(0) << "Error: " << e.message() << "\n";
        Log(1) << "See zypper output in the file " << outputFile << "\n";
        throw error(class_dependencies, rep_none, sys_stable, supp_need) << Messages::get("err_installation_stopped");
    }
    if (::close(fd) != 0) throw fileError("err_filewrite2", outputFile, errno);
    refused_file::check(Messages::get("err_installation_stopped"));

    if (status != 0) ConsoleLog(2) << "zypper exited with code " << status << "\n";
    status = withoutSkippedRepositories(status);
    readDryRunOutput(outputFile, status, command);
    return resolvedList;
}

void InstallZypper::readDryRunOutput(const std::string& file, int status, const std::string& command) {
    WhiteSpaceKept whiteSpace;
    tinybind::Document document(file);
    TiXmlElement* stream = document.root("stream");

    if (status != 0) {
        ConsoleLog(0) << "\n";
        for (TiXmlElement* e = stream->FirstChildElement(); e; e = e->NextSiblingElement()) {
            if (e->ValueStr() == "message") {
                ConsoleLog(0) << tinybind::getElementText(e, false) << "\n";
            } else if (e->ValueStr() == "prompt") {
                if (TiXmlElement* description = e->FirstChildElement("description"))
                    ConsoleLog(0) << tinybind::getElementText(description, false) << "\n";
            }
        }
        ConsoleLog(0) << "\n";
        std::ostringstream report;
        report << "Zypper failed to resolve packages:" << "\n"
               << "Command line: " << command << "\n"
               << "Return code: " << status << "\n";
        ConsoleLog(-1) << report.str();
        throw error(class_dependencies, rep_none, sys_stable, supp_need) << Messages::get("err_installation_stopped");
    }

    TiXmlElement* summary = stream->FirstChildElement("install-summary");
    if (!summary) throw internal_error("InstallZypper", 135);
    for (const char* group : summaryGroups)
        readSummaryGroup(summary, group, std::string(group) == "to-remove");
}

void InstallZypper::readSummaryGroup(const tinybind::Element& summary, const std::string& group, bool removal) {
    TiXmlElement* list = summary->FirstChildElement(group.c_str());
    if (!list) return;
    for (TiXmlElement* s = list->FirstChildElement("solvable"); s; s = s->NextSiblingElement("solvable")) {
        if (tinybind::getAttribute(s, "type") != "package") continue;
        const std::string name = tinybind::getAttribute(s, "name");
        if (name.empty()) {
            // Nothing to install or remove by: the entry is left out.
            Log(2) << "  skip a " << group << " entry without a name\n";
            continue;
        }
        if (removal) {
            Package* remover = repository->addRemoverFor(name);
            Log(2) << "  add to remove list " << *remover << "\n";
            resolvedList.push_back(remover);
            continue;
        }
        bool listed = false;
        for (const Package* p : resolvedList) listed = listed || p->getName().str() == name;
        if (listed) continue;
        Package* package = new Package(name, tinybind::getAttribute(s, "edition"));
        package->setType('u');
        resolvedList.push_back(package);
        Log(2) << "  add to install list " << *package << "\n";
    }
}

void InstallZypper::install(bool systemOnly) {
    SourceTrust::requireForCode(packagesFromSource);
    Progress().stage(4, 1);
    Progress().step("install", Messages::get("installling_pkgs"));
    if (!systemOnly) installPrep();
    withFailureActions([&] { installWithZypper(resolvedList, true, systemOnly); });
    if (!systemOnly) installPost();
}

void InstallZypper::installPackages(cpkgs_t& packages, bool systemOnly) {
    installWithZypper(packages, false, systemOnly);
}

void InstallZypper::installWithZypper(cpkgs_t& packages, bool withRemovals, bool systemOnly) {
    int code = 0;
    std::string command;
    try {
        std::string arguments;
        try {
            arguments = getPackageList(packages, withRemovals, systemOnly);
            command = commandStart() + installOptions + arguments;
            if (!arguments.empty()) {
                if (ProductsProgress* progress = ProductsProgress::get_instance()) progress->set_started();
                set_packages_touched(true);
                code = executeCommand(command.c_str(), true, false, nullptr);
            } else {
                Log(2) << "Nothing for zypper to install.\n";
            }
        } catch (error& e) {
            if (!isTerminated())
                e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_pkginst_zypper_exec");
            throw;
        }
        refused_file::check(Messages::get("err_pkginst_zypper"));
        if (withoutSkippedRepositories(code) != 0)
            throw error(class_packages, rep_none, sys_broken, supp_need) << Messages::get("err_pkginst_zypper");
    } catch (const error& e) {
        if (isTerminated()) throw;
        std::ostringstream report;
        report << "Zypper failed to install packages:" << "\n"
               << "Error: " << e.message() << "\n"
               << "Command line: " << command << "\n"
               << "Return code: " << code << "\n";
        ConsoleLog(-1) << report.str();
        throw;
    }
    installSucceeded = true;
}
