#include "system/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/csv.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/certificate.h"
#include "system/digest.h"
#include "system/fileops.h"
#include "system/options_detail.h"
#include "system/secrets.h"


namespace {

const char component_settings_file[] = ".velocamp/options.ini";

} // namespace

void Options::readComponentSettings() {
    std::string path = get_home_dir() + "/" + component_settings_file;
    if (!fileops::exists(path)) return;

    Log(2) << "Read component settings from " << path << "\n";
    std::ifstream in(path.c_str());
    if (!in.is_open()) {
        int err = errno;
        const std::string reason = (message_format("err_fileread2") % path % std::strerror(err)).str();
        Log(1) << "ERROR: " << reason << "\n";
        return;
    }

    std::string product;
    for (;;) {
        in >> std::ws;
        int c = in.peek();
        if (c == std::char_traits<char>::eof()) break;
        if (c == '#') {
            // A comment line; the line after it may start a section.
            std::string comment;
            std::getline(in, comment);
            continue;
        }
        if (c == '[') {
            in.get();
            std::string id;
            bool closed = false;
            char ch;
            // A header ends with its line: one without "]" there is broken and
            // ends the reading, as one cut off by the end of the file does (it
            // would otherwise swallow the settings below it, secrets included,
            // into a product id that is logged).
            while (in.get(ch)) {
                if (ch == ']') {
                    closed = true;
                    break;
                }
                if (ch == '\n') break;
                if (!std::isspace(static_cast<unsigned char>(ch))) id += ch;
            }
            if (!closed) break;
            std::string rest;
            std::getline(in, rest);
            product = id;
            Log(2) << "read options.ini: prod_id=" << product << "\n";
            continue;
        }
        std::string id, value;
        if (!parseSettingLine(in, id, value, true)) break;
        Log(2) << "read options.ini: '" << id << "' = '"
               << options_detail::loggable_rc_value(id, value) << "'\n";
        if (product.empty()) {
            throw error(class_internal, rep_none, sys_stable, supp_maybe)
                << "broken component options.ini file: [prod_id] must precede any name=val lines";
        }
        componentSettings[product][id] = value;
    }
}

void Options::parseSetOption(std::string productId, const std::string& text) {
    if (productId.empty()) productId = default_product_id;
    std::istringstream in(text);
    std::string id, value;
    if (!parseRcLine(in, id, value)) {
        // Nothing but blanks or a comment: not a setting.
        throw error(class_user, rep_none, sys_stable, supp_maybe)
            << message_format("err_rc_line") % secrets::mask_setting_line(text);
    }
    // A value that goes on past a line end keeps the rest as given: the
    // setting judges the whole value, never its first line alone.
    const std::string::size_type end = text.find('\n');
    if (end != std::string::npos && end + 1 < text.size()) value += text.substr(end);
    componentSettings[productId][id] = value;
    const std::pair<std::string, std::string> given(productId, id);
    if (std::find(givenSettings.begin(), givenSettings.end(), given) == givenSettings.end())
        givenSettings.push_back(given);
}

void Options::addSource(const std::string& spec, bool fromCommandLine) {
    try {
        CommaSeparatedValues fields(spec);
        if (fields.size() != 3 && fields.size() != 5) {
            throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_bad_src_nargs");
        }
        additional_source_t source;
        source.type = fields[0];
        source.priority = static_cast<int>(str_to_int(fields[1]));
        source.url = fields[2];
        if (fields.size() == 5) {
            source.user = fields[3];
            source.password = fields[4];
            if (source.priority < 1 || source.priority > 999) {
                throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_src_priority");
            }
            if (fromCommandLine && !source.password.empty()) {
                // On the command line the fifth field names the variable
                // that holds the password, so it never shows in ps.
                const char* password = std::getenv(source.password.c_str());
                if (!password) {
                    throw error(not_given, not_given, not_given, not_given)
                        << "Can't get password from environment variable " << source.password
                        << " - variable is not defined";
                }
                source.password = password;
            }
        }
        for (additional_source_t& existing : additionalSources) {
            if (existing.url == source.url) {
                existing = source;
                return;
            }
        }
        additionalSources.push_back(source);
    } catch (error& e) {
        // From the rc file the fifth field is the password itself (and a
        // fourth or sixth may be one put in the wrong place); on the command
        // line it only names a variable.
        e.push_back(class_user, rep_none, sys_stable, supp_maybe)
            << message_format("err_src_args") %
                   (fromCommandLine ? secrets::mask_url_credentials(spec) : secrets::mask_source_spec(spec));
        throw;
    }
}

void Options::validate() {
    if (showOptions && command != cmd_show_components) {
        throw error(class_internal, rep_none, sys_stable, supp_maybe)
            << "Option --show-options have effect only with --show-components\n";
    }
    if (workMode != wm_web) return;

    if (!sslCert.empty()) {
        if (!fileops::exists(sslCert)) {
            throw error(class_user, rep_again, sys_stable, supp_maybe) << message_format("err_misfile") % sslCert;
        }
        return;
    }
    if (withoutSsl) return;  // the web interface runs without TLS
    try {
        std::string path = default_ssl_cert_path();
        sslCert = ssl_cert_exists(path) ? use_existing_ssl_cert(path) : generate_ssl_cert(path);
    } catch (error& e) {
        e.push_back(class_user, rep_again, sys_stable, supp_maybe) << Messages::get("err_ssl_strong_recomended");
        throw;
    }
}
