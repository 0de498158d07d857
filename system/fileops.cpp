/*
 * Gives the installer its file operations: splitting paths, asking about files, copying and
 * replacing them, and judging whether others could alter a path that root relies on. New content
 * for write_private_file and copy_file goes into a TemporaryFile beside the target, gets its
 * permissions, is forced to disk and only then renamed over the target, so a failure on the way
 * leaves the old file in place. The Descriptor and TemporaryFile objects clean up when an error is
 * thrown. Most failures are thrown; the small query functions answer with a value instead. The
 * home directory is looked up once and then kept for the process.
 */
#include "system/fileops.h"

#include <atomic>
#include <climits>
#include <vector>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/path_parts.h"
#include "system/secrets.h"
#include "system/utils.h"

namespace fs = boost::filesystem;

namespace {

// The errors of the byte copy: class system, try again later.
error copy_error(const char* key, const std::string& path, int err, const char* prefix = "") {
    // Callers pass errno as an argument, so it is read before the message lookup can change it.
    // The prefix names the step that failed, such as "[fsync] ".
    error e(class_system, rep_again, sys_stable, supp_maybe);
    e << prefix << (message_format(key) % path % std::strerror(err));
    return e;
}

// A descriptor closed when it goes, unless closed or released before.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        // A failure of this close goes unreported, which is why the copying code calls close()
        // itself on the way to success.
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now; returns close's result (errno set on failure).
    int close() {
        int fd = fd_;
        // Given up before the close, even if that fails: the number may be reused at once, and a
        // second close from the destructor would hit someone else's file.
        fd_ = -1;
        return ::close(fd);
    }

private:
    int fd_;
};

// Copies everything from `in` to `out`, forces `out` to disk and closes both.
// `source` and `target` name the files in the errors.
void transfer(Descriptor& in, const std::string& source, Descriptor& out, const std::string& target) {
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data came; nothing is lost by asking again.
            if (errno == EINTR) continue;
            throw copy_error("err_fileread2", source, errno);
        }
        if (n == 0) break;
        if (fileops::write_all(out.get(), buffer, static_cast<size_t>(n)) != 0)
            throw copy_error("err_filewrite2", target, errno);
    }
    // fsync must come before the close, while the descriptor is still open, and before any rename
    // by the caller, so that the new name does not appear ahead of its data.
    if (::fsync(out.get()) != 0) throw copy_error("err_filewrite2", target, errno, "[fsync] ");
    if (out.close() != 0) throw copy_error("err_filewrite2", target, errno, "[close] ");
    if (in.close() != 0) throw copy_error("err_fileread2", source, errno, "[close] ");
}

// Removes a temporary file unless the work that made it was committed.
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile() {
        // An empty path means that nothing was created or that commit() was called.
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Creates a new file named after `beside` in the same directory; -1 with
    // errno set on failure.
    int create(const std::string& beside) {
        static std::atomic<unsigned> counter(0);
        for (int attempt = 0; attempt < 100; ++attempt) {
            // The process id keeps processes apart and the atomic counter keeps threads apart:
            // process 412 copying to "/etc/a" starts with "/etc/a.qvtmp.412.1". Staying in the
            // target's directory keeps the later rename within one directory.
            std::string name = beside + ".qvtmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
            // O_EXCL makes the open fail if the name exists in any form, a symbolic link included,
            // so no existing file is written through. The 0666 is cut by the umask; callers set
            // the real mode with fchmod.
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                path_ = name;
                return fd;
            }
            // Only a taken name, such as one left by an earlier process with the same id, is worth
            // another number. Other errors would come back for each name.
            if (errno != EEXIST) return -1;
        }
        errno = EEXIST;
        return -1;
    }
    const std::string& path() const { return path_; }
    // Called once the rename has succeeded: the temporary name is gone, and the destructor must
    // not unlink whatever may take it later.
    void commit() { path_.clear(); }

private:
    std::string path_;
};

} // namespace

namespace fileops {

// Returns 0 once all bytes are written, or -1 with errno set, in which case part of the data may
// already be in the file. A length of 0 succeeds without a write.
int write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            // Zero bytes written is treated as an error, since retrying could loop for ever, and
            // errno is set because write did not set it.
            errno = EIO;
            return -1;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}


// stat follows links, so a link that leads nowhere counts as absent. An error that leaves the
// question open, such as a folder that may not be searched, counts as present, so that rename does
// not take the name for free.
bool present(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    return errno != ENOENT && errno != ENOTDIR;
}

