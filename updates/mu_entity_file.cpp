/*
 * Puts one fetched file in place of a system file, or creates it, in steps that a failing patch
 * can take back. prepare either skips the item or fetches localCopy; apply needs that copy and
 * hands it to replaceFile, which completes a temporary file before a single rename makes it the
 * target. kept and created record what stood there before. undo relies on them and acts only after
 * a successful apply, while finish deletes the kept copy, so it has to come after any undo.
 */
#include "updates/mu_entity_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <boost/filesystem.hpp>

#include "common/log.h"
#include "messages/messages.h"
#include "sources/file_fetcher.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/utils.h"

namespace {

error systemError() {
    return error(class_system, rep_again, sys_unsure, supp_maybe);
}

error copyError(const char* key, const std::string& file, int code) {
    error e(class_system, rep_none, sys_stable, supp_maybe);
    e << (message_format(key) % file % std::strerror(code));
    return e;
}

// Copies the file at `source` into the open descriptor.
void copyInto(const std::string& source, int fd, const std::string& tmp) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw copyError("err_fileread1", source, errno);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int saved = errno;
            ::close(in);
            throw copyError("err_fileread2", source, saved);
        }
        if (n == 0) break;
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            // A write that takes 0 bytes is reported as EIO, since retrying it could loop forever.
            // A short one is continued: after 40000 of 65536 bytes the next call offers the last
            // 25536.
            if (w <= 0) {
                const int saved = w < 0 ? errno : EIO;
                ::close(in);
                throw copyError("err_filewrite2", tmp, saved);
            }
            done += w;
        }
    }
    ::close(in);
}

// A hard link to `path` under a fresh name beside it.
std::string keepCopy(const std::string& dir, const std::string& path) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::mt19937 random(device());
    // sizeof counts the closing null: 62 letters give 63, and 63 - 2 = 61 is the last valid index.
    std::uniform_int_distribution<int> pick(0, sizeof letters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = dir + "/.mukeep";
        for (int i = 0; i < 6; ++i) name += letters[pick(random)];
        // link never replaces an existing name, so a name in use fails with EEXIST and another is
        // drawn; other errors do not depend on the drawn name and end the loop.
        if (::link(path.c_str(), name.c_str()) == 0) return name;
        if (errno != EEXIST) break;
    }
    const int saved = errno;
    throw systemError() << "Can't keep a copy of " << path << ": " << std::strerror(saved);
}

} // namespace

MUEntityFile::MUEntityFile(const FileFetcher* fetcher_, const std::string& name_, const std::string& target_,
                           const std::string& md5_, bool createNew_)
    : fetcher(fetcher_),
      name(name_),
      target(target_),
      md5(md5_),
      createNew(createNew_),
      uid(-1),
      gid(-1),
      mode(0644),
      permissionsGiven(false),
      created(false) {}

MUEntityFile::~MUEntityFile() = default;

void MUEntityFile::setPermissions(int uid_, int gid_, unsigned int mode_) {
    uid = uid_;
    gid = gid_;
    mode = mode_;
    permissionsGiven = true;
}

void MUEntityFile::prepare() {
    const boost::filesystem::path path(target);
    try {
        // Creating needs only the directory. A target that already exists does not stop it:
        // replaceFile then keeps and replaces that file.
        if (createNew) {
            const boost::filesystem::path parent = path.parent_path();
            if (!boost::filesystem::exists(parent) || !boost::filesystem::is_directory(parent)) {
                state = state_skipped;
                Log(3) << "Skip '" << target << "' creation, directory does not exist" << std::endl;
                return;
            }
        } else if (!boost::filesystem::exists(path)) {
            Log(3) << "Skip '" << target << "' replacement, it does not exist" << std::endl;
            state = state_skipped;
            return;
        }
    } catch (const boost::filesystem::filesystem_error& e) {
        state = state_skipped;
        Log(1) << e.what() << std::endl;
        return;
    }
    // Fetching comes last, so a skipped item needs no download and its localCopy stays empty,
    // which apply checks.
    localCopy = fetcher->getFile(name, md5);
    state = state_prepared;
}

void MUEntityFile::apply() {
    if (localCopy.empty()) {
        state = state_skipped;
        return;
    }
    Log(2) << "Patching file " << target << std::endl;
    // If this throws, state does not become state_applied, so a later undo leaves the unchanged
    // target alone.
    replaceFile(localCopy);
    state = state_applied;
}

