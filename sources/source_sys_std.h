#ifndef QV_SOURCES_SOURCE_SYS_STD_H
#define QV_SOURCES_SOURCE_SYS_STD_H

#include <string>

// The products installed without a package manager. Their installed
// version is kept in the product's own version file.
class SourceSysStd {
public:
    static const char* const torviVersionFile;      // "/usr/local/tvx/version"
    static const char* const loomsmithVersionFile;  // "/opt/loomsmith/.version"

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
};

#endif
