#include "app/program_exit.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "app/reporter.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/mail.h"
#include "system/options.h"
#include "system/report_settings.h"
#include "system/utils.h"

void notify_by_email(bool success) {
    // The outcome is decided already; a failing mail must not change it.
    try {
        const std::string address = Options::instance().notifyEmail;
        if (address.empty()) return;
        const std::string subject = success ? "The Panel was successfully updated." : "Failed to update the Panel.";
        std::string body;
        {
            boost::recursive_mutex::scoped_lock lock(Log::mutex);
            body = Log::summary.str();
        }
        body += "\n\n---\n" + Messages::get("Velocamp") + ".";
        // The run's answer is out before the mail is: a mail that takes its
        // time holds nothing a reader waits for but the lock, and that for
        // its bound at most.
        std::cout.flush();
        if (mail::send(address, subject, body))
            Log(1) << "A message was sent to " << address << "\n";
    } catch (const error& e) {
        Log(1) << "Warning: the outcome mail was not sent: " << e.message();
    } catch (const std::exception& e) {
        Log(1) << "Warning: the outcome mail was not sent: " << e.what() << "\n";
    } catch (...) {
        Log(1) << "Warning: the outcome mail was not sent." << "\n";
    }
}

void exit_with_success() {
    // A run that printed an error answer has failed, whatever road it took.
    if (Reporter::errorAnswered()) exit_with_error();
    notify_by_email(true);
    Log(3) << "Exit with success" << "\n";
    std::cout.flush();
    std::exit(0);
}

void exit_with_error() {
    notify_by_email(false);
    if (ReportSettings::xml_output) {
        std::cout.flush();
        std::exit(0);
    }
    Log(3) << "Exit with error" << "\n";
    std::cout.flush();
    std::exit(1);
}
