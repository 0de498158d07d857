#ifndef QV_UI_CONSOLE_TEXT_UI_H
#define QV_UI_CONSOLE_TEXT_UI_H

namespace driver {

// The console wizard, run to its end. Failures pass out as exceptions.
// This build has no wizard yet: it fails at once with an error that points
// the operator to the command-line options.
void text_ui();

} // namespace driver

#endif
