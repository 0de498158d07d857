#ifndef QV_UI_CONSOLE_TEXT_DIALOG_H
#define QV_UI_CONSOLE_TEXT_DIALOG_H

// The console pages of the wizard. Whether they clear the screen between
// pages is the options' noClear (--no-clear, rc key CLEAR_SCREEN).
class TextDialog {};

#endif
