// zypper's XML answer of a dry run ("--xmlout install --dry-run"), read as
// the zypper back-end reads it: for a run that ended well its installation
// summary joins the resolved list, for a failed one its messages and
// prompts are shown. TinyXML's white-space setting must be as it was after
// every read.

#include <cstdint>
#include <string>

#include <tinyxml.h>

#include "common/error.h"
#include "common/tinybind.h"
#include "components/component_manager.h"
#include "fuzz/fuzz_support.h"
#include "installers/install_zypper.h"
#include "packages/dependency.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "system/error_report.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    for (const int status : {0, 104}) {
        Repository repository;
        ComponentManager components;
        InstallZypper installer(&repository, &components, nullptr);
        const bool condensed = TiXmlBase::IsWhiteSpaceCondensed();
        try {
            installer.readDryRunOutput(answer, status, "zypper");
            FUZZ_CHECK(status == 0, "a failed dry run was read as a success");
        } catch (const error&) {
        } catch (const tinybind::err&) {
        }
        FUZZ_CHECK(TiXmlBase::IsWhiteSpaceCondensed() == condensed, "white-space setting not put back");
        cpkgs_t& list = installer.getResolvedList();
        for (const Package* p : list) {
            const bool remover = p->getType() == 'd' && p->getObsolete(0);
            FUZZ_CHECK(remover || p->getType() == 'u', "an entry of another kind joined the list");
        }
        // The records the reader made are the caller's; the removers belong
        // to the repository.
        for (const Package* p : list)
            if (p->getType() == 'u') delete p;
        list.clear();
    }
    ConsoleLog::transcript.str("");
    fuzz::clear_log();
    return 0;
}
