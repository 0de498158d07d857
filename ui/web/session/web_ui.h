#ifndef QV_UI_WEB_SESSION_WEB_UI_H
#define QV_UI_WEB_SESSION_WEB_UI_H

// The installer's side of the web interface, as the program's entry calls
// it.

#include "app/program_entry.h"
#include "ui/web/session/web_ui_transport.h"

namespace driver {

// Runs the web interface until the operator finishes; throws
// WebUiTransport::timeout after its idle time. Serves one request at a
// time over the link to the web server child; the work a command asks for
// (catalogue, releases, builds, components, settings, the installation
// job) is done before that command's answer is sent. A build without the
// web server child fails at once with an error that points the operator to
// the command-line options.
void web_ui();

// Returns when this build can serve the web interface; otherwise fails
// with web_ui's error. The service mode asks before it launches the web
// interface as a background copy, which would otherwise fail unseen.
void check_web_ui_available();

} // namespace driver

// Sets the environment variable WEB_SECRET to a new one-time secret of 20
// random lower-case letters.
void generate_web_secret();

#endif
