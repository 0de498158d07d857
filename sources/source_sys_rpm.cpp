#include "sources/source_sys_rpm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/execute.h"
#include "system/progress.h"
#include "system/systemcmd.h"
#include "system/utils.h"

namespace {

const char* const briefListCommand =
    "rpm -qa --queryformat 'F:system_installed_brief_%{NAME}-%{VERSION}-%{RELEASE}.rpm\\nN:%{NAME}\\nE:%{EPOCH}"
    "\\nV:%{VERSION}\\nL:%{RELEASE}\\nA:%{ARCH}\\nf:%{INSTALLTIME}\\nB:%{BUILDTIME}\\nX:\\n' ";

const char* const fullListCommand =
    "rpm -qa --queryformat 'F:system_installed_%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm\\nN:%{NAME}\\nE:%{EPOCH}"
    "\\nV:%{VERSION}\\nL:%{RELEASE}\\nA:%{ARCH}\\nf:%{INSTALLTIME}\\nB:%{BUILDTIME}"
    "\\n[R:%{REQUIRENAME} %{REQUIREFLAGS:depflags} %{REQUIREVERSION}\\n]"
    "[P:%{PROVIDENAME} %{PROVIDEFLAGS:depflags} %{PROVIDEVERSION}\\n]"
    "[P:%{FILENAMES}\\nm:%{FILEMODES}\\n5:%{FILEMD5S}%{FILELINKTOS}\\n]"
    "[C:%{CONFLICTNAME} %{CONFLICTFLAGS:depflags} %{CONFLICTVERSION}\\n]"
    "[O:%{OBSOLETENAME} %{OBSOLETEFLAGS:depflags} %{OBSOLETEVERSION}\\n]X:\\n'"
    "  > /tmp/velocamp_system_packages.cache";

const char* const versionQueryCommand = "rpm -q --queryformat '%{VERSION}\\n' ";

void logNotInstalled(const std::string& name) {
    Log(3) << "DEBUG: SourceSysRPM::getPkgVersionFromSystemDirectly " << name << " not installed in system"
           << std::endl;
}

// A stream closed on every way out unless it was closed on purpose.
class StreamCloser {
public:
    explicit StreamCloser(FILE* f) : f_(f) {}
    ~StreamCloser() {
        if (f_) std::fclose(f_);
    }
    StreamCloser(const StreamCloser&) = delete;
    StreamCloser& operator=(const StreamCloser&) = delete;
    // Closes the stream; false when closing failed.
    bool close() {
        FILE* f = f_;
        f_ = nullptr;
        return std::fclose(f) == 0;
    }

private:
    FILE* f_;
};

class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

} // namespace

const char* const SourceSysRPM::cacheFileName = "/tmp/velocamp_system_packages.cache";

SourceSysRPM::SourceSysRPM(Repository* r) : Source(r) {}

SourceSysRPM::~SourceSysRPM() {}

void SourceSysRPM::doGetBrief() {
    const std::string& title = Messages::get("check_system_packages");
    Progress().step("check_system_packages", title);
    Log(0) << title << std::endl;

    try {
        // The exit status is checked when the command object closes; a
        // failure of the reading leaves first and is the one reported.
        SystemCmd cmd(briefListCommand, SystemCmd::mode_read, true);
        cmd.read([&](FILE* in) { repository->addFromCache(in, 's', Repository::dups_append, this); });
    } catch (error& e) {
        e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_rpm_info_brief");
        throw;
    }
}

void SourceSysRPM::doGetFull() {
    const std::string& title = Messages::get("read_system_packages");
    Progress().step("read_system_packages", title);
    Log(0) << title << std::endl;

    // The cache file lives in a directory that everybody may write to: what
    // is found under its name (a file, a symbolic link planted by someone)
    // is removed, and the file is made anew, by this process only, before
    // the shell writes into it. The records are then read through the very
    // file made here.
    if (::unlink(cacheFileName) != 0 && errno != ENOENT)
        Log(1) << "Warning: cannot remove " << cacheFileName << ": " << std::strerror(errno) << std::endl;
    const int fd = ::open(cacheFileName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error e(class_system, rep_none, sys_stable, supp_maybe);
        e << "Can't create file " << cacheFileName << ": " << std::strerror(errno);
        e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_rpm_info_full");
        throw e;
    }
    FdCloser fdCloser(fd);

    try {
        executeCommand(fullListCommand, false, true, nullptr);
    } catch (error& e) {
        e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_rpm_info_full");
        throw;
    }

    Log(1) << "read cache file" << std::endl;
    FILE* in = ::lseek(fd, 0, SEEK_SET) == 0 ? ::fdopen(fd, "r") : nullptr;
    if (!in) {
        Log(0) << "ERROR: cannot read " << cacheFileName << ": " << std::strerror(errno) << std::endl;
        throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_rpm_info_full_read");
    }
    fdCloser.release();
    StreamCloser closer(in);
    repository->addFromCache(in, 's', Repository::dups_replace_own, this);
    if (!closer.close())
        throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_rpm_info_full_read_done");
}

void SourceSysRPM::reload() {
    dropPackages();
    doGetBrief();
    briefLoaded = true;
    fullLoaded = false;
}

std::string SourceSysRPM::getPkgVersionFromSystemDirectly(const std::string& name) const {
    // The name goes to the shell as one quoted word; rpm would still take a
    // word beginning with '-' for an option, so such a name is not asked.
    if (name.empty() || name[0] == '-') {
        logNotInstalled(name);
        return std::string();
    }
    std::vector<std::string> lines;
    try {
        lines = getCommandOutput(versionQueryCommand + shell_quote(name), "");
    } catch (const error&) {
        logNotInstalled(name);
        return std::string();
    }
    if (lines.size() != 1) {
        logNotInstalled(name);
        return std::string();
    }
    Log(3) << "DEBUG: SourceSysRPM::getPkgVersionFromSystemDirectly " << name << " version " << lines[0]
           << " installed in system" << std::endl;
    return lines[0];
}
