#ifndef QV_INSTALLERS_APT_SOURCES_H
#define QV_INSTALLERS_APT_SOURCES_H

// What the apt back-end needs of its configurator: the apt configurator
// (configurators/) implements it, and the back-end recognises its
// configurator by this interface.
#include <string>

class AptSources {
public:
    virtual ~AptSources() {}
    // Some line of "apt-cache policy" named a "cdrom://" source.
    virtual bool isCdromSourceFound() const = 0;
    // The lines of the last "apt-get update" on repository signatures (a
    // missing key, a repository not signed or badly signed); empty when it
    // said nothing of them.
    virtual std::string signatureComplaints() const { return std::string(); }
};

#endif
