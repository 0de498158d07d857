// The web server child served for real: a stand-in installer on the link
// answers the commands, and a Python browser speaks HTTPS or HTTP to it over
// loopback, in private namespaces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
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
#include <netinet/in.h>

#include "common/log.h"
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
const std::string kept_token = "00112233445566778899aabbccddeeff";
// A second address of this machine inside the test's network namespace:
// the peer that is not the operator, and not loopback.
const std::string stranger_address = "192.0.2.10";

// A browser's session as the server handed it out: its cookie and the
// token its pages carry.
struct Who {
    std::string id;
    std::string token;
};
const Who kept{kept_id, kept_token};
const Who nobody;
// The value the installer keeps for the session above.
const std::string kept_value = kept_id + "/" + kept_token + "/127.0.0.1";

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
        for (const std::string name : {"__Host-sessionID=", "sessionID="})
            if (set.compare(0, name.size(), name) == 0) return set.substr(name.size(), set.find(';') - name.size());
        return std::string();
    }
    // The session's token in the page.
    std::string token() const {
        const std::string start = "<meta name=\"session-token\" content=\"";
        const size_t at = body.find(start);
        if (at == std::string::npos) return std::string();
        return body.substr(at + start.size(), body.find('"', at + start.size()) - at - start.size());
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
                parkHere();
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
    // Takes the first request and never answers it.
    void hold() {
        worker = std::thread([this] {
            while (!stop) {
                parkHere();
                try {
                    link.waitRequest();
                } catch (const WebUiTransport::timeout&) {
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    seen.push_back(summarise(link.getRequest()));
                }
                while (!stop) {
                    parkHere();
                    ::usleep(50 * 1000);
                }
            }
        });
    }
    void stopServing() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
            parking = false;
        }
        changed.notify_all();
        if (worker.joinable()) worker.join();
    }

    // Holds the worker still, between two of its steps, while the test
    // forks a server child: a fork while another thread is inside the
    // allocator can leave the child's allocator locked for good (so it is
    // with the sanitizers' allocator).
    class Parked {
    public:
        explicit Parked(StandInInstaller& installer) : installer(installer) {
            std::unique_lock<std::mutex> lock(installer.mutex);
            installer.parking = true;
            installer.changed.wait(lock, [&] { return installer.parked || !installer.worker.joinable(); });
        }
        ~Parked() {
            {
                std::lock_guard<std::mutex> lock(installer.mutex);
                installer.parking = false;
            }
            installer.changed.notify_all();
        }

    private:
        StandInInstaller& installer;
    };
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

private:
    void parkHere() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!parking) return;
        parked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !parking; });
        parked = false;
    }

    WebUiTransport link;
    std::thread worker;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool parking = false, parked = false;
    std::vector<std::string> seen;
};

// A web server child serving on the port until it goes.
class ServerChild {
public:
    ServerChild(bool tls, const std::string& dir) : tls(tls) {
        const std::string certificate = tls ? generate_ssl_cert(dir + "/web.pem") : std::string();
        output = dir + "/server.log";
        int ready[2];
        if (::pipe(ready) != 0) return;
        child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
            // Its warnings and notes, as the launcher lets them through.
            Log::console_level = 2;
            try {
                runWebServer(port, certificate, nullptr, ready[1]);
            } catch (...) {
            }
            ::_exit(3);
        }
        ::close(ready[1]);
        // Ready once it says so: every listening socket listens.
        char said[16] = {0};
        ssize_t n;
        while ((n = ::read(ready[0], said, sizeof said - 1)) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        started = n > 0 && std::string(said, static_cast<size_t>(n)) == "ready\n";
    }
    ~ServerChild() {
        if (child > 0) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
        }
    }

    static bool accepts(int family = AF_INET) {
        const int fd = ::socket(family, SOCK_STREAM, 0);
        bool ok;
        if (family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        } else {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_loopback;
            ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
        ::close(fd);
        return ok;
    }

    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port) + path;
    }
    std::string cookie(const std::string& id) const {
        return id.empty() ? std::string() : std::string(tls ? "__Host-sessionID=" : "sessionID=") + id;
    }

    // A body of "@" and a file name is that file's content. The options are
    // the client's (token=..., origin=..., source=...); the session's token
    // goes along when it has one.
    Answer fetch(const std::string& method, const std::string& path, const Who& who = Who(),
                 const std::string& body = "", std::vector<std::string> options = {},
                 const std::string& tls_max = "") const {
        if (!who.token.empty()) options.push_back("token=" + who.token);
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        std::string command = "python3 " + client() + " request " + quoted(url(path)) + " " + method + " " +
                              quoted(cookie(who.id)) + " " + quoted(body) + " " + quoted(tls_max);
        for (const std::string& o : options) command += " " + quoted(o);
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

    // Logs in with the one-time secret (from the address given); returns
    // the session and the token of its pages.
    Who loginWithSecret(const std::string& secret, const std::vector<std::string>& options = {}) const {
        Who who;
        who.id = fetch("GET", "/?secret=" + secret, Who(), "", options).cookie();
        if (!who.id.empty()) who.token = fetch("GET", "/internal_error.html", who, "", options).token();
        return who;
    }

    std::string log() const { return testsupport::read_file(output); }

    bool tls;
    bool started = false;
    pid_t child = -1;
    std::string output;
};

