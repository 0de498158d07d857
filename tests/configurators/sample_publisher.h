// The sample update source's publisher for the configurator tests: its key,
// and the signing of a source directory as the publisher would sign it.
#ifndef QV_TESTS_CONFIGURATORS_SAMPLE_PUBLISHER_H
#define QV_TESTS_CONFIGURATORS_SAMPLE_PUBLISHER_H

#include <string>

#include <gtest/gtest.h>

#include "system/utils.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

namespace sample_publisher {

// The sample's public key, armoured.
inline const std::string& key() {
    static const std::string path =
        std::string(QV_SAMPLE_SOURCE_DIR) + "/debian/quorvance-bookworm/quorvance-sample-archive.asc";
    return path;
}

// Runs the shell command; its output (errors included) is returned, a
// failure of it is a failure of the test.
inline std::string run(const std::string& command) {
    int status = 0;
    const std::string out = testsupport::shell(command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

// Re-signs the repositories and the index of a source directory with the
// sample's key; or the index alone, leaving the repositories' signatures as
// they are. The index names the directory and `address`, when given (the
// URL a server publishes the directory at).
inline void publish(const std::string& dir, bool indexOnly = false, const std::string& address = "") {
    run("python3 " + shell_quote(std::string(QV_SOURCE_DIR) + "/samples/update-source/generate.py") +
        " --sign-index " + shell_quote(dir) + (indexOnly ? " --index-only" : "") +
        (address.empty() ? "" : " --origin " + shell_quote(address)) + " --work " + shell_quote(QV_SAMPLE_WORK_DIR));
}

} // namespace sample_publisher

#endif
