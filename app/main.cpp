// The installer program: the one place that links every front end.
#include <memory>
#include <string>

#include "app/program_entry.h"
#include "configurators/operator_question.h"
#include "ui/console/dlg_maker.h"
#include "ui/console/text_ui.h"
#include "ui/web/server/web_server.h"
#include "ui/web/session/web_server_process.h"
#include "ui/web/session/web_ui.h"
#include "updates/self_upgrade.h"

#ifndef QV_OWN_VERSION
#define QV_OWN_VERSION "3.10.0"
#endif

int main(int argc, char** argv) {
    SelfUpgrade::own_version = QV_OWN_VERSION;
    // The configurators ask their questions on the console; they check the
    // work mode themselves before asking.
    operator_question::setStrongYesNo([](const std::string& text) {
        std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
        std::unique_ptr<Dialog> question(maker->createStrongYesNo(text));
        return question->run() == Dialog::result_yes;
    });
    // The installer holds the web interface's port; its server child serves
    // on the installer's sockets.
    WebServerProcess::open_listeners = listenWebServer;
    WebServerProcess::run_server = [](int port, const std::string& certificate, int ready_fd) {
        runWebServer(port, certificate, nullptr, ready_fd, WebServerProcess::listeners());
    };
    work_mode_drivers drivers;
    drivers.text_ui = driver::text_ui;
    drivers.web_ui = driver::web_ui;
    drivers.check_web_ui_available = driver::check_web_ui_available;
    drivers.generate_web_secret = generate_web_secret;
    run_program(argc, argv, drivers);
}
