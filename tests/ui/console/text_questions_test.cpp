// The console's questions, notices and welcome page, made by the console
// factory and answered by a scripted operator.
#include "ui/console/text_questions.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "system/options.h"
#include "tests/ui/console/console_script.h"
#include "ui/console/dlg_maker.h"

namespace {
namespace text_questions_test {

using consoletest::error_of;
using consoletest::msg;
using consoletest::Script;

namespace {

// Zero lies outside the codes the tables expect from an answered dialog (200 to 205), so a run
// that threw cannot pass for an answer.
const int no_result = 0;  // the input ends first

// Runs `dialog` against the scripted input; returns its result, or no_result when
// it threw the end-of-input error.
int run_scripted(Dialog& dialog) {
    // The assignment inside the lambda is skipped when run() throws, so this starting value
    // survives as the sign of a run without an answer.
    int result = no_result;
    const std::string failure = error_of([&] { result = dialog.run(); });
    // An error other than the end-of-input one fails here without stopping the test, so the caller
    // still compares the output and the leftover input.
    if (!failure.empty()) {
        EXPECT_EQ(failure, consoletest::user_lost());
    }
    return result;
}

// Expected text after a refused single-letter answer. It ends in a wait for Enter, so an input row
// needs an extra line for it: in "1\n\ny\n" the 1 is refused, the empty line ends the wait and y
// answers the repeated question.
std::string listed_only_message() {
    return "\n\n" + msg("wizard_listed_only") + "\n" + msg("message_press_enter") + " ";
}

} // namespace

TEST(TextQuestions, YesNo) {
    const std::string question = "\nRemove it?\n\n" + msg("yesno_bottom");
    const std::string invalid = msg("wizard_invalid_input") + "\n";
    // An empty line is no answer here, as this question has no default. In the row "x\n" the input
    // ends during the wait for Enter, so the message is expected but no second question. The rest
    // column shows that an answered question leaves later lines, such as "q\n", for the next
    // dialog.
    struct Case {
        const char* input;
        int result;
        std::string shown;
        const char* rest;
    } const cases[] = {
        {"y\n", 203, question, ""},
        {"Y\n", 203, question, ""},
        {"n\nq\n", 204, question, "q\n"},
        {"\n\nn\n", 204, question + listed_only_message() + question, ""},
        {"1\n\ny\n", 203, question + listed_only_message() + question, ""},
        {"q\n\nn\n", 204, question + listed_only_message() + question, ""},
        // A word is refused by the reader: no second question.
        {"yes\ny\n", 203, question + invalid, ""},
        {"", no_result, question, ""},
        {"x\n", no_result, question + listed_only_message(), ""},
    };
    std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Script script(c.input);
        // The maker hands over a raw pointer that the caller owns. Each row gets a new dialog, so
        // nothing carries over from the row before.
        std::unique_ptr<DlgYesNo> dialog(maker->createYesNo("Remove it?"));
        EXPECT_EQ(run_scripted(*dialog), c.result);
        EXPECT_EQ(script.out(), c.shown);
        EXPECT_EQ(script.rest(), c.rest);
    }
}

TEST(TextQuestions, StrongYesNoTakesOnlyTheWholeWord) {
    const std::string question = "\nKeep the ports?\n";
    // The bracketed N is the default: an empty line gives 204, the same as a typed No.
    const std::string ask = msg("strong_yesno_bottom") + " [N]: ";
    // A refusal repeats the short prompt without the question and without waiting for Enter, so
    // input rows need no extra empty line, unlike those of the plain yes/no question.
    const std::string again = msg("wizard_listed_only") + "\n" + ask;
    // Yes must match exactly, in case and without spaces around it, while the refusing side takes
    // No, no, N, n or an empty line, but not NO. So "Y\ny\nNO\n\n" is refused three times before
    // the empty line gives 204.
    struct Case {
        const char* input;
        int result;
        int refused;
        const char* rest;
    } const cases[] = {
        {"Yes\n", 203, 0, ""},
        {"Yes\nNo\n", 203, 0, "No\n"},
        {"No\n", 204, 0, ""},
        {"no\n", 204, 0, ""},
        {"N\n", 204, 0, ""},
        {"n\n", 204, 0, ""},
        {"\n", 204, 0, ""},
        {"yes\nYes\n", 203, 1, ""},
        {"YES\nno\n", 204, 1, ""},
        {"  Yes \nYes\n", 203, 1, ""},
        {"Y\ny\nNO\n\n", 204, 3, ""},
        {"Yes please\nNo\n", 204, 1, ""},
        {"", no_result, 0, ""},
        {"yes\n", no_result, 1, ""},
    };
    std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Script script(c.input);
        std::unique_ptr<DlgStrongYesNo> dialog(maker->createStrongYesNo("Keep the ports?"));
        EXPECT_EQ(run_scripted(*dialog), c.result);
        // The question appears once and each refusal adds one reminder with a new prompt. For the
        // input "yes\n" that means one reminder, printed before the input is found to have ended.
        std::string shown = question + ask;
        for (int i = 0; i < c.refused; ++i) shown += again;
        EXPECT_EQ(script.out(), shown);
        EXPECT_EQ(script.rest(), c.rest);
    }
}