// A server child started while the stand-in's worker runs.
ServerChild startedBeside(StandInInstaller& installer, bool tls, const std::string& dir) {
    const StandInInstaller::Parked parked(installer);
    return ServerChild(tls, dir);
}

// Runs the body with a fresh link and server in private namespaces.
// The limits that are not what a test is about are far beyond any stall of
// a busy machine.
void isolated(const std::function<void()>& body) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    const int status = testsupport::run_isolated(
        [&] {
            web_first_byte_seconds = 120;
            body();
        },
        true);
    if (status == 77) GTEST_SKIP() << "namespaces unavailable";
    EXPECT_EQ(status, 0);
}

// Gives loopback the stranger's address too, in the test's own network
// namespace.
void addStrangerAddress() {
    int status = 0;
    testsupport::shell("ip addr add " + stranger_address + "/32 dev lo 2>&1", &status);
    CHILD_ASSERT(status == 0);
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
        Who session;
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            const Answer a = server.fetch("GET", s.path);
            EXPECT_EQ(a.status, s.status) << a.error;
            EXPECT_EQ(a.header("location"), s.location);
            EXPECT_EQ(!a.cookie().empty(), s.session);
            if (!a.cookie().empty()) session.id = a.cookie();
            if (s.slow) {
                EXPECT_GE(a.seconds, 1.9);
                EXPECT_TRUE(a.loginPage());
                EXPECT_TRUE(contains(a.body, Messages::get("web_bad_login")));
            }
        }
        // The session the secret opened reaches the installer with the
        // token of its pages.
        session.token = server.fetch("GET", "/summary.html", session).token();
        EXPECT_EQ(session.token.size(), 32u);
        const Answer logged = server.fetch("GET", "/command/get_current_page", session);
        EXPECT_EQ(logged.status, 200);
        EXPECT_TRUE(contains(logged.body, "<page id=\"summary\""));
        const std::string log = server.log();
        EXPECT_FALSE(contains(log, "abcdefghijklmnopqrs")) << log;
        EXPECT_FALSE(contains(log, session.id)) << log;
        EXPECT_FALSE(contains(log, session.token)) << log;
        // Every refusal names its peer.
        EXPECT_TRUE(contains(log, "WARNING: web login refused from 127.0.0.1: wrong or used one-time secret")) << log;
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
            // Over HTTPS the browser keeps the cookie to this origin alone
            // (other ports of the host included); plain HTTP allows no such
            // cookie.
            EXPECT_EQ(a.header("set-cookie"), std::string(tls ? "__Host-" : "") + "sessionID=" + id +
                                                  "; Path=/; HttpOnly; SameSite=Strict" + (tls ? "; Secure" : ""));
            EXPECT_EQ(a.header("location"), "/");
            // The login page carries the page policy.
            const Answer page = server.fetch("GET", "/summary.html");
            EXPECT_TRUE(page.loginPage());
            EXPECT_TRUE(contains(page.header("content-security-policy"), "default-src 'self';"));
        }
    });
}

