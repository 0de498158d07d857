/*
 * Runs two wizard pages on the console: the package counts with the full list on request, and the
 * required disk space. Each run() redraws its page, reads a command and hands the letters that
 * leave to pageMove(), whose non-zero result ends the loop. The package list is rendered once into
 * a string, so the pagers and the plain print show the same text. Errors met while showing the
 * list leave run() with a line of explanation added.
 */
#include "ui/console/text_package_pages.h"

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "app/packages_reporter.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/diskspace.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "ui/console/text_questions.h"

namespace {

// The pager command lines are fixed: the list only ever reaches the pager
// through its standard input.
const char* const less_command =
    "less -m -C -Pm\"Use arrow keys for navigation and 'q' to return to installer\"";
const char* const more_command = "more -d";

// The list in the reporters' text form, also when the run writes its
// reports as XML.
std::string package_list_text(const cpkgs_t& packages, Repository* repository) {
    // The switch is shared by the reporters, so the guard restores it on each way out, also when
    // put() throws. `saved` takes the old value before the constructor body clears the switch.
    struct TextForm {
        bool saved = Reporter::xml_output;
        TextForm() { Reporter::xml_output = false; }
        ~TextForm() { Reporter::xml_output = saved; }
    } text_form;
    std::ostringstream text;
    PackagesReporter(&packages, repository).put(text);
    return text.str();
}

error pager_error() {
    return error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_exec_forkfail");
}

// Writes `text` into the standard input of `command`; returns when the
// command has ended.
void pipe_to(const char* command, const std::string& text) {
    // The pager writes to the same terminal on its own. Text still buffered here would otherwise
    // appear after the pager's output or in the midst of it.
    TextDialog::output().flush();
    std::fflush(stdout);
    // The "e" marks the pipe close-on-exec: a program started meanwhile would otherwise hold the
    // write end open, and the pager would not see the end of its input.
    FILE* pipe = ::popen(command, "we");
    if (!pipe) throw pager_error() << command;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), pipe);
    const int status = ::pclose(pipe);
    // A pager left early closes its end; that is no failure.
    (void)written;
    // pclose() waits for the command to end. Only -1, its own failure, is an error here; the
    // command's exit status is not judged.
    if (status == -1) throw pager_error() << command;
}

void wait_for_enter() {
    TextDlgMessage message("");
    message.run();
}


} // namespace

void TextDlgPackages::showPage() const {
    std::ostream& out = output();
    showHeader(Messages::get("packages_page_hdr"));
    out << Messages::get("packages_page_body1") << to_install << Messages::get("packages_page_body2") << "\n";
    out << Messages::get("packages_page_body3") << to_upgrade << Messages::get("packages_page_body4") << "\n";
    if (to_remove > 0)
        out << Messages::get("packages_page_body5") << to_remove << Messages::get("packages_page_body6") << "\n";
    if (kernel) out << Messages::get("packages_install_kernel") << "\n";
    out << "\n\n" << Messages::get("packages_page_bottom");
}

void TextDlgPackages::showPackages() const {
    const std::string list = package_list_text(packages, repository);
    try {
        // less holds the screen until the operator quits it, so no wait follows. The other two
        // branches wait, or the page redrawn by run() would follow the end of the list at once.
        if (executeCommand("less --version", false, false, nullptr) == 0) {
            pipe_to(less_command, list);
        } else if (fileops::is_file("/bin/more")) {
            pipe_to(more_command, list);
            wait_for_enter();
        } else {
            Log(0) << Messages::get("err_no_pagers") << "\n";
            output() << list << "\n";
            wait_for_enter();
        }
    } catch (error& e) {
        // The error is caught by reference and rethrown as the same object, so the caller sees the
        // first cause together with this line.
        e.push_back(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_show_pkglist");
        throw;
    }
}

int TextDlgPackages::run() {
    for (;;) {
        showPage();
        const command_t command = readCommand('N');
        if (command.is('S')) {
            showPackages();
        } else if (const int result = pageMove(command, 'L', [this] { return canContinue(); })) {
            return result;
        }
    }
}

void TextDlgDiskSpace::showPage() const {
    showHeader(Messages::get("diskspace_page_hdr"));
    std::map<std::string, int> sizes;
    for (const auto& entry : required) sizes[entry.first] = static_cast<int>(entry.second);
    // Called for the table it prints; whether N may leave is decided by canContinue() in run().
    check_disk_space(sizes, output());
    output() << "\n" << Messages::get("diskspace_page_bottom");
}

int TextDlgDiskSpace::run() {
    for (;;) {
        showPage();
        if (const int result = pageMove(readCommand('N'), 'P', [this] { return canContinue(); })) return result;
    }
}
