// The web server child served for real: a stand-in installer on the link
// answers the commands, and a Python browser speaks HTTPS or HTTP to it over
// loopback, in private namespaces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>

#include "common/tinybind.h"
#include "messages/messages.h"
#include "system/certificate.h"
#include "tests/support/overlay.h"
#include "tests/support/test_support.h"
#include "ui/web/server/web_server.h"
#include "ui/web/session/backend_protocol.h"
#include "ui/web/session/web_ui_transport.h"

using testsupport::contains;

namespace {

const int port = 8447;
const std::string kept_id = "0123456789abcdef0123456789abcdef";

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string client() { return quoted(std::string(QV_TEST_DATA_DIR) + "/client.py"); }

// One answer as the browser got it.
struct Answer {
    int status = 0;
    std::string error;
    std::multimap<std::string, std::string> headers;
    std::string body;
    double seconds = 0;

    std::string header(const std::string& name) const {
        auto i = headers.find(name);
        return i == headers.end() ? std::string() : i->second;
    }
    // The session id the answer sets; empty when none.
    std::string cookie() const {
        const std::string set = header("set-cookie");
        if (set.compare(0, 10, "sessionID=") != 0) return std::string();
        return set.substr(10, set.find(';') - 10);
    }
    bool loginPage() const { return contains(body, "action=\"/login\""); }
};

// Summaries of what the stand-in installer read with the installer's own
// parsers.
std::string summarise(const std::string& document) {
    TiXmlDocument parsed;
    parsed.Parse(document.c_str());
    if (parsed.Error()) return "unparsable";
    const tinybind::Element root(parsed.RootElement());
    try {
        const std::string name = BackendProtocol::parseCommandName(root);
        std::string out = name + ":";
        if (name == "set_locale") {
            out += BackendProtocol::parseLocale(root);
        } else if (name == "get_releases_list") {
            out += tinybind::getAttribute(tinybind::getChild(root, "command"), "session_id");
        } else if (name == "get_log") {
            out += std::to_string(BackendProtocol::parseLogRequest(root));
        } else if (name == "get_product_icon") {
            const auto icon = BackendProtocol::parseProductIconRequest(root);
            out += icon.product_id + (icon.enabled ? "/on" : "/off");
        } else if (name == "product_selection") {
            for (const auto& p : BackendProtocol::parseProductSelection(root))
                out += p.product_id + "/" + p.release_id + "/" + p.installation_type + "/" +
                       (p.customize ? "custom" : "plain") + ";";
        } else if (name == "component_selection") {
            for (const auto& p : BackendProtocol::parseComponentSelection(root)) {
                out += p.product_id + "=";
                for (const auto& c : p.component_ids) out += c + ",";
                out += ";";
            }
        } else if (name == "set_component_params") {
            for (const auto& p : BackendProtocol::parseComponentParams(root)) {
                out += p.first + "=";
                for (const auto& s : p.second) out += s.first + ":" + s.second + ",";
                out += ";";
            }
        } else if (name == "set_preferences") {
            BackendProtocol protocol;
            protocol.resetAnswer();
            BackendProtocol::preferences_t v;
            v.proxy_password = "kept";
            const bool good = protocol.parsePreferences(v, tinybind::getChild(root, "preferences"));
            out += std::string(good ? "good" : "bad") + "|" + v.source + "|" + v.target + "|" + v.proxy_host + "|" +
                   std::to_string(v.proxy_port) + "|" + v.proxy_user + "|" + v.proxy_password + "|" + v.ports_use +
                   "|" + v.ports_tarball + "|" + v.cvsup_host + "|" + v.master_site_override + "|" + v.ports_dir;
        }
        return out;
    } catch (const tinybind::err& e) {
        return "xml error: " + e.text;
    } catch (const error& e) {
        return "error: " + e.message();
    }
}

// The installer's side: the listening link, answering every command.
class StandInInstaller {
public:
    // The link's wait ends every second, so the stand-in can stop. The
    // link's directory lies in a /run of the test's own.
    StandInInstaller()
        : link((testsupport::mount_tmpfs("/run", "mode=0755")
                    ? void()
                    : testsupport::child_failure(__FILE__, __LINE__, "a /run of the test's own"),
                WebUiTransport::idle_seconds = 1)) {}
    ~StandInInstaller() { stopServing(); }

