#ifndef QV_SYSTEM_FILEOPS_H
#define QV_SYSTEM_FILEOPS_H

#include <cstdint>
#include <ctime>
#include <string>

// The installer's layer over the file system. Paths are taken as they stand
// ('/' separates, nothing is normalised). Operations that change the file
// system or test existence log a debug line (level 3) first. Failures a
// caller must report are `error`s with catalogue texts; the thin wrappers
// marked below let boost::filesystem::filesystem_error through unchanged.
namespace fileops {

// Writes all `length` bytes to the descriptor, going on after a partial
// write; -1 with errno set on failure.
int write_all(int fd, const char* data, size_t length);

// The text before the last '/'; empty when there is none or it is the first
// character (/etc gives "").
std::string dirname(const std::string& path);
// The text after the last '/'; the whole path when there is none.
std::string basename(const std::string& path);
std::string dir_part(const std::string& path);
std::string file_part(const std::string& path);
std::string path_string(const std::string& path);

// Whether something is at the path (dangling links do not count). Names
// beginning "http://" or "ftp://" are absent without any file-system access;
// a path that stat refuses for another reason than absence (EACCES, ...)
// counts as present. Never throws.
bool exists(const std::string& name);
// stat's view of existence, without logging and without the network-name
// rule: present unless stat fails with ENOENT or ENOTDIR.
bool present(const std::string& path);
// Exists and is not a directory (links followed). Errors give false.
bool is_file(const std::string& path);
// Is a directory (links followed). Errors, a missing path too, give false.
bool is_directory(const std::string& path);

// The size cut to 32 bits; throws filesystem_error.
uint32_t file_size(const std::string& path);
// The modification time; throws filesystem_error.
std::time_t last_write_time(const std::string& path);
// Refuses an existing target; throws filesystem_error.
void rename(const std::string& from, const std::string& to);
// Removes the path and everything below it; the number of entries removed.
// Throws filesystem_error.
std::uintmax_t remove_all(const std::string& path);

// Removes one file or empty directory when it is there; nothing when absent.
void remove(const std::string& path);
// Creates the directory and its missing parents (mode 0755 under the umask).
// False, and nothing done, when the path exists already.
bool create_directory(const std::string& path);

// Copies the bytes of source into target (created or truncated) and forces
// them to disk. Throws `error` on every failed open, read, write, fsync, close.
void copy_contents(const std::string& source, const std::string& target);
// Replaces the file `to` by a copy of `from`. The copy is written to a
// temporary file beside `to` and renamed over it once complete, so `to` is
// never left empty or partial; a failure throws `error` and leaves `to` as
// it was. The copy keeps the source's mode and, where the process may give
// it, its owner and group; a copy over an existing regular file of a user
// other than root and the source's owner keeps that user's owner and group
// and loses the set-id bits. Refuses to copy a file onto itself.
void copy_file(const std::string& from, const std::string& to);

// Makes `text` the whole content of `path`, a file that only its owner
// (the process) may read or write: the text goes to a temporary file beside
// it, made with mode 0600, which then replaces `path`. A failure throws
// `error` and leaves `path` as it was.
void write_private_file(const std::string& path, const std::string& text);

// Why what the path names may not be trusted by root: empty when it is a
// real directory (or, without `directory`, a regular file) owned by root and
// writable by no one else; else the reason. Links are not followed.
std::string unsafe_for_root(const std::string& path, bool directory);

// Why another user could rename what the path names, or put something else
// in its place: empty when every folder from / down to the one holding it
// is root's and either writable by no one else or sticky (the entries of a
// sticky folder only their owner may rename); else "folder: reason" for
// the first folder at fault. Symbolic links on the way are followed, each
// folder they lead through judged alike; a link owned by another user than
// root in a folder others may write (sticky, or it would be at fault
// already) is at fault itself, as its owner may change it. A part of the path that does not
// exist ends the walk: whoever reads it learns that it is absent. With
// `itself`, the path's own folder is judged too, as a folder on the way.
std::string unsafe_above(const std::string& path, bool itself = false);

} // namespace fileops

// Removes every occurrence of `ch` at the end of the text.
void strip_trailing(std::string& text, char ch);
// Appends `ch` unless the text already ends with it.
void add_trailing(std::string& text, char ch);

// The home directory of the effective user, computed once per process:
// the user database's entry, else "/root" when it exists, else "/".
std::string get_home_dir();

#endif