// "/a/b" gives "/a", but both "/a" and "a" give the empty text: a caller cannot tell the root
// folder from no folder at all. A trailing slash counts, so "/a/b/" gives "/a/b".
std::string dirname(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::string();
    return path.substr(0, slash);
}

// A path that ends in a slash has an empty last part: "/a/b/" gives "".
std::string basename(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    return path.substr(slash + 1);
}

std::string dir_part(const std::string& path) {
    return dirname(path);
}

std::string file_part(const std::string& path) {
    return basename(path);
}

std::string path_string(const std::string& path) {
    return path;
}

// Splits at slashes and drops empty parts and ".", so "/a//./b" gives "a", "b". A ".." is kept,
// because what it means depends on links that only a walk such as unsafe_above can follow.
std::vector<std::string> path_parts(const std::string& path) {
    std::vector<std::string> parts;
    for (std::string::size_type start = 0; start <= path.size();) {
        std::string::size_type slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        // At the last part slash equals the size, so start passes it and the loop ends.
        start = slash + 1;
    }
    return parts;
}

bool exists(const std::string& name) {
    Log log(3);
    log << "fileops::exists: " << secrets::mask_url_credentials(name);
    // Names of remote files are answered with no before the file system is asked.
    if (starts_with(name, "http://") || starts_with(name, "ftp://")) {
        log << "no (not local)" << std::endl;
        return false;
    }
    bool yes = present(name);
    log << (yes ? " - yes" : " - no") << std::endl;
    return yes;
}

bool is_file(const std::string& path) {
    try {
        fs::file_status st = fs::status(fs::path(path));
        // Anything that exists and is no directory counts, devices and sockets included; links are
        // followed.
        return fs::exists(st) && !fs::is_directory(st);
    } catch (const fs::filesystem_error& e) {
        Log(3) << e.what() << std::endl;
        return false;
    }
}

bool is_directory(const std::string& path) {
    boost::system::error_code ec;
    fs::file_status st = fs::status(fs::path(path), ec);
    // The error code form of status is used so that a failure is logged and answered with false
    // instead of thrown.
    if (ec) {
        Log(3) << fs::filesystem_error("boost::filesystem::is_directory", fs::path(path), ec).what() << std::endl;
        return false;
    }
    return fs::is_directory(st);
}

uint32_t file_size(const std::string& path) {
    return static_cast<uint32_t>(fs::file_size(fs::path(path)));
}

std::time_t last_write_time(const std::string& path) {
    return fs::last_write_time(fs::path(path));
}

void rename(const std::string& from, const std::string& to) {
    Log(3) << "fileops::rename(" << from << ", " << to << ")" << std::endl;
    // The system's rename would silently replace an existing file, so a taken target is raised as
    // EEXIST here. copy_file, which means to replace its target, calls the system's rename
    // directly.
    if (present(to)) {
        throw fs::filesystem_error("boost::filesystem::rename", fs::path(from), fs::path(to),
                                   boost::system::error_code(EEXIST, boost::system::system_category()));
    }
    fs::rename(fs::path(from), fs::path(to));
}

std::uintmax_t remove_all(const std::string& path) {
    Log(3) << "fileops::remove_all(" << path << ")" << std::endl;
    return fs::remove_all(fs::path(path));
}

void remove(const std::string& path) {
    Log(3) << "fileops::remove(" << path << ")" << std::endl;
    // A path that is not there is already the wanted result.
    if (!present(path)) return;
    // False means that the path vanished between the check and the removal, hence ENOENT in the
    // message. A directory that is not empty makes fs::remove throw by itself.
    if (!fs::remove(fs::path(path))) {
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_rmfile2") % path % std::strerror(ENOENT));
    }
}

// Makes the directory with all missing parents. False means that something of that name was there
// already, whatever its kind; true means that the path was worked through, even if another process
// made parts of it meanwhile.
bool create_directory(const std::string& path) {
    Log(3) << "fileops::create_directory(" << path << ")" << std::endl;
    if (exists(path)) return false;

    auto make = [&path](const std::string& candidate) {
        if (::mkdir(candidate.c_str(), 0755) == 0) return;
        // Kept because the stat below may change errno.
        const int err = errno;
        // A directory already there serves, whether it was there before or
        // another run (a status query beside an installation) has just
        // made it.
        struct stat st;
        if (err == EEXIST && ::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        Log(1) << "Can't create directory " << path << ": error in create " << candidate << ": "
               << std::strerror(err) << std::endl;
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_mkdir") % path % std::strerror(err));
    };

    // Starts at 1 to pass over a leading slash. For "/opt/a/b" the loop makes "/opt" and "/opt/a",
    // and the line after it makes the whole path; for "/opt/a/" the loop has already made the last
    // one.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/') make(path.substr(0, i));
    }
    if (!path.empty() && path.back() != '/') make(path);
    return true;
}

