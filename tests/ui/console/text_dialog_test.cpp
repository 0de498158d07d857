// The console toolkit: commands, messages, passwords and typed prompts read
// from a scripted operator.
#include "ui/console/text_dialog.h"

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "common/stop.h"
#include "system/options.h"
#include "system/progress.h"
#include "tests/support/test_support.h"
#include "tests/ui/console/console_script.h"

namespace {
namespace text_dialog_test {

using consoletest::error_of;
using consoletest::msg;
using consoletest::Script;

namespace {

// readCommand() shows no prompt of its own, so this line, once for each refusal, is the entire
// output expected of it.
std::string invalid() {
    return msg("wizard_invalid_input") + "\n";
}

} // namespace

TEST(TextDialogCommand, ReadsLettersAndNumbers) {
    struct Case {
        const char* input;
        // Kind 0 is a letter and kind 1 a number, and the field that does not apply is 0. An empty
        // line gives the default letter, a single letter comes back in upper case, and a longer
        // word such as "no" is refused.
        int kind;
        // A number is read up to the first character that does not fit, so "1a" is 1, and "." or "
        // N" is 0. One past either end of the int range is refused. The lowest int is written as
        // -2147483647 - 1 because 2147483648 by itself does not fit an int.
        int number;
        char letter;
        int refused;  // lines refused before the answer
        // One call takes lines only up to the first one it accepts: of "quit", "yes", "5" and "6"
        // the first two are refused, 5 is the answer, and "6" stays for the next call.
        const char* rest;
    } const cases[] = {
        {"\n", 0, 0, 'N', 0, ""},
        {"n\n", 0, 0, 'N', 0, ""},
        {"q\n", 0, 0, 'Q', 0, ""},
        {"no\nq\n", 0, 0, 'Q', 1, ""},
        {"3\n", 1, 3, 0, 0, ""},
        {"-2\n", 1, -2, 0, 0, ""},
        {"1a\n", 1, 1, 0, 0, ""},
        {".\n", 1, 0, 0, 0, ""},
        {" N\n", 1, 0, 0, 0, ""},
        {"99999999999\n7\n", 1, 7, 0, 1, ""},
        {"2147483647\n", 1, 2147483647, 0, 0, ""},
        {"-2147483648\n", 1, -2147483647 - 1, 0, 0, ""},
        {"2147483648\n-2147483649\nx\n", 0, 0, 'X', 2, ""},
        {"quit\nyes\n5\n6\n", 1, 5, 0, 2, "6\n"},
        {"P", 0, 0, 'P', 0, ""},  // a last line without a line end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Script script(c.input);
        const TextDialog::command_t command = TextDialog::readCommand('N');
        EXPECT_EQ(command.kind, c.kind);
        EXPECT_EQ(command.number, c.number);
        EXPECT_EQ(command.letter, c.letter);
        std::string shown;
        for (int i = 0; i < c.refused; ++i) shown += invalid();
        EXPECT_EQ(script.out(), shown);
        EXPECT_EQ(script.rest(), c.rest);
    }
}

TEST(TextDialogCommand, EndOfInputLosesTheOperator) {
    // The end may come at once or after a refused line; the second input shows that asking again
    // does not loop forever on an exhausted input.
    for (const char* input : {"", "no\n"}) {
        SCOPED_TRACE(input);
        Script script(input);
        std::string classification;
        EXPECT_EQ(error_of([] { TextDialog::readCommand('N'); }, &classification), consoletest::user_lost());
        EXPECT_EQ(classification, consoletest::user_lost_class);
    }
}

// Standard input that is no terminal (here /dev/null) ran out: no Ctrl+D
// was pressed, and the answer says what happened instead.
TEST(TextDialogCommand, InputThatIsNoTerminalEndsAsSuch) {
    // The test replaces the real standard input, so it does so in a child process and leaves the
    // descriptor of the test program alone.
    const int status = testsupport::run_in_child([] {
        const int null = ::open("/dev/null", O_RDONLY);
        CHILD_ASSERT(null >= 0 && ::dup2(null, STDIN_FILENO) == STDIN_FILENO);
        // Stays empty if nothing is thrown, so the comparison below fails in that case too.
        std::string said;
        try {
            TextDialog::readCommand('N');
        } catch (const error& e) {
            said = e.message();
        }
        CHILD_ASSERT(said == msg("err_input_not_terminal") + "\n");
    });
    EXPECT_EQ(status, 0);
}

TEST(TextDialogCommand, PendingTerminationStopsTheRun) {
    // The termination request is state of the whole process. It is cleared before the test, so
    // that an earlier one has no effect, and again at the end, so that later tests can read input.
    resetTermination();
    Script script("n\n");
    // The request comes before the read, and a valid line is waiting: the run has to stop all the
    // same and not answer with the N.
    requestTermination(SIGINT);
    std::string classification;
    EXPECT_EQ(error_of([] { stop_answered([] { TextDialog::readCommand('N'); }); }, &classification),
              msg("user_canceled") + "\n");
    EXPECT_EQ(classification, "2,2,2,1");
    // Reporting the stop does not withdraw the request, which is why the reset below is needed.
    EXPECT_TRUE(isTerminated());
    resetTermination();
}

TEST(TextDialogMessage, WaitsForOneCharacter) {
    Script script("x\nq\n");
    EXPECT_EQ(TextDialog::showMessage("Disk full"), 'x');
    EXPECT_EQ(script.out(), "\n\nDisk full\n" + msg("message_press_enter") + " ");
    // The message goes to the log summary as well as to the screen.
    EXPECT_NE(Log::summary.str().find("Disk full\n"), std::string::npos);
    // The line end after the letter is still waiting: the next command is
    // the empty line.
    EXPECT_EQ(TextDialog::readCommand('N').letter, 'N');
    EXPECT_EQ(script.rest(), "q\n");
}

TEST(TextDialogMessage, EndOfInputLosesTheOperator) {
    Script script("");
    EXPECT_EQ(error_of([] { TextDialog::showMessage("text"); }), consoletest::user_lost());
}

TEST(TextDialogPrompts, AcceptedAndRefusedLines) {
    testsupport::TempDir dir;
    // An empty file is enough, as the prompt only asks whether it exists. The other path is never
    // created.
    testsupport::write_file(dir.file("present"), "");
    const std::string present = dir.file("present");
    const std::string missing = dir.file("missing");
    // A name of 40 labels.
    std::string many = "host";
    // "host" and 39 more labels, .l0 to .l38, make the 40: host and domain names may not be
    // limited to a few labels.
    for (int i = 0; i < 39; ++i) many += ".l" + std::to_string(i);
    // The two helpers turn numbers into text so that prompts of every type fit the one `ask`
    // signature of the table.
    auto str = [](std::int32_t n) { return std::to_string(n); };
    auto flt = [](float f) {
        std::ostringstream s;
        s << f;
        return s.str();
    };
    struct Case {
        const char* name;
        // Each prompt is wrapped in a function and called only after its Script is in place;
        // calling it while the table is built would read the real input.
        std::function<std::string()> ask;
        // A std::string and not a plain pointer, since some inputs hold a NUL byte: "a\0.b\n" is
        // given with its length of 5, or it would end after the "a". "\x01" is kept apart from
        // "a.b" because the "a" would otherwise be read as another hex digit.
        std::string input;
        // An empty line returns the default without checking it, even a file that is missing where
        // one must exist. Typed strings keep their outer blanks. The integer prompt refuses "80x"
        // and " 81", while the float prompt takes the 3.5 from "3.5abc". With no_integer_default
        // an empty line gives 0 and the prompt shows no brackets, unlike a real default of 0.
        std::string result;
        // The prompt as shown, and the refusal text of each refused line.
        std::string prompt;
        // Names of message texts, one for each refused line in order; an empty list means that the
        // first line was accepted.
        std::vector<std::string> refusals;
    } const cases[] = {
        {"string default", [] { return TextDialog::askString("Name", "web"); }, "\n", "web", "Name [web]: ", {}},
        {"string typed", [] { return TextDialog::askString("Name", ""); }, "  two words \n", "  two words ", "Name: ", {}},
        {"url without slash",
         [] { return TextDialog::askUrl("URL", ""); },
         "http://mirror.example\nmirror.example/x\nhttp://mirror.example/\n",
         "http://mirror.example/",
         "URL: ",
         {"err_not_url", "err_not_url"}},
        {"url default", [] { return TextDialog::askUrl("URL", "ftp://a/b"); }, "\n", "ftp://a/b", "URL [ftp://a/b]: ", {}},
        {"hostname",
         [] { return TextDialog::askHostname("Host", ""); },
         "localhost\nhost.\n.com\n10.0.0.1\n",
         "10.0.0.1",
         "Host: ",
         {"err_not_hostname", "err_not_hostname", "err_not_hostname"}},
        {"hostname domain", [] { return TextDialog::askHostname("Host", ""); }, "db.example.com\n", "db.example.com", "Host: ", {}},
        {"hostname of many labels", [many] { return TextDialog::askHostname("Host", ""); }, many + "\n", many, "Host: ",
         {}},
        {"domain of many labels", [many] { return TextDialog::askDomain("Domain", ""); }, "a.\n" + many + "\n", many,
         "Domain: ", {"err_not_domain"}},
        {"hostname with control characters",
         [] { return TextDialog::askHostname("Host", ""); },
         std::string("a\0.b\n", 5) + "a.b\t\n10.0.0.1\x1b\nexample\x7f.com\nexample.com\n",
         "example.com",
         "Host: ",
         {"err_not_hostname", "err_not_hostname", "err_not_hostname", "err_not_hostname"}},
        {"domain with control characters",
         [] { return TextDialog::askDomain("Domain", ""); },
         std::string("a\0.b\n", 5) + "\x01" "a.b\nexample.com\n",
         "example.com",
         "Domain: ",
         {"err_not_domain", "err_not_domain"}},
        {"domain",
         [] { return TextDialog::askDomain("Domain", "example.com"); },
         "example\nsub.example.com\n",
         "sub.example.com",
         "Domain [example.com]: ",
         {"err_not_domain"}},
        {"email",
         [] { return TextDialog::askEmail("Mail", ""); },
         "admin\n@example.com\nadmin@\nadmin@example.com\n",
         "admin@example.com",
         "Mail: ",
         {"err_not_email", "err_not_email", "err_not_email"}},
        {"file must exist",
         [missing] { return TextDialog::askFile("File", "", true); },
         missing + "\nhttp://example.com/x\n" + present + "\n",
         present,
         "File: ",
         {"wizard_no_such_file", "wizard_no_such_file"}},
        {"file may be missing", [] { return TextDialog::askFile("File", "", false); }, missing + "\n", missing, "File: ", {}},
        {"file default unchecked",
         [missing] { return TextDialog::askFile("File", missing, true); },
         "\n",
         missing,
         "File [" + missing + "]: ",
         {}},
        {"integer default", [str] { return str(TextDialog::askInteger("Port", 3128)); }, "\n", "3128", "Port [3128]: ", {}},
        {"integer refused",
         [str] { return str(TextDialog::askInteger("Port", 3128)); },
         "80x\n 81\n99999999999\n-81\n",
         "-81",
         "Port [3128]: ",
         {"wizard_invalid_input", "wizard_invalid_input", "wizard_invalid_input"}},
        {"integer without default",
         [str] { return str(TextDialog::askInteger("Port", TextDialog::no_integer_default)); },
         "\n",
         "0",
         "Port: ",
         {}},
        {"integer zero default", [str] { return str(TextDialog::askInteger("Count", 0)); }, "\n", "0", "Count [0]: ", {}},
        {"float default", [flt] { return flt(TextDialog::askFloat("Ratio", 2.5f)); }, "\n", "2.5", "Ratio [2.5]: ", {}},
        {"float refused",
         [flt] { return flt(TextDialog::askFloat("Ratio", 2.5f)); },
         "abc\n.\n3.5abc\n",
         "3.5",
         "Ratio [2.5]: ",
         {"err_not_float_number", "err_not_float_number"}},
        {"float zero default", [flt] { return flt(TextDialog::askFloat("Ratio", 0)); }, "-1.25\n", "-1.25", "Ratio [0]: ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script(c.input);
        EXPECT_EQ(c.ask(), c.result);
        std::string shown = c.prompt;
        // Each refusal prints its text and a line end and then the full prompt again, default
        // included. One refused domain gives "Domain [example.com]: ", the refusal, and "Domain
        // [example.com]: " once more.
        for (const std::string& refusal : c.refusals) shown += msg(refusal.c_str()) + "\n" + c.prompt;
        EXPECT_EQ(script.out(), shown);
        EXPECT_EQ(script.rest(), "");
    }
}

TEST(TextDialogPrompts, EndOfInputLosesTheOperator) {
    struct Case {
        const char* name;
        std::function<void()> ask;
        const char* refused;  // a line the prompt refuses, read before the end
    } const cases[] = {
        {"string", [] { TextDialog::askString("p", "d"); }, ""},
        {"url", [] { TextDialog::askUrl("p", ""); }, "x\n"},
        {"file", [] { TextDialog::askFile("p", "", true); }, "http://x\n"},
        {"hostname", [] { TextDialog::askHostname("p", ""); }, "x\n"},
        {"domain", [] { TextDialog::askDomain("p", ""); }, "x\n"},
        {"email", [] { TextDialog::askEmail("p", ""); }, "x\n"},
        {"integer", [] { TextDialog::askInteger("p", 1); }, "x\n"},
        {"float", [] { TextDialog::askFloat("p", 1); }, "x\n"},
        {"item", [] { TextDialog::askItem("p", {"a", "b"}, 0); }, "x\n"},
        {"password", [] { TextDialog::readPassword(); }, ""},
        {"new password", [] { TextDialog::readNewPassword("p", ""); }, "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each prompt runs twice, with the input ending at once and after its refused line. Where
        // the table gives an empty string for that line, as for "string" and "password", both
        // rounds are the same.
        for (const char* input : {"", c.refused}) {
            Script script(input);
            std::string classification;
            EXPECT_EQ(error_of(c.ask, &classification), consoletest::user_lost());
            EXPECT_EQ(classification, consoletest::user_lost_class);
        }
    }
}

TEST(TextDialogPasswords, NewPassword) {
    // Carries no added line end, unlike the mismatch text: the second password is typed on the
    // same line.
    const std::string retype = msg("retype_password");
    const std::string mismatch = msg("err_passwds_missmatch") + "\n";
    struct Case {
        const char* name;
        // Shown as one star for each character, so "abcd" gives [****]. An empty string means that
        // there is no default.
        const char* default_value;
        // A mismatch starts over with the first prompt, not with the retype. An empty first line
        // keeps a default without a retype; without a default it only brings the prompt again,
        // with no message. An empty retype counts as a mismatch: "k1" and an empty line are
        // refused, then "k1" twice is taken.
        const char* input;
        const char* result;  // null: the input ends first
        std::string shown;
    } const cases[] = {
        {"default kept", "abc", "\n", "abc", "Password [***]: "},
        {"default replaced", "abc", "n3w\nn3w\n", "n3w", "Password [***]: " + retype},
        {"typed twice", "", "s3cret\ns3cret\n", "s3cret", "Password: " + retype},
        {"mismatch asks again", "", "one1\ntwo2\nthr3\nthr3\n", "thr3",
         "Password: " + retype + mismatch + "Password: " + retype},
        {"mismatch keeps default", "abcd", "one1\ntwo2\n\n", "abcd",
         "Password [****]: " + retype + mismatch + "Password [****]: "},
        {"empty without default asks again", "", "\n\nz9\nz9\n", "z9", "Password: Password: Password: " + retype},
        {"empty retype is a mismatch", "", "k1\n\nk1\nk1\n", "k1", "Password: " + retype + mismatch + "Password: " + retype},
        {"empty without default then end", "", "\n\n", nullptr, "Password: Password: Password: "},
        {"end at the retype", "", "s3cret\n", nullptr, "Password: " + retype},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script(c.input);
        std::string got;
        // The error text is caught and not just expected, because the table holds both outcomes;
        // `got` is looked at only where a result is due.
        const std::string failure = error_of([&] { got = TextDialog::readNewPassword("Password", c.default_value); });
        if (c.result) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(got, c.result);
        } else {
            EXPECT_EQ(failure, consoletest::user_lost());
        }
        EXPECT_EQ(script.out(), c.shown);
        EXPECT_EQ(script.rest(), "");
    }
}

TEST(TextDialogItems, ChoiceFromAList) {
    const std::vector<std::string> three = {"alpha", "beta", "gamma"};
    // The whole list is printed again after each refusal, not just the request for a number, so
    // the expected outputs repeat this text.
    const std::string list = "Pick\n1) alpha\n2) beta\n3) gamma\n" + msg("select_item_number");
    const std::string no_item = msg("wizard_no_item_num") + "\n";
    const std::string non_digit = msg("err_non_digit") + "\n";
    struct Case {
        const char* name;
        std::vector<std::string> items;
        // Counted from 0, like the result, whereas the operator types numbers from 1: typing 2
        // returns 1, and default 2 stands for gamma. With -1 there is no default, and an empty
        // line is refused as no item.
        std::int32_t default_index;
        const char* input;
        std::int32_t result;
        // A list of one or no items is answered with 0 without output or reading, whatever the
        // default. Otherwise two refusals are told apart: 0, 4 and -1 are numbers without an item,
        // while "b" and a number too large for the type get the text for non-digits. "+2" is
        // accepted as 2.
        std::string shown;
        // Only the list with a single item leaves something here: its "2" is never read.
        const char* rest;
    } const cases[] = {
        {"one item", {"only"}, -1, "2\n", 0, "", "2\n"},
        {"no items", {}, 3, "", 0, "", ""},
        {"second", three, -1, "2\n", 1, list, ""},
        {"default", three, 2, "\n", 2, list, ""},
        {"empty without default", three, -1, "\n1\n", 0, list + no_item + list, ""},
        {"zero and past the end", three, 0, "0\n4\n3\n", 2, list + no_item + list + no_item + list, ""},
        {"letters", three, 0, "b\n1\n", 0, list + non_digit + list, ""},
        {"out of range", three, 0, "99999999999\n+2\n", 1, list + non_digit + list, ""},
        {"negative", three, 0, "-1\n1\n", 0, list + no_item + list, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script(c.input);
        EXPECT_EQ(TextDialog::askItem("Pick", c.items, c.default_index), c.result);
        EXPECT_EQ(script.out(), c.shown);
        EXPECT_EQ(script.rest(), c.rest);
    }
}

TEST(TextDialogHeader, ClearsTheScreenUnlessTold) {
    // A "clear" of our own on the PATH shows whether the command ran.
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("clear"), "#!/bin/sh\necho ran >> \"" + dir.file("ran") + "\"\n");
    // Without the execute permission the search along the PATH would not run this file.
    ASSERT_EQ(::chmod(dir.file("clear").c_str(), 0755), 0);
    const std::string rule(79, '=');
    // The file is removed at the start of each round, so its presence tells about this round
    // alone.
    for (bool no_clear : {true, false}) {
        SCOPED_TRACE(no_clear);
        ::unlink(dir.file("ran").c_str());
        // PATH and the options belong to the whole process; changed in a child, they do not reach
        // the other tests. The test directory comes first in the PATH so that its "clear" is found
        // before the system's.
        const int status = testsupport::run_in_child([&] {
            ::setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1);
            Options::instance().noClear = no_clear;
            Script script("");
            TextDialog::showHeader("Title");
            // The five line ends appear only when the screen is not cleared; otherwise the title
            // comes first.
            EXPECT_EQ(script.out(), std::string(no_clear ? "\n\n\n\n\n" : "") + "Title\n" + rule + "\n\n");
        });
        EXPECT_EQ(status, 0);
        // Text and command must agree: with noClear set the file must be absent, without it the
        // file must be there.
        EXPECT_EQ(testsupport::present(dir.file("ran")), !no_clear);
    }
}

}  // namespace text_dialog_test
}  // namespace
