#include "ui/web/server/web_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/optional.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include "system/certificate.h"
#include "system/opsys.h"
#include "ui/web/server/assets.h"
#include "ui/web/server/template.h"
#include "ui/web/session/web_ui_transport.h"

const char* const web_login_service = "quorvance_installer";
int web_request_seconds = 30;
int web_session_seconds = 30 * 60;
int web_first_byte_seconds = 5;
int web_installer_seconds = 300;
size_t web_peer_connections = 4;
size_t web_connections = 32;
int web_refusal_milliseconds = 2000;
int web_peer_login_failures = 10;
int web_login_failures = 30;
int web_lockout_seconds = 15 * 60;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
typedef std::chrono::steady_clock steady;

typedef http::request<http::string_body> request_t;
typedef http::response<http::string_body> response_t;
typedef std::vector<std::pair<std::string, std::string>> fields_t;

// The largest request body.
const size_t body_limit = 1024 * 1024;
// The session's cookie: over HTTPS with the prefix that makes browsers
// keep it to this origin and its path (they refuse the prefix over plain
// HTTP).
const char* const tls_cookie_name = "__Host-sessionID";
const char* const plain_cookie_name = "sessionID";
// The header the pages send their session's token in.
const char* const token_header = "X-Session-Token";
// Refused logins before the delay starts to grow for everybody.
const int free_failures = 3;
// TLS 1.2: forward secrecy and authenticated encryption only (TLS 1.3 has
// nothing else).
const char* const tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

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

// The server delays refusals itself.
extern "C" void noPamDelay(int, unsigned, void*) {}

// Whether PAM takes the password of the user; `why` gets PAM's reason
// when it does not. Runs on the login thread, never on the serving one.
bool pamAccepts(const std::string& user, const std::string& password, std::string& why) {
    credentials given{&user, &password};
    const pam_conv conversation{answerPam, &given};
    pam_handle_t* handle = nullptr;
    int status = pam_start(web_login_service, user.c_str(), &conversation, &handle);
    if (status != PAM_SUCCESS) {
        why = "PAM could not start";
        return false;
    }
    pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(noPamDelay));
    status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status != PAM_SUCCESS) why = pam_strerror(handle, status);
    pam_end(handle, status);
    return status == PAM_SUCCESS;
}

std::string ownUserName() {
    const passwd* entry = getpwuid(geteuid());
    return entry ? entry->pw_name : std::string();
}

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

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool sameText(const std::string& given, const std::string& expected) {
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// ---------------------------------------------------------------- threads

// Hands what a work thread found back to the serving thread, and only
// while it still serves.
struct Mailbox {
    std::mutex mutex;
    asio::io_context* io = nullptr;

    void deliver(std::function<void()> done) {
        std::lock_guard<std::mutex> lock(mutex);
        if (io) asio::post(*io, std::move(done));
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        io = nullptr;
    }
};

// A thread for work that blocks (PAM, the installer's link): its tasks run
// one after another. A task holds only what it owns and the mailbox, so a
// task still stuck on its peer when the server ends finishes alone.
class Worker {
public:
    Worker() : state(std::make_shared<State>()) {
        std::shared_ptr<State> s = state;
        thread = std::thread([s] { run(*s); });
    }
    ~Worker() {
        bool idle;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->stop = true;
            state->tasks.clear();
            idle = !state->busy;
        }
        state->wake.notify_all();
        if (idle)
            thread.join();
        else
            thread.detach();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void add(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->tasks.push_back(std::move(task));
        }
        state->wake.notify_one();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stop = false;
        bool busy = false;
    };

    static void run(State& s) {
        std::unique_lock<std::mutex> lock(s.mutex);
        for (;;) {
            s.wake.wait(lock, [&s] { return s.stop || !s.tasks.empty(); });
            if (s.stop) return;
            std::function<void()> task = std::move(s.tasks.front());
            s.tasks.pop_front();
            s.busy = true;
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            s.busy = false;
        }
    }

    std::shared_ptr<State> state;
    std::thread thread;
};

// ---------------------------------------------------------------- requests

// The other end of a connection: its address as text (an IPv4 address
// mapped into IPv6 written as IPv4), and whether it is this machine's
// loopback.
struct Peer {
    std::string address;
    bool loopback = false;
};

Peer peerOf(const tcp::socket& socket) {
    Peer peer;
    beast::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return peer;
    asio::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    peer.address = address.to_string();
    peer.loopback = address.is_loopback();
    return peer;
}

// One answer, sent at once or after the refusal delay; `close` ends the
// connection after it.
struct reply {
    response_t response;
    bool delayed = false;
    bool close = false;
};
typedef std::function<void(reply)> answer_fn;

// One accepted connection as the server counts it.
class Slot {
public:
    // parked: accepted, waiting until its peer has a free place;
    // handshake: in its TLS handshake; waiting: for the first byte of a
    // request (also between requests); reading: a request comes; busy: its
    // answer is being made or sent; closing: dropped, going.
    enum state_t { parked, handshake, waiting, reading, busy, closing };

