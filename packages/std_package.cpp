// Standard ".sh" packages: shell scripts that install themselves, whose
// identity is in their file name:
//   <dir>/<name>_v<version>_build<build>_os_<os>_<os version>_<arch>.sh

#include <memory>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "system/regex.h"
#include "system/utils.h"

StdPackage::StdPackage(const std::string& name, const std::string& version) : Package(name, version) {}

StdPackage::StdPackage(const std::string& name, Version* version) : Package(name, version) {}

StdPackage::~StdPackage() {}

void StdPackage::readInfo() {
    const std::string file = getFileName();
    Log(1) << "readInfo " << file << std::endl;

    // Each group takes the longest text that lets the rest match: the name
    // keeps an earlier "_v", and the operating system takes every '_' but
    // the last.
    Regexp expression("(.*)/(.*)_v(.*)_build(.*)_os_(.+_.+)_(.+).sh", true);
    if (!expression.matchSub(file))
        throw error(class_repository, rep_none, sys_stable, supp_need)
            << (message_format("err_std_fn_not_match_re") % file);

    std::string arch = expression.getMatch(6);
    // The expression alone would split "..._x86_64.sh" into the system
    // "..._x86" and the architecture "64".
    if (arch == "64" && ends_with(expression.getMatch(5), "_x86")) arch = "x86_64";

    // Made first, so that a version that cannot be read leaves the package
    // as it was.
    std::unique_ptr<Version> version(new Version(expression.getMatch(3) + "-" + expression.getMatch(4)));
    name_ = expression.getMatch(2);
    setArch(arch);
    version_ = version.release();
    addProvide((name_.str() + " = " + version_->toString()).c_str());

    readFileInfo();
}
