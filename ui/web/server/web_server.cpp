#include "ui/web/server/web_server.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/optional.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/opsys.h"
#include "ui/web/server/assets.h"
#include "ui/web/server/template.h"
#include "ui/web/session/web_ui_transport.h"

const char* const web_login_service = "quorvance_installer";
int web_request_seconds = 30;
int web_session_seconds = 30 * 60;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

typedef http::request<http::string_body> request_t;
typedef http::response<http::string_body> response_t;
typedef std::vector<std::pair<std::string, std::string>> fields_t;

// Limits of one connection.
const size_t body_limit = 1024 * 1024;
const size_t max_connections = 32;
// A refused login is answered this late.
const std::chrono::seconds refusal_delay(2);
const char* const cookie_name = "sessionID";

// The commands a page may send, and those of them that change nothing (the
// only ones a GET may carry).
const std::set<std::string> commands = {
    "get_current_page", "set_locale", "get_releases_list", "get_preferences", "set_preferences",
    "product_selection", "get_components_list", "get_components_for_update", "component_selection",
    "get_components_settings", "set_component_params", "get_progress", "get_progress_delta", "get_log",
    "get_product_icon", "cancel", "clear", "exit"};
const std::set<std::string> reading_commands = {
    "get_current_page", "get_releases_list", "get_preferences", "get_components_list", "get_components_for_update",
    "get_components_settings", "get_progress", "get_progress_delta", "get_log", "get_product_icon"};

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

// The script and the style sheet, served as they are to anybody (the login
// page uses them too): path, content, content type.
struct static_asset {
    const char* data;
    const char* type;
};
const std::map<std::string, static_asset> static_assets = {
    {"/app.js", {asset_app_js, "text/javascript; charset=utf-8"}},
    {"/style.css", {asset_style_css, "text/css; charset=utf-8"}}};

// The page of each page id the installer names as its current one.
const std::map<std::string, std::string> page_of_id = {
    {"releases", "/summary.html"},
    {"components", "/select_components.html"},
    {"update_components", "/update_components.html"},
    {"add_components", "/add_components.html"},
    {"params", "/cp.html"},
    {"installation", "/install_progress.html"}};

// The confirmation texts that stand in the cancel links' onclick handlers.
const char* const confirm_keys[] = {"web_iup_cancel_confirm", "web_install_cancel_confirm", "web_uc_cancel_confirm",
                                    "web_ac_cancel_confirm"};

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

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string urlDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The name=value pairs of a query or a form body, in order.
fields_t parseFields(const std::string& text) {
    fields_t fields;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, '&')) {
        if (part.empty()) continue;
        const size_t eq = part.find('=');
        if (eq == std::string::npos)
            fields.emplace_back(urlDecode(part), std::string());
        else
            fields.emplace_back(urlDecode(part.substr(0, eq)), urlDecode(part.substr(eq + 1)));
    }
    return fields;
}

const std::string* field(const fields_t& fields, const std::string& name) {
    for (const auto& f : fields)
        if (f.first == name) return &f.second;
    return nullptr;
}

