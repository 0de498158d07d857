/*
 * Runs the two console pages that set where products are fetched from and through which proxy.
 * Each loop shows the current values, reads a command, tries the leaving letters first and then
 * the page's own. Answers go straight into the dialog's fields, so they remain there whichever way
 * the page is left. Nothing is put into effect here: that is left to the caller, which reads the
 * fields afterwards.
 */
#include "ui/console/text_source_pages.h"

#include "common/error.h"
#include "messages/messages.h"
#include "system/options.h"

namespace {

const std::int32_t default_proxy_port = 3128;

// N, P or Q as a page result; 0 for any other command.
int leave_result(const TextDialog::command_t& command) {
    // The letter counts only for a letter command. The callers take 0 as "stay on the page", so
    // the results returned below must not be 0.
    if (command.kind != TextDialog::command_t::letter_kind) return 0;
    switch (command.letter) {
    case 'N':
        return Dialog::result_next;
    case 'P':
        return Dialog::result_back;
    case 'Q':
        return Dialog::result_quit;
    default:
        return 0;
    }
}


} // namespace

void TextDlgSource::showPage() const {
    std::ostream& out = output();
    showHeader(Messages::get("source_page_hdr"));
    out << Messages::get("source_page_body") << "\n\n";
    out << Messages::get("wizard_current_settings") << "\n";
    const char* kind = "source_from_network";
    // The default address is matched by its exact text and before the local test; any other
    // address that is not local is shown as a network source.
    if (source.url == Options::default_source_url)
        kind = "source_from_torvi";
    else if (source.isLocal())
        kind = "source_from_local";
    const std::string& description = Messages::get(kind);
    out << Messages::get("source_product_source") << description << "\n";
    out << Messages::get("source_system_source") << description << "\n";
    if (!source.isLocal()) out << Messages::get("source_target_dir") << target << "\n";
    out << "\n" << Messages::get("source_page_bottom");
}

void TextDlgSource::changeSource() {
    std::ostream& out = output();
    out << "\n" << Messages::get("source_select_source");
    for (;;) {
        // An empty line gives N, which is not a number, so it is refused like any other letter.
        // The loop is left only by a completed choice or by an error.
        const command_t choice = readCommand('N');
        if (choice.kind == command_t::number_kind && choice.number >= 1 && choice.number <= 3) {
            if (choice.number == 1) {
                source = askFile(Messages::get("source_enter_path"), target, true);
            } else if (choice.number == 2) {
                source = std::string(Options::default_source_url);
            } else {
                // An address refused as written is told, and asked again.
                for (;;) {
                    const std::string url = askString(Messages::get("source_enter_url"), "");
                    try {
                        // The assignment is also the check: a malformed address throws, and the
                        // break is reached only once it has been taken. An empty line means the
                        // default address, as choice 2 does.
                        source = url.empty() ? std::string(Options::default_source_url) : url;
                        break;
                    } catch (const error& e) {
                        // Trailing newlines are cut so that the refusal takes up no blank lines
                        // before the prompt comes again.
                        std::string refusal = e.message();
                        while (!refusal.empty() && refusal.back() == '\n') refusal.pop_back();
                        out << refusal << "\n";
                    }
                }
            }
            return;
        }
        out << Messages::get("wizard_listed_only") << "\n";
    }
}

int TextDlgSource::run() {
    for (;;) {
        showPage();
        const command_t command = readCommand('N');
        // Must come before the page's own letters: whatever reaches the last branch is refused as
        // not listed.
        if (const int result = leave_result(command)) return result;
        if (command.is('S'))
            changeSource();
        else if (command.is('T'))
            target = askFile(Messages::get("source_enter_target"), target, false);
        else
            showMessage(Messages::get("wizard_listed_only"));
    }
}

void TextDlgProxy::showPage() const {
    std::ostream& out = output();
    showHeader(Messages::get("proxy_page_hdr"));
    out << Messages::get("proxy_page_body") << "\n\n";
    out << Messages::get("wizard_current_settings") << "\n";
    // An empty host stands for no proxy; the port and user may still hold values then, but they
    // are not shown.
    if (!host.empty()) {
        out << Messages::get("proxy_proxy_host") << host << ":" << port << "\n";
        if (!user.empty())
            out << Messages::get("proxy_auth") << user;
        else
            out << Messages::get("proxy_no_auth");
        out << "\n";
    } else {
        out << Messages::get("proxy_no_proxy") << "\n";
    }
    out << "\n" << Messages::get("proxy_page_bottom");
}

int TextDlgProxy::run() {
    for (;;) {
        showPage();
        const command_t command = readCommand('N');
        if (const int result = leave_result(command)) return result;
        if (command.is('S')) {
            // The present host is not offered as a default, so an empty line removes the proxy.
            // The port is then not asked and keeps its value.
            host = askHostname(Messages::get("proxy_enter_host"), "");
            if (!host.empty()) port = askInteger(Messages::get("proxy_enter_port"), default_proxy_port);
        } else if (command.is('A')) {
            // An empty line means no authentication, as the prompt says: the
            // user given before is not offered as a default.
            user = askString(Messages::get("proxy_enter_username"), "");
            if (!user.empty()) password = readNewPassword(Messages::get("proxy_enter_password"), "");
        } else {
            showMessage(Messages::get("wizard_listed_only"));
        }
    }
}
