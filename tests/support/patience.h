// How long tests wait for what they caused. Tests order events: they never
// bound how fast the program is, and a time limit that is the program's
// behaviour is a setting they change, with margins derived from it.
#ifndef QV_TESTS_SUPPORT_PATIENCE_H
#define QV_TESTS_SUPPORT_PATIENCE_H

#include <chrono>
#include <functional>

namespace testsupport {

// How long a test waits for something it caused (a process ending, a file
// appearing, a server answering) before it takes it as never coming: long,
// since the machine may be busy with other work.
constexpr int patience_seconds = 300;
// The same for a whole test body run in a child (many runs of real tools),
// after which its alarm takes it as hung.
constexpr int body_seconds = 900;

// Polls `done` (often at first, then every 50 ms; every `pause` when one is
// given, for a check that is itself costly, such as a run of a program)
// until it holds; false once `seconds` passed without it.
bool wait_until(const std::function<bool()>& done, int seconds = patience_seconds,
                std::chrono::milliseconds pause = std::chrono::milliseconds::zero());

} // namespace testsupport

#endif