std::string randomHex(size_t bytes) {
    std::vector<unsigned char> data(bytes);
    if (RAND_bytes(data.data(), static_cast<int>(bytes)) != 1)
        throw error(class_system, rep_again, sys_stable, supp_maybe) << "No random bytes for a web session";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Whether the text has the form of this server's session ids.
bool isSessionId(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool isName(const std::string& text) {
    if (text.empty() || text.size() > template_name_limit) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

bool sameSecret(const std::string& given, const std::string& secret) {
    if (secret.empty() || given.size() != secret.size()) return false;
    return CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// ---------------------------------------------------------------- PAM

struct credentials {
    const std::string* user;
    const std::string* password;
};

extern "C" int answerPam(int count, const struct pam_message** messages, struct pam_response** responses,
                         void* data) {
    if (count <= 0) return PAM_CONV_ERR;
    const credentials* given = static_cast<const credentials*>(data);
    pam_response* replies = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char* text = nullptr;
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF: text = given->password->c_str(); break;
        case PAM_PROMPT_ECHO_ON: text = given->user->c_str(); break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO: break;
        default:
            for (int j = 0; j < i; ++j) std::free(replies[j].resp);
            std::free(replies);
            return PAM_CONV_ERR;
        }
        if (text) replies[i].resp = strdup(text);
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// The server delays refusals itself without stopping its one thread.
extern "C" void noPamDelay(int, unsigned, void*) {}

bool pamAccepts(const std::string& user, const std::string& password) {
    credentials given{&user, &password};
    const pam_conv conversation{answerPam, &given};
    pam_handle_t* handle = nullptr;
    int status = pam_start(web_login_service, user.c_str(), &conversation, &handle);
    if (status != PAM_SUCCESS) {
        Log(0) << "ERROR: web login: PAM could not start\n";
        return false;
    }
    pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(noPamDelay));
    status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status != PAM_SUCCESS) Log(1) << "WARNING: web login refused: " << pam_strerror(handle, status) << "\n";
    pam_end(handle, status);
    return status == PAM_SUCCESS;
}

std::string ownUserName() {
    const passwd* entry = getpwuid(geteuid());
    return entry ? entry->pw_name : std::string();
}

// ---------------------------------------------------------------- requests

// One answer, sent at once or after the refusal delay.
struct reply {
    response_t response;
    bool delayed = false;
};

class Server {
public:
    Server(bool tls) : tls(tls) {
        if (const char* s = std::getenv("WEB_SECRET")) secret = s;
        if (const char* s = std::getenv("VC_WEB_UI_SESSION_ID"))
            if (isSessionId(s)) kept_session = s;
    }

    reply handle(const request_t& request);
    // Drops the sessions nobody used for too long.
    void expire();

    size_t open = 0;

private:
    typedef std::chrono::steady_clock clock;

    reply page(http::status status, const char* asset, std::map<std::string, std::string> values, int version);
    reply redirect(const std::string& location, int version, const std::string& session = std::string());
    reply plain(http::status status, const std::string& text, int version);
    reply loginPage(const request_t& request, http::status status, const std::string& notice,
                    const std::string& login);
    reply login(const request_t& request);
    reply command(const request_t& request, const std::string& name, const std::string& session);
    reply currentPage(const request_t& request);
    std::string newSession();
    // The browser's session id when it is logged in; empty otherwise.
    std::string loggedIn(const request_t& request);
    std::string installer(const std::string& document);

    bool tls;
    std::string secret;
    bool secret_used = false;
    std::string kept_session;
    std::map<std::string, clock::time_point> sessions;
    WebUiTransport link{0};
};

void Server::expire() {
    const auto now = clock::now();
    for (auto i = sessions.begin(); i != sessions.end();) {
        if (now - i->second >= std::chrono::seconds(web_session_seconds))
            i = sessions.erase(i);
        else
            ++i;
    }
}

std::string Server::newSession() {
    std::string id = randomHex(16);
    sessions[id] = clock::now();
    return id;
}

std::string Server::loggedIn(const request_t& request) {
    const auto cookies = request.equal_range(http::field::cookie);
    for (auto header = cookies.first; header != cookies.second; ++header) {
        const std::string text(header->value());
        std::istringstream in(text);
        std::string part;
        while (std::getline(in, part, ';')) {
            const size_t start = part.find_first_not_of(' ');
            if (start == std::string::npos) continue;
            part = part.substr(start);
            const size_t eq = part.find('=');
            if (eq == std::string::npos || part.compare(0, eq, cookie_name) != 0) continue;
            const std::string id = part.substr(eq + 1);
            if (!isSessionId(id)) continue;
            if (id == kept_session) return id;
            auto session = sessions.find(id);
            if (session == sessions.end()) continue;
            if (clock::now() - session->second >= std::chrono::seconds(web_session_seconds)) {
                sessions.erase(session);
                continue;
            }
            session->second = clock::now();
            return id;
        }
    }
    return std::string();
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

reply Server::redirect(const std::string& location, int version, const std::string& session) {
    reply out;
    out.response = response_t(http::status::see_other, version);
    out.response.set(http::field::location, location);
    if (!session.empty())
        out.response.set(http::field::set_cookie, std::string(cookie_name) + "=" + session +
                                                       "; Path=/; HttpOnly; SameSite=Strict" +
                                                       (tls ? "; Secure" : ""));
    return out;
}

reply Server::plain(http::status status, const std::string& text, int version) {
    reply out;
    out.response = response_t(status, version);
    out.response.body() = text + "\n";
    out.response.set(http::field::content_type, "text/plain; charset=utf-8");
    return out;
}

reply Server::loginPage(const request_t& request, http::status status, const std::string& notice,
                        const std::string& login) {
    return page(status, asset_login_html, {{"notice", notice}, {"login", login}}, request.version());
}

reply Server::login(const request_t& request) {
    const fields_t form = parseFields(request.body());
    const std::string* user = field(form, "login");
    const std::string* password = field(form, "password");
    const std::string own = ownUserName();
    bool accepted = false;
    if (user && password && !own.empty() && *user == own) {
        accepted = pamAccepts(*user, *password);
    } else {
        Log(1) << "WARNING: web login refused: not the installer's user\n";
    }
    if (password) OPENSSL_cleanse(const_cast<char*>(password->data()), password->size());
    if (accepted) {
        Log(2) << "web login of " << own << "\n";
        return redirect("/", request.version(), newSession());
    }
    reply out = loginPage(request, http::status::forbidden, Messages::get("web_bad_login"), user ? *user : "");
    out.delayed = true;
    return out;
}

std::string Server::installer(const std::string& document) { return link.request(document); }

// The request document of a command from the page's fields.
std::string requestDocument(const std::string& name, const fields_t& fields, const std::string& session) {
    TiXmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("1.0", "UTF-8", "yes"));
    TiXmlElement* root = document.InsertEndChild(TiXmlElement("request"))->ToElement();
    TiXmlElement* command = root->InsertEndChild(TiXmlElement("command"))->ToElement();
    command->SetAttribute("value", name);
    auto append = [](TiXmlElement* parent, const char* child) {
        return parent->InsertEndChild(TiXmlElement(child))->ToElement();
    };
    auto copy = [&](TiXmlElement* element, const char* attribute, const char* from) {
        if (const std::string* value = field(fields, from)) element->SetAttribute(attribute, *value);
    };

    if (name == "set_locale") {
        copy(append(root, "locale"), "name", "locale");
    } else if (name == "get_releases_list") {
        command->SetAttribute("session_id", session);
    } else if (name == "get_log") {
        copy(command, "size", "size");
    } else if (name == "get_product_icon") {
        copy(command, "prod_id", "prod_id");
        copy(command, "enabled", "enabled");
    } else if (name == "product_selection" || name == "component_selection" || name == "set_component_params") {
        TiXmlElement* products = append(root, "products");
        TiXmlElement* product = nullptr;
        TiXmlElement* list = nullptr;
        TiXmlElement* setting = nullptr;
        for (const auto& f : fields) {
            if (f.first == "id") {
                product = append(products, "product");
                product->SetAttribute("id", f.second);
                list = nullptr;
                setting = nullptr;
                if (name == "component_selection") list = append(product, "components");
                if (name == "set_component_params") list = append(product, "settings");
                continue;
            }
            if (!product) continue;
            if (name == "product_selection" &&
                (f.first == "release_id" || f.first == "installation_type" || f.first == "customize")) {
                product->SetAttribute(f.first, f.second);
            } else if (name == "component_selection" && f.first == "component") {
                append(list, "component")->SetAttribute("id", f.second);
            } else if (name == "set_component_params" && f.first == "setting") {
                setting = append(list, "setting");
                setting->SetAttribute("id", f.second);
            } else if (name == "set_component_params" && f.first == "value" && setting) {
                setting->SetAttribute("value", f.second);
            }
        }
    } else if (name == "set_preferences") {
        TiXmlElement* preferences = append(root, "preferences");
        if (const std::string* type = field(fields, "source_type")) {
            TiXmlElement* source = append(preferences, "source");
            source->SetAttribute("type", *type);
            copy(append(source, "mirror"), "src", "mirror_src");
            copy(append(source, "source"), "path", "source_path");
            copy(append(source, "target"), "path", "target_path");
        }
        if (field(fields, "proxy_use")) {
            TiXmlElement* proxy = append(preferences, "proxy");
            copy(proxy, "use", "proxy_use");
            copy(proxy, "host", "proxy_host");
            copy(proxy, "port", "proxy_port");
            TiXmlElement* auth = append(proxy, "auth");
            copy(auth, "use", "proxy_auth_use");
            copy(auth, "user", "proxy_user");
            copy(auth, "password", "proxy_password");
        }
        if (field(fields, "ports_use")) {
            TiXmlElement* ports = append(preferences, "ports");
            copy(ports, "use", "ports_use");
            copy(append(ports, "tarball"), "src", "ports_tarball");
            TiXmlElement* cvsup = append(ports, "cvsup");
            copy(cvsup, "use", "cvsup_use");
            copy(cvsup, "from", "cvsup_from");
            TiXmlElement* sites = append(ports, "master_site_override");
            if (const std::string* value = field(fields, "master_site_override"))
                sites->InsertEndChild(TiXmlText(*value));
            copy(append(ports, "target"), "path", "ports_target");
        }
    }
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    document.Accept(&printer);
    return printer.Str();
}

reply Server::command(const request_t& request, const std::string& name, const std::string& session) {
    if (!commands.count(name)) return plain(http::status::not_found, "Unknown command", request.version());
    if (request.method() != http::verb::post &&
        !(request.method() == http::verb::get && reading_commands.count(name)))
        return plain(http::status::method_not_allowed, "Method not allowed", request.version());
    const std::string target(request.target());
    const size_t question = target.find('?');
    fields_t fields = question == std::string::npos ? fields_t() : parseFields(target.substr(question + 1));
    if (request.method() == http::verb::post) {
        const fields_t form = parseFields(request.body());
        fields.insert(fields.end(), form.begin(), form.end());
    }
    std::string answer;
    try {
        answer = installer(requestDocument(name, fields, session));
    } catch (const error& e) {
        Log(0) << "ERROR: web command " << name << ": the installer did not answer: " << e.message();
        return plain(http::status::bad_gateway, "The installer does not answer", request.version());
    }
    if (name == "set_locale") {
        // The pages are made here: they follow the installer's language.
        TiXmlDocument document;
        document.Parse(answer.c_str());
        const TiXmlElement* root = document.RootElement();
        const char* status = root ? root->Attribute("status") : nullptr;
        const std::string* locale = field(fields, "locale");
        if (status && std::string(status) == "ok" && locale && !locale->empty()) Messages::setLocale(*locale);
    }
    reply out;
    out.response = response_t(http::status::ok, request.version());
    out.response.body() = answer;
    out.response.set(http::field::content_type, "application/xml; charset=utf-8");
    return out;
}

reply Server::currentPage(const request_t& request) {
    std::string answer;
    try {
        answer = installer(requestDocument("get_current_page", fields_t(), std::string()));
    } catch (const error& e) {
        Log(0) << "ERROR: web: the installer did not answer: " << e.message();
        return plain(http::status::bad_gateway, "The installer does not answer", request.version());
    }
    TiXmlDocument document;
    document.Parse(answer.c_str());
    const TiXmlElement* root = document.RootElement();
    const TiXmlElement* page = root ? root->FirstChildElement("page") : nullptr;
    const char* id = page ? page->Attribute("id") : nullptr;
    if (!id || !isName(id)) {
        Log(0) << "ERROR: web: the installer named no current page\n";
        return plain(http::status::bad_gateway, "The installer named no page", request.version());
    }
    const auto known = page_of_id.find(id);
    return redirect(known == page_of_id.end() ? "/summary.html" : known->second, request.version());
}

reply Server::handle(const request_t& request) {
    const std::string target(request.target());
    const size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);

    // The one-time secret of the address the installer opened.
    const fields_t variables = parseFields(query);
    if (const std::string* given = field(variables, "secret")) {
        if (!secret_used && sameSecret(*given, secret)) {
            secret_used = true;
            Log(2) << "web login with the one-time secret\n";
            std::string rest;
            std::istringstream in(query);
            std::string part;
            while (std::getline(in, part, '&')) {
                if (part.empty() || urlDecode(part.substr(0, part.find('='))) == "secret") continue;
                rest += (rest.empty() ? "?" : "&") + part;
            }
            // Only a path of this server: "//host/..." would lead elsewhere.
            const bool own = path.size() >= 1 && path[0] == '/' && (path.size() == 1 || path[1] != '/') &&
                             path.find('\\') == std::string::npos;
            return redirect(own ? path + rest : "/", request.version(), newSession());
        }
        Log(1) << "WARNING: web login with a wrong or used secret refused\n";
        reply out = loginPage(request, http::status::forbidden, Messages::get("web_bad_login"), "");
        out.delayed = true;
        return out;
    }

    const auto asset = static_assets.find(path);
    if (asset != static_assets.end()) {
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return plain(http::status::method_not_allowed, "Method not allowed", request.version());
        reply out;
        out.response = response_t(http::status::ok, request.version());
        out.response.body() = asset->second.data;
        out.response.set(http::field::content_type, asset->second.type);
        return out;
    }

    const std::string session = loggedIn(request);
    if (session.empty()) {
        if (path == "/login") {
            if (request.method() != http::verb::post)
                return loginPage(request, http::status::ok, "", "");
            return login(request);
        }
        return loginPage(request, path.compare(0, 9, "/command/") == 0 ? http::status::forbidden : http::status::ok,
                         "", "");
    }

    if (path.compare(0, 9, "/command/") == 0) return command(request, path.substr(9), session);
    if (request.method() != http::verb::get && request.method() != http::verb::head)
        return plain(http::status::method_not_allowed, "Method not allowed", request.version());
    if (path == "/" || path == "/login") return currentPage(request);
    const auto known = pages.find(path);
    if (known != pages.end()) {
        const std::string system = systemDescription();
        const bool freebsd = Opsys()->name == "FreeBSD";
        // The language of the pages, as the language lists name it.
        std::string locale = Messages::getLocale().substr(0, Messages::getLocale().find('.'));
        if (locale == "C" || locale == "POSIX") locale = "en_US";
        return page(http::status::ok, known->second,
                    {{"os", system}, {"freebsd", freebsd ? "yes" : "no"}, {"locale", locale}}, request.version());
    }
    return plain(http::status::not_found, "Not found", request.version());
}

// ---------------------------------------------------------------- connections

template <bool Tls>
struct stream_of {
    typedef beast::tcp_stream type;
};
template <>
struct stream_of<true> {
    typedef beast::ssl_stream<beast::tcp_stream> type;
};

template <bool Tls>
class Connection : public std::enable_shared_from_this<Connection<Tls>> {
public:
    typedef typename stream_of<Tls>::type stream_t;

    Connection(Server& server, tcp::socket&& socket, ssl::context* context)
        : server(server), stream(makeStream(std::move(socket), context)), timer(stream.get_executor()) {
        ++server.open;
    }
    ~Connection() { --server.open; }

    void start() {
        auto self = this->shared_from_this();
        if constexpr (Tls) {
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(web_request_seconds));
            stream.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
                if (!ec) self->read();
            });
        } else {
            read();
        }
    }

