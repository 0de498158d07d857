#ifndef QV_UI_CONSOLE_TEXT_UI_H
#define QV_UI_CONSOLE_TEXT_UI_H

namespace driver {

// The console wizard (see TextWizard), run to its end: returns when the
// operator quits or the installation is over. Failures pass out as
// exceptions once everything the wizard held is released and the package
// manager's configuration is restored.
void text_ui();

} // namespace driver

#endif
