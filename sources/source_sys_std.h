#ifndef QV_SOURCES_SOURCE_SYS_STD_H
#define QV_SOURCES_SOURCE_SYS_STD_H

#include <functional>
#include <string>
#include <vector>

#include "sources/source.h"

class Package;

// The products installed without a package manager. Their installed
// version is kept in the product's own version file; the source adds, as
// installed packages, the packages of their components that are not newer
// than that version.
class SourceSysStd : public Source {
public:
    // What the source needs of the component tree: each component's product
    // id and its packages, in tree order. The component manager implements
    // it; this library does not know the tree itself.
    class ComponentTree {
    public:
        typedef std::function<void(const std::string& product_id, const std::vector<Package*>& packages)>
            component_fn;
        virtual void forEachComponent(const component_fn& fn) const = 0;

    protected:
        ~ComponentTree() = default;
    };

    static const char* const torviVersionFile;      // "/usr/local/tvx/version"
    static const char* const loomsmithVersionFile;  // "/opt/loomsmith/.version"

    // `components` is not owned; a null tree makes the brief load fail.
    SourceSysStd(Repository* repository, const ComponentTree* components);

    // Value 1, "-" and value 4 of the control panel file's first line; ""
    // when the file cannot be opened. Fewer than four values throw
    // "err_bad_prodverfile".
    static std::string readTorviVersion();
    // The first word of the site builder's file; "" when it is missing.
    static std::string readLoomsmithVersion();
    // The installed version of a product ("torvi", ids beginning with
    // "TORVI", "loomsmith") cut before its first "-", or "". On FreeBSD a
    // control panel newer than 8.2.0 is not reported.
    static std::string getProductVersion(const std::string& product_id, const std::string& os_name);

protected:
    void doGetBrief() override;
    void doGetFull() override {}

private:
    const ComponentTree* componentManager;
};

#endif