private:
    static stream_t makeStream(tcp::socket&& socket, ssl::context* context) {
        if constexpr (Tls)
            return stream_t(std::move(socket), *context);
        else
            return stream_t(std::move(socket));
    }

    void read() {
        parser.emplace();
        parser->body_limit(body_limit);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(web_request_seconds));
        auto self = this->shared_from_this();
        http::async_read(stream, buffer, *parser, [self](beast::error_code ec, size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec == http::error::body_limit) {
            answer.response = response_t(http::status::payload_too_large, 11);
            answer.response.body() = "Request too large\n";
            write();
            return;
        }
        if (ec) return;
        const request_t& request = parser->get();
        try {
            answer = server.handle(request);
        } catch (const error& e) {
            Log(0) << "ERROR: web request failed: " << e.message();
            answer = reply();
            answer.response = response_t(http::status::internal_server_error, request.version());
        } catch (const std::exception& e) {
            Log(0) << "ERROR: web request failed: " << e.what() << "\n";
            answer = reply();
            answer.response = response_t(http::status::internal_server_error, request.version());
        }
        const std::string target(request.target());
        Log(3) << "web: " << request.method_string() << " " << target.substr(0, target.find('?')) << " "
               << answer.response.result_int() << "\n";
        if (request.method() == http::verb::head) answer.response.body().clear();
        if (answer.delayed) {
            timer.expires_after(refusal_delay);
            auto self = this->shared_from_this();
            timer.async_wait([self](beast::error_code) { self->write(); });
        } else {
            write();
        }
    }

    void write() {
        response_t& response = answer.response;
        response.set(http::field::server, "quorvance_installer");
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        response.keep_alive(false);
        response.prepare_payload();
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(web_request_seconds));
        auto self = this->shared_from_this();
        http::async_write(stream, response, [self](beast::error_code ec, size_t) {
            if (ec) return;
            if constexpr (Tls) {
                beast::get_lowest_layer(self->stream).expires_after(std::chrono::seconds(5));
                self->stream.async_shutdown([self](beast::error_code) {});
            } else {
                beast::error_code ignored;
                self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            }
        });
    }

    Server& server;
    stream_t stream;
    asio::steady_timer timer;
    beast::flat_buffer buffer;
    boost::optional<http::request_parser<http::string_body>> parser;
    reply answer;
};

