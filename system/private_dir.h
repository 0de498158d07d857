#ifndef QV_SYSTEM_PRIVATE_DIR_H
#define QV_SYSTEM_PRIVATE_DIR_H

#include <string>
#include <vector>

namespace fileops {

// A directory of the process's own, made with mode 0700 by mkdtemp from
// `pattern` (a path ending in "XXXXXX", below temp_base()) and removed with
// everything in it. The object holds the directory open: files written and
// read through it stay in this directory even when its name is changed,
// and its removal works on that descriptor, never following a symbolic
// link nor a name another user could have changed. While the object
// lives, remove_leftovers leaves the directory alone. A failure throws
// `error` naming the pattern and `purpose`.
class PrivateDir {
public:
    PrivateDir(const std::string& pattern, const std::string& purpose);
    ~PrivateDir();
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    std::string path;

    // The directory's descriptor.
    int fd() const { return fd_; }
    // Makes `name` (no '/') a new file of the directory holding `text`, mode
    // 0600. Throws `error` when it exists already or cannot be written.
    void write(const std::string& name, const std::string& text) const;
    // The bytes of the directory's file `name`, not through a symbolic
    // link. Throws `error` when it cannot be read.
    std::string read(const std::string& name) const;
    // A path that gives a command this process starts the file `name` as
    // this directory holds it, whatever happens to the directory's name:
    // /proc/self/fd/<n> of a descriptor the object keeps open, which the
    // commands it starts while it lives inherit.
    std::string handOn(const std::string& name);
    // Keeps the directory held for as long as a command this process starts
    // while the object lives is running, even after this process has gone
    // (killed): the commands inherit a descriptor of it that holds its lock,
    // so the clean-up of a later start leaves it to them. Throws `error`
    // when the directory cannot be opened again.
    void holdForChildren();

private:
    int fd_ = -1;
    std::string purpose_;
    std::vector<int> handed_;
};

// Where the installer's private directories go. $TMPDIR (when an absolute
// path, else /tmp) when no other user can rename a directory made in it:
// every folder from / down to it is root's and writable by no one else or
// sticky. Otherwise own_run_folder(), made with mode 0700 when missing; it
// and the folders above it must pass the same test, or `error` is thrown.
std::string temp_base();

// The TMPDIR of the commands the update source gives: $TMPDIR as for
// temp_base, but only where no one else may write in it (a sticky folder
// such as /tmp does not do), else own_run_folder(), made and judged as
// there.
std::string private_temp();

// The installer's own base for its private directories when $TMPDIR does
// not do: a folder "quorvance_installer" where the running system keeps its
// run-time files, /run, or /var/run on FreeBSD, which has no /run.
std::string own_run_folder();
// Set, it stands for own_run_folder's choice: tests point it into their own
// roots.
extern std::string private_fallback;

// The name prefixes of the installer's private directories in the base;
// remove_leftovers removes those and only those.
extern const std::vector<std::string> private_prefixes;

// Removes from the base (and from own_run_folder(), when present) the
// private directories of runs that ended without removing them (a run
// that was killed): directories owned by root named after one of the
// private prefixes and "XXXXXX" that no living PrivateDir holds. Each
// removal is logged; a failure only warns. Called at start under the
// installer's lock.
void remove_leftovers();

// Removes everything below the directory open as `dir` and the entry
// `name` of the directory open as `parent`, without following any symbolic
// link; false when something could not be removed.
bool remove_tree_at(int parent, const std::string& name, int dir);

} // namespace fileops

#endif
