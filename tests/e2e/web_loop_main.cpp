// A build of the installer for the runs of the web interface's command
// loop: its web server child only holds the port, reports that it listens
// and waits to be stopped, so that the tests speak to the loop over the
// link themselves. QV_TEST_IDLE_SECONDS, when
// set, shortens the idle time.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/program_entry.h"
#include "common/error.h"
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
    WebServerProcess::run_server = [](int port, const std::string&, int ready_fd) {
        // It holds the port as the real server does: every address, IPv6
        // with IPv4 mapped where the system has IPv6.
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_port = htons(static_cast<unsigned short>(port));
        sockaddr_in any4{};
        any4.sin_family = AF_INET;
        any4.sin_port = htons(static_cast<unsigned short>(port));
        const int off = 0, on = 1;
        auto fail = [port](int fd) {
            const int reason = errno;
            if (fd >= 0) ::close(fd);
            throw error(class_system) << "Can't listen on port " << port << ": " << std::strerror(reason);
        };
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&any6), sizeof any6) != 0) {
                if (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT) fail(fd);
                ::close(fd);
                fd = -1;
            }
        }
        if (fd < 0) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) fail(fd);
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&any4), sizeof any4) != 0) fail(fd);
        }
        if (::listen(fd, 4) != 0) fail(fd);
        if (::write(ready_fd, "ready\n", 6) != 6) ::_exit(1);
        ::close(ready_fd);
        for (;;) ::pause();
    };
    if (const char* idle = std::getenv("QV_TEST_IDLE_SECONDS")) WebUiTransport::idle_seconds = std::atoi(idle);
    work_mode_drivers drivers;
    drivers.text_ui = driver::text_ui;
    drivers.web_ui = driver::web_ui;
    drivers.check_web_ui_available = driver::check_web_ui_available;
    drivers.generate_web_secret = generate_web_secret;
    run_program(argc, argv, drivers);
}
