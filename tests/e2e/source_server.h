// An update source for the end-to-end runs that fails when told to, and
// logs what it was asked for.
#ifndef QV_TESTS_E2E_SOURCE_SERVER_H
#define QV_TESTS_E2E_SOURCE_SERVER_H

#include <string>

#include "system/utils.h"
#include "tests/e2e/root.h"
#include "tests/sources/servers.h"
#include "tests/support/tree_paths.h"

namespace e2e {

// The sample (or the source `dir`) served over loopback HTTP by a server
// that fails when the file `state()` says so (tests/e2e/data/source_server.py);
// a test or the browser's scenario changes that file. The file `requests()` gets the
// path of every request, a line each.
class FailingSource {
public:
    // The server publishes a copy of `dir`, whose index is signed for the
    // server's address too.
    FailingSource(const Root& root, const std::string& initial, const std::string& dir = e2e::sampleDir)
        : state_(root.scratch() + "/source-state"),
          requests_(root.scratch() + "/source-requests"),
          served_(copied(dir, root.scratch() + "/failing-source/")),
          server_(write(state_, initial), std::string(QV_TEST_DATA_DIR) + "/source_server.py", served_, requests_) {
        runs::publishAt(served_, url());
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/files/"; }
    const std::string& state() const { return state_; }
    const std::string& requests() const { return requests_; }

private:
    struct Server : servers::Process {
        Server(const std::string& state, const std::string& script, const std::string& dir, const std::string& log)
            : servers::Process({servers::python(), script, dir, state, log}, true) {}
    };
    static const std::string& write(const std::string& path, const std::string& text) {
        testsupport::write_file(path, text);
        return path;
    }
    static std::string copied(const std::string& dir, const std::string& copy) {
        testsupport::shell("rm -rf " + shell_quote(copy) + " && mkdir -p " + shell_quote(copy) + " && cp -a " +
                           shell_quote((dir.back() == '/' ? dir : dir + "/") + ".") + " " + shell_quote(copy));
        return copy;
    }
    std::string state_;
    std::string requests_;
    std::string served_;
    Server server_;
};

} // namespace e2e

#endif