// Writes into the target itself, so an existing target keeps its owner, mode and links, but a
// failure halfway leaves it incomplete. The two must be different files, since opening the target
// empties it. The source is opened first, so a missing source leaves the target as it was.
void copy_contents(const std::string& source, const std::string& target) {
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw copy_error("err_fileread1", source, errno);
    Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) throw copy_error("err_filewrite1", target, errno);
    transfer(in, source, out, target);
}

void write_private_file(const std::string& path, const std::string& text) {
    // Declared before the descriptor and so destroyed after it: on an error the file is closed
    // first, then unlinked.
    TemporaryFile temporary;
    Descriptor out(temporary.create(path));
    if (out.get() < 0) throw copy_error("err_filewrite1", path, errno);
    // Done before any text is written, because the file was created with whatever the umask
    // allowed and the text must not be readable by others even briefly.
    if (::fchmod(out.get(), 0600) != 0) throw copy_error("err_filewrite2", path, errno, "[chmod] ");
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(out.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw copy_error("err_filewrite2", path, n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    if (::fsync(out.get()) != 0) throw copy_error("err_filewrite2", path, errno);
    if (out.close() != 0) throw copy_error("err_filewrite2", path, errno);
    // Replaces an old file in one step: a reader opens either the old text or the complete new
    // one.
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) throw copy_error("err_filewrite2", path, errno);
    temporary.commit();
}

void copy_file(const std::string& from, const std::string& to) {
    Log(3) << "fileops::copy_file(" << from << ", " << to << ")" << std::endl;
    if (!exists(from))
        throw error(class_system, rep_none, sys_stable, supp_maybe) << (message_format("err_copy1") % from);
    if (is_directory(from))
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_copy2") % from % from);

    // Copying a file onto itself would destroy it.
    struct stat from_st, to_st;
    // Device and inode together identify a file, so hard links and symbolic links to the source
    // are caught as well as equal names. A target that does not exist fails its stat and passes.
    if (::stat(from.c_str(), &from_st) == 0 && ::stat(to.c_str(), &to_st) == 0 &&
        from_st.st_dev == to_st.st_dev && from_st.st_ino == to_st.st_ino) {
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_copy3") % from % to);
    }

    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw copy_error("err_fileread1", from, errno);

    // The new content goes to a file beside the target first; the target is
    // replaced only once the copy is complete and on disk.
    TemporaryFile temporary;
    Descriptor out(temporary.create(to));
    if (out.get() < 0) throw copy_error("err_filewrite1", to, errno);

    // The copy gets the source's owner and mode before any byte is in it:
    // a backup of a private file stays private and a restored file gets its
    // owner and mode back. The owner can only be given by root; without it
    // the set-id bits are not carried over to a file of another owner.
    // A copy over a regular file of a user other than root and the source's
    // owner stays that user's: root does not take a user's file from them
    // (and the set-id bits of the source never come with it).
    struct stat source_st;
    // Asks the open descriptor rather than the name, so owner and mode belong to the very file
    // whose bytes are read.
    if (::fstat(in.get(), &source_st) != 0) throw copy_error("err_fileread2", from, errno);
    mode_t mode = source_st.st_mode & 07777;
    uid_t uid = source_st.st_uid;
    gid_t gid = source_st.st_gid;
    struct stat existing_st;
    // lstat looks at the target's own entry: a symbolic link is not a regular file, so the
    // source's owner applies and the rename replaces the link. Example: a source of root with mode
    // 04755 copied over a file of user 1000 gives a file of user 1000 with mode 0755.
    if (::lstat(to.c_str(), &existing_st) == 0 && S_ISREG(existing_st.st_mode) && existing_st.st_uid != 0 &&
        existing_st.st_uid != source_st.st_uid) {
        uid = existing_st.st_uid;
        gid = existing_st.st_gid;
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    // The owner is set before the mode because a change of owner may clear the set-id bits. EPERM
    // is expected without root and only costs those bits; other errors end the copy.
    if (::fchown(out.get(), uid, gid) != 0) {
        if (errno != EPERM) throw copy_error("err_filewrite2", to, errno, "[chown] ");
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    if (::fchmod(out.get(), mode) != 0) throw copy_error("err_filewrite2", to, errno, "[chmod] ");
    transfer(in, from, out, to);

    // A directory in the target's place is removed first (an empty one goes,
    // a non-empty one is an error of the removal).
    struct stat target_st;
    // A file cannot be renamed over a directory. This waits until the copy is complete, so a
    // failed copy does not cost the directory.
    if (::lstat(to.c_str(), &target_st) == 0 && S_ISDIR(target_st.st_mode)) {
        remove(to);
        sleep_ms(100);
        if (exists(to))
            throw error(class_system, rep_none, sys_stable, supp_maybe)
                << (message_format("err_copy3") % from % to);
    }

    if (::rename(temporary.path().c_str(), to.c_str()) != 0) {
        // The error is built from this saved value; the temporary file is unlinked as the
        // exception leaves.
        const int err = errno;  // the catalogue lookup may log and change errno
        error e(class_system, rep_none, sys_stable, supp_maybe);
        e << (message_format("err_filewrite2") % to % std::strerror(err));
        throw e;
    }
    temporary.commit();
}

// Returns the first reason against the path, or the empty text when none of the checks objects.
// lstat does not follow links, so a symbolic link is reported as the wrong kind of file. Only the
// entry itself is judged; the folders that lead to it are the matter of unsafe_above.
std::string unsafe_for_root(const std::string& path, bool directory) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (directory && !S_ISDIR(st.st_mode)) return "not a directory";
    if (!directory && !S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != 0) return "not owned by root";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    return std::string();
}

// Walks from "/" to the path one part at a time, as the kernel would, and returns the first folder
// with a fault, or the empty text. Links are replaced by their targets, so the folders really
// passed through are judged. With `itself` the last part is judged too and must be a folder;
// without it the walk stops above. A part that does not exist ends the walk without a fault, since
// there is nothing below it to judge.
std::string unsafe_above(const std::string& path, bool itself) {
    // The parts still to walk, first part last; the folder reached so far.
    std::vector<std::string> parts;
    const auto push_parts = [&parts](const std::string& text) {
        const std::vector<std::string> found = path_parts(text);
        // Stored in reverse so that back() is the next part. With "c" still to walk, a link to
        // "x/y" leaves c, y, x, which are taken as x, y, c.
        parts.insert(parts.end(), found.rbegin(), found.rend());
    };
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (!itself) {
        const std::string::size_type slash = trimmed.rfind('/');
        // Without a slash the containing folder is the working directory; "/a" is cut to "/" and
        // "/a/b" to "/a".
        if (slash == std::string::npos) trimmed = ".";
        else trimmed.erase(slash == 0 ? 1 : slash);
    }
    if (trimmed.empty() || trimmed[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return std::string(".: ") + std::strerror(errno);
        // A relative path depends on each folder above the working directory, so these are walked
        // too.
        trimmed = std::string(cwd) + "/" + trimmed;
    }
    push_parts(trimmed);
    std::vector<std::string> at;  // the folders from / to where the walk is
    const auto folder = [&at] {
        std::string text;
        for (const std::string& part : at) text += "/" + part;
        return text.empty() ? std::string("/") : text;
    };
    const auto judge = [](const std::string& dir) -> std::string {
        struct stat st;
        // "-" marks a missing folder, which the callers treat as the end of the walk and not as a
        // fault.
        if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? "-" : std::strerror(errno);
        if (!S_ISDIR(st.st_mode)) return "not a directory";
        if (st.st_uid != 0) return "not owned by root";
        // In a sticky folder users cannot remove or rename entries of others, so mode 1777 passes
        // where 0777 is a fault.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
            return "writable by group or others, and not sticky";
        return std::string();
    };
    // The root folder is judged here because the loop judges a folder only after adding a part to
    // `at`.
    std::string fault = judge("/");
    if (!fault.empty()) return fault == "-" ? std::string() : "/: " + fault;
    int links = 0;
    while (!parts.empty()) {
        const std::string part = parts.back();
        parts.pop_back();
        if (part == "..") {
            // Links are already resolved in `at`, so dropping the last part gives the real parent.
            // At "/" the ".." stays where it is, as in the kernel.
            if (!at.empty()) at.pop_back();
            continue;
        }
        at.push_back(part);
        const std::string here = folder();
        struct stat st;
        if (::lstat(here.c_str(), &st) != 0) {
            if (errno == ENOENT) return std::string();
            return here + ": " + std::strerror(errno);
        }
        if (S_ISLNK(st.st_mode)) {
            // Its folder, judged already, keeps others from changing the
            // link, but for the link's owner in a sticky folder others may
            // write; where it leads is walked instead.
            if (st.st_uid != 0) {
                // The link's name is taken off for a moment so that folder() names the folder that
                // holds it. A folder that cannot be examined counts as writable by others.
                at.pop_back();
                struct stat parent;
                const bool open = ::lstat(folder().c_str(), &parent) != 0 || (parent.st_mode & (S_IWGRP | S_IWOTH));
                at.push_back(part);
                if (open) return here + ": a symbolic link not owned by root, in a folder others may write";
            }
            // The count covers the whole walk and ends a chain that leads back to itself.
            if (++links > 40) return here + ": too many levels of symbolic links";
            std::vector<char> target(PATH_MAX + 1);
            const ssize_t length = ::readlink(here.c_str(), target.data(), PATH_MAX);
            if (length < 0) return here + ": " + std::strerror(errno);
            at.pop_back();
            // readlink adds no NUL, so the length it returned sets the end of the text.
            const std::string to(target.data(), static_cast<std::size_t>(length));
            // A relative target starts in the link's own folder, an absolute one at "/". With "c"
            // left to walk, a link "/a/l" to "../b" continues from "/a" through "..", "b" and "c"
            // to "/b/c".
            if (!to.empty() && to[0] == '/') at.clear();
            push_parts(to);
            continue;
        }
        fault = judge(here);
        if (fault == "-") return std::string();
        if (!fault.empty()) return here + ": " + fault;
    }
    return std::string();
}

} // namespace fileops

// Removes a whole run: "a//" becomes "a", and a text made of nothing but `ch` becomes empty.
void strip_trailing(std::string& text, char ch) {
    while (!text.empty() && text.back() == ch) text.pop_back();
}

// An empty text receives the character too, so with a slash it becomes "/"; one that already ends
// in it is unchanged.
void add_trailing(std::string& text, char ch) {
    if (text.empty() || text.back() != ch) text += ch;
}

namespace {

// Empty until get_home_dir has found a directory, which is how that function knows whether to
// look.
std::string home_cache;
char home_buffer[4096];

} // namespace

// Finds the home directory of the effective user in the password database, not in the environment.
// The result comes from the scan of the entries; the getpwuid call before it serves only the log.
// The first non-empty result is kept, so a later change of user does not change the answer.
std::string get_home_dir() {
    if (!home_cache.empty()) return home_cache;

    const uid_t uid = ::geteuid();
    Log(3) << "DEBUG: get_home_dir: myUID=" << uid << std::endl;

    // getpwuid may return null without touching errno when there is no such user, so an old value
    // must not be logged as the reason.
    errno = 0;
    struct passwd* own = ::getpwuid(uid);
    const int lookup_errno = errno;
    Log(3) << "DEBUG: get_home_dir: myPWD=" << static_cast<const void*>(own) << std::endl;
    if (!own) Log(3) << "DEBUG: get_home_dir: Can't get getpwuid: " << std::strerror(lookup_errno) << std::endl;

    ::setpwent();
    bool found = false;
    while (true) {
        struct passwd* entry = ::getpwent();
        Log(3) << "DEBUG: get_home_dir: passwdLine=" << static_cast<const void*>(entry) << std::endl;
        if (!entry) break;
        if (entry->pw_uid == uid) {
            const char* dir = entry->pw_dir ? entry->pw_dir : "";
            Log(3) << "DEBUG: get_home_dir: passwdLine not NULL, get value " << dir << "\n";
            // Copied at once, because the entry lies in storage of the library that later password
            // calls may overwrite. The next line ends the text where strncpy would not, for a
            // directory of 4095 bytes or more.
            std::strncpy(home_buffer, dir, sizeof home_buffer - 1);
            home_buffer[sizeof home_buffer - 1] = '\0';
            found = true;
            break;
        }
    }
    if (!found) {
        // A user id without an entry falls back to "/root" when that exists, else to "/", so the
        // caller still gets a folder.
        if (fileops::exists("/root")) {
            std::strcpy(home_buffer, "/root");
            Log(3) << "DEBUG: get_home_dir: passwdLine is NULL, return /root\n";
        } else {
            std::strcpy(home_buffer, "/");
            Log(3) << "DEBUG: get_home_dir: passwdLine is NULL, return /\n";
        }
    }
    ::endpwent();

    std::string result(home_buffer);
    Log(3) << "DEBUG: get_home_dir: return " << result << std::endl;
    home_cache = result;
    return result;
}
