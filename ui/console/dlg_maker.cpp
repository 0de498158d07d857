#include "ui/console/dlg_maker.h"

#include "messages/messages.h"
#include "system/utils.h"

Dialog::~Dialog() {}

DlgMaker::~DlgMaker() {}

Dialog* TextDlgMaker::createStrongYesNo(const std::string& text) {
    return new TextStrongYesNo(text);
}

TextStrongYesNo::TextStrongYesNo(const std::string& text, FILE* in, FILE* out) : text(text), in(in), out(out) {}

int TextStrongYesNo::run() {
    fprintf(out, "%s\n\n%s", text.c_str(), Messages::get("strong_yesno_bottom").c_str());
    fflush(out);
    // One answer line; a line longer than the buffer is read to its end so
    // that its rest never answers a later question.
    std::string answer;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), in) != nullptr) {
        answer += buffer;
        if (!answer.empty() && answer.back() == '\n') break;
    }
    return trim(answer) == "Yes" ? result_yes : result_no;
}
