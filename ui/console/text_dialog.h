#ifndef QV_UI_CONSOLE_TEXT_DIALOG_H
#define QV_UI_CONSOLE_TEXT_DIALOG_H

// The console pages of the wizard.
class TextDialog {
public:
    // When set, pages do not clear the screen between them and print five
    // line feeds instead (--no-clear, rc key CLEAR_SCREEN). Written by the
    // option parser; inline so the option code needs no link to the UI.
    static inline bool no_clear = false;
};

#endif
