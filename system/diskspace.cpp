/*
 * Measures free space per file system and weighs it against what an installation needs there.
 * check_disk_space hands the directory names to get_free_space, which groups them by file system,
 * and then sums the needs of each group, because directories on one file system draw on the same
 * space. Sizes are in KiB throughout and become MiB only in the report.
 */
#include "system/diskspace.h"

#include <cerrno>
#include <cstring>
#include <sys/statfs.h>

#include <boost/format.hpp>

#include "common/log.h"
#include "messages/messages.h"

void get_free_space(const std::vector<std::string>& dirs, std::vector<fs_space_t>& result) {
    // ids[k] identifies the file system of result[k]: check_disk_space passes an empty result, and
    // both lists grow together.
    std::vector<fsid_t> ids;
    for (const std::string& dir : dirs) {
        struct statfs st;
        if (::statfs(dir.c_str(), &st) != 0) {
            const int err = errno;  // the catalogue lookup may log and change errno
            Log(0) << Messages::get("err_get_free_space") << std::strerror(err) << std::endl;
            // Skipped before either list grows, so their indexes stay in step.
            continue;
        }
        size_t k = 0;
        while (k < ids.size() && std::memcmp(&ids[k], &st.f_fsid, sizeof(fsid_t)) != 0) ++k;
        if (k < ids.size()) {
            result[k].dirs.push_back(dir);
            continue;
        }
        fs_space_t fs;
        fs.dirs.push_back(dir);
        // Whole steps of the block size, in 64 bits: a file system of
        // several TiB must not wrap around to look nearly full.
        fs.free_kb = (static_cast<uint64_t>(st.f_bavail) / 1024) * static_cast<uint64_t>(st.f_bsize);
        result.push_back(fs);
        ids.push_back(st.f_fsid);
    }
}

bool check_disk_space(const std::map<std::string, int>& required, std::ostream& report,
                      std::vector<std::string>* short_dirs) {
    std::vector<std::string> dirs;
    // The names are the map's own keys, so each find() below has an entry to return.
    for (const auto& entry : required) dirs.push_back(entry.first);
    std::vector<fs_space_t> filesystems;
    get_free_space(dirs, filesystems);

    bool enough = true;
    for (const fs_space_t& fs : filesystems) {
        report << Messages::get("diskspace_page_required_in_dirs");
        // Summed in 64 bits, since several 32-bit sizes together may exceed 32 bits.
        uint64_t total = 0;
        for (const std::string& dir : fs.dirs) {
            const uint32_t size = static_cast<uint32_t>(required.find(dir)->second);
            // A directory that needs nothing gets no line in the report and is not named as short
            // below.
            if (size == 0) continue;
            report << boost::format(Messages::get("diskspace_page_dir_required")) % dir %
                          (static_cast<double>(size) / 1024);
            total += size;
        }
        report << boost::format(Messages::get("diskspace_page_total_required")) %
                      (static_cast<double>(total) / 1024) % (static_cast<double>(fs.free_kb) / 1024);
        // An exact fit is enough. With 3072 KiB needed and 2048 free, the report asks for 1.0 MiB
        // more; the unsigned subtraction is reached only when the need is larger.
        if (fs.free_kb < total) {
            enough = false;
            if (short_dirs)
                for (const std::string& dir : fs.dirs)
                    if (required.find(dir)->second != 0) short_dirs->push_back(dir);
            report << boost::format(Messages::get("diskspace_page_need_free")) %
                          (static_cast<double>(total - fs.free_kb) / 1024);
        }
        report << std::endl;
    }
    return enough;
}
