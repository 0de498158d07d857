/*
 * Makes working directories that belong to one run, fills and reads them, and clears them away,
 * including those a killed run left behind. A base folder is chosen first: $TMPDIR or /tmp where
 * its ownership and modes pass, else a run folder of root's own. Each PrivateDir holds a shared
 * flock on its directory while it lives, and the clean-up takes an exclusive one without waiting,
 * so the lock alone tells a directory in use from a left-over. Files are reached through the open
 * directory descriptor rather than by path, and removal checks that a name still means the
 * directory held open before it goes.
 */
#include "system/private_dir.h"

#include "system/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "system/fileops.h"
#include "system/opsys.h"

namespace fileops {

// Read anew at each call of own_run_folder, so a change holds at once for new directories and for
// the clean-up alike.
std::string private_fallback;

std::string own_run_folder() {
    if (!private_fallback.empty()) return private_fallback;
    // FreeBSD has no /run: its run-time files go to /var/run.
    return Opsys()->name == "FreeBSD" ? "/var/run/quorvance_installer" : "/run/quorvance_installer";
}

// The clean-up knows a left-over only by these beginnings: a PrivateDir whose pattern starts with
// none of them stays behind when its run is killed.
const std::vector<std::string> private_prefixes = {"qv-repos-", "qv-mirror-", "qv-rpm-keys-", "qv-index-",
                                                    "qv-dpkg-", "qv-up2date-"};

namespace {

// The errno value comes in as `reason`, so that a caller can save it before a close that might
// change it.
error dir_error(const std::string& what, const std::string& purpose, int reason) {
    return error(class_system, rep_again, sys_stable, supp_maybe)
           << "Unable to make a working directory " + what + " for " + purpose + ": " + std::strerror(reason);
}

// Both numbers are needed, since an inode number is unique only within its file system.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` is one the installer gives its private directories.
bool private_name(const std::string& name) {
    // The 6 is the length of the ending that mkdtemp fills in: "qv-repos-" has 9 characters, so
    // "qv-repos-Ab12Cd" with 15 matches, while "qv-repos-old" does not.
    for (const std::string& prefix : private_prefixes)
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// Looks only at the direct entries of `base`, and works from one descriptor of it, so that every
// step concerns the same folder even if the path is renamed meanwhile. A base that cannot be
// opened is passed over silently.
void remove_leftovers_in(const std::string& base) {
    const int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (base_fd < 0) return;
    std::vector<std::string> names;
    // closedir closes the descriptor that fdopendir was given, so it gets a duplicate and base_fd
    // stays usable. The names are gathered first, so that nothing is removed while the folder is
    // being read.
    if (DIR* d = ::fdopendir(::fcntl(base_fd, F_DUPFD_CLOEXEC, 0))) {
        while (const dirent* e = ::readdir(d))
            if (private_name(e->d_name)) names.push_back(e->d_name);
        ::closedir(d);
    }
    for (const std::string& name : names) {
        struct stat entry, held;
        // Only a real directory of root's is considered; a link or another user's directory with a
        // fitting name is left alone. What is seen here is compared below with what was opened, in
        // case the name changed hands in between.
        if (::fstatat(base_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode) ||
            entry.st_uid != 0)
            continue;
        const int fd = ::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A directory a living run holds is that run's.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 || !same_file(entry, held)) {
            ::close(fd);
            continue;
        }
        // The exclusive lock is kept until the removal is over: a PrivateDir constructor that has
        // just made this directory waits in its flock meanwhile, then finds the directory gone and
        // makes another.
        const std::string path = base + "/" + name;
        if (remove_tree_at(base_fd, name, fd))
            Log(1) << "The working directory " << path << " that an earlier run left is removed." << std::endl;
        else
            Log(1) << "Warning: the working directory " << path << " that an earlier run left cannot be removed."
                   << std::endl;
        ::close(fd);
    }
    ::close(base_fd);
}

} // namespace

// Empties the directory open as `dir` depth first, then removes its name from `parent`. A failure
// does not stop the walk: as much as possible goes, and false tells that something failed. Both
// descriptors stay the caller's to close, and each level of nesting holds one more open.
bool remove_tree_at(int parent, const std::string& name, int dir) {
    bool removed = true;
    std::vector<std::string> names;
    if (DIR* d = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0))) {
        while (const dirent* e = ::readdir(d)) {
            const std::string entry = e->d_name;
            if (entry != "." && entry != "..") names.push_back(entry);
        }
        ::closedir(d);
    } else {
        removed = false;
    }
    for (const std::string& entry : names) {
        struct stat st;
        if (::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing counts as removed.
            removed = removed && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int below = ::openat(dir, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (below < 0) {
                removed = false;
                continue;
            }
            // The call stands before `&& removed`: the other way round, one earlier failure would
            // skip this whole subtree.
            removed = remove_tree_at(dir, entry, below) && removed;
            ::close(below);
        } else if (::unlinkat(dir, entry.c_str(), 0) != 0 && errno != ENOENT) {
            removed = false;
        }
    }
    // The name goes only while it still names this directory.
    struct stat own, named;
    if (::fstat(dir, &own) != 0 || ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(own, named))
        return false;
    // Tried even after a failure; the system refuses to remove a directory that still has entries.
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 && removed;
}