TEST(TextQuestions, MessageWaitsForEnter) {
    const std::string shown = "\n\nSaved.\n" + msg("message_press_enter") + " ";
    // The wait takes a single character, not a line: "ok\n" is acknowledged by the o and leaves
    // "k\n" for whatever reads next.
    struct Case {
        const char* input;
        int result;
        const char* rest;
    } const cases[] = {
        {"\n", 205, ""},
        {"\nn\n", 205, "n\n"},
        {"ok\n", 205, "k\n"},
        {"", no_result, ""},
    };
    std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Script script(c.input);
        std::unique_ptr<DlgMessage> dialog(maker->createMessage("Saved."));
        EXPECT_EQ(run_scripted(*dialog), c.result);
        EXPECT_EQ(script.out(), shown);
        EXPECT_EQ(script.rest(), c.rest);
    }
}

TEST(TextQuestions, PromptKeepsTheDefaultOnAnEmptyLine) {
    // The brackets appear only with a default that is not empty. When the input ends before a line
    // is read, the answer stays empty and does not fall back to the default, so a caller can't
    // mistake it for an accepted one.
    struct Case {
        const char* default_answer;
        const char* input;
        int result;
        const char* answer;
        const char* shown;
    } const cases[] = {
        {"/opt/target", "\n", 205, "/opt/target", "Directory [/opt/target]: "},
        {"/opt/target", "/srv/x\n", 205, "/srv/x", "Directory [/opt/target]: "},
        {"", "\n", 205, "", "Directory: "},
        {"/opt/target", "", no_result, "", "Directory [/opt/target]: "},
    };
    std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Script script(c.input);
        std::unique_ptr<DlgPrompt> dialog(maker->createPrompt("Directory", c.default_answer));
        // Checked before the run, because only the run may fill the answer. A new prompt keeps its
        // default apart from the answer.
        EXPECT_EQ(dialog->answer, "");
        EXPECT_EQ(dialog->default_answer, c.default_answer);
        EXPECT_EQ(run_scripted(*dialog), c.result);
        EXPECT_EQ(dialog->answer, c.answer);
        EXPECT_EQ(script.out(), c.shown);
    }
}

TEST(TextQuestions, HelloPage) {
    // Set before the page is drawn, since the expected text opens with five newlines and holds no
    // other way of clearing the screen.
    Options::instance().noClear = true;
    const std::string page = "\n\n\n\n\n" + msg("hello_page_hdr") + "\n" + std::string(79, '=') + "\n\n" +
                             msg("hello_page_body1") + "\n\n" + msg("hello_page_body2") + "\n\n" +
                             msg("hello_page_body3") + "\n\n" + msg("hello_page_bottom");
    // P is refused on this page, as there is no earlier one to go back to. In "P\n\n\n" the first
    // empty line ends the message's wait and the second, read by the redrawn page, means next.
    struct Case {
        const char* input;
        int result;
        std::string shown;
    } const cases[] = {
        {"\n", 200, page},
        {"n\n", 200, page},
        {"q\n", 202, page},
        {"Q\n", 202, page},
        {"P\n\n\n", 200, page + listed_only_message() + page},
        {"2\n\nq\n", 202, page + listed_only_message() + page},
        {"", no_result, page},
    };
    std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
    // Made outside the loop on purpose: a run must draw the page anew and forget the result before
    // it, as when the 202 of "Q\n" is followed by a row that expects 200.
    std::unique_ptr<DlgHello> hello(maker->createHello());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // One page object serves every visit of the first step.
        Script script(c.input);
        EXPECT_EQ(run_scripted(*hello), c.result);
        EXPECT_EQ(script.out(), c.shown);
        EXPECT_EQ(script.rest(), "");
    }
}

TEST(TextDialogFactory, MakesTheConsoleDialogs) {
    std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
    // An assertion that stops the test, since the checks below make sense only for the console
    // factory.
    ASSERT_NE(dynamic_cast<TextDlgMaker*>(maker.get()), nullptr);

    // Held by the base type, so the cast below has to find the console class behind a plain Dialog
    // pointer.
    std::unique_ptr<Dialog> hello(maker->createHello());
    EXPECT_NE(dynamic_cast<TextDlgHello*>(hello.get()), nullptr);
    std::unique_ptr<DlgYesNo> yes_no(maker->createYesNo("q1"));
    EXPECT_NE(dynamic_cast<TextDlgYesNo*>(yes_no.get()), nullptr);
    EXPECT_EQ(yes_no->question, "q1");
    std::unique_ptr<DlgStrongYesNo> strong(maker->createStrongYesNo("q2"));
    EXPECT_NE(dynamic_cast<TextDlgStrongYesNo*>(strong.get()), nullptr);
    EXPECT_EQ(strong->question, "q2");
    std::unique_ptr<DlgMessage> message(maker->createMessage("m"));
    EXPECT_NE(dynamic_cast<TextDlgMessage*>(message.get()), nullptr);
    EXPECT_EQ(message->message, "m");
    std::unique_ptr<DlgPrompt> prompt(maker->createPrompt("q3", "d"));
    EXPECT_NE(dynamic_cast<TextDlgPrompt*>(prompt.get()), nullptr);
    EXPECT_EQ(prompt->question, "q3");

    // A second factory works alongside the first; questions are never shared.
    std::unique_ptr<DlgMaker> other(createTextDlgMaker());
    std::unique_ptr<DlgYesNo> second(other->createYesNo("q1"));
    // Both questions are still owned at this point, so different addresses prove two objects and
    // not one freed and allocated again.
    EXPECT_NE(second.get(), yes_no.get());
}

}  // namespace text_questions_test
}  // namespace