// The idle time is the behaviour: the test sets it, and proves each step
// by what it can know from its own clock, never by how fast the machine
// answers.
TEST(WebServer, SessionsKeptLostAndExpired) {
    isolated([] {
        testsupport::TempDir dir;
        typedef std::chrono::steady_clock clock;
        const int idle = 10;
        web_session_seconds = idle;
        setEnvironment("abcdefghijklmnopqrst", kept_value.c_str());
        StandInInstaller installer;
        // The kept session's idle time runs from the server's start.
        const auto started = clock::now();
        ServerChild server(true, dir.path());
        installer.serve();
        const auto logging_in = clock::now();
        const Who fresh = server.loginWithSecret("abcdefghijklmnopqrst");
        ASSERT_FALSE(fresh.token.empty());
        // A session in use: when its last use began, and whether the
        // machine has let it lapse by a stall longer than the idle time.
        struct InUse {
            Who who;
            clock::time_point since = clock::now();
            bool alive = true;
        };
        InUse sessions[] = {{fresh, logging_in}, {kept, started}};
        // Used within its idle time a session lives on, for longer than the
        // idle time in all. A use is checked only when the time since the
        // previous use began is below the idle time: after a longer stall
        // the session may have gone, rightly, and is not checked again.
        const auto first = clock::now();
        while (clock::now() - first < std::chrono::seconds(2 * idle)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            for (InUse& s : sessions) {
                if (!s.alive) continue;
                const auto asked = clock::now();
                const Answer a = server.fetch("GET", "/command/get_progress", s.who);
                if (clock::now() - s.since < std::chrono::seconds(idle))
                    EXPECT_EQ(a.status, 200) << s.who.id;
                else
                    s.alive = a.status == 200;
                s.since = asked;
            }
        }
        struct Case {
            const char* what;
            Who who;
            bool logged;
        } cases[] = {
            {"unknown session", {"fedcba9876543210fedcba9876543210", kept_token}, false},
            {"not of the server's form", {"../..", kept_token}, false},
            {"no cookie", {"", kept_token}, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const Answer a = server.fetch("GET", "/command/get_progress", c.who);
            EXPECT_EQ(a.status, 403);
            EXPECT_TRUE(a.loginPage());
            const Answer page = server.fetch("GET", "/summary.html", c.who);
            EXPECT_EQ(page.status, 200);
            EXPECT_TRUE(page.loginPage());
        }
        // Unused, both go (the kept one too). Each is used once more, then
        // nothing is sent for the idle time and a margin after the last
        // answer (the server marks a use before it answers, so the last mark
        // is older than that answer); then each is refused with the login
        // page. That neither goes sooner the loop above has shown.
        for (InUse& s : sessions) {
            const Answer a = server.fetch("GET", "/command/get_progress", s.who);
            if (s.alive && clock::now() - s.since < std::chrono::seconds(idle)) EXPECT_EQ(a.status, 200) << s.who.id;
        }
        std::this_thread::sleep_for(std::chrono::seconds(idle + 1));
        for (const InUse& s : sessions) {
            const Answer a = server.fetch("GET", "/command/get_progress", s.who);
            EXPECT_EQ(a.status, 403) << s.who.id << " outlived its idle time";
            EXPECT_TRUE(a.loginPage()) << s.who.id;
        }
    });
}

TEST(WebServer, KeptSessionMustHaveTheServersForm) {
    isolated([] {
        testsupport::TempDir dir;
        const std::string token = "/" + kept_token + "/127.0.0.1";
        const std::string kept_forms[] = {"short" + token, "0123456789ABCDEF0123456789ABCDEF" + token, "",
                                          kept_id,  // an id alone has no token
                                          kept_id + "/" + kept_token + "/not-an-address",
                                          kept_id + "/short/127.0.0.1"};
        for (const std::string& value : kept_forms) {
            SCOPED_TRACE(value);
            setEnvironment(nullptr, value.c_str());
            ServerChild server(false, dir.path());
            const std::string id = value.substr(0, value.find('/'));
            EXPECT_TRUE(server.fetch("GET", "/command/get_progress", Who{id, kept_token}).loginPage());
        }
    });
}

TEST(WebServer, FirstRequestGoesToTheCurrentPage) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, kept_value.c_str());
        StandInInstaller installer;
        ServerChild server(true, dir.path());
        installer.serve();
        for (const char* path : {"/", "/login"}) {
            const Answer a = server.fetch("GET", path, kept);
            EXPECT_EQ(a.status, 303) << path;
            EXPECT_EQ(a.header("location"), "/summary.html") << path;
        }
        const Answer page = server.fetch("GET", "/summary.html", kept);
        EXPECT_EQ(page.status, 200);
        EXPECT_TRUE(contains(page.body, "data-page=\"summary\""));
        EXPECT_TRUE(contains(page.header("content-security-policy"), "default-src 'self';"));
        EXPECT_EQ(server.fetch("GET", "/no/such/page", kept).status, 404);
        EXPECT_EQ(server.fetch("GET", "/summary", kept).status, 404);
    });
}

