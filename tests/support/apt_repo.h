// Signed apt repositories built by the tests: Debian packages made with
// dpkg-deb, indexes and a Release file by apt-ftparchive, signed with a
// throw-away gpg key, and an apt made to see only them. Meant for bodies run
// through run_overlaid over the apt and dpkg directories (see
// apt_overlay_dirs), where nothing reaches the machine's real apt state.
#ifndef QV_TESTS_SUPPORT_APT_REPO_H
#define QV_TESTS_SUPPORT_APT_REPO_H

#include <string>
#include <vector>

namespace testsupport {

// The directories an apt or dpkg run writes below, for
// OverlayOptions::dirs: /etc, /var/lib/apt, /var/lib/dpkg, /var/cache/apt,
// /var/cache/debconf and /var/log.
std::vector<std::string> apt_overlay_dirs();

// Where the tests' packages put their files ("/srv/qv"); see isolate_apt.
extern const char* const deb_files_dir;

// One package to build.
struct DebSpec {
    std::string name;
    std::string version;
    std::string depends;    // the Depends field, or empty
    std::string conflicts;  // the Conflicts field, or empty
    std::string preinst;    // shell text of a preinst script, or empty
    std::string postinst{};  // shell text of a postinst script, or empty
    std::string prerm{};     // shell text of a prerm script, or empty
};

// A repository below one directory: packages in "pool/", indexes in
// "dists/<suite>/main/binary-<arch>/" (the machine's architecture and
// "all"), a Release with Origin, Suite, Codename and Version, and an
// InRelease signed with the key of `GpgKey`.
class AptRepo {
public:
    // `root` is the repository's top (made when missing); `gnupg` a short
    // directory path for the signing key's home (gpg's socket lives there).
    AptRepo(const std::string& root, const std::string& gnupg);

    // Builds the package file into the pool. Throws std::runtime_error.
    void add(const DebSpec& package);
    // Writes the indexes and the signed Release of the suite.
    void publish(const std::string& suite, const std::string& codename, const std::string& version);
    // Writes the indexes and a Release without any signature.
    void publishUnsigned(const std::string& suite, const std::string& codename, const std::string& version);

    // The public key, in the binary form apt's trusted.gpg.d takes.
    std::string publicKeyFile() const { return gnupg_ + "/public.gpg"; }
    const std::string& root() const { return root_; }

private:
    void indexes(const std::string& suite, const std::string& codename, const std::string& version);

    std::string root_;
    std::string gnupg_;
    int built_ = 0;
};

// Inside a private mount namespace with apt_overlay_dirs overlaid: makes
// apt see none of the machine's sources and trust only `key` (empties the
// source lists, the trusted keys and the downloaded indexes), and puts a
// fresh tmpfs over deb_files_dir. Throws std::runtime_error.
void isolate_apt(const std::string& key);

// The machine's dpkg architecture ("amd64", ...).
std::string dpkg_architecture();

} // namespace testsupport

#endif
