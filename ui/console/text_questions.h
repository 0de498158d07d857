#ifndef QV_UI_CONSOLE_TEXT_QUESTIONS_H
#define QV_UI_CONSOLE_TEXT_QUESTIONS_H

#include <string>

#include "ui/console/dialog.h"
#include "ui/console/text_dialog.h"

// The console's questions, notices and welcome page. Each runs until the
// operator gives an accepted answer; end of input passes out as the
// "err_user_lost" error.

// Y or N (either case): result_yes / result_no; anything else is refused
// and the question shown again.
class TextDlgYesNo : public DlgYesNo, private TextDialog {
public:
    explicit TextDlgYesNo(const std::string& question) : DlgYesNo(question) {}
    int run() override;
};

// Exactly "Yes": result_yes; "n", "N", "No", "no" or an empty line:
// result_no; any other answer ("yes" included) is refused and asked again.
class TextDlgStrongYesNo : public DlgStrongYesNo, private TextDialog {
public:
    explicit TextDlgStrongYesNo(const std::string& question) : DlgStrongYesNo(question) {}
    int run() override;
};

// Shows the message and waits for Enter: result_done.
class TextDlgMessage : public DlgMessage, private TextDialog {
public:
    explicit TextDlgMessage(const std::string& message) : DlgMessage(message) {}
    int run() override;
};

// Asks one line (empty: the default) into `answer`: result_done.
class TextDlgPrompt : public DlgPrompt, private TextDialog {
public:
    TextDlgPrompt(const std::string& question, const std::string& default_answer)
        : DlgPrompt(question, default_answer) {}
    int run() override;
};

// The wizard's first page: N or an empty line gives result_next, Q
// result_quit.
class TextDlgHello : public DlgHello, private TextDialog {
public:
    int run() override;
};

#endif
