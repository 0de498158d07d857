#ifndef QV_SYSTEM_PRIVATE_DIR_H
#define QV_SYSTEM_PRIVATE_DIR_H

#include <string>

namespace fileops {

// A directory of the process's own, made with mode 0700 by mkdtemp from
// `pattern` (a path ending in "XXXXXX") and removed with everything in it.
// A failure throws `error` naming the pattern and `purpose`.
class PrivateDir {
public:
    PrivateDir(const std::string& pattern, const std::string& purpose);
    ~PrivateDir();
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    std::string path;
};

// Where temporary files go: $TMPDIR when it is an absolute path, else /tmp.
std::string temp_base();

} // namespace fileops

#endif