TEST(WebServer, CommandsReachTheInstallerAsItsRequestDocuments) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, kept_value.c_str());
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
            {"GET", "get_releases_list", "", 200, "get_releases_list:" + kept_value},
            {"GET", "get_releases_list", "session_id=forged", 200, "get_releases_list:" + kept_value},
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
            const Answer a = server.fetch(c.method, path, kept, get ? "" : c.fields);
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
        EXPECT_FALSE(contains(server.log(), kept_token));
    });
}

TEST(WebServer, AnswersWhenTheInstallerIsGone) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, kept_value.c_str());
        ServerChild server(false, dir.path());
        EXPECT_EQ(server.fetch("GET", "/command/get_progress", kept).status, 502);
        EXPECT_EQ(server.fetch("GET", "/", kept).status, 502);
    });
}

// The last line of a file that another process writes; "" while there is
// none.
std::string lastLine(const std::string& path) {
    std::string text = testsupport::present(path) ? testsupport::read_file(path) : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
}

// Waits until the predicate holds, polling; false after `seconds`.
bool waitUntil(const std::function<bool()>& holds, int seconds = 120) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until) return false;
        ::usleep(50 * 1000);
    }
    return true;
}

TEST(WebServer, SlowOversizedAndCrowdedRequests) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, kept_value.c_str());
        StandInInstaller installer;
        installer.serve();
        for (bool tls : {true, false}) {
            SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
            const std::string address = std::string("127.0.0.1 ") + std::to_string(port) + (tls ? " 1" : " 0");
            const std::string status = dir.file(tls ? "slow-tls" : "slow-plain");

            // A slow request holds nobody: while it is still connected,
            // well within its time, another is answered.
            {
                web_request_seconds = 300;
                ServerChild server = startedBeside(installer, tls, dir.path());
                std::thread hanging(
                    [&] { testsupport::shell("python3 " + client() + " slow " + address + " " + quoted(status + "-a")); });
                ASSERT_TRUE(waitUntil([&] { return lastLine(status + "-a") == "sent"; }));
                const Answer during = server.fetch("GET", "/command/get_progress", kept);
                EXPECT_EQ(during.status, 200);
                EXPECT_EQ(lastLine(status + "-a"), "sent");
                // The server's end closes the slow connection.
                ::kill(server.child, SIGTERM);
                hanging.join();
            }

            // It is dropped when its time is up, not before.
            web_request_seconds = 2;
            ServerChild server = startedBeside(installer, tls, dir.path());
            testsupport::shell("python3 " + client() + " slow " + address + " " + quoted(status + "-b"));
            const std::string closed = lastLine(status + "-b");
            ASSERT_EQ(closed.compare(0, 7, "closed "), 0) << closed;
            EXPECT_GE(std::atof(closed.c_str() + 7), 2.0) << closed;
            web_request_seconds = 30;

            // A body over 1 MiB is refused (the server may close before
            // the browser has sent it all); one of 1 MiB is read.
            const std::string big = "pad=" + std::string(1024 * 1024 - 4, 'a');
            testsupport::write_file(dir.file("big"), big);
            testsupport::write_file(dir.file("over"), big + "a");
            const size_t asked = installer.requests().size();
            const Answer over = server.fetch("POST", "/command/exit", kept, "@" + dir.file("over"));
            EXPECT_TRUE(over.status == 413 || (over.status == 0 && !over.error.empty())) << over.status;
            EXPECT_EQ(installer.requests().size(), asked);
            EXPECT_EQ(server.fetch("POST", "/command/exit", kept, "@" + dir.file("big")).status, 200);
            EXPECT_EQ(installer.requests().size(), asked + 1);

            // Idle connections of one address up to its share of places
            // leave a new one of it served. (Past its share an address
            // waits for a place of its own; idle connections of others
            // crowding every place are the idle-peers test's.)
            EXPECT_EQ(testsupport::shell("python3 " + client() + " crowd " + address + " 4"), "open\n");
            EXPECT_EQ(server.fetch("GET", "/command/get_progress", kept).status, 200);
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
            const Answer a = server.fetch("GET", "/", nobody, "", {}, c.tls_max);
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
        ASSERT_EQ(::waitpid(server.child, &status, 0), server.child);
        server.child = -1;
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
        // Returns once the flag is seen (a server that never looks at it
        // hangs here until the test's time-out).
        runWebServer(port, "", &stop);
        EXPECT_EQ(stop, 1);
        later.join();
    });
}

