/*
 * Pins down how CommaSeparatedValues splits a text into items, by comparing whole vectors over a
 * table of inputs, and checks that unquoted white space inside an item makes the constructor throw
 * an unclassified error.
 */
#include "common/csv.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"

namespace {
namespace csv_test {

namespace {

TEST(CommaSeparatedValues, WorkedExamples) {
    struct Case {
        const char* text;
        std::vector<std::string> items;
    };
    // A quoted empty item counts, an empty place does not: "" in quotes gives one empty string,
    // while x,,y gives just x and y. Text between a closing quote and the next comma is dropped.
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"x, y ,z", {"x", "y", "z"}},
        {"x,", {"x"}},
        {"x, ", {"x"}},
        {"\"x y\",z", {"x y", "z"}},
        {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
        {"\"x\\y\"", {"x\\y"}},
        {"\"xyz", {"xyz"}},
        {"\"x\"junk,y", {"x", "y"}},
        {"\"\"", {""}},
        {"xy\"z,w", {"xy\"z", "w"}},
        {"\ta\n,\r b\f", {"a", "b"}},
        // empty places give no item
        {"x,,y", {"x", "y"}},
        {",x", {"x"}},
        {" , x", {"x"}},
    };
    for (const auto& c : cases) {
        CommaSeparatedValues v(c.text);
        EXPECT_EQ(std::vector<std::string>(v), c.items) << "text: " << c.text;
    }
}

TEST(CommaSeparatedValues, UnquotedWhiteSpaceIsRefused) {
    Messages::setLocale("en_US");
    for (const char* text : {"x y,z", "a, b c", "\"ok\", bad item"}) {
        try {
            CommaSeparatedValues v(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const error& e) {
            EXPECT_EQ(e.e_class, 0);
            EXPECT_EQ(e.e_rep, 0);
            EXPECT_EQ(e.e_sys, 0);
            EXPECT_EQ(e.e_supp, 0);
            // message() ends the line with a line feed that the catalogue text lacks.
            EXPECT_EQ(e.message(), Messages::get("err_csv_no_quote") + "\n");
        }
    }
}

} // namespace

}  // namespace csv_test
}  // namespace
