// The web interface's command loop spoken to over its link, as its web
// server child speaks to it.
#ifndef QV_TESTS_E2E_WEB_LOOP_H
#define QV_TESTS_E2E_WEB_LOOP_H

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/error.h"
#include "tests/support/patience.h"
#include "ui/web/session/web_ui_transport.h"

namespace e2e {

// A request of the command `name` with the elements `body`.
inline std::string command(const std::string& name, const std::string& body = "", const std::string& attrs = "") {
    return "<request><command value='" + name + "'" + attrs + "/>" + body + "</request>";
}

// Sends one request and returns the answer; the first waits until the loop
// listens and has read its catalogue. A loop that never answers fails the
// test, and the answer is empty.
inline std::string askLoop(const std::string& request) {
    WebUiTransport link(0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(testsupport::patience_seconds);
    for (;;) {
        try {
            return link.request(request);
        } catch (const error& e) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "no answer: " << e.message();
                return std::string();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// Asks the loop to exit; it ends without answering.
inline void exitLoop() {
    WebUiTransport link(0);
    try {
        link.request(command("exit"));
    } catch (const error&) {
    }
}

} // namespace e2e

#endif