    void serve() {
        worker = std::thread([this] {
            while (!stop) {
                try {
                    link.waitRequest();
                } catch (const WebUiTransport::timeout&) {
                    continue;
                }
                const std::string request = link.getRequest();
                TiXmlDocument answer;
                answer.Parse("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                             "<velocamp status=\"ok\"><page id=\"summary\"/></velocamp>");
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    seen.push_back(summarise(request));
                }
                link.sendAnswer(answer);
            }
        });
    }
    void stopServing() {
        stop = true;
        if (worker.joinable()) worker.join();
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

private:
    WebUiTransport link;
    std::thread worker;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::string> seen;
};

// A web server child serving on the port until it goes.
class ServerChild {
public:
    ServerChild(bool tls, const std::string& dir) : tls(tls) {
        const std::string certificate = tls ? generate_ssl_cert(dir + "/web.pem") : std::string();
        output = dir + "/server.log";
        child = ::fork();
        if (child == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
            try {
                runWebServer(port, certificate, nullptr);
            } catch (...) {
            }
            ::_exit(3);
        }
        // Ready once it accepts connections.
        for (int i = 0; i < 100 && !accepts(); ++i) ::usleep(50 * 1000);
    }
    ~ServerChild() {
        if (child > 0) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
        }
    }

    static bool accepts() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    std::string url(const std::string& path) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
    }

    // A body of "@" and a file name is that file's content.
    Answer fetch(const std::string& method, const std::string& path, const std::string& cookie = "",
                 const std::string& body = "", const std::string& tls_max = "") const {
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        std::string command = "python3 " + client() + " request " + quoted(url(path)) + " " + method + " " +
                              quoted(cookie.empty() ? "" : "sessionID=" + cookie) + " " + quoted(body) + " " +
                              quoted(tls_max);
        const std::string out = testsupport::shell(command, &status);
        Answer answer;
        answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::istringstream in(out);
        std::string line;
        std::getline(in, line);
        if (line.compare(0, 7, "error: ") == 0) {
            answer.error = line.substr(7);
            return answer;
        }
        answer.status = std::atoi(line.c_str());
        while (std::getline(in, line) && !line.empty()) {
            const size_t colon = line.find(": ");
            answer.headers.emplace(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
        }
        std::ostringstream rest;
        rest << in.rdbuf();
        answer.body = rest.str();
        return answer;
    }

    // Logs in with the one-time secret; returns the session id.
    std::string loginWithSecret(const std::string& secret) const {
        return fetch("GET", "/?secret=" + secret).cookie();
    }

    std::string log() const { return testsupport::read_file(output); }

    bool tls;
    pid_t child = -1;
    std::string output;
};

// Runs the body with a fresh link and server in private namespaces.
void isolated(const std::function<void()>& body) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    const int status = testsupport::run_isolated(body, true);
    if (status == 77) GTEST_SKIP() << "namespaces unavailable";
    EXPECT_EQ(status, 0);
}

void setEnvironment(const char* secret, const char* kept) {
    if (secret)
        ::setenv("WEB_SECRET", secret, 1);
    else
        ::unsetenv("WEB_SECRET");
    if (kept)
        ::setenv("VC_WEB_UI_SESSION_ID", kept, 1);
    else
        ::unsetenv("VC_WEB_UI_SESSION_ID");
}