// The server listens on IPv6 and IPv4 or not at all: a port another
// program holds on either family is an error, and the launcher hears of it
// by the end of the readiness pipe without "ready".
TEST(WebServer, ListensOnEveryAddressOrFails) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, nullptr);
        struct Case {
            const char* what;
            int family;  // 0: nothing else on the port
            bool v6only;
        } cases[] = {
            {"a free port", 0, false},
            {"another program on IPv6 alone", AF_INET6, true},
            {"another program on IPv6 and IPv4", AF_INET6, false},
            {"another program on IPv4", AF_INET, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            int squatter = -1;
            if (c.family) {
                squatter = ::socket(c.family, SOCK_STREAM, 0);
                const int on = 1, v6only = c.v6only ? 1 : 0;
                ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
                int bound;
                if (c.family == AF_INET6) {
                    ::setsockopt(squatter, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
                    sockaddr_in6 any{};
                    any.sin6_family = AF_INET6;
                    any.sin6_port = htons(port);
                    any.sin6_addr = in6addr_any;
                    bound = ::bind(squatter, reinterpret_cast<sockaddr*>(&any), sizeof any);
                } else {
                    sockaddr_in any{};
                    any.sin_family = AF_INET;
                    any.sin_port = htons(port);
                    bound = ::bind(squatter, reinterpret_cast<sockaddr*>(&any), sizeof any);
                }
                ASSERT_EQ(bound, 0);
                ASSERT_EQ(::listen(squatter, 8), 0);
            }
            ServerChild server(false, dir.path());
            EXPECT_EQ(server.started, c.family == 0);
            if (c.family == 0) {
                EXPECT_TRUE(ServerChild::accepts(AF_INET));
                EXPECT_TRUE(ServerChild::accepts(AF_INET6));
            } else {
                int status = 0;
                ASSERT_EQ(::waitpid(server.child, &status, 0), server.child);
                server.child = -1;
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
                ::close(squatter);
            }
        }
    });
}

// The cookie alone opens nothing: the pages' token and the address the
// session logged in from go with it.
TEST(WebServer, SessionIsMoreThanItsCookie) {
    isolated([] {
        addStrangerAddress();
        testsupport::TempDir dir;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        ServerChild server(true, dir.path());
        installer.serve();
        const Who who = server.loginWithSecret("abcdefghijklmnopqrst");
        ASSERT_EQ(who.token.size(), 32u);
        EXPECT_NE(who.token, who.id);
        struct Case {
            const char* what;
            Who who;
            std::vector<std::string> options;
            int status;
        } cases[] = {
            {"the cookie alone", {who.id, ""}, {}, 403},
            {"the cookie with another session's token", {who.id, kept_token}, {}, 403},
            {"cookie and token from another address", who, {"source=" + stranger_address}, 403},
            {"the pages' own request", who, {}, 200},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const size_t asked = installer.requests().size();
            const Answer a = server.fetch("POST", "/command/cancel", c.who, "", c.options);
            EXPECT_EQ(a.status, c.status) << a.error << a.body;
            EXPECT_EQ(installer.requests().size(), asked + (c.status == 200 ? 1 : 0));
        }
        EXPECT_TRUE(contains(server.log(), "WARNING: web session refused from " + stranger_address)) << server.log();

        // Logged out, the session is gone; the logout itself needs the token.
        EXPECT_EQ(server.fetch("POST", "/logout", {who.id, ""}).status, 403);
        const Answer out = server.fetch("POST", "/logout", who);
        EXPECT_EQ(out.status, 200);
        EXPECT_TRUE(contains(out.header("set-cookie"), "Max-Age=0")) << out.header("set-cookie");
        EXPECT_EQ(server.fetch("GET", "/command/get_progress", who).status, 403);
        EXPECT_TRUE(server.fetch("GET", "/summary.html", who).loginPage());
    });
}

