#ifndef QV_INSTALLERS_INSTALL_DEB_H
#define QV_INSTALLERS_INSTALL_DEB_H

#include <string>
#include <vector>

#include "installers/installer.h"

class AptSources;
class error;

// One line of apt-get's dry-run report that names a package: the action
// ("Inst", "Conf", "Remv" or "Purg"), the package name and the version.
struct AptDryRunLine {
    std::string action;
    std::string name;
    std::string version;
};
// Reads one line of the dry run (trimmed); false when it names no package.
// "Inst name (version ...)" and "Conf ..." install; "Remv name [version]"
// and "Purg ..." (and the older "(version ...)" form) remove.
bool parseAptDryRunLine(const std::string& line, AptDryRunLine& out);

// The lines of apt-get update's output that refuse a repository for its
// signature: a key that is not installed (NO_PUBKEY), a repository that is
// not signed, a bad or expired signature. One per line, each ending in "\n".
std::string apt_signature_complaints(const std::string& output);

// A source line's address as apt writes it in its output: "file:///srv/x"
// as "file:/srv/x", without a login, the path percent-decoded once, no '/'
// at its end.
std::string apt_written_uri(const std::string& uri);
// Whether the line names the address `uri` (as apt writes it) itself or a
// file below it: the address starts a word and ends with the word, or with
// a '/' of a path below it. A longer path, port or host name that only
// begins with it is another source.
bool apt_names_uri(const std::string& line, const std::string& uri);

// The lines of apt-get's output that report a file of a repository it
// failed to fetch ("Failed to fetch URL  reason"), a repository without its
// Release file ("The repository '...' does not have a Release file.", or
// "no longer has"), and, where apt wrote no "Failed to fetch" line, its
// "Err:N ..." lines with their reason joined to them; without the "W: " or
// "E: " before them, each once. Only those whose address field (the
// address the line is about, not a text further on) names one of the
// `addresses` (the source lines' addresses, as written in the source list)
// when any is given. One per line, each ending in "\n".
std::string apt_fetch_failures(const std::string& output, const std::vector<std::string>& addresses);

// Names the update source as the cause of `e` when apt-get failed to fetch
// from it (`failures`, its lines that say so, as apt_fetch_failures gives
// them): the source, those lines and the remedy, on lines of their own
// after what `e` says already. The error becomes the source's (try again,
// no support needed; the web page offers to reconnect). Nothing when
// `failures` is empty.
void blame_apt_source(error& e, const AptSources& apt, const std::string& failures);

// The progress a line of apt-get's installation output reports: the stage
// of ProductsProgress a package has reached ("Get:" fetched, "Unpacking",
// "Setting up"), with the package's name (without its architecture); -1
// when the line reports none.
int apt_progress_line(const std::string& line, std::string& package);

// apt-get's error lines ("E: ..."), trimmed, each ending in "\n".
std::string apt_error_lines(const std::string& output);

// " -o 'Name=value'": one of apt's configuration options on its command
// line, one shell word.
std::string apt_option(const std::string& name, const std::string& value);

// The back-end of Debian and Ubuntu: apt-get resolves (a dry run whose
// report of what it would install and remove becomes the resolved list) and
// installs (one run over the resolved list). Made by the apt configurator,
// which has written the product's sources and refreshed the index already.
class InstallDeb : public Installer {
public:
    // The configurator must be the apt configurator ("err_deb_initobj") and
    // "/usr/bin/apt-get" must exist ("err_no_apt").
    InstallDeb(Repository* repository, checked_pointer<ComponentManager> components,
               SystemSpecificConfigurator* configurator);

    // The bootstrapper packages, the components' packages, then what the
    // dry run adds. Called once; a second call is an internal error.
    cpkgs_t& resolveAll() override;
    void install(bool systemOnly) override;
    // One apt-get run over the packages; nothing when they name nothing.
    void installPackages(cpkgs_t& packages, bool systemOnly) override;
    // Never reached: apt-get installs the whole list in one run.
    void installPackageGroup(cpkgs_t&) override {}
    const package_database::Family* packageDatabase() const override;

    // The apt-get command up to and including the target-release part.
    std::string getBaseCommand() const;
    // The package arguments of an apt-get command, each one shell word
    // followed by a blank. A name beginning with '-' is refused.
    static std::string getPackageList(const cpkgs_t& packages, bool systemOnly);
    static bool hasJavaPackages(const cpkgs_t& packages);
    // Stores the license answers of the Java packages through debconf.
    void acceptJavaLicenses();

    // The answers file of acceptJavaLicenses: this name in a private
    // directory made from the template for the one run of debconf.
    static const char* const debconf_dir_template;  // "/tmp/velocamp3_debconf.XXXXXX"
    static const char* const debconf_answers;       // "velocamp3_debconf_answ"

private:
    checked_pointer<AptSources> aptConfigurator;
};

#endif
