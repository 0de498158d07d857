/*
 * Builds small Debian archives with the real dpkg, apt and gpg tools and points the apt of an
 * isolated test at them. The constructor makes a signing key, add() builds one .deb into the pool,
 * and publish() or publishUnsigned() indexes the whole pool for a suite, so a package added later
 * is unseen until the next publish. isolate_apt() deletes apt's sources, keys and lists in place
 * and must therefore run only where those directories are private to the test. Shell steps go
 * through run(), which turns a non-zero status into an exception.
 */
#include "tests/support/apt_repo.h"

#include "system/utils.h"

#include <stdexcept>
#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace testsupport {

const char* const deb_files_dir = "/srv/qv";

namespace {

// Runs a shell script; its output is part of the failure it raises.
std::string run(const std::string& script) {
    int status = 0;
    // The parentheses make the redirection cover every command of the script, and keep an "exit"
    // inside it from ending the outer shell.
    const std::string out = shell("(" + script + ") 2>&1", &status);
    if (status != 0) throw std::runtime_error("command failed (" + std::to_string(status) + "): " + script + "\n" + out);
    return out;
}

void mkdirs_or_throw(const std::string& path) { run("mkdir -p " + shell_quote(path)); }

}  // namespace

std::vector<std::string> apt_overlay_dirs() {
    // All of /var/cache: apt's and debconf's, and the installer's own note
    // of failed package scripts.
    return {"/etc", "/var/lib/apt", "/var/lib/dpkg", "/var/cache", "/var/log"};
}

std::string dpkg_architecture() {
    // The architecture goes into directory names and a Release field, so the newline that the
    // command prints has to go.
    std::string arch = run("dpkg --print-architecture");
    while (!arch.empty() && (arch.back() == '\n' || arch.back() == ' ')) arch.pop_back();
    return arch;
}

// The script saves the status before it stops the agent and exits with it, so a failed key
// generation still throws.
AptRepo::AptRepo(const std::string& root, const std::string& gnupg) : root_(root), gnupg_(gnupg) {
    mkdirs_or_throw(root_ + "/pool");
    mkdirs_or_throw(gnupg_);
    ::chmod(gnupg_.c_str(), 0700);
    // One throw-away signing key; the agent gpg starts is stopped again.
    run("export GNUPGHOME=" + shell_quote(gnupg_) +
        "; gpg --batch --quiet --passphrase '' --quick-gen-key 'QV test archive <qv@example.invalid>' ed25519 sign never"
        " && gpg --batch --quiet --export > " + shell_quote(publicKeyFile()) +
        "; status=$?; gpgconf --kill gpg-agent; exit $status");
}

void AptRepo::add(const DebSpec& package) {
    // The counter gives each package its own build tree, so two versions of one name do not mix.
    const std::string tree = root_ + "/build/" + std::to_string(built_++);
    mkdirs_or_throw(tree + "/DEBIAN");
    mkdirs_or_throw(tree + std::string(deb_files_dir));
    // Each package installs one file named after itself that holds its name and version, so the
    // installed version can be read from disk.
    write_file(tree + std::string(deb_files_dir) + "/" + package.name, package.name + " " + package.version + "\n");
    std::string control = "Package: " + package.name + "\nVersion: " + package.version +
                          "\nArchitecture: all\nMaintainer: QV tests <qv@example.invalid>\n";
    if (!package.depends.empty()) control += "Depends: " + package.depends + "\n";
    if (!package.conflicts.empty()) control += "Conflicts: " + package.conflicts + "\n";
    control += "Description: test package " + package.name + "\n";
    write_file(tree + "/DEBIAN/control", control);
    // Pairs each script name with a pointer into the spec, and an empty text means that the
    // package has no such script.
    for (const auto& script : {std::make_pair("preinst", &package.preinst), std::make_pair("postinst", &package.postinst),
                               std::make_pair("prerm", &package.prerm)}) {
        if (script.second->empty()) continue;
        const std::string path = tree + "/DEBIAN/" + script.first;
        write_file(path, "#!/bin/sh\n" + *script.second + "\n");
        ::chmod(path.c_str(), 0755);
    }
    std::string file = package.name + "_" + package.version + "_all.deb";
    // A version with an epoch has a colon: foo 1:2.0 is stored as foo_1%2.0_all.deb, while its
    // control file keeps 1:2.0.
    for (char& c : file)
        if (c == ':') c = '%';
    run("dpkg-deb --root-owner-group -Zgzip --build " + shell_quote(tree) + " " + shell_quote(root_ + "/pool/" + file) +
        " >/dev/null && rm -rf " + shell_quote(tree));
}

