#include "ui/web/server/web_request.h"

#include <cstring>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "messages/messages.h"
#include "system/opsys.h"
#include "ui/web/server/assets.h"
#include "ui/web/server/template.h"

namespace webserver {

// The pages, by path.
const std::map<std::string, const char*> pages = {
    {"/summary.html", asset_summary_html},
    {"/preferences.html", asset_preferences_html},
    {"/iup.html", asset_iup_html},
    {"/select_components.html", asset_select_components_html},
    {"/update_components.html", asset_update_components_html},
    {"/add_components.html", asset_add_components_html},
    {"/cp.html", asset_cp_html},
    {"/install_progress.html", asset_install_progress_html},
    {"/internal_error.html", asset_internal_error_html}};

const std::map<std::string, static_asset> static_assets = {
    {"/app.js", {asset_app_js, "text/javascript; charset=utf-8"}},
    {"/style.css", {asset_style_css, "text/css; charset=utf-8"}}};

namespace {

// The confirmation texts that stand in the cancel links' onclick handlers.
const char* const confirm_keys[] = {"web_iup_cancel_confirm", "web_install_cancel_confirm", "web_uc_cancel_confirm",
                                    "web_ac_cancel_confirm"};

} // namespace

// The policy of a page: only this server's script and style sheet, the
// product icons as data, and the cancel links' handlers of the current
// language, each allowed by its hash.
std::string pagePolicy() {
    std::string scripts = "script-src 'self' 'unsafe-hashes'";
    for (const char* key : confirm_keys) {
        const std::string handler = "return confirm('" + Messages::get(key) + "')";
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(handler.data()), handler.size(), digest);
        unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
        EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
        scripts += " 'sha256-" + std::string(reinterpret_cast<const char*>(encoded)) + "'";
    }
    return "default-src 'self'; img-src 'self' data:; style-src 'self'; " + scripts +
           "; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

// The running system as the pages name it.
std::string systemDescription() {
    std::ostringstream text;
    Opsys()->print(text);
    return text.str();
}

reply Server::page(http::status status, const char* asset, std::map<std::string, std::string> values, int version) {
    reply out;
    out.response = response_t(status, version);
    std::ostringstream body;
    renderTemplate(asset, std::strlen(asset), values, body);
    out.response.body() = body.str();
    out.response.set(http::field::content_type, "text/html; charset=utf-8");
    out.response.set("Content-Security-Policy", pagePolicy());
    return out;
}

reply Server::redirect(const std::string& location, int version) {
    reply out;
    out.response = response_t(http::status::see_other, version);
    out.response.set(http::field::location, location);
    return out;
}

reply Server::plain(http::status status, const std::string& text, int version) {
    reply out;
    out.response = response_t(status, version);
    out.response.body() = text + "\n";
    out.response.set(http::field::content_type, "text/plain; charset=utf-8");
    return out;
}

reply Server::loginPage(int version, http::status status, const std::string& notice, const std::string& login,
                        const Peer& peer) {
    // Without TLS a password would cross the network in clear: only this
    // machine gets the form.
    if (!tls && !peer.loopback) return page(status, asset_use_https_html, {}, version);
    return page(status, asset_login_html, {{"notice", notice}, {"login", login}}, version);
}

reply Server::refusal(int version, const std::string& login, const Peer& peer, const char* notice) {
    reply out = loginPage(version, http::status::forbidden, Messages::get(notice), login, peer);
    out.delayed = true;
    out.close = true;
    return out;
}

} // namespace webserver
