/*
 * Runs the console's small dialogs: two kinds of yes/no question, a notice, a one-line prompt and
 * the welcome page. The questions and the welcome page loop until an answer matches, while the
 * notice and the prompt finish after one exchange. Results go back as the return value, except the
 * prompt's text, which the caller reads from `answer`.
 */
#include "ui/console/text_questions.h"

#include "messages/messages.h"

namespace {

const std::string& text(const char* key) {
    return Messages::get(key);
}


} // namespace

int TextDlgYesNo::run() {
    for (;;) {
        output() << "\n";
        output().flush();
        output() << question << "\n\n" << text("yesno_bottom");
        // A blank as the default: an empty line answers nothing.
        const command_t command = readCommand(' ');
        if (command.is('N')) return result_no;
        if (command.is('Y')) return result_yes;
        showMessage(text("wizard_listed_only"));
    }
}

int TextDlgStrongYesNo::run() {
    // Written once, before the loop: after a refused answer only the prompt line is repeated,
    // whereas TextDlgYesNo shows its whole question again.
    output() << "\n" << question << "\n";
    for (;;) {
        const std::string answer = askString(text("strong_yesno_bottom"), "N");
        if (answer == "Yes") return result_yes;
        if (answer == "n" || answer == "N" || answer == "No" || answer == "no") return result_no;
        output() << text("wizard_listed_only") << "\n";
    }
}

int TextDlgMessage::run() {
    showMessage(message);
    return result_done;
}

int TextDlgPrompt::run() {
    answer = askString(question, default_answer);
    return result_done;
}

int TextDlgHello::run() {
    for (;;) {
        showHeader(text("hello_page_hdr"));
        output() << text("hello_page_body1") << "\n\n"
                 << text("hello_page_body2") << "\n\n"
                 << text("hello_page_body3") << "\n\n"
                 << text("hello_page_bottom");
        const command_t command = readCommand('N');
        if (command.is('N')) return result_next;
        if (command.is('Q')) return result_quit;
        showMessage(text("wizard_listed_only"));
    }
}