// `pattern` is a full path that ends in XXXXXX, as mkdtemp requires; it writes the name in place,
// hence the writable copy with its closing NUL.
PrivateDir::PrivateDir(const std::string& pattern, const std::string& purpose) : purpose_(purpose) {
    for (int attempt = 0;; ++attempt) {
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) throw dir_error(pattern, purpose, errno);
        path = buffer.data();
        fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) throw dir_error(path, purpose, errno);
        // Held from here on; the next start's clean-up may have taken the
        // directory in the moment between its making and this lock.
        struct stat own, named;
        // The lock call waits for a clean-up that holds the directory. Getting the lock is not
        // enough, as a removed directory can still be locked through its descriptor: the link
        // count and the path must show that it still exists.
        if (::flock(fd_, LOCK_SH) == 0 && ::fstat(fd_, &own) == 0 && own.st_nlink > 0 &&
            ::lstat(path.c_str(), &named) == 0 && same_file(own, named))
            return;
        const int reason = errno;
        ::close(fd_);
        fd_ = -1;
        // The third failed attempt (0, 1, 2) gives up. EEXIST stands in when errno is 0, since a
        // mismatch of the two directories is no failed call and sets none.
        if (attempt == 2) throw dir_error(path, purpose, reason ? reason : EEXIST);
    }
}

PrivateDir::~PrivateDir() {
    // Withdrawn before it is closed, because the system may give a closed number to another file
    // at once.
    for (int fd : handed_) {
        child_process::withdraw(fd);
        ::close(fd);
    }
    if (fd_ < 0) return;
    const std::string::size_type slash = path.rfind('/');
    // "/tmp/qv-index-Ab12Cd" is split into "/tmp" and "qv-index-Ab12Cd"; a directory directly
    // under the root has its slash at 0 and would otherwise get an empty parent.
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd >= 0) {
        if (!remove_tree_at(parent_fd, path.substr(slash + 1), fd_))
            Log(1) << "Warning: the working directory " << path << " cannot be removed completely." << std::endl;
        ::close(parent_fd);
    }
    ::close(fd_);
}

// The name must be new: O_EXCL makes a second write of the same name fail with EEXIST. After a
// failed write the partial file stays until the directory is removed.
void PrivateDir::write(const std::string& name, const std::string& text) const {
    const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const auto failed = [&](int reason) {
        return error(class_system, rep_again, sys_stable, supp_maybe)
               << "Unable to write " + path + "/" + name + " for " + purpose_ + ": " + std::strerror(reason);
    };
    if (fd < 0) throw failed(errno);
    if (write_all(fd, text.data(), text.size()) != 0) {
        const int reason = errno;
        ::close(fd);
        throw failed(reason);
    }
    // Some file systems report a failed write only at the close, so its result counts too.
    if (::close(fd) != 0) throw failed(errno);
}