    explicit Slot(const Peer& peer) : peer(peer), since(steady::now()) {}
    virtual ~Slot() {}
    // Starts serving a parked connection.
    virtual void begin() = 0;
    // Closes the connection now.
    virtual void drop() = 0;
    // Whether bytes of the peer wait unread.
    virtual bool pending() = 0;

    // Whether it holds nothing of its peer but the connection itself.
    bool silent() { return state == parked || state == handshake || (state == waiting && !pending()); }

    const Peer peer;
    const steady::time_point since;
    state_t state = parked;
    // Requests answered on it.
    int answered = 0;
    // Whether its request came from a logged-in session: then it holds no
    // place of its peer while the installer works on it.
    bool trusted = false;
};

// Failed logins of one peer or of everybody.
struct failures {
    int count = 0;
    steady::time_point last;
};

class Server {
public:
    Server(asio::io_context& io, bool tls, int port);
    ~Server();

    // A new connection: served, parked until its peer has a free place, or
    // closed when every place is taken by connections that are working.
    void admit(const std::shared_ptr<Slot>& slot);
    void enter(Slot* slot) { slots.push_back(slot); }
    void leave(Slot* slot);
    // Whether connections of the peer wait for a place.
    bool crowded(const std::string& peer) const { return parked.count(peer) != 0; }
    size_t open() const { return slots.size(); }

    void handle(const request_t& request, Slot& slot, const answer_fn& done);
    // Drops the sessions nobody used for too long and forgets old failures.
    void expire();
    // Closes every connection and drops the work in hand.
    void closeAll();

private:
    struct session_t {
        std::string token;
        std::string peer;
        steady::time_point used;
    };
    struct attempt_t {
        std::string user;
        std::string password;
        Peer peer;
        int version = 11;
        answer_fn done;
    };
    struct asked_t {
        std::function<void(const std::string* answer, const std::string& failure)> then;
        std::shared_ptr<asio::steady_timer> timer;
    };

    void evict(Slot* slot);
    size_t served(const std::string& peer) const;
    void promote(const std::string& peer);

    reply page(http::status status, const char* asset, std::map<std::string, std::string> values, int version);
    reply redirect(const std::string& location, int version, const std::string& session = std::string());
    reply plain(http::status status, const std::string& text, int version);
    reply loginPage(int version, http::status status, const std::string& notice, const std::string& login);
    reply refusal(int version, const std::string& login);
    void login(const request_t& request, const Peer& peer, const answer_fn& done);
    void checkNext();
    void loginChecked(uint64_t id, bool accepted, const std::string& why);
    void refuse(const Peer& peer, const std::string& why, bool counted);
    bool locked(const std::string& peer);
    steady::duration growingDelay();
    void command(const request_t& request, const std::string& name, const std::string& id, const session_t& session,
                 const answer_fn& done);
    void currentPage(const request_t& request, const answer_fn& done);
    void ask(const std::string& document, std::function<void(const std::string*, const std::string&)> then);
    void asked(uint64_t id, const std::string* answer, const std::string& failure);
    std::string newSession(const Peer& peer);
    // The browser's session when it is logged in from this peer; null
    // otherwise.
    session_t* loggedIn(const request_t& request, const Peer& peer, std::string& id);
    bool knownHost(const request_t& request) const;
    bool sameOrigin(const request_t& request) const;
    bool sameToken(const request_t& request, const session_t& session) const;
    std::string cookie(const std::string& value, bool gone = false) const;

    asio::io_context& io;
    const bool tls;
    const int port;
    const char* const cookie_name;
    std::vector<std::string> hosts;
    std::string secret;
    bool secret_used = false;
    std::map<std::string, session_t> sessions;

    std::list<Slot*> slots;
    std::map<std::string, std::deque<std::shared_ptr<Slot>>> parked;

    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    uint64_t last_id = 0;
    // Logins wait here for the login thread, which checks one at a time.
    std::deque<uint64_t> logins;
    std::map<uint64_t, attempt_t> attempts;
    bool checking = false;
    asio::steady_timer login_delay;
    std::map<std::string, failures> peer_failures;
    failures all_failures;
    std::map<uint64_t, asked_t> asks;
    std::shared_ptr<WebUiTransport> link = std::make_shared<WebUiTransport>(0);
    // Declared last: they go first, before what their tasks report to.
    Worker login_thread;
    Worker link_thread;
};

Server::Server(asio::io_context& io, bool tls, int port)
    : io(io), tls(tls), port(port), cookie_name(tls ? tls_cookie_name : plain_cookie_name), hosts(web_host_names()),
      login_delay(io) {
    mailbox->io = &io;
    if (const char* s = std::getenv("WEB_SECRET")) secret = s;
    // A session kept over the installer's restart: "<id>/<token>/<peer>".
    if (const char* s = std::getenv("VC_WEB_UI_SESSION_ID")) {
        const std::string kept = s;
        const size_t first = kept.find('/');
        const size_t second = first == std::string::npos ? first : kept.find('/', first + 1);
        if (second != std::string::npos) {
            const std::string id = kept.substr(0, first);
            const std::string token = kept.substr(first + 1, second - first - 1);
            const std::string peer = kept.substr(second + 1);
            beast::error_code ec;
            asio::ip::make_address(peer, ec);
            if (isSessionId(id) && isSessionId(token) && !ec) sessions[id] = session_t{token, peer, steady::now()};
        }
    }
}

