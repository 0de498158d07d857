#ifndef QV_UI_CONSOLE_DLG_MAKER_H
#define QV_UI_CONSOLE_DLG_MAKER_H

#include <cstdio>
#include <string>

// One dialog with the operator. Running it shows the dialog and returns the
// operator's answer as a result code.
class Dialog {
public:
    enum result_t { result_yes = 203, result_no = 204 };

    virtual ~Dialog();
    virtual int run() = 0;
};

// The factory of the dialogs a front end offers. The caller owns every
// dialog it is given and deletes it through Dialog's virtual destructor.
class DlgMaker {
public:
    virtual ~DlgMaker();
    // A question that only the full word "Yes" answers with yes; anything
    // else, the empty default answer included, is no.
    virtual Dialog* createStrongYesNo(const std::string& text) = 0;
};

// The dialogs of the console: text on standard output, answers read line
// by line from standard input.
class TextDlgMaker : public DlgMaker {
public:
    Dialog* createStrongYesNo(const std::string& text) override;
};

// The console's strong yes/no question: the text, then the prompt, then one
// answer line. Yes only for the line "Yes" (surrounding blanks ignored).
class TextStrongYesNo : public Dialog {
public:
    TextStrongYesNo(const std::string& text, FILE* in = stdin, FILE* out = stdout);
    int run() override;

private:
    std::string text;
    FILE* in;
    FILE* out;
};

#endif