TEST(WebServer, OneTimeSecretLogsInOnce) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        ServerChild server(true, dir.path());
        installer.serve();
        struct Step {
            const char* what;
            std::string path;
            int status;
            std::string location;  // "" when none
            bool session;
            bool slow;
        } steps[] = {
            {"wrong secret", "/?secret=abcdefghijklmnopqrsx", 403, "", false, true},
            {"longer secret", "/?secret=abcdefghijklmnopqrstu", 403, "", false, true},
            {"right secret", "/summary?lang=de&secret=abcdefghijklmnopqrst&x=1", 303, "/summary?lang=de&x=1", true,
             false},
            {"reused secret", "/?secret=abcdefghijklmnopqrst", 403, "", false, true},
        };
        std::string session;
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            const Answer a = server.fetch("GET", s.path);
            EXPECT_EQ(a.status, s.status) << a.error;
            EXPECT_EQ(a.header("location"), s.location);
            EXPECT_EQ(!a.cookie().empty(), s.session);
            if (!a.cookie().empty()) session = a.cookie();
            if (s.slow) {
                EXPECT_GE(a.seconds, 1.9);
                EXPECT_TRUE(a.loginPage());
                EXPECT_TRUE(contains(a.body, Messages::get("web_bad_login")));
            }
        }
        // The session the secret opened reaches the installer.
        const Answer logged = server.fetch("GET", "/command/get_current_page", session);
        EXPECT_EQ(logged.status, 200);
        EXPECT_TRUE(contains(logged.body, "<page id=\"summary\""));
        const std::string log = server.log();
        EXPECT_FALSE(contains(log, "abcdefghijklmnopqrs")) << log;
        EXPECT_FALSE(contains(log, session)) << log;
    });
}

TEST(WebServer, NoSecretWithoutWebSecret) {
    isolated([] {
        testsupport::TempDir dir;
        for (const char* secret : {"", static_cast<const char*>(nullptr)}) {
            SCOPED_TRACE(secret ? "empty WEB_SECRET" : "no WEB_SECRET");
            setEnvironment(secret, nullptr);
            ServerChild server(false, dir.path());
            for (const char* path : {"/?secret=", "/?secret", "/?secret=x"}) {
                const Answer a = server.fetch("GET", path);
                EXPECT_EQ(a.status, 403) << path;
                EXPECT_EQ(a.cookie(), "") << path;
            }
        }
    });
}

TEST(WebServer, SessionCookieAttributes) {
    isolated([] {
        testsupport::TempDir dir;
        for (bool tls : {true, false}) {
            SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
            setEnvironment("abcdefghijklmnopqrst", nullptr);
            StandInInstaller installer;
            ServerChild server(tls, dir.path());
            installer.serve();
            // The address the browser is sent to stays on this server.
            const std::string start = tls ? "/" : "//evil.example/";
            const Answer a = server.fetch("GET", start + "?secret=abcdefghijklmnopqrst");
            ASSERT_EQ(a.status, 303) << a.error;
            const std::string id = a.cookie();
            EXPECT_EQ(id.size(), 32u);
            EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
            EXPECT_EQ(a.header("set-cookie"), "sessionID=" + id + "; Path=/; HttpOnly; SameSite=Strict" +
                                                  (tls ? "; Secure" : ""));
            EXPECT_EQ(a.header("location"), "/");
            // The login page carries the page policy.
            const Answer page = server.fetch("GET", "/summary.html");
            EXPECT_TRUE(page.loginPage());
            EXPECT_TRUE(contains(page.header("content-security-policy"), "default-src 'self';"));
        }
    });
}