class Listener {
public:
    Listener(asio::io_context& io, Server& server, int port, ssl::context* context)
        : server(server), acceptor(io), context(context) {
        beast::error_code ec;
        // Every address: IPv6 with IPv4 mapped into it where the system has
        // IPv6, else IPv4 alone.
        if (!open(tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port)), true, ec) &&
            !open(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)), false, ec))
            throw error(class_system, rep_again, sys_stable, supp_maybe)
                << "Can't listen on port " << port << ": " << ec.message();
        accept();
    }

private:
    bool open(const tcp::endpoint& endpoint, bool v6, beast::error_code& ec) {
        acceptor.close(ec);
        ec.clear();
        acceptor.open(endpoint.protocol(), ec);
        if (!ec && v6) acceptor.set_option(asio::ip::v6_only(false), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        return !ec;
    }

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (!ec) {
                if (server.open >= max_connections) {
                    beast::error_code ignored;
                    socket.close(ignored);
                } else if (context) {
                    std::make_shared<Connection<true>>(server, std::move(socket), context)->start();
                } else {
                    std::make_shared<Connection<false>>(server, std::move(socket), nullptr)->start();
                }
            }
            accept();
        });
    }

    Server& server;
    tcp::acceptor acceptor;
    ssl::context* context;
};

} // namespace

void runWebServer(int port, const std::string& certificate, volatile std::sig_atomic_t* stop, int ready_fd) {
    std::signal(SIGPIPE, SIG_IGN);
    const bool tls = !certificate.empty();
    std::unique_ptr<ssl::context> context;
    if (tls) {
        context.reset(new ssl::context(ssl::context::tls_server));
        SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
        context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::single_dh_use);
        beast::error_code ec;
        context->use_certificate_chain_file(certificate, ec);
        if (!ec) context->use_private_key_file(certificate, ssl::context::pem, ec);
        if (ec)
            throw error(class_system, rep_none, sys_stable, supp_maybe)
                << "Can't use the certificate " << certificate << ": " << ec.message();
    }
    asio::io_context io(1);
    Server server(tls);
    Listener listener(io, server, port, context.get());
    Log(2) << "web server listening on port " << port << (tls ? " (HTTPS)" : " (HTTP)") << "\n";
    while (!stop || !*stop) {
        io.run_for(std::chrono::milliseconds(1000));
        if (io.stopped()) io.restart();
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        server.expire();
    }
}
