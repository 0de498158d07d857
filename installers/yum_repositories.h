#ifndef QV_INSTALLERS_YUM_REPOSITORIES_H
#define QV_INSTALLERS_YUM_REPOSITORIES_H

#include <set>
#include <string>

// Where the yum configurator writes the yum helper script and where the yum
// back-end runs it.
extern const char* const yum_install_path;

// What the yum back-end needs of its configurator: the ids of the product
// repositories the configurator wrote (disabled) into yum's configuration,
// which every script run enables for itself. The yum configurator
// implements it; the back-end's kind test is a cast to it.
class YumRepositories {
public:
    virtual ~YumRepositories();
    // In ascending byte order; empty until the configuration has run.
    virtual const std::set<std::string>& repositoryIds() const = 0;
};

#endif