void AptRepo::indexes(const std::string& suite, const std::string& codename, const std::string& version) {
    const std::string dists = root_ + "/dists/" + suite;
    const std::string arch = dpkg_architecture();
    // Both indexes list the same whole pool, as the scan is not narrowed by architecture.
    for (const std::string& a : {arch, std::string("all")}) {
        mkdirs_or_throw(dists + "/main/binary-" + a);
        // Run from the archive root so that the paths in the index start with "pool/", relative to
        // the root as apt expects them.
        run("cd " + shell_quote(root_) + " && apt-ftparchive packages pool > " +
            shell_quote("dists/" + suite + "/main/binary-" + a + "/Packages"));
    }
    // The old Release and InRelease go first, so that neither is hashed into the new one and no
    // earlier signature outlives its index. The new file is written outside the scanned directory
    // and then moved in, so the scan does not meet it half-written. As the script has changed
    // directory, gnupg_ must be an absolute path.
    run("cd " + shell_quote(root_) + " && rm -f " + shell_quote("dists/" + suite + "/Release") + " " +
        shell_quote("dists/" + suite + "/InRelease") +
        " && apt-ftparchive -o APT::FTPArchive::Release::Origin=QV -o APT::FTPArchive::Release::Suite=" +
        shell_quote(suite) + " -o APT::FTPArchive::Release::Codename=" + shell_quote(codename) +
        " -o APT::FTPArchive::Release::Version=" + shell_quote(version) +
        " -o APT::FTPArchive::Release::Components=main -o APT::FTPArchive::Release::Architectures=" +
        shell_quote(arch + " all") + " release " + shell_quote("dists/" + suite) + " > " + shell_quote(gnupg_ + "/Release") +
        " && mv " + shell_quote(gnupg_ + "/Release") + " " + shell_quote("dists/" + suite + "/Release"));
}

void AptRepo::publish(const std::string& suite, const std::string& codename, const std::string& version) {
    // Must come before signing, since the signature covers the Release file written here.
    indexes(suite, codename, version);
    const std::string dists = root_ + "/dists/" + suite;
    run("export GNUPGHOME=" + shell_quote(gnupg_) + "; gpg --batch --quiet --yes --clearsign -o " +
        shell_quote(dists + "/InRelease") + " " + shell_quote(dists + "/Release") +
        "; status=$?; gpgconf --kill gpg-agent; exit $status");
}

void AptRepo::publishUnsigned(const std::string& suite, const std::string& codename, const std::string& version) {
    // Leaves the suite with a Release file but no InRelease, even if it was signed before.
    indexes(suite, codename, version);
}

void isolate_apt(const std::string& key) {
    // Leaves sources.list empty and the given key as the one in trusted.gpg.d, so the test has to
    // add its own source before apt can find a package.
    run("rm -rf /etc/apt/sources.list.d/* /etc/apt/trusted.gpg.d/* /etc/apt/trusted.gpg /etc/apt/keyrings/*"
        " /etc/apt/preferences /etc/apt/preferences.d/* /var/lib/apt/lists/*"
        " && : > /etc/apt/sources.list && cp " +
        shell_quote(key) + " /etc/apt/trusted.gpg.d/qv-test.gpg && chmod 644 /etc/apt/trusted.gpg.d/qv-test.gpg");
    struct stat st;
    if (::stat("/srv", &st) != 0) throw std::runtime_error("no /srv to put the packages' files below");
    // The packages put their files below /srv, so the tmpfs catches them there and the host's
    // directory stays untouched.
    if (!mount_tmpfs("/srv", "mode=0755")) throw std::runtime_error("cannot mount /srv");
}

}  // namespace testsupport
