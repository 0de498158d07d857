// The web server child served for real, for the tests of each of its
// concerns: a stand-in installer on the link answers the commands, and a
// Python browser speaks HTTPS or HTTP to it over loopback, in private
// namespaces.
#ifndef QV_TESTS_UI_WEB_SERVER_SERVER_FIXTURE_H
#define QV_TESTS_UI_WEB_SERVER_SERVER_FIXTURE_H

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
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>

#include "common/log.h"
#include "common/tinybind.h"
#include "messages/messages.h"
#include "system/certificate.h"
#include "tests/support/overlay.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"
#include "ui/web/server/web_server.h"
#include "ui/web/session/backend_protocol.h"
#include "ui/web/session/web_ui_transport.h"

namespace webtest {

using testsupport::contains;
using testsupport::wait_until;


const int port = 8447;
const std::string kept_id = "0123456789abcdef0123456789abcdef";
const std::string kept_token = "00112233445566778899aabbccddeeff";
// A second address of this machine inside the test's network namespace:
// the peer that is not the operator, and not loopback.
const std::string stranger_address = "192.0.2.10";

// A browser: a cookie it sends (the server sets none, and takes none) and
// the session's key it sends in the header.
struct Who {
    std::string id;
    std::string token;
};
const Who kept{kept_id, kept_token};
const Who nobody;
// The value the installer keeps for the session above.
const std::string kept_value = kept_token + "/127.0.0.1 uid 0";

inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string client() { return quoted(std::string(QV_TEST_DATA_DIR) + "/client.py"); }

// The system's Python, which another user than root can run too.
inline std::string systemPython() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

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
    // The one-use code in the fragment of the address a login leads to.
    std::string code() const {
        const std::string location = header("location");
        const size_t at = location.find("#code=");
        return at == std::string::npos ? std::string() : location.substr(at + 6);
    }
    // The session's key the page got for that code (ServerChild::fetch
    // trades it as the page's script does); empty when none.
    std::string key() const { return handed; }
    // The address a login leads to, without the code.
    std::string place() const {
        const std::string location = header("location");
        return location.substr(0, location.find("#code="));
    }
    std::string handed;
    bool loginPage() const { return contains(body, "action=\"/login\""); }
};

// Summaries of what the stand-in installer read with the installer's own
// parsers.
inline std::string summarise(const std::string& document) {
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
        // The page the command came from, when it named one.
        if (const char* page = parsed.RootElement()->FirstChildElement("command")->Attribute("page"))
            out += std::string(" page=") + page;
        return out;
    } catch (const tinybind::err& e) {
        return "xml error: " + e.text;
    } catch (const error& e) {
        return "error: " + e.message();
    }
}

// The log level of the server children started from now on.
inline int server_log_level = 2;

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

    // Answers every command.
    void serve() { work(true); }
    // Takes the first request and never answers it.
    void hold() { work(false); }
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
    void work(bool answering) {
        worker = std::thread([this, answering] {
            while (!stop) {
                parkHere();
                try {
                    // The stand-in is no run: a stop a test asks of the
                    // run's waits does not end its wait.
                    link.waitRequest(false);
                } catch (const WebUiTransport::timeout&) {
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    seen.push_back(summarise(link.getRequest()));
                }
                if (answering) {
                    TiXmlDocument answer;
                    answer.Parse("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                                 "<velocamp status=\"ok\"><page id=\"summary\"/></velocamp>");
                    link.sendAnswer(answer);
                    continue;
                }
                while (!stop) {
                    parkHere();
                    ::usleep(50 * 1000);
                }
            }
        });
    }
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