Server::~Server() { closeAll(); }

void Server::closeAll() {
    mailbox->close();
    login_delay.cancel();
    attempts.clear();
    logins.clear();
    asks.clear();
    parked.clear();
    std::vector<Slot*> open(slots.begin(), slots.end());
    for (Slot* slot : open) evict(slot);
}

void Server::leave(Slot* slot) {
    slots.remove(slot);
    if (slot->state == Slot::parked) return;
    // Its place goes to the next connection of its peer.
    const std::string peer = slot->peer.address;
    if (parked.count(peer)) asio::post(io, [this, peer] { promote(peer); });
}

size_t Server::served(const std::string& peer) const {
    size_t n = 0;
    for (const Slot* s : slots)
        if (s->peer.address == peer && s->state != Slot::parked && s->state != Slot::closing &&
            !(s->state == Slot::busy && s->trusted))
            ++n;
    return n;
}

void Server::evict(Slot* slot) {
    if (slot->state == Slot::parked) {
        auto queue = parked.find(slot->peer.address);
        if (queue == parked.end()) return;
        for (auto i = queue->second.begin(); i != queue->second.end(); ++i) {
            if (i->get() != slot) continue;
            std::shared_ptr<Slot> keep = *i;  // goes at the end of this scope
            queue->second.erase(i);
            if (queue->second.empty()) parked.erase(queue);
            keep->state = Slot::closing;
            keep->drop();
            return;
        }
        return;
    }
    if (slot->state == Slot::closing) return;
    slot->state = Slot::closing;
    slot->drop();
}

void Server::promote(const std::string& peer) {
    auto queue = parked.find(peer);
    while (queue != parked.end() && served(peer) < web_peer_connections) {
        std::shared_ptr<Slot> next = queue->second.front();
        queue->second.pop_front();
        if (queue->second.empty()) parked.erase(queue);
        next->begin();
        queue = parked.find(peer);
    }
}

void Server::admit(const std::shared_ptr<Slot>& slot) {
    const std::string& peer = slot->peer.address;
    if (slots.size() > web_connections) {
        // Every place is taken: the oldest silent connection of the peer
        // that holds the most goes, never one that is sending or being
        // answered.
        std::map<std::string, size_t> held;
        for (const Slot* s : slots)
            if (s->state != Slot::closing) ++held[s->peer.address];
        Slot* victim = nullptr;
        for (Slot* s : slots) {
            if (s == slot.get() || !s->silent()) continue;
            if (!victim || held[s->peer.address] > held[victim->peer.address]) {
                victim = s;
                continue;
            }
            // Of the same peer: one that waits for a place first, then one
            // whose handshake has not ended, then one that has been idle;
            // the oldest first.
            if (held[s->peer.address] < held[victim->peer.address]) continue;
            if (s->state < victim->state || (s->state == victim->state && s->since < victim->since)) victim = s;
        }
        if (!victim) {
            Log(1) << "WARNING: web connection from " << peer << " refused: " << web_connections
                   << " connections are working\n";
            slot->state = Slot::closing;
            slot->drop();
            return;
        }
        Log(3) << "web: a silent connection from " << victim->peer.address << " closed for one from " << peer << "\n";
        evict(victim);
    }
    if (served(peer) >= web_peer_connections) {
        // A connection the peer keeps open after its answers makes room, or
        // the new one waits for a place of its peer. (A fresh connection
        // keeps its place: a browser opens several at once, and each sends
        // its request after the handshake.)
        Slot* idle = nullptr;
        for (Slot* s : slots)
            if (s->peer.address == peer && s->state == Slot::waiting && s->answered > 0 && !s->pending() &&
                (!idle || s->since < idle->since))
                idle = s;
        if (!idle) {
            parked[peer].push_back(slot);
            return;
        }
        evict(idle);
    }
    slot->begin();
}

void Server::expire() {
    const auto now = steady::now();
    for (auto i = sessions.begin(); i != sessions.end();) {
        if (now - i->second.used >= std::chrono::seconds(web_session_seconds))
            i = sessions.erase(i);
        else
            ++i;
    }
    const auto lockout = std::chrono::seconds(web_lockout_seconds);
    for (auto i = peer_failures.begin(); i != peer_failures.end();) {
        if (now - i->second.last >= lockout)
            i = peer_failures.erase(i);
        else
            ++i;
    }
    if (all_failures.count && now - all_failures.last >= lockout) all_failures = failures();
}

std::string Server::newSession(const Peer& peer) {
    std::string id = randomHex(16);
    sessions[id] = session_t{randomHex(16), peer.address, steady::now()};
    return id;
}

