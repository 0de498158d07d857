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

// The keys of the trusted key folder (the installer's trusted.gpg.d) in
// rpm's keyring for the length of a run, so that the tools which check
// signatures against it (zypper, yum, up2date) accept what the update
// source's key signed. Nothing a repository offers is ever imported; the
// keys imported here are erased again by removeImported, keys that were
// there before stay.
class RpmKeyring {
public:
    // Imports each key file ("*.asc" armoured, "*.gpg" binary) of the
    // folder that rpm does not hold yet. Throws `error` when a key cannot
    // be imported or the folder holds none.
    void importSourceKeys();
    // Erases what importSourceKeys added; a failure is logged.
    void removeImported();

    // The key files of the trusted key folder, sorted.
    static std::vector<std::string> keyFiles();
    // The "file://" URLs of the key files, blank-separated (yum's gpgkey=).
    static std::string keyUrls();
    // The armoured form of a binary OpenPGP public key block.
    static std::string armor(const std::string& binary);

    const std::vector<std::string>& imported() const { return imported_; }

private:
    std::vector<std::string> imported_;  // "gpg-pubkey-<id>-<time>" labels
};

#endif
