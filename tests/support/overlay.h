// The harness of the configurator tests: a body run in a private mount
// namespace where the system directories a configurator writes are overlay
// mounts (the real directory below, a temporary one above, so nothing
// reaches the real files), with stand-in tools first on PATH and HOME on a
// temporary directory; and snapshots of named files to compare the system
// before and after a restore.
#ifndef QV_TESTS_SUPPORT_OVERLAY_H
#define QV_TESTS_SUPPORT_OVERLAY_H

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct OverlayOptions {
    // Existing directories to cover, e.g. "/etc".
    std::vector<std::string> dirs;
    // Stand-in tools: name -> script text (a "#!/bin/sh" line is added
    // when the text has none); made executable in a directory first on PATH.
    std::map<std::string, std::string> tools;
    // Whether the body also gets a network namespace of its own (loopback
    // only).
    bool network = false;
};

// Runs `body` in an isolated child (see run_isolated) with the overlays,
// tools and HOME in place; `body` gets a scratch directory of its own.
// Returns the child's exit status; 77 when namespaces or overlays could
// not be made.
int run_overlaid(const OverlayOptions& options, const std::function<void(const std::string& scratch)>& body);

// What a file is: presence, kind, content (a link's target), mode, owner.
struct FileState {
    bool present = false;
    bool link = false;
    bool directory = false;
    std::string content;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const FileState& o) const {
        return present == o.present && link == o.link && directory == o.directory && content == o.content &&
               mode == o.mode && uid == o.uid && gid == o.gid;
    }
};

// The states of named files, taken without following links.
class Snapshot {
public:
    explicit Snapshot(const std::vector<std::string>& paths);
    // Empty when equal; else one line per path that differs.
    std::string diff(const Snapshot& later) const;
    const std::map<std::string, FileState>& files() const { return states; }

private:
    std::map<std::string, FileState> states;
};

} // namespace testsupport

#endif
