/*
 * Checks how SpaceSeparatedValues splits a line into values at white space and removes quotes. One
 * table pairs accepted lines with the exact values expected from iterating the object; a second
 * lists lines whose constructor must throw `error`. The expected message is built from the same
 * catalogue entry, so a reworded text does not break the test.
 */
#include "system/valueline.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"

namespace {
namespace valueline_test {

namespace {

std::string spsepval_text(const std::string& line) {
    boost::format f(Messages::get("err_spsepval"));
    // By default boost::format throws when the number of arguments does not match the
    // placeholders; here a mismatch gives a text to compare instead.
    f.exceptions(boost::io::no_error_bits);
    return (f % line).str();
}

} // namespace

TEST(SpaceSeparatedValues, SplitsAndUnquotes) {
    struct Case {
        std::string line;
        std::vector<std::string> values;
    };
    // A quote opens a quoted value only where a value begins; within a word it is plain text.
    // Inside double quotes a backslash goes and the character after it stays, so \n gives n;
    // inside single quotes it is kept. An unclosed quote runs to the end of the line.
    const std::vector<Case> cases = {
        {"", {}},
        {" \t \t ", {}},
        {"one", {"one"}},
        {"  one   two\tthree \n", {"one", "two", "three"}},
        {"\vone\ftwo\r", {"one", "two"}},
        {"ab\"cd", {"ab\"cd"}},
        {"ab''cd ef", {"ab''cd", "ef"}},
        {"a\\b", {"a\\b"}},
        {"\"\"", {""}},
        {"''", {""}},
        {"x \"\" y", {"x", "", "y"}},
        {"'with  blanks' \"and more\"", {"with  blanks", "and more"}},
        {"'back\\slash'", {"back\\slash"}},
        {"\"esc \\\" q \\\\ \\n\"", {"esc \" q \\ n"}},
        {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
        {"\"open value with blanks", {"open value with blanks"}},
        {"'open single", {"open single"}},
        {"a \"", {"a", ""}},
        {"a '", {"a", ""}},
        {"\"ends with \\", {"ends with "}},
        {"1.0 \"Loomsmith 2\" 3 4", {"1.0", "Loomsmith 2", "3", "4"}},
    };
    for (const auto& c : cases) {
        SpaceSeparatedValues values(c.line);
        EXPECT_EQ(std::vector<std::string>(values.begin(), values.end()), c.values) << "line: " << c.line;
    }
}

TEST(SpaceSeparatedValues, TextDirectlyAfterClosingQuoteIsASyntaxError) {
    const std::vector<std::string> lines = {
        "\"a\"\"b\"",
        "first 'a''b' last",
        "\"quoted\"tail",
        "x 'q'\"r\"",
    };
    for (const auto& line : lines) {
        try {
            SpaceSeparatedValues values(line);
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // lines run.
            ADD_FAILURE() << "accepted: " << line;
        } catch (const error& e) {
            // The whole line, not only the offending value.
            EXPECT_EQ(e.message(), spsepval_text(line) + "\n");
            EXPECT_EQ(e.e_class, 0);
            EXPECT_EQ(e.e_rep, 1);
            EXPECT_EQ(e.e_sys, 1);
            EXPECT_EQ(e.e_supp, 2);
        }
    }
    // The blank makes the difference: without it, the same two quoted values are the first
    // rejected line above.
    SpaceSeparatedValues two("\"a\" \"b\"");
    EXPECT_EQ(two.size(), 2u);
}

}  // namespace valueline_test
}  // namespace
