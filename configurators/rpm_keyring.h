#ifndef QV_CONFIGURATORS_RPM_KEYRING_H
#define QV_CONFIGURATORS_RPM_KEYRING_H

#include <string>
#include <vector>

// Whether the package tools' own signature checks are switched on for the
// product's repositories: when the update source is authenticated by its
// signed index, its repositories are signed with the same key (rpm-md
// "repomd.xml.asc", signed packages) and a tool takes from them only what
// that key signed. A source trusted by HTTPS or as a root-only directory
// is trusted by the way it is reached; one accepted unauthenticated is not
// checked at all.
bool sourceRepositoriesSigned();

// The source's key in rpm's keyring for the length of a run, so that the
// tools which check signatures against it (zypper, yum, up2date) accept
// what the update source's key signed. Only key files of the trusted key
// folder that only root may change are used and, when the source's index
// verified, only those holding the key that signed it. Nothing a
// repository offers is ever imported. Each key is recorded on disk before
// it is added (record_file), so that one a killed run left behind is
// erased by the next start; removeImported erases the run's keys, keys
// that were there before stay.
class RpmKeyring {
public:
    // Imports each key file ("*.asc" armoured, "*.gpg" binary) whose key
    // rpm does not hold yet: all or nothing, as each file is tried on a
    // scratch database before any key is added. Throws `error` naming the
    // file when one cannot be imported, or when the folder holds none.
    void importSourceKeys();
    // Erases what importSourceKeys added; a failure is logged.
    void removeImported();
    // Erases the keys that a run which did not end recorded; a failure is
    // logged. For the start of a run, under the installer's lock.
    static void removeLeftovers();

    // The root-only file of the keys a run added to rpm's keyring
    // ("rpm-keys" beside the folder of trusted keys).
    static std::string recordFile();
    // The key files for the tools, sorted.
    static std::vector<std::string> keyFiles();
    // The "file://" URLs of the key files, blank-separated (yum's gpgkey=).
    static std::string keyUrls();
    // The armoured form of a binary OpenPGP public key block.
    static std::string armor(const std::string& binary);

    const std::vector<std::string>& imported() const { return imported_; }

private:
    std::vector<std::string> imported_;  // "gpg-pubkey-<id>-<time>" labels
    std::vector<std::string> recorded_;  // the labels this keyring put into the record
};

#endif
