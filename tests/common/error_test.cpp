/*
 * Exercises the error type that gathers context lines and a four-part classification while an
 * exception travels up, and then renders them. Insertion and push_back build the state, message()
 * joins the lines newest first, and report() adds advice chosen by the classification. The report
 * also depends on a process-wide flag, set through set_packages_touched, so tests that raise it
 * lower it again before they end. Expected texts are written out in English, which is why the
 * fixture fixes the locale first.
 */
#include "common/error.h"
#include "common/error_flags.h"

#include <gtest/gtest.h>

#include "messages/messages.h"

namespace {
namespace error_test {

namespace {

class ErrorTest : public ::testing::Test {
protected:
    void SetUp() override { Messages::setLocale("en_US"); }
};

TEST_F(ErrorTest, FreshErrorHasOneEmptyLine) {
    error e;
    EXPECT_EQ(e.message(), "\n");
    EXPECT_EQ(e.e_class, 0);
    EXPECT_TRUE(e.flags.empty());
}

TEST_F(ErrorTest, InsertionFillsTheLastLineAndMessageIsNewestFirst) {
    // The arguments are class, repetition, system state and support, in that order; the
    // zero-filled case further down relies on the same order.
    error e(3, 1, 1, 3);
    e << "releases not selected yet";
    e.push_back(4, 2, 2, 1) << "context " << 42 << ' ' << 'x';
    e.push_front(5, 2, 2, 2) << " tail";
    // push_front adds a line at the front but insertion still goes to the last line.
    ASSERT_EQ(e.lines.size(), 3u);
    EXPECT_EQ(e.lines.front(), "");
    EXPECT_EQ(e.lines.back(), "context 42 x tail");
    // Lines are read from last to first and each gets a line feed, so the empty line that
    // push_front put at the front shows up as the extra line feed at the end.
    EXPECT_EQ(e.message(), "context 42 x tail\nreleases not selected yet\n\n");
    // The first classification wins.
    EXPECT_EQ(e.e_class, 3);
    EXPECT_EQ(e.e_rep, 1);
    EXPECT_EQ(e.e_sys, 1);
    EXPECT_EQ(e.e_supp, 3);
}

TEST_F(ErrorTest, PushBackFillsOnlyGaps) {
    error e(0, 2, 0, 0);
    e.push_back(0, 0, 0, 0);
    EXPECT_EQ(e.lines.size(), 2u);
    EXPECT_EQ(e.e_class, 0);
    // A zero field counts as unset. Starting from 0, 2, 0, 0, this call supplies class 4, system
    // state 3 and support 2, but its repetition 1 loses to the 2 already there.
    e.push_back(4, 1, 3, 2);
    EXPECT_EQ(e.e_class, 4);
    EXPECT_EQ(e.e_rep, 2);
    EXPECT_EQ(e.e_sys, 3);
    EXPECT_EQ(e.e_supp, 2);
}

TEST_F(ErrorTest, CopyBeforeHandlerDoesNotSeeNewLine) {
    error e(1, 1, 1, 1);
    e << "first";
    error copy = e;
    e.push_back() << "second";
    EXPECT_EQ(copy.message(), "first\n");
    EXPECT_EQ(e.message(), "second\nfirst\n");
}

TEST_F(ErrorTest, RethrownErrorCarriesHandlerChanges) {
    try {
        try {
            throw error(3, 1, 1, 3) << "inner";
        } catch (error& e) {
            e.push_back(4, 2, 2, 1) << "outer";
            e.flags.insert(error::flag_no_log);
            // The bare throw passes on the same exception object, and the handler took it by
            // reference, so the added line and the flag reach the outer catch. Catching by value
            // would change a copy and lose both.
            throw;
        }
    } catch (const error& e) {
        EXPECT_EQ(e.message(), "outer\ninner\n");
        EXPECT_EQ(e.flags.count(error::flag_no_log), 1u);
    }
}

TEST_F(ErrorTest, FormattedCatalogueText) {
    error e;
    e << boost::format("%s and %.2f") % "x" % 1.5;
    EXPECT_EQ(e.lines.back(), "x and 1.50");
}

// The four numbers go to the error constructor in this order: class, repetition, system state,
// support.
struct ReportCase {
    int c, r, s, p;
    const char* expected;
};

TEST_F(ErrorTest, ReportTable) {
    set_packages_touched(true);
    // Each part after the message brings its own leading line feed except the state, which follows
    // the message directly. With 0, 2, 0, 0 the state is empty, so the line feed before the retry
    // text leaves a blank line. With 4, 2, 2, 2 the state fills that place with two sentences, the
    // warning and the check of system services.
    const ReportCase cases[] = {
        // the worked example: system state then support text, no trailing line feed
        {3, 1, 1, 3, "msg\nNot all packages were installed.\nPlease, contact product technical support."},
        // a user error is its message alone
        {2, 2, 3, 3, "msg\n"},
        // no system state but retry advice: a blank line before the retry text
        {0, 2, 0, 0, "msg\n\nPlease try installing packages again later."},
        // system state alone: ends without a line feed
        {1, 1, 1, 0, "msg\nNot all packages were installed."},
        {4, 2, 2, 2,
         "msg\nWarning! Not all packages were installed.\nPlease check if your system services are operable.\n"
         "Please try installing packages again later.\nPlease resolve this issue and try installing the packages "
         "again.\nIf you cannot resolve the issue on your own, contact product technical support for assistance."},
        {6, 1, 3, 1,
         "msg\nAttention! Your software might be inoperable.\nPlease resolve this issue and try installing the "
         "packages again."},
        // values outside the tables add nothing
        {7, 9, 9, 9, "msg\n"},
    };
    for (const auto& c : cases) {
        error e(c.c, c.r, c.s, c.p);
        e << "msg";
        EXPECT_EQ(e.report(), c.expected) << c.c << c.r << c.s << c.p;
    }
    // The flag outlives this test, and the next one asserts that it starts out false.
    set_packages_touched(false);
}

// Before the run touches a package, the system state is no news: the report
// reads as one without it.
TEST_F(ErrorTest, ReportSaysTheSystemStateOnlyAfterPackagesWereTouched) {
    const ReportCase cases[] = {
        {3, 1, 1, 3, "msg\n\nPlease, contact product technical support."},
        {1, 1, 1, 0, "msg\n"},
        {4, 2, 2, 2,
         "msg\n\nPlease try installing packages again later.\nPlease resolve this issue and try installing the "
         "packages again.\nIf you cannot resolve the issue on your own, contact product technical support for "
         "assistance."},
        {6, 1, 3, 1, "msg\n\nPlease resolve this issue and try installing the packages again."},
    };
    ASSERT_FALSE(packages_touched());
    for (const auto& c : cases) {
        error e(c.c, c.r, c.s, c.p);
        e << "msg";
        EXPECT_EQ(e.report(), c.expected) << c.c << c.r << c.s << c.p;
    }
    // The same values as the last table row now give the state sentence where the blank line
    // stood, so the flag alone makes the difference.
    set_packages_touched(true);
    error e(6, 1, 3, 1);
    e << "msg";
    EXPECT_EQ(e.report(), "msg\nAttention! Your software might be inoperable.\nPlease resolve this issue and try "
                          "installing the packages again.");
    set_packages_touched(false);
}

// A message that names its cause and its remedy gets no stock advice after
// it, however a caller fills the classification; the system state is still
// said once packages were touched.
TEST_F(ErrorTest, AnOwnRemedyIsTheOnlyOne) {
    for (const bool touched : {false, true}) {
        set_packages_touched(touched);
        error e(class_system, rep_again, sys_stable, supp_none);
        e.flags.insert(error_flags::own_remedy);
        e << "msg. Run it again later.";
        // The outer caller offers support advice on top of the retry advice from the constructor;
        // own_remedy, set earlier, must keep both out of the report.
        e.push_back(class_system, rep_none, sys_stable, supp_maybe) << "context";
        EXPECT_EQ(e.report(), touched ? "context\nmsg. Run it again later.\nNot all packages were installed."
                                      : "context\nmsg. Run it again later.\n");
    }
    set_packages_touched(false);
}

TEST_F(ErrorTest, ClassNames) {
    const std::pair<int, const char*> names[] = {
        {0, "e_class broken"}, {-1, "e_class broken"}, {7, "e_class broken"}, {1, "repository"},
        {2, "user"},           {3, "internal"},        {4, "system"},        {5, "dependencies"},
        {6, "packages"}};
    // Values on either side of the range 1 to 6 must give the fallback name, not read past a
    // table.
    for (const auto& n : names) EXPECT_STREQ(error(n.first).class_name(), n.second) << n.first;
}

TEST_F(ErrorTest, InternalErrorNamesFileAndLine) {
    error e = internal_error("/src/x/foo.cpp", 77);
    // Only the last path component is shown: /src/x/foo.cpp becomes foo.cpp.
    EXPECT_EQ(e.message(), "An internal error occured in velocamp, rev.300417 foo.cpp, line 77.\n");
    EXPECT_EQ(e.e_class, 3);
    EXPECT_EQ(e.e_rep, 1);
    EXPECT_EQ(e.e_sys, 1);
    EXPECT_EQ(e.e_supp, 3);
    // The macro reports the line it stands on, so this statement must stay directly above the one
    // that uses it.
    int line = __LINE__ + 1;
    error here = QV_INTERNAL_ERROR();
    EXPECT_NE(here.message().find("error_test.cpp, line " + std::to_string(line) + "."), std::string::npos);
}

TEST_F(ErrorTest, TooFewFormatArgumentsRaiseTheFormatFailure) {
    error e;
    e << "kept";
    // Boost.Format throws when a format with two directives is turned into text after one
    // argument. That has to happen before anything is appended, so the line still reads as it did.
    EXPECT_THROW(e << (boost::format("%s %s") % "one"), boost::io::too_few_args);
    EXPECT_EQ(e.lines.back(), "kept");
}

} // namespace

}  // namespace error_test
}  // namespace