TEST(WebServer, SessionsKeptLostAndExpired) {
    isolated([] {
        testsupport::TempDir dir;
        web_session_seconds = 6;
        setEnvironment("abcdefghijklmnopqrst", kept_id.c_str());
        StandInInstaller installer;
        ServerChild server(true, dir.path());
        installer.serve();
        const std::string fresh = server.loginWithSecret("abcdefghijklmnopqrst");
        ASSERT_FALSE(fresh.empty());
        // Used within its idle time the session lives on: the pauses add up
        // to more than the idle time, and each leaves most of it to the
        // requests around it, which take a while on a loaded machine.
        for (int use = 0; use < 4; ++use) {
            SCOPED_TRACE("use " + std::to_string(use));
            EXPECT_EQ(server.fetch("GET", "/command/get_progress", fresh).status, 200);
            ::sleep(2);
        }
        struct Case {
            const char* what;
            std::string cookie;
            bool logged;
        } cases[] = {
            {"new session", fresh, true},
            {"session kept over a restart", kept_id, true},
            {"unknown session", "fedcba9876543210fedcba9876543210", false},
            {"not of the server's form", "../..", false},
            {"no cookie", "", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const Answer a = server.fetch("GET", "/command/get_progress", c.cookie);
            EXPECT_EQ(a.status, c.logged ? 200 : 403);
            EXPECT_EQ(a.loginPage(), !c.logged);
            const Answer page = server.fetch("GET", "/summary.html", c.cookie);
            EXPECT_EQ(page.status, 200);
            EXPECT_EQ(page.loginPage(), !c.logged);
        }
        // Unused (since its case above) it goes; the kept one stays.
        ::sleep(7);
        EXPECT_TRUE(server.fetch("GET", "/command/get_progress", fresh).loginPage());
        EXPECT_EQ(server.fetch("GET", "/command/get_progress", kept_id).status, 200);
    });
}

TEST(WebServer, KeptSessionMustHaveTheServersForm) {
    isolated([] {
        testsupport::TempDir dir;
        for (const char* kept : {"short", "0123456789ABCDEF0123456789ABCDEF", ""}) {
            SCOPED_TRACE(kept);
            setEnvironment(nullptr, kept);
            ServerChild server(false, dir.path());
            EXPECT_TRUE(server.fetch("GET", "/command/get_progress", kept).loginPage());
        }
    });
}

TEST(WebServer, FirstRequestGoesToTheCurrentPage) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, kept_id.c_str());
        StandInInstaller installer;
        ServerChild server(true, dir.path());
        installer.serve();
        for (const char* path : {"/", "/login"}) {
            const Answer a = server.fetch("GET", path, kept_id);
            EXPECT_EQ(a.status, 303) << path;
            EXPECT_EQ(a.header("location"), "/summary.html") << path;
        }
        const Answer page = server.fetch("GET", "/summary.html", kept_id);
        EXPECT_EQ(page.status, 200);
        EXPECT_TRUE(contains(page.body, "data-page=\"summary\""));
        EXPECT_TRUE(contains(page.header("content-security-policy"), "default-src 'self';"));
        EXPECT_EQ(server.fetch("GET", "/no/such/page", kept_id).status, 404);
        EXPECT_EQ(server.fetch("GET", "/summary", kept_id).status, 404);
    });
}

TEST(WebServer, CommandsReachTheInstallerAsItsRequestDocuments) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, kept_id.c_str());
        StandInInstaller installer;
        ServerChild server(true, dir.path());
        installer.serve();
        struct Case {
            const char* method;
            std::string command;
            std::string fields;  // query of a GET, form body of a POST
            int status;
            std::string parsed;  // "" when the installer must not be asked
        } cases[] = {
            {"GET", "get_current_page", "", 200, "get_current_page:"},
            {"GET", "get_progress_delta", "", 200, "get_progress_delta:"},
            {"GET", "get_releases_list", "", 200, "get_releases_list:" + kept_id},
            {"GET", "get_releases_list", "session_id=forged", 200, "get_releases_list:" + kept_id},
            {"GET", "get_log", "size=4096", 200, "get_log:4096"},
            {"GET", "get_product_icon", "prod_id=panel&enabled=false", 200, "get_product_icon:panel/off"},
            {"POST", "set_locale", "locale=de_DE", 200, "set_locale:de_DE"},
            {"POST", "set_locale", "locale=%22%3E%3Cx%2F%3E", 200, "set_locale:\"><x/>"},
            {"POST", "product_selection",
             "id=panel&release_id=r1&installation_type=Full&customize=true&id=%3Cb%3E&release_id=r%26", 200,
             "product_selection:panel/r1/Full/custom;<b>/r&//plain;"},
            {"POST", "component_selection", "id=panel&component=a&component=b&id=mail", 200,
             "component_selection:panel=a,b,;mail=;"},
            {"POST", "set_component_params", "id=panel&setting=port&value=8443&setting=name&value=%3C%2Fsettings%3E",
             200, "set_component_params:panel=name:</settings>,port:8443,;"},
            {"POST", "set_preferences",
             "source_type=mirror&mirror_src=http%3A%2F%2Fm.example%2F&target_path=%2Fvar%2Fdl&proxy_use=true&"
             "proxy_host=px&proxy_port=3128&proxy_auth_use=true&proxy_user=u&proxy_password=&ports_use=system",
             200, "set_preferences:good|http://m.example/|/var/dl|px|3128|u|kept|system||||"},
            {"POST", "exit", "", 200, "exit:"},
            {"POST", "cancel", "", 200, "cancel:"},
            {"GET", "exit", "", 405, ""},
            {"GET", "set_locale", "locale=de_DE", 405, ""},
            {"PUT", "get_progress", "", 405, ""},
            {"GET", "another_command", "", 404, ""},
            {"GET", "..%2Fget_progress", "", 404, ""},
        };
        size_t asked = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.command + "?" + c.fields);
            const bool get = std::string(c.method) != "POST";
            const std::string path = "/command/" + c.command + (get && !c.fields.empty() ? "?" + c.fields : "");
            const Answer a = server.fetch(c.method, path, kept_id, get ? "" : c.fields);
            EXPECT_EQ(a.status, c.status) << a.error << a.body;
            const auto seen = installer.requests();
            if (c.parsed.empty()) {
                EXPECT_EQ(seen.size(), asked);
                continue;
            }
            ASSERT_EQ(seen.size(), asked + 1);
            EXPECT_EQ(seen.back(), c.parsed);
            asked = seen.size();
            EXPECT_EQ(a.header("content-type"), "application/xml; charset=utf-8");
            EXPECT_TRUE(contains(a.body, "<velocamp status=\"ok\">")) << a.body;
        }
        // Nothing of the browser's values reached the log.
        EXPECT_FALSE(contains(server.log(), kept_id));
    });
}