// Ends a child process of the test and collects it.
inline void endProcess(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Python browsers kept running for many requests each: a request then
// costs its exchange alone, not an interpreter's start. A browser busy with
// one request is not given another; a new one starts instead.
class Browsers {
public:
    Browsers() = default;
    Browsers(const Browsers&) = delete;
    Browsers& operator=(const Browsers&) = delete;
    ~Browsers() {
        for (const Browser& b : idle) end(b);
    }

    // What the client prints for "request" and these arguments.
    std::string request(const std::vector<std::string>& args) {
        const Browser b = take();
        std::string frame = std::to_string(args.size()) + "\n";
        for (const std::string& a : args) frame += std::to_string(a.size()) + "\n" + a;
        std::string printed;
        if (b.pid > 0 && sendAll(b.fd, frame) && receive(b.fd, printed)) {
            std::lock_guard<std::mutex> lock(mutex);
            idle.push_back(b);
        } else {
            end(b);
        }
        return printed;
    }

private:
    struct Browser {
        pid_t pid = -1;
        int fd = -1;
    };

    Browser take() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!idle.empty()) {
                const Browser b = idle.back();
                idle.pop_back();
                return b;
            }
        }
        Browser b;
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return b;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        const std::string script = std::string(QV_TEST_DATA_DIR) + "/client.py";
        char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                        const_cast<char*>("serve"), nullptr};
        if (posix_spawnp(&b.pid, "python3", &actions, nullptr, argv, environ) != 0) b.pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        b.fd = ends[0];
        return b;
    }
    // Killed, not told: a server child forked later holds copies of the
    // browser's end too.
    static void end(const Browser& b) {
        if (b.fd >= 0) ::close(b.fd);
        if (b.pid > 0) endProcess(b.pid);
    }
    static bool sendAll(int fd, const std::string& text) {
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // An answer: its length in decimal, a newline, and that many bytes.
    static bool receive(int fd, std::string& out) {
        std::string length;
        char c;
        for (;;) {
            const ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || length.size() > 12) return false;
            if (c == '\n') break;
            length += c;
        }
        const size_t size = std::strtoul(length.c_str(), nullptr, 10);
        out.resize(size);
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::read(fd, &out[done], size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    std::mutex mutex;
    std::vector<Browser> idle;
};

// A web server child serving on the port until it goes.
class ServerChild {
public:
    // With TLS, a certificate generated in the directory, or the operator's
    // `own` one.
    ServerChild(bool tls, const std::string& dir, const std::string& own = std::string()) : tls(tls) {
        const std::string certificate = !tls ? std::string() : own.empty() ? generate_ssl_cert(dir + "/web.pem") : own;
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
            // Its warnings and notes, as the launcher lets them through
            // (its debugging lines too where a test asks for them).
            Log::console_level = server_log_level;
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
    // the client's (token=..., origin=..., source=...), and user=UID, the
    // local user the browser runs as; the session's token goes along when it
    // has one.
    Answer fetch(const std::string& method, const std::string& path, const Who& who = Who(),
                 const std::string& body = "", std::vector<std::string> options = {},
                 const std::string& tls_max = "") const {
        if (!who.token.empty()) options.push_back("token=" + who.token);
        const auto start = std::chrono::steady_clock::now();
        // The browser of another local user reads its script from the
        // standard input: that user may not reach the checkout.
        std::string user;
        // A browser at an IPv6 address reaches the server over IPv6.
        std::string host = "127.0.0.1";
        for (const std::string& o : options) {
            if (o.compare(0, 5, "user=") == 0) user = o.substr(5);
            if (o.compare(0, 7, "source=") == 0 && o.find(':') != std::string::npos) host = "[::1]";
        }
        std::vector<std::string> args = {url(path, host), method, cookie(who.id), body, tls_max};
        for (const std::string& o : options)
            if (o.compare(0, 5, "user=") != 0) args.push_back(o);
        std::string out;
        if (user.empty()) {
            out = browsers.request(args);
        } else {
            std::string command = "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups " +
                                  systemPython() + " - request";
            for (const std::string& a : args) command += " " + quoted(a);
            out = testsupport::shell(command + " < " + client());
        }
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
        if (trade && !answer.code().empty()) {
            // The page's script trades the code for the key, from where the
            // login came.
            std::vector<std::string> from;
            for (const std::string& o : options)
                if (o.compare(0, 7, "source=") == 0 || o.compare(0, 5, "user=") == 0) from.push_back(o);
            const Answer traded = fetch("POST", "/session", Who(), "code=" + answer.code(), from);
            if (traded.status == 200) answer.handed = traded.body.substr(0, traded.body.find('\n'));
        }
        return answer;
    }

    // Logs in with the one-time secret (from the address given); returns
    // the session's key.
    Who loginWithSecret(const std::string& secret, const std::vector<std::string>& options = {}) const {
        Who who;
        who.token = fetch("GET", "/?secret=" + secret, Who(), "", options).key();
        return who;
    }

    // The code the one-time secret's login hands over, not traded yet.
    std::string codeWithSecret(const std::string& secret) {
        trade = false;
        const std::string code = fetch("GET", "/?secret=" + secret).code();
        trade = true;
        return code;
    }

    std::string log() const { return testsupport::read_file(output); }

    bool tls;
    // Whether fetch trades a login's code for the key, as the page does.
    bool trade = true;
    bool started = false;
    pid_t child = -1;
    std::string output;
    mutable Browsers browsers;
};

// A server child started while the stand-in's worker runs.
inline ServerChild startedBeside(StandInInstaller& installer, bool tls, const std::string& dir) {
    const StandInInstaller::Parked parked(installer);
    return ServerChild(tls, dir);
}

// Runs the body with a fresh link and server in private namespaces.
// The limits that are not what a test is about are far beyond any stall of
// a busy machine.
inline void isolated(const std::function<void()>& body) {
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

// Gives loopback the addresses too (IPv4 or IPv6), in the test's own
// network namespace.
inline void addLoopbackAddresses(const std::vector<std::string>& addresses) {
    std::string batch;
    for (const std::string& address : addresses)
        batch += "addr add " + address + (address.find(':') == std::string::npos ? "/32" : "/128") + " dev lo\n";
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("addresses"), batch);
    int status = 0;
    testsupport::shell("ip -batch " + quoted(dir.file("addresses")) + " 2>&1", &status);
    CHILD_ASSERT(status == 0);
}

// Gives loopback the stranger's address too.
inline void addStrangerAddress() { addLoopbackAddresses({stranger_address}); }

inline void setEnvironment(const char* secret, const char* kept) {
    if (secret)
        ::setenv("WEB_SECRET", secret, 1);
    else
        ::unsetenv("WEB_SECRET");
    if (kept)
        ::setenv("VC_WEB_UI_SESSION_ID", kept, 1);
    else
        ::unsetenv("VC_WEB_UI_SESSION_ID");
}

// Runs the body isolated, with a TLS server child beside a stand-in that
// answers every command; the server's environment gives it the secret and
// the kept session (either may be null). The child is forked before the
// stand-in's worker starts.
inline void served(const char* secret, const char* kept,
                   const std::function<void(ServerChild& server, StandInInstaller& installer)>& body) {
    isolated([&] {
        testsupport::TempDir dir;
        setEnvironment(secret, kept);
        StandInInstaller installer;
        ServerChild server(true, dir.path());
        installer.serve();
        body(server, installer);
    });
}

// The last line of a file that another process writes; "" while there is
// none.
inline std::string lastLine(const std::string& path) {
    std::string text = testsupport::present(path) ? testsupport::read_file(path) : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
}

// Why PAM's login cannot be tried here; empty when it can. pam_unix.so,
// loaded by PAM, calls through a null function pointer under the sanitizer
// runtime (it does not in the plain build, which runs these tests).
inline std::string pamNotHere() {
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
inline void withRootPassword(const std::function<void(const std::string& scratch)>& body) {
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

// In withRootPassword's /etc: every password check waits while the file
// whose path it returns is there (a PAM step before the password's).
inline std::string holdingChecks() {
    const std::string hold = "/etc/qv-check-hold", gate = "/etc/qv-check-gate";
    testsupport::write_file(gate, "#!/bin/sh\nwhile [ -e " + hold + " ]; do sleep 0.05; done\n");
    ::chmod(gate.c_str(), 0755);
    testsupport::write_file("/etc/pam.d/quorvance_installer", "auth required pam_exec.so quiet " + gate +
                                                                  "\nauth required pam_unix.so\n"
                                                                  "account required pam_unix.so\n");
    return hold;
}

} // namespace webtest

#endif
