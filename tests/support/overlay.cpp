/*
 * Runs a body in an isolated child whose chosen directories are covered by overlay mounts, and
 * records the state of named files so that two moments can be compared. The halves are
 * independent: run_overlaid builds layers, tools and environment on top of run_isolated and
 * mount_overlay, while Snapshot only reads. A layer that cannot be made ends the child with status
 * 77 before the body starts, and run_isolated hands that status back to the caller.
 */
#include "tests/support/overlay.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace testsupport {

namespace {

// A path that already exists counts as made, and its present mode is left alone.
bool make_dir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST; }

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Gives the content by size only, so two texts of equal length look alike here; diff adds a note
// for that case. A mode of 0100644 prints as 644, since the kind is named apart.
std::string describe(const FileState& s) {
    if (!s.present) return "absent";
    std::ostringstream out;
    out << (s.link ? "link" : s.directory ? "dir" : "file") << " mode " << std::oct << (s.mode & 07777) << std::dec
        << " owner " << s.uid << ":" << s.gid << " content " << s.content.size() << " bytes";
    return out.str();
}

} // namespace

int run_overlaid(const OverlayOptions& options, const std::function<void(const std::string& scratch)>& body) {
    return run_isolated([&] {
        // /tmp is the child's own tmpfs here, so the upper layers live in it.
        const std::string scratch = "/tmp/qv-overlay";
        if (!make_dir(scratch, 0700) || !make_dir(scratch + "/layers", 0700) || !make_dir(scratch + "/bin", 0755) ||
            !make_dir(scratch + "/home", 0700) || !make_dir(scratch + "/work", 0700))
            ::_exit(77);
        // Layers are numbered by position, so "/etc" and "/var/log" get layers/0 and layers/1 and
        // no slash has to be escaped. "upper" and "work" sit side by side because overlayfs wants
        // both on one file system.
        int n = 0;
        for (const std::string& dir : options.dirs) {
            const std::string base = scratch + "/layers/" + std::to_string(n++);
            if (!make_dir(base, 0700) || !make_dir(base + "/upper", 0755) || !make_dir(base + "/work", 0700))
                ::_exit(77);
            struct stat st;
            if (::stat(dir.c_str(), &st) != 0) ::_exit(77);
            // The upper directory carries the covered directory's mode and owner.
            if (::chmod((base + "/upper").c_str(), st.st_mode & 07777) != 0 ||
                ::chown((base + "/upper").c_str(), st.st_uid, st.st_gid) != 0)
                ::_exit(77);
            // Mounted last, since the top of the overlay shows the mode and owner of the upper
            // directory set just above.
            if (!mount_overlay(dir, base + "/upper", base + "/work")) ::_exit(77);
        }
        for (const auto& tool : options.tools) {
            const std::string path = scratch + "/bin/" + tool.first;
            std::string text = tool.second;
            // An empty text gets the line too and becomes a tool that does nothing and succeeds.
            if (text.compare(0, 2, "#!") != 0) text = "#!/bin/sh\n" + text;
            write_file(path, text);
            ::chmod(path.c_str(), 0755);
        }
        // The new value is built in full before setenv replaces the variable this pointer reads
        // from.
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (scratch + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        ::setenv("HOME", (scratch + "/home").c_str(), 1);
        body(scratch + "/work");
    }, options.network);
}

Snapshot::Snapshot(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        FileState s;
        struct stat st;
        // When lstat fails the state keeps its defaults, which is what "absent" means to describe
        // and diff.
        if (::lstat(path.c_str(), &st) == 0) {
            s.present = true;
            s.mode = st.st_mode;
            s.uid = st.st_uid;
            s.gid = st.st_gid;
            if (S_ISLNK(st.st_mode)) {
                s.link = true;
                std::string target(4096, '\0');
                // readlink adds no terminator and returns the length, so the buffer is cut to it;
                // a failure gives an empty target.
                ssize_t len = ::readlink(path.c_str(), &target[0], target.size());
                s.content = target.substr(0, len > 0 ? len : 0);
            } else if (S_ISDIR(st.st_mode)) {
                s.directory = true;
            } else {
                s.content = slurp(path);
            }
        }
        states[path] = s;
    }
}

std::string Snapshot::diff(const Snapshot& later) const {
    std::string out;
    // Walks the paths of this snapshot only. One that `later` does not hold is compared as absent,
    // so both are best taken over the same list.
    for (const auto& entry : states) {
        auto it = later.states.find(entry.first);
        FileState after = it == later.states.end() ? FileState() : it->second;
        if (entry.second == after) continue;
        out += entry.first + ": " + describe(entry.second) + " -> " + describe(after);
        if (entry.second.content != after.content && !entry.second.directory) out += " (content differs)";
        out += "\n";
    }
    return out;
}

} // namespace testsupport