TEST(WebServer, AnswersWhenTheInstallerIsGone) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, kept_id.c_str());
        ServerChild server(false, dir.path());
        EXPECT_EQ(server.fetch("GET", "/command/get_progress", kept_id).status, 502);
        EXPECT_EQ(server.fetch("GET", "/", kept_id).status, 502);
    });
}

TEST(WebServer, SlowOversizedAndCrowdedRequests) {
    isolated([] {
        testsupport::TempDir dir;
        web_request_seconds = 3;
        setEnvironment(nullptr, kept_id.c_str());
        StandInInstaller installer;
        for (bool tls : {true, false}) {
            SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
            ServerChild server(tls, dir.path());
            if (tls) installer.serve();
            const std::string address = std::string("127.0.0.1 ") + std::to_string(port) + (tls ? " 1" : " 0");

            // A slow request is dropped after its time; meanwhile others
            // are served.
            std::string slow;
            std::thread hanging([&] { slow = testsupport::shell("python3 " + client() + " slow " + address); });
            ::usleep(300 * 1000);
            const Answer during = server.fetch("GET", "/command/get_progress", kept_id);
            EXPECT_EQ(during.status, 200);
            EXPECT_LT(during.seconds, 2.5);
            hanging.join();
            const double dropped = std::atof(slow.c_str());
            EXPECT_GE(dropped, 2.5) << slow;
            EXPECT_LT(dropped, 10) << slow;

            // A body over 1 MiB is refused (the server may close before
            // the browser has sent it all); one of 1 MiB is read.
            const std::string big = "pad=" + std::string(1024 * 1024 - 4, 'a');
            testsupport::write_file(dir.file("big"), big);
            testsupport::write_file(dir.file("over"), big + "a");
            const size_t asked = installer.requests().size();
            const Answer over = server.fetch("POST", "/command/exit", kept_id, "@" + dir.file("over"));
            EXPECT_TRUE(over.status == 413 || (over.status == 0 && !over.error.empty())) << over.status;
            EXPECT_EQ(installer.requests().size(), asked);
            EXPECT_EQ(server.fetch("POST", "/command/exit", kept_id, "@" + dir.file("big")).status, 200);
            EXPECT_EQ(installer.requests().size(), asked + 1);

            // At most 32 connections are open at once.
            EXPECT_EQ(testsupport::shell("python3 " + client() + " crowd " + address + " 32"), "open\n");
            EXPECT_EQ(testsupport::shell("python3 " + client() + " crowd " + address + " 33"), "closed\n");
            EXPECT_EQ(server.fetch("GET", "/command/get_progress", kept_id).status, 200);
        }
    });
}

