#include "ui/web/server/web_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include <tinyxml.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/opsys.h"
#include "ui/web/server/assets.h"
#include "ui/web/server/template.h"
#include "ui/web/session/wait_board.h"

namespace webserver {

namespace {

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

// The https:// address of this server for a page to link to: the host the
// request named when it is one of this machine's names at this port (the
// caller has checked it), else the machine's first name and the port. A
// Host header nobody checked never makes a link.
std::string httpsAddress(const std::string& checkedHost, const std::vector<std::string>& hosts, int port) {
    if (!checkedHost.empty()) return "https://" + lowerCase(checkedHost) + "/";
    const std::string name = hosts.empty() ? std::string("localhost") : hosts.front();
    const bool v6 = name.find(':') != std::string::npos;
    return "https://" + (v6 ? "[" + name + "]" : name) + (port == 443 ? std::string() : ":" + std::to_string(port)) +
           "/";
}

// The answer to the page's question what the installer waits for: a first
// line saying what, then the words the page shows (in the pages' language)
// and, for a tool, its process, for the source how long its requests have
// been pending (in milliseconds); each line ends with a line feed.
std::string waitingText() {
    const wait_board::wait now = wait_board::current();
    switch (now.kind) {
    case wait_board::wait::tool:
        return "tool\n" + (message_format("package_tool_wait") % now.name % now.pid).str() + "\n" +
               std::to_string(now.pid);
    case wait_board::wait::source:
        return "source\n" + Messages::get("web_wait_source") + " " + now.name + "\n" + std::to_string(now.pending_ms);
    case wait_board::wait::work:
        return "work\n" + Messages::get("web_wait_work");
    default:
        return "nothing";
    }
}

} // namespace

// The request document of a command from the page's fields.
std::string requestDocument(const std::string& name, const fields_t& fields, const std::string& session,
                            const std::string& page) {
    TiXmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("1.0", "UTF-8", "yes"));
    TiXmlElement* root = document.InsertEndChild(TiXmlElement("request"))->ToElement();
    TiXmlElement* command = root->InsertEndChild(TiXmlElement("command"))->ToElement();
    command->SetAttribute("value", name);
    if (!page.empty()) command->SetAttribute("page", page);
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

Server::~Server() { closeAll(); }

void Server::closeAll() {
    mailbox->close();
    for (auto& attempt : attempts) {
        leaveLine(attempt.second);
        if (attempt.second.delay) attempt.second.delay->cancel();
    }
    attempts.clear();
    asks.clear();
    std::vector<Slot*> open(slots.begin(), slots.end());
    for (Slot* slot : open) evict(slot);
}

bool Server::knownHost(const std::string& named) const {
    std::string host = lowerCase(named);
    std::string at_port;
    if (!host.empty() && host[0] == '[') {
        const size_t end = host.find(']');
        if (end == std::string::npos) return false;
        at_port = host.substr(end + 1);
        host = host.substr(1, end - 1);
        // Brackets hold an IPv6 address only, never a name.
        in6_addr address;
        if (::inet_pton(AF_INET6, host.c_str(), &address) != 1) return false;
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

response_t Server::plainOnTls(const http::request<http::empty_body>& head) {
    const std::string host(head[http::field::host]);
    const std::string target(head.target());
    // The one-time secret came across the network in clear: whoever saw it
    // on the way gets nothing of it. The answer is the same whether it was
    // the right one.
    const size_t question = target.find('?');
    const fields_t variables = parseFields(question == std::string::npos ? std::string() : target.substr(question + 1));
    if (const std::string* given = field(variables, "secret")) {
        if (!secret_used && sameSecret(*given, secret)) {
            secret_used = true;
            Log(1) << "WARNING: the one-time secret came over plain HTTP: it no longer logs in\n";
        }
        // A page of its own, which loads nothing: the link to open over
        // HTTPS (without the secret), and what a server whose root has no
        // password to log in with needs instead.
        std::map<std::string, std::string> values = {
            {"link", httpsAddress(knownHost(host) ? host : std::string(), hosts, port)}};
        std::ostringstream body;
        renderTemplate(asset_secret_plain_html, std::strlen(asset_secret_plain_html), values, body);
        response_t out(http::status::forbidden, head.version());
        out.set(http::field::content_type, "text/html; charset=utf-8");
        out.set("Content-Security-Policy", "default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        out.body() = body.str();
        return out;
    }
    if (!knownHost(host)) return plain(http::status::bad_request, "This port speaks HTTPS only", head.version()).response;
    // The same page over HTTPS; only a path of this server.
    const bool own = target.size() >= 1 && target[0] == '/' && (target.size() == 1 || target[1] != '/') &&
                     target.find('\\') == std::string::npos;
    response_t out(http::status::moved_permanently, head.version());
    out.set(http::field::location, "https://" + host + (own ? target : "/"));
    out.set(http::field::content_type, "text/plain; charset=utf-8");
    out.body() = "This port speaks HTTPS only\n";
    return out;
}

bool Server::sameOrigin(const request_t& request) const {
    const auto origin = request.find(http::field::origin);
    if (origin != request.end())
        return lowerCase(std::string(origin->value())) ==
               std::string(tls ? "https://" : "http://") + lowerCase(std::string(request[http::field::host]));
    // A browser that sends no origin tells where the request comes from.
    return request["Sec-Fetch-Site"] == "same-origin";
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

void Server::command(const request_t& request, const std::string& name, const std::string& key,
                     const session_t& session, fields_t fields, const answer_fn& done) {
    const int version = request.version();
    if (!commands.count(name)) return done(plain(http::status::not_found, "Unknown command", version));
    if (request.method() != http::verb::post && !(request.method() == http::verb::get && reading_commands.count(name)))
        return done(plain(http::status::method_not_allowed, "Method not allowed", version));
    if (request.method() == http::verb::post) {
        if (!sameOrigin(request)) return done(plain(http::status::forbidden, "Forbidden", version));
        if (!formBody(request))
            return done(plain(http::status::unsupported_media_type, "Unsupported body", version));
    }
    if (request.method() == http::verb::post) {
        const fields_t form = parseFields(request.body());
        fields.insert(fields.end(), form.begin(), form.end());
    }
    // The installer keeps the session over its restart: the session's key
    // and its address.
    const std::string kept = key + "/" + session.peer;
    const std::string* locale = field(fields, "locale");
    const std::string chosen = locale ? *locale : std::string();
    // The page the command comes from, as its cancel names it.
    const std::string ticket = std::string(request["X-Page-Ticket"]);
    ask(requestDocument(name, fields, kept, wait_board::page_ticket(ticket) ? ticket : std::string()),
        [name, chosen, version, done](const std::string* answer, const std::string& failure) {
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

void Server::handle(const request_t& request, Slot& slot, const answer_fn& done) {
    const Peer& peer = slot.peer;
    const int version = request.version();
    const std::string target(request.target());
    const size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);

    crowd.trust(slot, false);
    // Only the names this machine is reached by: a page of another site
    // whose name leads here gets nothing.
    if (!knownHost(std::string(request[http::field::host]))) return done(plain(http::status::misdirected_request, "Unknown host", version));

    std::string key;
    session_t* session = loggedIn(request, peer, key);
    crowd.trust(slot, session != nullptr);
    if (!session && !slot.placed && needsPlace(request, path)) {
        // Work without a session waits for a place, as the crowd's turns
        // say.
        slot.waiting_request = request;
        slot.waiting_done = done;
        // A connection that is going waits for nothing.
        if (!crowd.wait(slot)) slot.waiting_done = nullptr;
        return promote();
    }

    // The one-time secret of the address the installer opened.
    const fields_t variables = parseFields(query);
    if (const std::string* given = field(variables, "secret")) {
        const bool right = sameSecret(*given, secret);
        if (!secret_used && right) {
            secret_used = true;
            Log(2) << "web login with the one-time secret from " << peer.address << "\n";
            // A login vouches for its connection and, for a while, for its
            // network's new ones.
            crowd.served(slot);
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
            return done(redirect((own ? path + rest : "/") + "#code=" + handOver(peer), version));
        }
        if (right) {
            // The address opened again (another tab, another browser): the
            // page says the link served once already and offers the form;
            // no second session comes of it.
            refuse(peer, "one-time secret used already", false);
            reply out = loginPage(version, http::status::forbidden, Messages::get("web_secret_used"), "", peer);
            out.delayed = true;
            out.close = true;
            return done(std::move(out));
        }
        // A wrong secret says nothing of the password: it locks nobody out.
        refuse(peer, "wrong or used one-time secret", false);
        return done(refusal(version, "", peer));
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

    if (path == "/login" && request.method() == http::verb::post) return login(request, slot, done);
    if (path == "/session") return exchange(request, peer, done);
    const bool sessional = path.compare(0, 9, "/command/") == 0 || path == "/logout" || path == "/system" ||
                           path == "/waiting" || path == "/waiting/stop" || path == "/waiting/cancel";
    if (sessional && !session) return done(loginPage(version, http::status::forbidden, "", "", peer));
    if (path.compare(0, 9, "/command/") == 0) return command(request, path.substr(9), key, *session, variables, done);
    if (path == "/logout") {
        if (request.method() != http::verb::post)
            return done(plain(http::status::method_not_allowed, "Method not allowed", version));
        if (!sameOrigin(request)) return done(plain(http::status::forbidden, "Forbidden", version));
        endSession(key);
        Log(2) << "web logout from " << peer.address << "\n";
        // The installer forgets it too: a restart of the installer does
        // not bring it back.
        ask(requestDocument("logout", fields_t(), std::string()), [](const std::string*, const std::string&) {});
        return done(plain(http::status::ok, "Logged out", version));
    }
    // The operator stops the installer's wait for the tool the page named
    // (its process, as "pid" in the form): answered at once; the request
    // that waits is then answered as stopped.
    if (path == "/waiting/stop") {
        if (request.method() != http::verb::post)
            return done(plain(http::status::method_not_allowed, "Method not allowed", version));
        if (!sameOrigin(request)) return done(plain(http::status::forbidden, "Forbidden", version));
        if (!formBody(request)) return done(plain(http::status::unsupported_media_type, "Unsupported body", version));
        const fields_t form = parseFields(request.body());
        const std::string* pid = field(form, "pid");
        const bool number = pid && !pid->empty() && pid->size() <= 9 &&
                            pid->find_first_not_of("0123456789") == std::string::npos;
        if (!number || !wait_board::ask_stop(std::stol(*pid)))
            return done(plain(http::status::conflict, "Not waiting for that process", version));
        Log(2) << "web: " << peer.address << " stops the wait for process " << *pid << "\n";
        return done(plain(http::status::ok, "Stopping", version));
    }
    // The operator leaves a page whose request is still pending ("Cancel
    // installation", a confirmed exit): marked at once, before the
    // installer can start a job for it, and the wait that holds the
    // request stops.
    if (path == "/waiting/cancel") {
        if (request.method() != http::verb::post)
            return done(plain(http::status::method_not_allowed, "Method not allowed", version));
        if (!sameOrigin(request)) return done(plain(http::status::forbidden, "Forbidden", version));
        if (!formBody(request)) return done(plain(http::status::unsupported_media_type, "Unsupported body", version));
        // The page names itself: its cancel is of its own request alone.
        const std::string ticket = std::string(request["X-Page-Ticket"]);
        if (!wait_board::page_ticket(ticket))
            return done(plain(http::status::bad_request, "Bad page ticket", version));
        wait_board::ask_cancel(ticket);
        Log(2) << "web: " << peer.address << " cancels the pending request of page " << ticket << "\n";
        return done(plain(http::status::ok, "Cancelled", version));
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head)
        return done(plain(http::status::method_not_allowed, "Method not allowed", version));
    // What the installer waits for, answered here at once while the
    // installer is busy with the page's request: "tool", the text naming
    // the tool and its process and the process; "source" and the source;
    // or "nothing".
    if (path == "/waiting") return done(plain(http::status::ok, waitingText(), version));
    // The running system is named to a session only.
    if (path == "/system")
        return done(plain(http::status::ok,
                          std::string(Opsys()->name == "FreeBSD" ? "yes" : "no") + "\n" + systemDescription(),
                          version));
    // The pages are the same for everybody: the script asks for their data
    // with the session's key.
    if (path == "/" || path == "/login") return done(loginPage(version, http::status::ok, "", "", peer));
    const auto known = pages.find(path);
    if (known != pages.end()) {
        // The language of the pages, as the language lists name it.
        std::string locale = Messages::getLocale().substr(0, Messages::getLocale().find('.'));
        if (locale == "C" || locale == "POSIX") locale = "en_US";
        return done(page(http::status::ok, known->second, {{"locale", locale}}, version));
    }
    done(plain(http::status::not_found, "Not found", version));
}

} // namespace webserver