// A page of another site or of another port of this host drives nothing,
// by form or by script, and a name that is not this machine's gets no
// answer.
TEST(WebServer, OtherSitesAndNamesRefused) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, kept_value.c_str());
        StandInInstaller installer;
        ServerChild server(true, dir.path());
        installer.serve();
        const Who cookie_only{kept_id, ""};
        const std::string other_port = "origin=https://127.0.0.1:9443";
        struct Case {
            const char* what;
            std::string method, path;
            Who who;
            std::vector<std::string> options;
            int status;
        } cases[] = {
            {"the pages' fetch", "POST", "/command/exit", kept, {}, 200},
            {"a cross-site form", "POST", "/command/exit", cookie_only, {"origin=https://evil.example"}, 403},
            {"a same-site form of another port", "POST", "/command/exit", cookie_only, {other_port, "site=same-site"}, 403},
            {"a same-site fetch of another port", "POST", "/command/exit", cookie_only,
             {other_port, "site=same-site", "type=text/plain"}, 403},
            {"another port's page with the token", "POST", "/command/exit", kept, {other_port}, 403},
            {"a null origin", "POST", "/command/exit", kept, {"origin=null"}, 403},
            {"no origin, a same-site request", "POST", "/command/exit", kept, {"origin=none", "site=same-site"}, 403},
            {"no origin, nothing said of the site", "POST", "/command/exit", kept, {"origin=none"}, 403},
            {"no origin, a same-origin request", "POST", "/command/exit", kept, {"origin=none", "site=same-origin"}, 200},
            {"a text body", "POST", "/command/exit", kept, {"type=text/plain"}, 415},
            {"a JSON body", "POST", "/command/exit", kept, {"type=application/json"}, 415},
            {"a reading command without the token", "GET", "/command/get_progress", cookie_only, {}, 403},
            {"a reading command of the pages", "GET", "/command/get_progress", kept, {}, 200},
            {"a login form of another site", "POST", "/login", Who(), {"origin=https://evil.example"}, 403},
            {"another host name", "GET", "/command/get_progress", kept, {"host=evil.example:8447"}, 421},
            {"another port in the host", "GET", "/command/get_progress", kept, {"host=127.0.0.1:9443"}, 421},
            {"no port in the host", "GET", "/app.js", Who(), {"host=127.0.0.1"}, 421},
            {"localhost", "GET", "/app.js", Who(), {"host=localhost:8447"}, 200},
            {"IPv6 loopback", "GET", "/app.js", Who(), {"host=[::1]:8447"}, 200},
            {"the machine's name", "GET", "/app.js", Who(), {"host=" + web_host_names().front() + ":8447"}, 200},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const size_t asked = installer.requests().size();
            const bool command = c.path.compare(0, 9, "/command/") == 0;
            const Answer a = server.fetch(c.method, c.path, c.who, c.method == "POST" ? "login=root&password=x" : "", c.options);
            EXPECT_EQ(a.status, c.status) << a.error << a.body;
            EXPECT_EQ(installer.requests().size(), asked + (command && c.status == 200 ? 1 : 0));
        }
    });
}

