#ifndef QV_SYSTEM_PATH_PARTS_H
#define QV_SYSTEM_PATH_PARTS_H

#include <string>
#include <vector>

namespace fileops {

// The parts of a path between its slashes, in order, leaving out empty
// ones and ".": "/a//b/./c/" gives a, b, c. For the walks that judge a
// path one level at a time.
std::vector<std::string> path_parts(const std::string& path);

} // namespace fileops

#endif
