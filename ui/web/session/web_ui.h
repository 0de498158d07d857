#ifndef QV_UI_WEB_SESSION_WEB_UI_H
#define QV_UI_WEB_SESSION_WEB_UI_H

// The installer's side of the web interface, as the program's entry calls
// it.

#include "app/program_entry.h"

namespace driver {

// Runs the web interface until the operator finishes; throws
// WebUiTransport::timeout after its idle time. This build has no web
// interface yet: it fails at once with an error that points the operator
// to the command-line options.
void web_ui();

} // namespace driver

// Sets the environment variable WEB_SECRET to a new one-time secret of 20
// random lower-case letters.
void generate_web_secret();

class WebUiTransport {
public:
    // Ends the web interface after its idle time.
    class timeout : public idle_exit {};
};

#endif
