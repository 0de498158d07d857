// A build of the installer for the runs of the web interface's command
// loop: its web server child only waits to be stopped, so that the tests
// speak to the loop over the link themselves. QV_TEST_IDLE_SECONDS, when
// set, shortens the idle time.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/program_entry.h"
#include "configurators/operator_question.h"
#include "ui/console/dlg_maker.h"
#include "ui/console/text_ui.h"
#include "ui/web/session/web_server_process.h"
#include "ui/web/session/web_ui.h"
#include "ui/web/session/web_ui_transport.h"
#include "updates/self_upgrade.h"

#ifndef QV_OWN_VERSION
#define QV_OWN_VERSION "3.10.0"
#endif

int main(int argc, char** argv) {
    SelfUpgrade::own_version = QV_OWN_VERSION;
    operator_question::setStrongYesNo([](const std::string& text) {
        std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
        std::unique_ptr<Dialog> question(maker->createStrongYesNo(text));
        return question->run() == Dialog::result_yes;
    });
    WebServerProcess::run_server = [](int, const std::string&) {
        for (;;) ::pause();
    };
    WebServerProcess::start_seconds = 1;
    if (const char* idle = std::getenv("QV_TEST_IDLE_SECONDS")) WebUiTransport::idle_seconds = std::atoi(idle);
    work_mode_drivers drivers;
    drivers.text_ui = driver::text_ui;
    drivers.web_ui = driver::web_ui;
    drivers.check_web_ui_available = driver::check_web_ui_available;
    drivers.generate_web_secret = generate_web_secret;
    run_program(argc, argv, drivers);
}