void MUEntityFile::replaceFile(const std::string& source) {
    const std::string dir = fileops::dir_part(target);
    std::string tmp = dir + "/updateXXXXXX";
    // mkostemp writes the real name into tmp in place of the six X. The file lies in the target's
    // directory because rename works only within one filesystem.
    const int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        const int saved = errno;
        throw systemError() << "Can't generate unique file name with mkstemp: " << std::strerror(saved);
    }
    try {
        copyInto(source, fd, tmp);

        // A replaced regular file keeps its owner, group and mode unless the
        // catalogue gives them.
        int newUid = uid;
        int newGid = gid;
        unsigned int newMode = mode;
        struct stat current;
        // lstat looks at a symbolic link itself and S_ISREG leaves it out, so the link's own mode
        // is not passed on to the new file; the defaults apply then.
        if (!permissionsGiven && ::lstat(target.c_str(), &current) == 0 && S_ISREG(current.st_mode)) {
            newUid = static_cast<int>(current.st_uid);
            newGid = static_cast<int>(current.st_gid);
            newMode = current.st_mode;
        }
        if ((newUid != -1 || newGid != -1) &&
            ::fchown(fd, static_cast<uid_t>(newUid), static_cast<gid_t>(newGid)) < 0) {
            const int saved = errno;
            throw systemError() << "Can't change file ownership for " << tmp << ": " << std::strerror(saved);
        }
        // Comes after fchown, which can clear the set-user-ID and set-group-ID bits. st_mode also
        // holds the file type: 0100755 masked with 07777 leaves 0755.
        if (::fchmod(fd, static_cast<mode_t>(newMode & 07777)) != 0) {
            const int saved = errno;
            throw systemError() << "Can't change file mode for " << tmp << ": " << std::strerror(saved);
        }
        // The data must be on disk before the rename; otherwise a crash could leave the target's
        // name on an empty or partial file.
        if (::fsync(fd) != 0) throw copyError("err_filewrite2", tmp, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // Stands outside the try block, so that the catch above cannot close the descriptor a second
    // time.
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        throw copyError("err_filewrite2", tmp, saved);
    }

    // What is at the target now stays reachable until the patch ends. A
    // directory cannot be replaced; the rename below refuses it.
    std::string keptNow;
    struct stat before;
    const bool present = ::lstat(target.c_str(), &before) == 0;
    if (present && !S_ISDIR(before.st_mode)) {
        try {
            keptNow = keepCopy(dir, target);
        } catch (...) {
            ::unlink(tmp.c_str());
            throw;
        }
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        if (!keptNow.empty()) ::unlink(keptNow.c_str());
        throw systemError() << "Can't overwrite " << target << ": " << std::strerror(saved);
    }
    kept = keptNow;
    created = !present;

    const char* restorecon = nullptr;
    if (fileops::exists("/sbin/restorecon"))
        restorecon = "/sbin/restorecon";
    else if (fileops::exists("/usr/sbin/restorecon"))
        restorecon = "/usr/sbin/restorecon";
    // The renamed file carries the SELinux label of the temporary one; restorecon sets the label
    // the policy gives for the target's path. The replacement already stands, so a failure is only
    // logged.
    if (restorecon) {
        const std::string cmd = std::string(restorecon) + " " + shell_quote(target);
        try {
            executeCommand(cmd.c_str(), false, false, nullptr);
        } catch (const error& e) {
            Log(1) << e.message();
        }
    }
}

void MUEntityFile::undo() {
    if (state != state_applied) return;
    if (!kept.empty()) {
        if (::rename(kept.c_str(), target.c_str()) != 0) {
            const int saved = errno;
            throw systemError() << "Can't restore " << target << " from " << kept << ": " << std::strerror(saved);
        }
        kept.clear();
    } else if (created) {
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
            const int saved = errno;
            throw systemError() << "Can't remove " << target << ": " << std::strerror(saved);
        }
        created = false;
    }
    Log(2) << "Restored " << target << std::endl;
    // Back to prepared, so a second undo does nothing and apply can run again from localCopy.
    state = state_prepared;
}

void MUEntityFile::finish() {
    if (kept.empty()) return;
    if (::unlink(kept.c_str()) != 0)
        Log(1) << "Can't remove " << kept << ", the file replaced at " << target << ": " << std::strerror(errno)
               << std::endl;
    // Cleared even when unlink failed: the leftover file is logged and not tried again.
    kept.clear();
}