TEST(WebServer, OnlyTls12AndLater) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, nullptr);
        ServerChild server(true, dir.path());
        struct Case {
            const char* tls_max;
            bool served;
        } cases[] = {{"TLSv1", false}, {"TLSv1_1", false}, {"TLSv1_2", true}, {"TLSv1_3", true}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.tls_max);
            const Answer a = server.fetch("GET", "/", "", "", c.tls_max);
            EXPECT_EQ(a.status == 200, c.served) << a.error;
        }
    });
}

TEST(WebServer, EndsOnSigterm) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, nullptr);
        ServerChild server(true, dir.path());
        ASSERT_TRUE(ServerChild::accepts());
        ::kill(server.child, SIGTERM);
        int status = 0;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(::waitpid(server.child, &status, 0), server.child);
        server.child = -1;
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        EXPECT_FALSE(ServerChild::accepts());
    });
}

TEST(WebServer, StopFlagEndsTheServer) {
    isolated([] {
        static volatile std::sig_atomic_t stop = 0;
        std::thread later([] {
            ::sleep(1);
            stop = 1;
        });
        const auto start = std::chrono::steady_clock::now();
        runWebServer(port, "", &stop);
        later.join();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(took, 3.5);
    });
}

// The login form, checked through PAM with a root password set in a
// throw-away /etc.
TEST(WebServer, LoginThroughPam) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // pam_unix.so, loaded by PAM, calls through a null function pointer
    // under the sanitizer runtime (it does not in the plain build, which
    // runs this test).
    GTEST_SKIP() << "PAM's modules do not run under AddressSanitizer";
#endif
#endif
    testsupport::OverlayOptions options;
    options.dirs = {"/etc"};
    options.network = true;
    const int status = testsupport::run_overlaid(options, [](const std::string& scratch) {
        int rc = 0;
        testsupport::shell("echo 'root:Right-pass 1' | chpasswd 2>&1", &rc);
        CHILD_ASSERT(rc == 0);
        setEnvironment(nullptr, nullptr);
        StandInInstaller installer;
        ServerChild server(true, scratch);
        installer.serve();
        struct Case {
            const char* what;
            std::string form;
            bool accepted;
        } cases[] = {
            {"right password", "login=root&password=Right-pass+1", true},
            {"wrong password", "login=root&password=Right-pass", false},
            {"empty password", "login=root&password=", false},
            {"no password", "login=root", false},
            {"another user", "login=nobody&password=Right-pass+1", false},
            {"user name with a space", "login=root+&password=Right-pass+1", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const Answer a = server.fetch("POST", "/login", "", c.form);
            if (c.accepted) {
                EXPECT_EQ(a.status, 303) << a.error;
                EXPECT_EQ(a.header("location"), "/");
                EXPECT_EQ(server.fetch("GET", "/command/get_progress", a.cookie()).status, 200);
            } else {
                EXPECT_EQ(a.status, 403) << a.error;
                EXPECT_EQ(a.cookie(), "");
                EXPECT_GE(a.seconds, 1.9);
                EXPECT_TRUE(contains(a.body, Messages::get("web_bad_login")));
            }
        }
        // The form's page and a login by GET only show the form.
        const Answer form = server.fetch("GET", "/login?login=root&password=Right-pass+1");
        EXPECT_EQ(form.status, 200);
        EXPECT_EQ(form.cookie(), "");
        EXPECT_FALSE(contains(server.log(), "Right-pass"));
    });
    if (status == 77) GTEST_SKIP() << "namespaces or overlays unavailable";
    EXPECT_EQ(status, 0);
}

namespace {

// The values of every onclick attribute of a page.
std::vector<std::string> clickHandlers(const std::string& body) {
    std::vector<std::string> out;
    const std::string start = "onclick=\"";
    for (size_t at = body.find(start); at != std::string::npos; at = body.find(start, at + 1)) {
        const size_t from = at + start.size();
        out.push_back(body.substr(from, body.find('"', from) - from));
    }
    return out;
}

std::string sha256Source(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[64];
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded)) + "'";
}

} // namespace

