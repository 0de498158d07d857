#ifndef QV_SYSTEM_DISKSPACE_H
#define QV_SYSTEM_DISKSPACE_H

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// One file system met while measuring: the requested directories on it, in
// the order given, and its free space for unprivileged users in KiB.
struct fs_space_t {
    std::vector<std::string> dirs;
    uint64_t free_kb;
};

// Appends one record per file system of `dirs` to `result`. A directory whose
// file system cannot be asked is logged and left out.
void get_free_space(const std::vector<std::string>& dirs, std::vector<fs_space_t>& result);

// Compares each file system's free space with the sum of what its
// directories need (`required`: directory -> KiB), writes the report in the
// operator's language to `report` and answers whether everything fits.
// `short_dirs`, when given, receives the directories on the file systems
// that are short of space.
bool check_disk_space(const std::map<std::string, int>& required, std::ostream& report,
                      std::vector<std::string>* short_dirs = nullptr);

#endif
