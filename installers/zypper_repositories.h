#ifndef QV_INSTALLERS_ZYPPER_REPOSITORIES_H
#define QV_INSTALLERS_ZYPPER_REPOSITORIES_H

#include <string>
#include <vector>

// What the zypper back-end needs of its configurator: the aliases of the
// product's repositories registered with zypper for the run, which the
// back-end refreshes on their own before it resolves. The zypper
// configurator implements it; the back-end's kind test is a cast to it.
class ZypperRepositories {
public:
    virtual ~ZypperRepositories();
    // In registration order; empty until the configuration has run.
    virtual std::vector<std::string> productRepositoryIds() const = 0;
};

#endif
