#ifndef QV_APP_SYSTEM_CHOICE_H
#define QV_APP_SYSTEM_CHOICE_H

#include <string>

#include "system/source_url.h"

class BuildManager;
class ComponentManager;
class FileFetcher;
class Installer;
class PortsOverride;
class Repository;
class Source;
class SourceManager;
class SystemSpecificConfigurator;

// The system-specific objects of a run, chosen for the running system and
// the product being installed: the source of the installed packages, the
// configurator of the package manager and the installer back-end.

// Set by make_system_configurator on FreeBSD when the installed control
// panel is older than 8.1: the drivers then check and require every
// component of the control panel.
extern bool requireAllPanelComponents;

// Whether dpkg keeps the running system's packages (Debian, Ubuntu); on
// the others rpm or FreeBSD's tools keep them, whatever files of dpkg's
// they may carry.
bool dpkg_keeps_packages();

// Why no installation to `target` may start now: the command line's
// refusal while dpkg must first finish the packages a failed script (or an
// interrupted run) left, with the remedy. Known from dpkg and the
// installer's note alone, without the source (`catalogue`, where the front
// end has it, judges the note's releases). Empty when an installation may
// start, and while another package tool is at work: the packages it works
// on are not left unfinished, and the start waits for it and looks again.
std::string blocked_start(const std::string& target, const BuildManager* catalogue);

// Creates the source of the installed packages for the running system and
// registers it with the repository (which owns it). With `warnIfPresent`
// and a source made before, only a warning is logged.
void make_system_source(Repository* repository, bool warnIfPresent);

// The system source made last (none on "Apple" systems, none at start).
Source* last_system_source();

// The configurator of the running system's package manager, owned by the
// caller, or null when none applies. The file fetcher and the ports
// settings are handed only to the FreeBSD configurator.
SystemSpecificConfigurator* make_system_configurator(Repository* repository, FileFetcher* fetcher,
                                                     const SourceUrl& source, ComponentManager* components,
                                                     const PortsOverride& portsSettings, SourceManager* sources);

// The installer back-end, owned by the caller: the configurator's own when
// it has one, else one by the kind of the main component's packages, else
// null.
Installer* installer_factory(Repository* repository, ComponentManager* components,
                             SystemSpecificConfigurator* configurator);

namespace system_choice_detail {

// Whether yum manages the packages of a system of that vendor and version:
// CentOS 6 to 9 (the first character of the version), CentOS 5 only when
// USE_YUM is on, every CloudLinux, and RedHat when the RHN check says yum.
bool yum_chosen(const std::string& vendor, const std::string& version, bool useYumOption, bool rhnUsesYum);

// Whether zypper manages the packages: SuSE from version 11.0 on.
bool zypper_chosen(const std::string& vendor, const std::string& version);

} // namespace system_choice_detail

#endif