// Returns the whole content, held in memory; an empty file gives "". A link as the last part of
// the name is refused.
std::string PrivateDir::read(const std::string& name) const {
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const auto failed = [&](int reason) {
        return error(class_system, rep_again, sys_stable, supp_maybe)
               << "Unable to read " + path + "/" + name + " for " + purpose_ + ": " + std::strerror(reason);
    };
    if (fd < 0) throw failed(errno);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read before any data came is no failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int reason = errno;
            ::close(fd);
            throw failed(reason);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The returned path, such as "/proc/self/fd/7", is resolved by whichever process opens it, so it
// works only where the descriptor was inherited under the same number, and in this process only
// until the destructor closes it.
std::string PrivateDir::handOn(const std::string& name) {
    // Inherited by the commands the process starts while the object lives.
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        throw error(class_system, rep_again, sys_stable, supp_maybe)
              << "Unable to open " + path + "/" + name + " for " + purpose_ + ": " + std::strerror(errno);
    handed_.push_back(fd);
    child_process::hand_on(fd);
    return "/proc/self/fd/" + std::to_string(fd);
}

// A command that outlives a killed installer keeps this shared lock through its inherited
// descriptor, so the next start's clean-up leaves the directory alone until that command ends too.
void PrivateDir::holdForChildren() {
    // A description of its own (the lock goes with the description), not
    // close-on-exec: the commands the process starts while the object lives
    // inherit it.
    const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY);
    const int reason = fd < 0 ? errno : ::flock(fd, LOCK_SH) != 0 ? errno : 0;
    if (reason != 0) {
        if (fd >= 0) ::close(fd);
        throw error(class_system, rep_again, sys_stable, supp_maybe)
              << "Unable to hold " + path + " for " + purpose_ + ": " + std::strerror(reason);
    }
    handed_.push_back(fd);
    child_process::hand_on(fd);
}

namespace {

// $TMPDIR (when an absolute path, else /tmp) where it does, else the
// private fallback. With `own`, the folder itself must be writable by no
// one else (a sticky folder others write in does not do).
std::string base_for(bool own) {
    const char* given = std::getenv("TMPDIR");
    // A relative value such as "tmp/x" is ignored in favour of /tmp. Closing slashes are then cut,
    // "/var/tmp//" to "/var/tmp", but "/" itself is kept.
    std::string base = given && given[0] == '/' ? given : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string fault = unsafe_above(base);
    // With root as owner, mode 1777 passes for working directories, as the sticky bit keeps others
    // from renaming them, but fails with `own`; 0777 fails both ways and 0755 passes both. lstat
    // makes a link count as "not a directory".
    if (fault.empty()) {
        struct stat st;
        if (::lstat(base.c_str(), &st) != 0)
            fault = base + ": " + std::strerror(errno);
        else if (!S_ISDIR(st.st_mode))
            fault = base + ": not a directory";
        else if (st.st_uid != 0)
            fault = base + ": not owned by root";
        else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && own)
            fault = base + ": writable by group or others";
        else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
            fault = base + ": writable by group or others, and not sticky";
    }
    if (fault.empty()) return base;
    const std::string fallback = own_run_folder();

    {
        // Told once per directory and use, whichever thread asks.
        static std::mutex lock;
        // One entry for each value of `own`, holding the last base told of, so a changed TMPDIR is
        // reported again.
        static std::string told[2];
        const std::lock_guard<std::mutex> held(lock);
        if (told[own] != base) {
            if (own)
                Log(2) << "Others may write in the temporary directory " << base << " (" << fault
                       << "): the commands of the update source get " << fallback << " as their TMPDIR."
                       << std::endl;
            else
                Log(2) << "Others may rename what is made in the temporary directory " << base << " (" << fault
                       << "): the installer's working directories go to " << fallback << "." << std::endl;
            told[own] = base;
        }
    }
    const std::string above = unsafe_above(fallback);
    // Made only when the folders above it pass. One that exists already is accepted here, since
    // the check that follows judges old and new alike.
    if (above.empty() && ::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST)
        throw dir_error(fallback, "the installer's working directories", errno);
    const std::string own_fault = above.empty() ? unsafe_for_root(fallback, true) : above;
    if (!own_fault.empty())
        throw error(class_system, rep_none, sys_stable, supp_maybe)
              << "The installer's working directories cannot go to " + fallback + ": " + own_fault +
                     ". It must be a directory owned by root and writable by no one else, as every directory "
                     "above it.";
    return fallback;
}

} // namespace

std::string temp_base() { return base_for(false); }

std::string private_temp() { return base_for(true); }

// An error in choosing the base is logged rather than passed on, so a failed clean-up does not
// stop the caller.
void remove_leftovers() {
    try {
        const std::string base = temp_base();
        remove_leftovers_in(base);
        struct stat st;
        // An earlier run may have fallen back to this folder although the present base passes, so
        // both are searched, but a shared one only once. The folder is not created just to be
        // searched.
        const std::string fallback = own_run_folder();
        if (base != fallback && ::lstat(fallback.c_str(), &st) == 0 &&
            unsafe_above(fallback, true).empty())
            remove_leftovers_in(fallback);
    } catch (const error& e) {
        Log(1) << "Warning: " << e.message() << std::endl;
    }
}

} // namespace fileops
