#include "system/private_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/error.h"

namespace fileops {

PrivateDir::PrivateDir(const std::string& pattern, const std::string& purpose) {
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        const int reason = errno;
        throw error(class_system, rep_again, sys_stable, supp_maybe)
            << "Unable to make a working directory " + pattern + " for " + purpose + ": " + std::strerror(reason);
    }
    path = buffer.data();
}

PrivateDir::~PrivateDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path, ignored);
}

std::string temp_base() {
    const char* base = std::getenv("TMPDIR");
    return base && base[0] == '/' ? base : "/tmp";
}

} // namespace fileops