Server::session_t* Server::loggedIn(const request_t& request, const Peer& peer, std::string& found) {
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
            if (eq == std::string::npos || part.compare(0, eq, cookie_name) != 0 || eq != std::strlen(cookie_name))
                continue;
            const std::string id = part.substr(eq + 1);
            if (!isSessionId(id)) continue;
            auto session = sessions.find(id);
            if (session == sessions.end()) continue;
            if (steady::now() - session->second.used >= std::chrono::seconds(web_session_seconds)) {
                sessions.erase(session);
                continue;
            }
            if (session->second.peer != peer.address) {
                Log(1) << "WARNING: web session refused from " << peer.address
                       << ": it was opened from another address\n";
                continue;
            }
            session->second.used = steady::now();
            found = id;
            return &session->second;
        }
    }
    return nullptr;
}

bool Server::knownHost(const request_t& request) const {
    std::string host = lowerCase(std::string(request[http::field::host]));
    std::string at_port;
    if (!host.empty() && host[0] == '[') {
        const size_t end = host.find(']');
        if (end == std::string::npos) return false;
        at_port = host.substr(end + 1);
        host = host.substr(1, end - 1);
    } else {
        const size_t colon = host.find(':');
        if (colon != std::string::npos) {
            at_port = host.substr(colon);
            host = host.substr(0, colon);
        }
    }
    if (at_port.empty()) {
        if (port != (tls ? 443 : 80)) return false;
    } else if (at_port != ":" + std::to_string(port)) {
        return false;
    }
    if (!host.empty() && host.back() == '.') host.pop_back();
    return !host.empty() && std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

bool Server::sameOrigin(const request_t& request) const {
    const auto origin = request.find(http::field::origin);
    if (origin != request.end())
        return lowerCase(std::string(origin->value())) ==
               std::string(tls ? "https://" : "http://") + lowerCase(std::string(request[http::field::host]));
    // A browser that sends no origin tells where the request comes from.
    return request["Sec-Fetch-Site"] == "same-origin";
}

bool Server::sameToken(const request_t& request, const session_t& session) const {
    return sameText(std::string(request[token_header]), session.token);
}

// Whether the body is of the one type the pages send.
bool formBody(const request_t& request) {
    std::string type = lowerCase(std::string(request[http::field::content_type]));
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    return type == "application/x-www-form-urlencoded";
}

std::string Server::cookie(const std::string& value, bool gone) const {
    return std::string(cookie_name) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict" +
           (gone ? "; Max-Age=0" : "") + (tls ? "; Secure" : "");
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
    if (!session.empty()) out.response.set(http::field::set_cookie, cookie(session));
    return out;
}

reply Server::plain(http::status status, const std::string& text, int version) {
    reply out;
    out.response = response_t(status, version);
    out.response.body() = text + "\n";
    out.response.set(http::field::content_type, "text/plain; charset=utf-8");
    return out;
}

reply Server::loginPage(int version, http::status status, const std::string& notice, const std::string& login) {
    return page(status, asset_login_html, {{"notice", notice}, {"login", login}}, version);
}

reply Server::refusal(int version, const std::string& login) {
    reply out = loginPage(version, http::status::forbidden, Messages::get("web_bad_login"), login);
    out.delayed = true;
    out.close = true;
    return out;
}

// ---------------------------------------------------------------- logins

void Server::refuse(const Peer& peer, const std::string& why, bool counted) {
    if (counted) {
        const auto now = steady::now();
        failures& mine = peer_failures[peer.address];
        ++mine.count;
        mine.last = now;
        ++all_failures.count;
        all_failures.last = now;
        Log(1) << "WARNING: web login refused from " << peer.address << ": " << why << " (failure " << mine.count
               << " of this address, " << all_failures.count << " in all)\n";
        if (mine.count == web_peer_login_failures)
            Log(1) << "WARNING: web logins from " << peer.address << " locked for " << web_lockout_seconds
                   << " s after " << mine.count << " failures\n";
        if (all_failures.count == web_login_failures)
            Log(1) << "WARNING: web logins locked for everybody for " << web_lockout_seconds << " s after "
                   << all_failures.count << " failures\n";
    } else {
        Log(1) << "WARNING: web login refused from " << peer.address << ": " << why << "\n";
    }
}

bool Server::locked(const std::string& peer) {
    expire();
    const auto mine = peer_failures.find(peer);
    return all_failures.count >= web_login_failures ||
           (mine != peer_failures.end() && mine->second.count >= web_peer_login_failures);
}

steady::duration Server::growingDelay() {
    expire();
    if (all_failures.count < free_failures) return steady::duration::zero();
    const int doublings = std::min(all_failures.count - free_failures, 4);
    return std::chrono::milliseconds(static_cast<long long>(web_refusal_milliseconds) << doublings);
}

void Server::login(const request_t& request, const Peer& peer, const answer_fn& done) {
    const int version = request.version();
    if (!sameOrigin(request)) {
        refuse(peer, "the form came from another site", false);
        done(plain(http::status::forbidden, "Forbidden", version));
        return;
    }
    if (!formBody(request)) {
        done(plain(http::status::unsupported_media_type, "Unsupported body", version));
        return;
    }
    fields_t form = parseFields(request.body());
    const std::string* user = field(form, "login");
    const std::string* password = field(form, "password");
    const std::string login = user ? *user : std::string();
    auto forget = [&form] {
        for (auto& f : form) OPENSSL_cleanse(&f.second[0], f.second.size());
    };
    if (!tls && !peer.loopback) {
        // Without TLS the password would cross the network in clear.
        refuse(peer, "a password over plain HTTP is taken from this machine only", false);
        forget();
        done(refusal(version, login));
        return;
    }
    if (locked(peer.address)) {
        refuse(peer, "locked after repeated failures", false);
        forget();
        done(refusal(version, login));
        return;
    }
    const std::string own = ownUserName();
    if (!user || !password || own.empty() || *user != own) {
        refuse(peer, "not the installer's user", true);
        forget();
        done(refusal(version, login));
        return;
    }
    const uint64_t id = ++last_id;
    attempt_t& attempt = attempts[id];
    attempt.user = *user;
    attempt.password = *password;
    attempt.peer = peer;
    attempt.version = version;
    attempt.done = done;
    forget();
    logins.push_back(id);
    checkNext();
}

// The next login in line goes to the login thread, after the delay that
// the failures so far ask of everybody.
void Server::checkNext() {
    while (!checking && !logins.empty()) {
        const uint64_t id = logins.front();
        logins.pop_front();
        auto found = attempts.find(id);
        if (found == attempts.end()) continue;
        if (locked(found->second.peer.address)) {
            attempt_t attempt = std::move(found->second);
            attempts.erase(found);
            OPENSSL_cleanse(&attempt.password[0], attempt.password.size());
            refuse(attempt.peer, "locked after repeated failures", false);
            attempt.done(refusal(attempt.version, attempt.user));
            continue;
        }
        checking = true;
        login_delay.expires_after(growingDelay());
        login_delay.async_wait([this, id](beast::error_code ec) {
            if (ec) return;
            auto found = attempts.find(id);
            if (found == attempts.end()) {
                checking = false;
                checkNext();
                return;
            }
            std::shared_ptr<Mailbox> box = mailbox;
            Server* server = this;
            login_thread.add([box, server, id, user = found->second.user, password = found->second.password]() mutable {
                std::string why;
                const bool accepted = pamAccepts(user, password, why);
                OPENSSL_cleanse(&password[0], password.size());
                box->deliver([server, id, accepted, why] { server->loginChecked(id, accepted, why); });
            });
            OPENSSL_cleanse(&found->second.password[0], found->second.password.size());
        });
    }
}

void Server::loginChecked(uint64_t id, bool accepted, const std::string& why) {
    checking = false;
    auto found = attempts.find(id);
    if (found != attempts.end()) {
        attempt_t attempt = std::move(found->second);
        attempts.erase(found);
        if (accepted) {
            peer_failures.erase(attempt.peer.address);
            all_failures = failures();
            Log(2) << "web login of " << attempt.user << " from " << attempt.peer.address << "\n";
            attempt.done(redirect("/", attempt.version, newSession(attempt.peer)));
        } else {
            refuse(attempt.peer, "wrong password (" + why + ")", true);
            attempt.done(refusal(attempt.version, attempt.user));
        }
    }
    checkNext();
}

// ---------------------------------------------------------------- the installer

void Server::ask(const std::string& document, std::function<void(const std::string*, const std::string&)> then) {
    const uint64_t id = ++last_id;
    asked_t& entry = asks[id];
    entry.then = std::move(then);
    entry.timer = std::make_shared<asio::steady_timer>(io);
    entry.timer->expires_after(std::chrono::seconds(web_installer_seconds));
    entry.timer->async_wait([this, id](beast::error_code ec) {
        if (!ec) asked(id, nullptr, "no answer within " + std::to_string(web_installer_seconds) + " s\n");
    });
    std::shared_ptr<Mailbox> box = mailbox;
    std::shared_ptr<WebUiTransport> to = link;
    Server* server = this;
    link_thread.add([box, to, server, id, document] {
        std::string answer, failure;
        bool answered = false;
        try {
            answer = to->request(document);
            answered = true;
        } catch (const error& e) {
            failure = e.message();
        } catch (const std::exception& e) {
            failure = std::string(e.what()) + "\n";
        }
        box->deliver([server, id, answered, answer, failure] { server->asked(id, answered ? &answer : nullptr, failure); });
    });
}

void Server::asked(uint64_t id, const std::string* answer, const std::string& failure) {
    auto found = asks.find(id);
    if (found == asks.end()) return;  // answered already, by the time limit
    asked_t entry = std::move(found->second);
    asks.erase(found);
    entry.timer->cancel();
    entry.then(answer, failure);
}

// ---------------------------------------------------------------- pages and commands

void Server::command(const request_t& request, const std::string& name, const std::string& id,
                     const session_t& session, const answer_fn& done) {
    const int version = request.version();
    if (!commands.count(name)) return done(plain(http::status::not_found, "Unknown command", version));
    if (request.method() != http::verb::post && !(request.method() == http::verb::get && reading_commands.count(name)))
        return done(plain(http::status::method_not_allowed, "Method not allowed", version));
    // The pages hold the session's token: a request without it was not
    // sent by them, whatever cookie came along.
    if (!sameToken(request, session)) return done(plain(http::status::forbidden, "Forbidden", version));
    if (request.method() == http::verb::post) {
        if (!sameOrigin(request)) return done(plain(http::status::forbidden, "Forbidden", version));
        if (!formBody(request))
            return done(plain(http::status::unsupported_media_type, "Unsupported body", version));
    }
    const std::string target(request.target());
    const size_t question = target.find('?');
    fields_t fields = question == std::string::npos ? fields_t() : parseFields(target.substr(question + 1));
    if (request.method() == http::verb::post) {
        const fields_t form = parseFields(request.body());
        fields.insert(fields.end(), form.begin(), form.end());
    }
    // The installer keeps the session over its restart: the session's id,
    // its token and its address.
    const std::string kept = id + "/" + session.token + "/" + session.peer;
    const std::string* locale = field(fields, "locale");
    const std::string chosen = locale ? *locale : std::string();
    ask(requestDocument(name, fields, kept),
        [this, name, chosen, version, done](const std::string* answer, const std::string& failure) {
            if (!answer) {
                Log(0) << "ERROR: web command " << name << ": the installer did not answer: " << failure;
                return done(plain(http::status::bad_gateway, "The installer does not answer", version));
            }
            if (name == "set_locale") {
                // The pages are made here: they follow the installer's
                // language.
                TiXmlDocument document;
                document.Parse(answer->c_str());
                const TiXmlElement* root = document.RootElement();
                const char* status = root ? root->Attribute("status") : nullptr;
                if (status && std::string(status) == "ok" && !chosen.empty()) Messages::setLocale(chosen);
            }
            reply out;
            out.response = response_t(http::status::ok, version);
            out.response.body() = *answer;
            out.response.set(http::field::content_type, "application/xml; charset=utf-8");
            done(std::move(out));
        });
}

void Server::currentPage(const request_t& request, const answer_fn& done) {
    const int version = request.version();
    ask(requestDocument("get_current_page", fields_t(), std::string()),
        [this, version, done](const std::string* answer, const std::string& failure) {
            if (!answer) {
                Log(0) << "ERROR: web: the installer did not answer: " << failure;
                return done(plain(http::status::bad_gateway, "The installer does not answer", version));
            }
            TiXmlDocument document;
            document.Parse(answer->c_str());
            const TiXmlElement* root = document.RootElement();
            const TiXmlElement* page = root ? root->FirstChildElement("page") : nullptr;
            const char* id = page ? page->Attribute("id") : nullptr;
            if (!id || !isName(id)) {
                Log(0) << "ERROR: web: the installer named no current page\n";
                return done(plain(http::status::bad_gateway, "The installer named no page", version));
            }
            const auto known = page_of_id.find(id);
            done(redirect(known == page_of_id.end() ? "/summary.html" : known->second, version));
        });
}

void Server::handle(const request_t& request, Slot& slot, const answer_fn& done) {
    const Peer& peer = slot.peer;
    const int version = request.version();
    const std::string target(request.target());
    const size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);

    // Only the names this machine is reached by: a page of another site
    // whose name leads here gets nothing.
    if (!knownHost(request)) return done(plain(http::status::misdirected_request, "Unknown host", version));

    // The one-time secret of the address the installer opened.
    const fields_t variables = parseFields(query);
    if (const std::string* given = field(variables, "secret")) {
        if (!secret_used && sameSecret(*given, secret)) {
            secret_used = true;
            Log(2) << "web login with the one-time secret from " << peer.address << "\n";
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
            return done(redirect(own ? path + rest : "/", version, newSession(peer)));
        }
        refuse(peer, "wrong or used one-time secret", true);
        return done(refusal(version, ""));
    }

    const auto asset = static_assets.find(path);
    if (asset != static_assets.end()) {
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return done(plain(http::status::method_not_allowed, "Method not allowed", version));
        reply out;
        out.response = response_t(http::status::ok, version);
        out.response.body() = asset->second.data;
        out.response.set(http::field::content_type, asset->second.type);
        return done(std::move(out));
    }

    std::string id;
    session_t* session = loggedIn(request, peer, id);
    if (!session) {
        if (path == "/login") {
            if (request.method() != http::verb::post) return done(loginPage(version, http::status::ok, "", ""));
            return login(request, peer, done);
        }
        const bool refused = path.compare(0, 9, "/command/") == 0 || path == "/logout";
        return done(loginPage(version, refused ? http::status::forbidden : http::status::ok, "", ""));
    }

    // The session's request holds no place of its peer while it waits for
    // the installer: the page's script and style sheet come meanwhile.
    slot.trusted = true;
    promote(peer.address);
    if (path.compare(0, 9, "/command/") == 0) return command(request, path.substr(9), id, *session, done);
    if (path == "/logout") {
        if (request.method() != http::verb::post)
            return done(plain(http::status::method_not_allowed, "Method not allowed", version));
        if (!sameToken(request, *session) || !sameOrigin(request))
            return done(plain(http::status::forbidden, "Forbidden", version));
        sessions.erase(id);
        Log(2) << "web logout from " << peer.address << "\n";
        reply out = plain(http::status::ok, "Logged out", version);
        out.response.set(http::field::set_cookie, cookie("", true));
        return done(std::move(out));
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head)
        return done(plain(http::status::method_not_allowed, "Method not allowed", version));
    if (path == "/" || path == "/login") return currentPage(request, done);
    const auto known = pages.find(path);
    if (known != pages.end()) {
        const std::string system = systemDescription();
        const bool freebsd = Opsys()->name == "FreeBSD";
        // The language of the pages, as the language lists name it.
        std::string locale = Messages::getLocale().substr(0, Messages::getLocale().find('.'));
        if (locale == "C" || locale == "POSIX") locale = "en_US";
        return done(page(http::status::ok, known->second,
                         {{"os", system},
                          {"freebsd", freebsd ? "yes" : "no"},
                          {"locale", locale},
                          {"token", session->token}},
                         version));
    }
    done(plain(http::status::not_found, "Not found", version));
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
class Connection : public Slot, public std::enable_shared_from_this<Connection<Tls>> {
public:
    typedef typename stream_of<Tls>::type stream_t;

    Connection(Server& server, tcp::socket&& socket, ssl::context* context, const Peer& peer)
        : Slot(peer), server(server), stream(makeStream(std::move(socket), context)), timer(stream.get_executor()) {
        server.enter(this);
    }
    ~Connection() override { server.leave(this); }

    void begin() override {
        auto self = this->shared_from_this();
        // The handshake and the request's first byte within a short time.
        lowest().expires_after(std::chrono::seconds(web_first_byte_seconds));
        if constexpr (Tls) {
            state = handshake;
            stream.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
                if (!ec && self->state != closing) self->awaitRequest();
            });
        } else {
            awaitRequest();
        }
    }

    void drop() override {
        beast::error_code ignored;
        timer.cancel();
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

    bool pending() override {
        beast::error_code ec;
        return buffer.size() > 0 || lowest().socket().available(ec) > 0;
    }

private:
    static stream_t makeStream(tcp::socket&& socket, ssl::context* context) {
        if constexpr (Tls)
            return stream_t(std::move(socket), *context);
        else
            return stream_t(std::move(socket));
    }

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream); }

    // Waits for the first byte of a request; the whole request then has
    // its own, longer time.
    void awaitRequest() {
        state = waiting;
        if (buffer.size() > 0) return read();
        auto self = this->shared_from_this();
        stream.async_read_some(buffer.prepare(4096), [self](beast::error_code ec, size_t n) {
            self->buffer.commit(n);
            if (ec || self->state == closing) return;
            self->read();
        });
    }

    void read() {
        state = reading;
        parser.emplace();
        parser->body_limit(body_limit);
        lowest().expires_after(std::chrono::seconds(web_request_seconds));
        auto self = this->shared_from_this();
        http::async_read(stream, buffer, *parser, [self](beast::error_code ec, size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (state == closing) return;
        if (ec == http::error::body_limit) {
            state = busy;
            answer = reply();
            answer.response = response_t(http::status::payload_too_large, 11);
            answer.response.body() = "Request too large\n";
            answer.close = true;
            write();
            return;
        }
        if (ec) return;
        state = busy;
        // The answer may wait for the installer, which has its own limit.
        lowest().expires_never();
        request = parser->release();
        keep_alive = request.keep_alive();
        auto self = this->shared_from_this();
        try {
            trusted = false;
            server.handle(request, *this, [self](reply r) { self->respond(std::move(r)); });
        } catch (const error& e) {
            Log(0) << "ERROR: web request failed: " << e.message();
            failed();
        } catch (const std::exception& e) {
            Log(0) << "ERROR: web request failed: " << e.what() << "\n";
            failed();
        }
    }

    void failed() {
        reply out;
        out.response = response_t(http::status::internal_server_error, request.version());
        out.close = true;
        respond(std::move(out));
    }

    void respond(reply r) {
        if (state != busy) return;  // answered already
        answer = std::move(r);
        const std::string target(request.target());
        Log(3) << "web: " << request.method_string() << " " << target.substr(0, target.find('?')) << " "
               << answer.response.result_int() << "\n";
        if (request.method() == http::verb::head) answer.response.body().clear();
        if (answer.delayed) {
            timer.expires_after(std::chrono::milliseconds(web_refusal_milliseconds));
            auto self = this->shared_from_this();
            timer.async_wait([self](beast::error_code ec) {
                if (!ec && self->state != closing) self->write();
            });
        } else {
            write();
        }
    }

    void write() {
        response_t& response = answer.response;
        response.set(http::field::server, "quorvance_installer");
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        // The connection serves the next request unless other connections
        // of its peer wait for its place.
        const bool again = keep_alive && !answer.close && !server.crowded(peer.address);
        response.keep_alive(again);
        response.prepare_payload();
        lowest().expires_after(std::chrono::seconds(web_request_seconds));
        auto self = this->shared_from_this();
        http::async_write(stream, response, [self, again](beast::error_code ec, size_t) {
            if (ec || self->state == closing) return;
            if (again) {
                ++self->answered;
                self->lowest().expires_after(std::chrono::seconds(web_first_byte_seconds));
                self->awaitRequest();
                return;
            }
            self->state = closing;
            if constexpr (Tls) {
                self->lowest().expires_after(std::chrono::seconds(5));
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
    request_t request;
    bool keep_alive = false;
    reply answer;
};

// The listening sockets: IPv6 with IPv4 mapped into it, or IPv6 and IPv4
// side by side where the system keeps them apart; IPv4 alone only where
// the system has no IPv6. A port another program holds on either is an
// error.
class Listener {
public:
    Listener(asio::io_context& io, Server& server, int port, ssl::context* context)
        : io(io), server(server), port(static_cast<unsigned short>(port)), context(context) {
        open();
        for (auto& acceptor : acceptors) accept(*acceptor);
    }

    void close() {
        beast::error_code ignored;
        for (auto& acceptor : acceptors) acceptor->close(ignored);
    }

private:
    static bool unsupported(const beast::error_code& ec) {
        return ec == asio::error::address_family_not_supported || ec.value() == EAFNOSUPPORT ||
               ec.value() == EPROTONOSUPPORT;
    }

    [[noreturn]] void fail(const beast::error_code& ec) {
        throw error(class_system, rep_again, sys_stable, supp_maybe)
            << "Can't listen on port " << port << ": " << ec.message() << "\n";
    }

    void open() {
        auto v6 = std::make_unique<tcp::acceptor>(io);
        beast::error_code ec;
        v6->open(tcp::v6(), ec);
        if (ec && !unsupported(ec)) fail(ec);
        if (ec) {
            Log(2) << "web server: no IPv6 here (" << ec.message() << "), IPv4 only\n";
            return listen(tcp::v4());
        }
        v6->set_option(asio::ip::v6_only(false), ec);
        const bool both = !ec;
        if (!both) v6->set_option(asio::ip::v6_only(true), ec);
        if (!ec) v6->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) v6->bind(tcp::endpoint(tcp::v6(), port), ec);
        if (ec.value() == EADDRNOTAVAIL) {
            Log(2) << "web server: no IPv6 here (" << ec.message() << "), IPv4 only\n";
            return listen(tcp::v4());
        }
        if (!ec) v6->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) fail(ec);
        acceptors.push_back(std::move(v6));
        if (!both) listen(tcp::v4());
    }

    void listen(const tcp& protocol) {
        auto acceptor = std::make_unique<tcp::acceptor>(io);
        beast::error_code ec;
        acceptor->open(protocol, ec);
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(tcp::endpoint(protocol, port), ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) fail(ec);
        acceptors.push_back(std::move(acceptor));
    }

    void accept(tcp::acceptor& acceptor) {
        acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                beast::error_code ignored;
                // Answers go out at once, not after the peer's delayed ACK.
                socket.set_option(tcp::no_delay(true), ignored);
                const Peer peer = peerOf(socket);
                std::shared_ptr<Slot> slot;
                if (context)
                    slot = std::make_shared<Connection<true>>(server, std::move(socket), context, peer);
                else
                    slot = std::make_shared<Connection<false>>(server, std::move(socket), nullptr, peer);
                server.admit(slot);
            }
            accept(acceptor);
        });
    }

    asio::io_context& io;
    Server& server;
    const unsigned short port;
    ssl::context* context;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
};

} // namespace

