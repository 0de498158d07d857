#ifndef QV_INSTALLERS_APT_SOURCES_H
#define QV_INSTALLERS_APT_SOURCES_H

// What the apt back-end needs of its configurator: the apt configurator
// (configurators/) implements it, and the back-end recognises its
// configurator by this interface.
class AptSources {
public:
    virtual ~AptSources() {}
    // Some line of "apt-cache policy" named a "cdrom://" source.
    virtual bool isCdromSourceFound() const = 0;
};

#endif
