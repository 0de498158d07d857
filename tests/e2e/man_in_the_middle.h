// A man in the middle for the end-to-end runs: the tests' loopback proxy
// (tests/app/data/mitm_proxy.py) in front of the root's HTTP server.
#ifndef QV_TESTS_E2E_MAN_IN_THE_MIDDLE_H
#define QV_TESTS_E2E_MAN_IN_THE_MIDDLE_H

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/root.h"
#include "tests/sources/servers.h"
#include "tests/support/tree_paths.h"

namespace e2e {

inline std::string jsonQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The man in the middle in front of the root's server: it answers the
// paths below `prefix` from the files of `forged` where it has one, and
// withholds the source's signed index when told: answered 404, or its
// connection reset. Its --source word is `source()`.
class ManInTheMiddle {
public:
    // `missing` names more paths below /files/ answered "404 Not Found".
    ManInTheMiddle(const Root& root, const std::string& prefix, const std::string& forged, bool withholdIndex,
                   std::vector<std::string> missing = {})
        : upstream_(root.port()) {
        static int count = 0;
        config_ = root.scratch() + "/mitm-" + std::to_string(++count) + ".json";
        attack(prefix, forged, withholdIndex, std::move(missing));
        process_.reset(new servers::Process(
            {servers::python(), std::string(QV_SOURCE_DIR) + "/tests/app/data/mitm_proxy.py", config_}, true));
        // The operator's source is the proxy's address: the publisher's
        // index names it, as it names every address the source is
        // published at.
        root.publishAt(source());
    }
    std::string source() const { return "http://127.0.0.1:" + std::to_string(process_->port()) + "/files/"; }

    // How the signed index is withheld.
    enum Withhold { answered_404, reset };

    // Another attack from the same address, from the next request on.
    void attack(const std::string& prefix, const std::string& forged, bool withholdIndex,
                std::vector<std::string> missing = {}, Withhold how = answered_404) {
        std::string text = "{\"upstream\": \"http://127.0.0.1:" + std::to_string(upstream_) + "\",\n";
        text += "\"serve_dir\": [[" + jsonQuoted("/files/" + prefix) + ", " + jsonQuoted(forged) + "]]";
        for (std::string& path : missing) path = "/files/" + path;
        if (withholdIndex && how == reset) text += ",\n\"reset\": [\"/checksums.asc\"]";
        if (withholdIndex && how == answered_404) missing.push_back("/checksums.asc");
        for (std::size_t i = 0; i < missing.size(); ++i)
            text += (i ? ", " : ",\n\"missing\": [") + jsonQuoted(missing[i]) + (i + 1 == missing.size() ? "]" : "");
        // Whole or not at all for the proxy, which reads it on each request.
        testsupport::write_file(config_ + ".new", text + "}\n");
        ::rename((config_ + ".new").c_str(), config_.c_str());
    }

private:
    int upstream_;
    std::string config_;
    std::unique_ptr<servers::Process> process_;
};

} // namespace e2e

#endif