void runWebServer(int port, const std::string& certificate, volatile std::sig_atomic_t* stop, int ready_fd) {
    std::signal(SIGPIPE, SIG_IGN);
    const bool tls = !certificate.empty();
    std::unique_ptr<ssl::context> context;
    if (tls) {
        context.reset(new ssl::context(ssl::context::tls_server));
        SSL_CTX* native = context->native_handle();
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
        if (SSL_CTX_set_cipher_list(native, tls12_ciphers) != 1)
            throw error(class_system, rep_none, sys_stable, supp_maybe) << "The TLS library has no suite to offer\n";
        beast::error_code ec;
        context->use_certificate_chain_file(certificate, ec);
        if (!ec) context->use_private_key_file(certificate, ssl::context::pem, ec);
        if (ec)
            throw error(class_system, rep_none, sys_stable, supp_maybe)
                << "Can't use the certificate " << certificate << ": " << ec.message();
    }
    asio::io_context io(1);
    Server server(io, tls, port);
    Listener listener(io, server, port, context.get());
    Log(2) << "web server listening on port " << port << (tls ? " (HTTPS)" : " (HTTP)") << "\n";
    if (ready_fd >= 0) {
        static const char ready[] = "ready\n";
        ssize_t written;
        while ((written = ::write(ready_fd, ready, sizeof ready - 1)) < 0 && errno == EINTR) {
        }
        ::close(ready_fd);
    }
    while (!stop || !*stop) {
        io.run_for(std::chrono::milliseconds(1000));
        if (io.stopped()) io.restart();
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        server.expire();
    }
    listener.close();
    server.closeAll();
    for (int i = 0; i < 200 && server.open() > 0; ++i) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
}