// Silent connections of one peer, held and opened again as fast as the
// server closes them, leave the operator's browser served.
TEST(WebServer, IdleConnectionsDenyNobody) {
    isolated([] {
        addStrangerAddress();
        testsupport::TempDir dir;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        for (bool tls : {true, false}) {
            SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
            ServerChild server(tls, dir.path());
            if (tls) installer.serve();
            const std::string count = dir.file(tls ? "opened-tls" : "opened-plain");
            const pid_t squatter = ::fork();
            if (squatter == 0) {
                ::execlp("python3", "python3", (std::string(QV_TEST_DATA_DIR) + "/client.py").c_str(), "squat",
                         stranger_address.c_str(), "127.0.0.1", std::to_string(port).c_str(), "32", count.c_str(),
                         static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ASSERT_TRUE(waitUntil([&] { return std::atoi(lastLine(count).c_str()) >= 32; })) << lastLine(count);
            const Who who = tls ? server.loginWithSecret("abcdefghijklmnopqrst") : kept;
            if (tls) {
                EXPECT_EQ(who.token.size(), 32u);
            }
            for (int i = 0; i < 5 && tls; ++i) EXPECT_EQ(server.fetch("GET", "/command/get_progress", who).status, 200);
            EXPECT_EQ(server.fetch("GET", "/app.js").status, 200);
            EXPECT_TRUE(server.fetch("GET", "/summary.html").loginPage());
            ::kill(squatter, SIGKILL);
            ::waitpid(squatter, nullptr, 0);
        }
    });
}

// The installer that takes a request and never answers holds the server
// no longer than its time: meanwhile others are served, then the browser
// gets 502.
TEST(WebServer, SilentInstallerAnswered502) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, kept_value.c_str());
        {
            StandInInstaller installer;
            web_installer_seconds = 600;
            ServerChild server(false, dir.path());
            installer.hold();
            std::atomic<bool> answered(false);
            std::thread waiting([&] {
                server.fetch("GET", "/command/get_progress", kept);
                answered = true;
            });
            // While the installer holds the command, the page and the
            // script are served.
            ASSERT_TRUE(waitUntil([&] { return installer.requests().size() == 1; }));
            EXPECT_TRUE(server.fetch("GET", "/summary.html").loginPage());
            EXPECT_EQ(server.fetch("GET", "/app.js").status, 200);
            EXPECT_FALSE(answered);
            ::kill(server.child, SIGTERM);
            waiting.join();
        }
        web_installer_seconds = 1;
        StandInInstaller installer;
        ServerChild server(false, dir.path());
        installer.hold();
        EXPECT_EQ(server.fetch("GET", "/command/get_progress", kept).status, 502);
        EXPECT_EQ(server.fetch("GET", "/", kept).status, 502);
        EXPECT_TRUE(contains(server.log(), "the installer did not answer: no answer within 1 s")) << server.log();
    });
}

// TLS 1.2 offers forward secrecy with authenticated encryption only.
TEST(WebServer, OnlyStrongTlsSuites) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, nullptr);
        ServerChild server(true, dir.path());
        struct Case {
            const char* offer;
            bool taken;
        } cases[] = {
            {"-tls1_2 -cipher AES128-SHA", false},
            {"-tls1_2 -cipher AES256-GCM-SHA384", false},
            {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA", false},
            {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA384", false},
            {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", false},
            {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
            {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true},
            {"-tls1_3", true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.offer);
            const std::string out = testsupport::shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                                       " " + c.offer + " </dev/null 2>&1");
            EXPECT_EQ(!contains(out, "Cipher is (NONE)") && contains(out, "Cipher is "), c.taken) << out;
        }
    });
}

// Why PAM's login cannot be tried here; empty when it can. pam_unix.so,
// loaded by PAM, calls through a null function pointer under the sanitizer
// runtime (it does not in the plain build, which runs these tests).
std::string pamNotHere() {
    if (!testsupport::can_isolate()) return "needs root and namespaces";
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    return "PAM's modules do not run under AddressSanitizer";
#endif
#endif
    return std::string();
}

// Runs the body in a throw-away /etc where root's password is
// "Right-pass 1", with network namespaces of its own; skipped where PAM
// cannot run.
void withRootPassword(const std::function<void(const std::string& scratch)>& body) {
    if (!pamNotHere().empty()) GTEST_SKIP() << pamNotHere();
    testsupport::OverlayOptions options;
    options.dirs = {"/etc"};
    options.network = true;
    const int status = testsupport::run_overlaid(options, [&](const std::string& scratch) {
        int rc = 0;
        testsupport::shell("echo 'root:Right-pass 1' | chpasswd 2>&1", &rc);
        CHILD_ASSERT(rc == 0);
        body(scratch);
    });
    if (status == 77) GTEST_SKIP() << "namespaces or overlays unavailable";
    EXPECT_EQ(status, 0);
}

