#ifndef QV_APP_PROGRAM_ENTRY_H
#define QV_APP_PROGRAM_ENTRY_H

#include <functional>
#include <string>
#include <vector>

// The program's entry and the small operations around it that the
// interface drivers share.

// Build constants printed by the banner and the version modes.
extern const char* const build_date;
const int build_revision = 300417;

// The interactive front ends, which sit above this library: the program's
// main hands them in. An empty entry fails its work mode with a clear error.
struct work_mode_drivers {
    // The console wizard, run to its end.
    std::function<void()> text_ui;
    // The web interface, run until the operator finishes; ends after its
    // idle time by throwing an idle_exit.
    std::function<void()> web_ui;
    // Returns when this build can serve the web interface; otherwise fails
    // with web_ui's error.
    std::function<void()> check_web_ui_available;
    // Puts a new one-time secret of the web interface into WEB_SECRET.
    std::function<void()> generate_web_secret;
};

// Thrown by a front end that ends because nobody used it for its idle time:
// the program logs "webinterface_exit_by_timeout" and exits with status 0.
struct idle_exit {
    virtual ~idle_exit() = default;
};

// The whole run of the program: banner, options, utility modes, the
// single-instance guard, detaching, lock and log, the work-mode driver and
// the answer. Never returns: every road ends in exit_with_success or
// exit_with_error (or the web interface's idle exit).
[[noreturn]] void run_program(int argc, char** argv, const work_mode_drivers& drivers);

// The usage texts on standard output.
void print_usage();

// Logs the SELinux mode (getenforce's output) before a failure is reported.
// Never throws.
void log_selinux_mode();

// The handler of the termination signals: records a termination request.
void termination_signal_handler(int signo);

// Hands the proxy to the downloader and to child programs through
// FTP_PROXY, HTTP_PROXY and HTTP_PROXY_AUTH, never overwriting what the
// environment already says. Nothing at all for an empty host.
void setup_proxy_environment(const std::string& host, int port, const std::string& user,
                             const std::string& password);

// The web interface driver's failure record: a copy of its page stack, the
// saved failure text (empty: none saved) and whether the failure was the
// refusal of the update source (error_flags::source_refused).
template <class Page>
struct web_failure_record {
    std::vector<Page> pages;
    std::string text;
    bool refused = false;
};

template <class Page>
void save_failure(web_failure_record<Page>& record, const std::vector<Page>& pages, const std::string& text,
                  bool refused = false) {
    record.pages = pages;
    record.text = text;
    record.refused = refused;
}

// Throws the internal error whose only line is `text`; a refusal of the
// update source is thrown as that refusal again, with its own remedy.
[[noreturn]] void throw_saved_failure(const std::string& text, bool refused = false);

// Nothing when no failure is saved; otherwise throws it as an internal
// error, or as the refusal of the source it was.
template <class Page>
void rethrow_saved_failure(const web_failure_record<Page>& record) {
    if (!record.text.empty()) throw_saved_failure(record.text, record.refused);
}

#endif