// The pages and their script and style sheet: every page of the interface
// is served whole (each placeholder a web text of the catalogue), its cancel
// link's handler is the one the page policy allows, the script and the
// style sheet come with their types also before the login, and the pages
// follow the language that the installer took.
TEST(WebServer, PagesAndAssets) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, kept_id.c_str());
        StandInInstaller installer;
        ServerChild server(true, dir.path());
        installer.serve();
        for (const auto& asset : std::vector<std::pair<std::string, std::string>>{
                 {"/app.js", "text/javascript; charset=utf-8"}, {"/style.css", "text/css; charset=utf-8"}}) {
            SCOPED_TRACE(asset.first);
            const Answer a = server.fetch("GET", asset.first);
            EXPECT_EQ(a.status, 200) << a.error;
            EXPECT_EQ(a.header("content-type"), asset.second);
            EXPECT_GT(a.body.size(), 1000u);
            EXPECT_EQ(server.fetch("POST", asset.first, kept_id).status, 405);
        }
        // The script builds the pages from text nodes and attributes only.
        EXPECT_FALSE(contains(server.fetch("GET", "/app.js").body, "innerHTML"));

        const struct {
            const char* path;
            const char* page;
            const char* confirm;  // the key of its cancel confirmation, if any
        } pages[] = {
            {"/summary.html", "summary", nullptr},
            {"/preferences.html", "preferences", nullptr},
            {"/iup.html", "iup", "web_iup_cancel_confirm"},
            {"/select_components.html", "select_components", "web_iup_cancel_confirm"},
            {"/update_components.html", "update_components", "web_uc_cancel_confirm"},
            {"/add_components.html", "add_components", "web_ac_cancel_confirm"},
            {"/cp.html", "cp", "web_install_cancel_confirm"},
            {"/install_progress.html", "install_progress", "web_install_cancel_confirm"},
            {"/internal_error.html", "internal_error", nullptr},
        };
        for (const auto& p : pages) {
            SCOPED_TRACE(p.path);
            EXPECT_TRUE(server.fetch("GET", p.path).loginPage());
            const Answer a = server.fetch("GET", p.path, kept_id);
            EXPECT_EQ(a.status, 200) << a.error;
            EXPECT_TRUE(contains(a.body, std::string("data-page=\"") + p.page + "\"")) << a.body;
            EXPECT_FALSE(contains(a.body, "{web_")) << a.body;
            EXPECT_FALSE(contains(a.body, "non_localized")) << a.body;
            EXPECT_FALSE(contains(a.body, "<script>")) << a.body;
            const std::string policy = a.header("content-security-policy");
            const std::vector<std::string> handlers = clickHandlers(a.body);
            if (!p.confirm) {
                EXPECT_TRUE(handlers.empty()) << a.body;
                continue;
            }
            ASSERT_EQ(handlers.size(), 1u) << a.body;
            EXPECT_EQ(handlers[0], "return confirm('" + Messages::get(p.confirm) + "')");
            EXPECT_TRUE(contains(policy, sha256Source(handlers[0]))) << policy;
        }
        EXPECT_EQ(server.fetch("GET", "/page.html", kept_id).status, 404);
        EXPECT_EQ(server.fetch("GET", "/assets/app.js", kept_id).status, 404);

        // The language the installer took is the pages' language, and the
        // policy allows the handlers of its texts.
        EXPECT_EQ(server.fetch("POST", "/command/set_locale", kept_id, "locale=it_IT").status, 200);
        const Answer italian = server.fetch("GET", "/cp.html", kept_id);
        Messages::setLocale("it_IT");
        const std::string heading = Messages::get("web_short_or_intro");
        const std::string handler = "return confirm('" + Messages::get("web_install_cancel_confirm") + "')";
        Messages::setLocale("C");
        EXPECT_TRUE(contains(italian.body, heading)) << italian.body;
        EXPECT_TRUE(contains(italian.header("content-security-policy"), sha256Source(handler)));
    });
}

} // namespace

