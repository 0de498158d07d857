// Helpers of the answer tests: the printed answer and what reached standard
// error, the expected answers kept under data/, and runs under a settings
// record built from a command line.
#ifndef QV_TESTS_APP_ANSWER_FIXTURE_H
#define QV_TESTS_APP_ANSWER_FIXTURE_H

#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/reporter.h"
#include "common/error.h"
#include "common/tinybind.h"
#include "system/options.h"
#include "system/saved_args.h"
#include "tests/support/test_support.h"
#include "tests/system/options_fixture.h"
#include "tests/support/tree_paths.h"

namespace answers {

struct Answer {
    std::string out;
    std::string err;
};

// Runs the printing call on a fresh string stream while standard error is
// caught through its stream buffer.
inline Answer capture(const std::function<void(std::ostream&)>& print) {
    std::ostringstream out;
    std::ostringstream err;
    std::streambuf* saved = std::cerr.rdbuf(err.rdbuf());
    try {
        print(out);
    } catch (...) {
        std::cerr.rdbuf(saved);
        throw;
    }
    std::cerr.rdbuf(saved);
    return Answer{out.str(), err.str()};
}

inline Answer capture(const Reporter& reporter) {
    return capture([&](std::ostream& out) { reporter.put(out); });
}

// The expected answer of that name under data/. With QV_WRITE_EXPECTED set
// in the environment the file is written from the actual text instead.
inline void expect_answer(const std::string& name, const std::string& actual) {
    const std::string path = std::string(QV_TEST_DATA_DIR) + "/" + name;
    if (std::getenv("QV_WRITE_EXPECTED")) testsupport::write_file(path, actual);
    EXPECT_EQ(testsupport::read_file(path), actual) << "expected answer " << name;
}

// Runs the body in an isolated child with a home of its own, after the
// process-wide settings record has been built from the words (and the
// report settings with it).
inline void with_options(const std::vector<std::string>& words, const std::function<void()>& body) {
    const int status = optest::run_with_home([&] {
        static optest::Args* args = nullptr;
        args = new optest::Args(words);
        save_arguments(args->argc(), args->argv());
        ReportSettings::xml_output = false;
        ReportSettings::statusPrefix.clear();
        try {
            Options::instance();
            body();
        } catch (const error& e) {
            ADD_FAILURE() << "error: " << e.message();
        } catch (const tinybind::err& e) {
            ADD_FAILURE() << "XML error " << e.code << ": " << e.text;
        }
    });
    EXPECT_EQ(status, 0);
}

} // namespace answers

#endif
