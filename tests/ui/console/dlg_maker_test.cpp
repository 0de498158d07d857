// The console's strong yes/no question.
#include "ui/console/dlg_maker.h"

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "tests/support/test_support.h"

// Feeds prepared answers to the strong yes/no question through files in a temporary directory,
// then checks the returned code, the printed text and how much input was consumed. An accepted
// answer gives 203; anything else, end of input included, gives 204. A question takes one line
// from the stream it is handed, so two questions can read in turn from the same one.
TEST(StrongYesNo, OnlyTheFullWordYes) {
    struct Case {
        const char* input;
        int result;
        const char* rest;  // what a later question reads
    } const cases[] = {
        {"Yes\n", 203, ""},
        {"  Yes\t\n", 203, ""},
        {"Yes\nNo\n", 203, "No\n"},
        {"yes\n", 204, ""},
        {"YES\n", 204, ""},
        {"Y\n", 204, ""},
        {"Yes please\n", 204, ""},
        {"\n", 204, ""},
        {"", 204, ""},
        {"No\nYes\n", 204, "Yes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        testsupport::TempDir dir;
        testsupport::write_file(dir.file("in"), c.input);
        FILE* in = fopen(dir.file("in").c_str(), "r");
        FILE* out = fopen(dir.file("out").c_str(), "w");
        ASSERT_TRUE(in && out);
        TextStrongYesNo question("Keep the ports?", in, out);
        EXPECT_EQ(question.run(), c.result);
        char rest[64] = "";
        if (!fgets(rest, sizeof(rest), in)) rest[0] = '\0';
        EXPECT_STREQ(rest, c.rest);
        // The output is buffered, so it must be closed before the file is read back by name below.
        fclose(in);
        fclose(out);
        EXPECT_EQ(testsupport::read_file(dir.file("out")),
                  "Keep the ports?\n\n" + Messages::get("strong_yesno_bottom"));
    }
}

TEST(StrongYesNo, LongAnswerLineIsReadWhole) {
    testsupport::TempDir dir;
    // If part of the long line stayed unread, the second question would take it for its answer and
    // give 204 instead of 203.
    testsupport::write_file(dir.file("in"), std::string(1000, 'x') + "\nYes\n");
    FILE* in = fopen(dir.file("in").c_str(), "r");
    FILE* out = fopen(dir.file("out").c_str(), "w");
    ASSERT_TRUE(in && out);
    TextStrongYesNo first("q", in, out);
    EXPECT_EQ(first.run(), 204);
    TextStrongYesNo second("q", in, out);
    EXPECT_EQ(second.run(), 203);
    fclose(in);
    fclose(out);
}

TEST(StrongYesNo, MakerGivesAConsoleQuestion) {
    std::unique_ptr<DlgMaker> maker(new TextDlgMaker);
    std::unique_ptr<Dialog> dialog(maker->createStrongYesNo("text"));
    EXPECT_NE(dynamic_cast<TextStrongYesNo*>(dialog.get()), nullptr);
}
