#ifndef QV_INSTALLERS_APT_SOURCES_H
#define QV_INSTALLERS_APT_SOURCES_H

// What the apt back-end needs of its configurator: the apt configurator
// (configurators/) implements it, and the back-end recognises its
// configurator by this interface.
#include <string>
#include <vector>

class AptSources {
public:
    virtual ~AptSources() {}
    // Some line of "apt-cache policy" named a "cdrom://" source.
    virtual bool isCdromSourceFound() const = 0;
    // The lines of the last "apt-get update" on repository signatures (a
    // missing key, a repository not signed or badly signed); empty when it
    // said nothing of them.
    virtual std::string signatureComplaints() const { return std::string(); }
    // The lines of apt-get's `output` that say it failed to fetch a file of
    // the update source's repositories (the source away, refusing, or
    // without the file), one per line, each ending in "\n"; empty when
    // there is none.
    virtual std::string sourceFetchFailures(const std::string& output) const {
        (void)output;
        return std::string();
    }
    // The same lines of the last "apt-get update" that read the update
    // source's repositories; empty when it fetched them.
    virtual std::string sourceUpdateFailures() const { return std::string(); }
    // The update source as the operator knows it (without its login).
    virtual std::string updateSourceName() const { return std::string(); }
    // Whether apt-get reads the product's repositories over the network
    // (not from a local folder).
    virtual bool networkSource() const { return false; }
    // The addresses of the product's source lines that apt reads over the
    // network in this run, as the lines write them; none for a local
    // source.
    virtual std::vector<std::string> sourceAddresses() const { return std::vector<std::string>(); }
};

#endif
