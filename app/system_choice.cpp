/*
 * Chooses by vendor, version, options and package kind what the rest of the program works with.
 * `make_system_source` sets one pointer for the process, which `last_system_source` hands out,
 * null until then. `make_system_configurator` returns the first case that fits: container agent,
 * registered system, yum or zypper, then the main component's packages. `installer_factory` asks
 * that configurator first and falls back on the package kind, so it takes a null one too.
 */
#include "app/system_choice.h"

#include <memory>

#include "catalogue/source_manager.h"
#include "common/error.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "components/vc_component.h"
#include "configurators/bsd_ports_configurator.h"
#include "configurators/debian_apt_configurator.h"
#include "configurators/qz_agent_configurator.h"
#include "configurators/rhn_checker.h"
#include "configurators/up2date_configurator.h"
#include "configurators/yum_configurator.h"
#include "configurators/zypper_configurator.h"
#include "installers/install_rpm.h"
#include "installers/unfinished_steps.h"
#include "messages/messages.h"
#include "packages/version.h"
#include "sources/source_sys_deb.h"
#include "sources/source_sys_pkg.h"
#include "sources/source_sys_rpm.h"
#include "sources/source_sys_std.h"
#include "system/opsys.h"
#include "system/options.h"
#include "system/package_locks.h"

// Raised by `make_system_configurator` on FreeBSD with a panel older than 8.1 and not lowered
// again here.
bool requireAllPanelComponents = false;

namespace {
// Borrowed: the repository owns the object, so setting another pointer here deletes nothing.
Source* systemSource = nullptr;
} // namespace

bool dpkg_keeps_packages() {
    const std::string& vendor = Opsys()->vendor;
    return vendor == "Debian" || vendor == "Ubuntu";
}

std::string blocked_start(const std::string& target, const BuildManager* catalogue) {
    // While the locks report work the answer is empty and the unfinished steps are not looked at.
    if (package_locks::at_work()) return std::string();
    return unfinished_steps::state(target, catalogue, dpkg_keeps_packages()).remedy;
}

void make_system_source(Repository* repository, bool warnIfPresent) {
    if (warnIfPresent && systemSource) {
        Log(0) << "Warning: system reader Source is already allocated" << "\n";
        return;
    }
    const std::string& vendor = Opsys()->vendor;
    if (vendor == "Apple") {
        // With no source on this system, `JobFacts::learn` sees the null and makes no facts.
        systemSource = nullptr;
        return;
    }
    // The repository owns the source from its construction on.
    if (vendor == "FreeBSD")
        systemSource = new SourceSysPkg(repository);
    else if (dpkg_keeps_packages())
        systemSource = new SourceSysDeb(repository);
    else
        systemSource = new SourceSysRPM(repository);
}

Source* last_system_source() { return systemSource; }

namespace system_choice_detail {

bool yum_chosen(const std::string& vendor, const std::string& version, bool useYumOption, bool rhnUsesYum) {
    // A missing version becomes the zero character, which is below '5', so CentOS without one is
    // not taken for yum. "5.4" needs the option, "6.2" does not.
    const char v = version.empty() ? '\0' : version[0];
    if (vendor == "CentOS") return v > '5' || (v == '5' && useYumOption);
    if (vendor == "CloudLinux") return true;
    return vendor == "RedHat" && rhnUsesYum;
}

bool zypper_chosen(const std::string& vendor, const std::string& version) {
    if (vendor != "SuSE" || version.empty()) return false;
    // 11.0 itself counts: "10.3" is refused, "11.0" passes. An empty version has been turned away
    // before `Version` reads it.
    return !(Version(version) < Version("11.0"));
}

} // namespace system_choice_detail

SystemSpecificConfigurator* make_system_configurator(Repository* repository, FileFetcher* fetcher,
                                                     const SourceUrl& source, ComponentManager* components,
                                                     const PortsOverride& portsSettings, SourceManager* sources) {
    Options& options = Options::instance();
    const Opsys os;

    // Inside a container the management agent installs, when it can.
    if (options.allowToUseQzAgent && os->environment == "qz") {
        QZAgentConfigurator* agent = new QZAgentConfigurator(repository, components, sources);
        try {
            if (agent->isUsable()) return agent;
        } catch (...) {
            // The agent is a plain pointer until it is returned, so it is deleted by hand on both
            // other ways out: here when the test throws, below when it is not usable.
            delete agent;
            throw;
        }
        delete agent;
    }

    // A system registered with RedHat Network.
    RHNChecker rhn;
    if (rhn.isRegistered()) {
        if (rhn.useYum()) {
            std::unique_ptr<YumConfigurator> yum(new YumConfigurator(source, sources, repository));
            try {
                yum->checkYum();
                return yum.release();
            } catch (const error& e) {
                Log(2) << e.message() << "\n";
                // With native package managers on, the failure ends the choice. With them off it
                // is only logged, and the branches below lead on to the main component's package
                // kind.
                if (sources->nativePackageManagers) throw;
            }
        } else if (options.allowToUseUp2date) {
            return new Up2dateConfigurator(source, sources, repository);
        }
    }

    if (!sources->nativePackageManagers) {
        Log(2) << Messages::get("system_native_pkg_managers_disabled");
    } else if (system_choice_detail::yum_chosen(os->vendor, os->version, options.useYum, rhn.useYum())) {
        std::unique_ptr<YumConfigurator> yum(new YumConfigurator(source, sources, repository));
        try {
            yum->checkYum();
        } catch (const error& e) {
            Log(2) << e.message() << "\n";
            // The first failure is logged and the check tried once more; a second one reaches the
            // caller, and the unique_ptr frees the configurator.
            yum->checkYum();
        }
        return yum.release();
    } else if (system_choice_detail::zypper_chosen(os->vendor, os->version)) {
        std::unique_ptr<ZypperConfigurator> zypper(new ZypperConfigurator(source, sources, repository));
        zypper->checkZypper();
        return zypper.release();
    }

    // By the kind of the product's own packages.
    VcComponent* main = components->getMainComponent(std::string());
    if (main->isPkgBased()) {
        if (source.isLocal())
            throw error(class_user, rep_none, sys_stable, supp_need) << Messages::get("err_no_pkg_local_src");
        const std::string panel = SourceSysStd::readTorviVersion();
        if (!panel.empty() && os->vendor == "FreeBSD" && Version(panel) < Version("8.1"))
            requireAllPanelComponents = true;
        return new BSDPortsConfigurator(repository, components, portsSettings, sources, *fetcher);
    }
    if (main->isDebBased()) return new DebianAPTConfigurator(source, sources, repository);
    // Null is a valid answer: `installer_factory` then goes by package kind alone.
    return nullptr;
}

Installer* installer_factory(Repository* repository, ComponentManager* components,
                             SystemSpecificConfigurator* configurator) {
    if (configurator)
        if (Installer* installer = configurator->createInstaller(components)) return installer;
    VcComponent* main = components->getMainComponent(std::string());
    if (main->isStdBased()) return new InstallStd(repository, components, configurator);
    if (main->isRpmBased()) return new InstallRPM(repository, components, configurator);
    // Reached for packages of another kind when the configurator gave no installer; the caller
    // must expect null.
    return nullptr;
}