// The login form, checked through PAM with a root password set in a
// throw-away /etc.
TEST(WebServer, LoginThroughPam) {
    withRootPassword([](const std::string& scratch) {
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
            const Answer a = server.fetch("POST", "/login", nobody, c.form);
            if (c.accepted) {
                EXPECT_EQ(a.status, 303) << a.error;
                EXPECT_EQ(a.header("location"), "/");
                Who who{a.cookie(), ""};
                who.token = server.fetch("GET", "/summary.html", who).token();
                EXPECT_EQ(server.fetch("GET", "/command/get_progress", who).status, 200);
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
}

// Guessing root's password: 30 guesses at once from one address are all
// refused, each refusal logged with the address and never the password;
// after 10 the address is locked out, the right password too, while
// another address still logs in. Without TLS the password is taken from
// this machine alone, the one-time secret from anywhere.
TEST(WebServer, PasswordGuessingLockedOut) {
    withRootPassword([](const std::string& scratch) {
        addStrangerAddress();
        web_first_byte_seconds = 120;
        web_refusal_milliseconds = 50;
        web_lockout_seconds = 3600;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        installer.serve();
        {
            ServerChild server = startedBeside(installer, true, scratch);
            const std::string guesses =
                testsupport::shell("python3 " + client() + " guess " + quoted(server.url("/login")) +
                                   " 30 'login=root&password=Wrong-guess-7'");
            EXPECT_EQ(guesses, [] {
                std::string all;
                for (int i = 0; i < 30; ++i) all += "403\n";
                return all;
            }());
            const std::string right = "login=root&password=Right-pass+1";
            EXPECT_EQ(server.fetch("POST", "/login", nobody, right).status, 403);
            const Answer elsewhere = server.fetch("POST", "/login", nobody, right, {"source=" + stranger_address});
            EXPECT_EQ(elsewhere.status, 303);
            EXPECT_FALSE(elsewhere.cookie().empty());

            const std::string log = server.log();
            auto count = [&log](const std::string& text) {
                size_t n = 0;
                for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
                return n;
            };
            EXPECT_EQ(count("WARNING: web login refused from 127.0.0.1: "), 31u) << log;
            EXPECT_EQ(count("WARNING: web login refused from 127.0.0.1: wrong password"), 10u) << log;
            EXPECT_EQ(count("WARNING: web logins from 127.0.0.1 locked for 3600 s after 10 failures"), 1u) << log;
            EXPECT_EQ(count("refused from " + stranger_address), 0u) << log;
            EXPECT_FALSE(contains(log, "Wrong-guess")) << log;
            EXPECT_FALSE(contains(log, "Right-pass")) << log;
        }
        // Plain HTTP: the password only from this machine.
        ServerChild server = startedBeside(installer, false, scratch);
        const std::string right = "login=root&password=Right-pass+1";
        const Answer far = server.fetch("POST", "/login", nobody, right, {"source=" + stranger_address});
        EXPECT_EQ(far.status, 403);
        EXPECT_EQ(far.cookie(), "");
        EXPECT_TRUE(contains(server.log(), "WARNING: web login refused from " + stranger_address +
                                               ": a password over plain HTTP is taken from this machine only"))
            << server.log();
        EXPECT_EQ(server.fetch("POST", "/login", nobody, right).status, 303);
        const Answer secret =
            server.fetch("GET", "/?secret=abcdefghijklmnopqrst", nobody, "", {"source=" + stranger_address});
        EXPECT_EQ(secret.status, 303);
        EXPECT_FALSE(secret.cookie().empty());
    });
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
        setEnvironment(nullptr, kept_value.c_str());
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
            EXPECT_EQ(server.fetch("POST", asset.first, kept).status, 405);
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
            const Answer a = server.fetch("GET", p.path, kept);
            EXPECT_EQ(a.status, 200) << a.error;
            EXPECT_TRUE(contains(a.body, std::string("data-page=\"") + p.page + "\"")) << a.body;
            EXPECT_FALSE(contains(a.body, "{web_")) << a.body;
            EXPECT_FALSE(contains(a.body, "non_localized")) << a.body;
            EXPECT_FALSE(contains(a.body, "<script>")) << a.body;
            // Every page carries the session's token for its commands.
            EXPECT_EQ(a.token(), kept_token);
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
        EXPECT_EQ(server.fetch("GET", "/page.html", kept).status, 404);
        EXPECT_EQ(server.fetch("GET", "/assets/app.js", kept).status, 404);

        // The language the installer took is the pages' language, and the
        // policy allows the handlers of its texts.
        EXPECT_EQ(server.fetch("POST", "/command/set_locale", kept, "locale=it_IT").status, 200);
        const Answer italian = server.fetch("GET", "/cp.html", kept);
        Messages::setLocale("it_IT");
        const std::string heading = Messages::get("web_short_or_intro");
        const std::string handler = "return confirm('" + Messages::get("web_install_cancel_confirm") + "')";
        Messages::setLocale("C");
        EXPECT_TRUE(contains(italian.body, heading)) << italian.body;
        EXPECT_TRUE(contains(italian.header("content-security-policy"), sha256Source(handler)));
    });
}

} // namespace

