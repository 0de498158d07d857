// The start of the web interface, mostly with the build whose web server
// child only holds the port (and, where its failure is what counts, with
// the real server): the service mode announces the interface (address,
// certificate fingerprint, secret) only once the background run's server
// listens and its link answers, and fails clearly otherwise; the server
// child does not outlive a killed installer.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"
#include "tests/e2e/root.h"
#include "tests/e2e/web_loop.h"
#include "tests/support/tree_paths.h"
#include "ui/web/session/web_ui_transport.h"

namespace {
namespace web_start_test {

namespace {

using e2e::contains;
using e2e::Root;
using e2e::tail;

const std::string binary = QV_INSTALLER_WEB_LOOP;
const std::string webSecret = "qzxwvutsrponmlkjihgf";

// One process as /proc shows it: its id and its parent's as this test's
// namespace numbers them, and its command line.
struct Process {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string command;
};

std::vector<Process> processes() {
    std::vector<Process> all;
    // /proc numbers processes as the machine does; NSpid gives this
    // namespace's number last.
    std::map<std::string, pid_t> own;
    std::vector<std::pair<Process, std::string>> found;
    // Only this root's: /proc shows the whole machine's processes.
    auto pidNamespace = [](const std::string& dir) {
        char link[64] = {0};
        return ::readlink((dir + "/ns/pid").c_str(), link, sizeof link - 1) > 0 ? std::string(link) : std::string();
    };
    const std::string ours = pidNamespace("/proc/self");
    DIR* proc = ::opendir("/proc");
    if (!proc) return all;
    while (const dirent* entry = ::readdir(proc)) {
        if (std::atoi(entry->d_name) <= 0) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        if (ours.empty() || pidNamespace(dir) != ours) continue;
        const std::string status = "\n" + testsupport::read_file(dir + "/status");
        auto field = [&](const std::string& name) {
            const size_t at = status.find("\n" + name + ":\t");
            if (at == std::string::npos) return std::string();
            const size_t from = at + name.size() + 3;
            return status.substr(from, status.find('\n', from) - from);
        };
        const std::string numbers = field("NSpid");
        if (numbers.empty() || contains(field("State"), "zombie")) continue;
        Process p;
        p.pid = std::atoi(numbers.c_str() + numbers.find_last_of('\t') + 1);
        p.command = testsupport::read_file(dir + "/cmdline");
        for (char& c : p.command)
            if (c == '\0') c = ' ';
        own[entry->d_name] = p.pid;
        found.push_back({p, field("PPid")});
    }
    ::closedir(proc);
    for (auto& f : found) {
        f.first.parent = own.count(f.second) ? own[f.second] : 0;
        all.push_back(f.first);
    }
    return all;
}

// The running processes whose command line holds `word` (and that are
// children of `parent` when it is given).
std::vector<pid_t> running(const std::string& word, pid_t parent = 0) {
    std::vector<pid_t> found;
    Root::reap();
    for (const Process& p : processes())
        if (contains(p.command, word) && (parent == 0 || p.parent == parent)) found.push_back(p.pid);
    return found;
}

// One request over the link, at once: the link must be there.
std::string askOnce(const std::string& request) {
    WebUiTransport link(0);
    try {
        return link.request(request);
    } catch (const error& e) {
        return "<no answer: " + e.message() + ">";
    }
}

using e2e::exitLoop;

// Holds the port on every IPv4 address while it lives.
class PortHolder {
public:
    explicit PortHolder(int port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<unsigned short>(port));
        held = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    }
    ~PortHolder() {
        if (fd >= 0) ::close(fd);
    }
    bool held = false;

private:
    int fd;
};

// The certificate's SHA-256 fingerprint as openssl shows it.
std::string opensslFingerprint(const std::string& path) {
    const std::string printed =
        testsupport::shell("openssl x509 -noout -fingerprint -sha256 -in " + shell_quote(path) + " 2>&1");
    const size_t eq = printed.find('=');
    if (eq == std::string::npos || printed.back() != '\n') return "<" + printed + ">";
    return printed.substr(eq + 1, printed.size() - eq - 2);
}

} // namespace

// Service mode: with a directory squatting at the link's old place in /tmp
// the interface starts and is announced with its address, the fingerprint
// of the certificate it serves and the secret, its link answering already;
// with the port held by another program the run fails clearly, prints no
// secret and leaves neither a background run nor a link behind.
TEST(WebStart, ServiceModeAnnouncesOnlyAListeningServer) {
    struct {
        const char* name;
        bool squatter;
        bool holdPort;
        std::string binary;
    } cases[] = {
        {"a directory at the link's old path", true, false, binary},
        {"the port held by another program", false, true, binary},
        {"the port held by another program, the real web server", false, true, QV_INSTALLER_BINARY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (" + c.binary + ")");
        E2E_ROOT(e2e::Options(), [&](Root& root) {
            if (c.squatter) {
                ASSERT_EQ(::mkdir("/tmp/velocamp_webui_socket", 0777), 0);
            }
            std::unique_ptr<PortHolder> holder;
            if (c.holdPort) {
                holder.reset(new PortHolder(8447));
                ASSERT_TRUE(holder->held);
            }
            const e2e::Run service = root.wait(root.start(root.args({"--service-mode"}), {}, c.binary), 400);
            if (c.holdPort) {
                EXPECT_NE(service.status, 0) << service.out << tail(service.err);
                EXPECT_TRUE(contains(service.out, "The web interface could not be started.")) << service.out;
                EXPECT_TRUE(contains(service.out, "Can't start build-in web-server")) << service.out;
                EXPECT_TRUE(contains(service.out, "Can't listen on port 8447: Address already in use")) << service.out;
                EXPECT_FALSE(contains(service.out, "Secret")) << service.out;
                EXPECT_FALSE(contains(service.out, "launched")) << service.out;
                // Nothing stays: no background run, no server, no link.
                EXPECT_TRUE(e2e::waitFor([] { return running("--web-interface").empty(); }, 120));
                EXPECT_FALSE(testsupport::present(WebUiTransport::socket_path));
                return;
            }
            EXPECT_EQ(service.status, 0) << service.out << tail(service.err);
            // The link answers as soon as the secret is out.
            const std::string answer = askOnce("<request><command value='get_current_page'/></request>");
            EXPECT_TRUE(contains(answer, "status=\"ok\"")) << answer;
            const std::string rsa = opensslFingerprint("/root/.velocamp/velocamp.pem");
            const std::string ecdsa = opensslFingerprint("/root/.velocamp/velocamp-ecdsa.pem");
            EXPECT_EQ(rsa.size(), 95u) << rsa;
            EXPECT_EQ(ecdsa.size(), 95u) << ecdsa;
            const std::string fingerprint = "ECDSA " + ecdsa + ", RSA " + rsa;
            const std::string launched = Messages::get("status_daemon_launched");
            EXPECT_EQ(service.out.substr(0, service.out.find("Secret: ")),
                      launched + "\nAddress: https://localhost:8447/\nCertificate SHA-256 fingerprint: " +
                          fingerprint + "\n")
                << service.out;
            const size_t at = service.out.find("Secret: ");
            ASSERT_NE(at, std::string::npos) << service.out;
            EXPECT_EQ(service.out.size(), at + 8 + 20 + 1) << service.out;
            EXPECT_EQ(service.out.back(), '\n') << service.out;
            exitLoop();
            EXPECT_TRUE(e2e::waitFor([] { return running("--web-interface").empty(); }, 120));
        });
    }
}

// Service mode leaves the installer and its web server, and no shell above
// them: SIGTERM to the oldest process that names --service-mode (the
// installer), or to its web server, ends the whole service, frees the port,
// the link and the lock, so that the next run is not told that one runs,
// nor that a run failed.
TEST(WebStart, SigtermToAnyProcessOfTheServiceEndsIt) {
    for (const bool toServer : {false, true}) {
        SCOPED_TRACE(toServer ? "SIGTERM to the web server" : "SIGTERM to the oldest process");
        E2E_ROOT(e2e::Options(), [&](Root& root) {
            const e2e::Run service = root.wait(root.start(root.args({"--service-mode"}), {}, binary), 400);
            ASSERT_EQ(service.status, 0) << service.out << tail(service.err);
            Root::reap();
            std::vector<Process> named;
            for (const Process& p : processes())
                if (contains(p.command, "--service-mode")) named.push_back(p);
            std::sort(named.begin(), named.end(), [](const Process& a, const Process& b) { return a.pid < b.pid; });
            ASSERT_EQ(named.size(), 2u);
            for (const Process& p : named) {
                EXPECT_EQ(p.command.compare(0, binary.size(), binary), 0) << "not the installer: " << p.command;
            }
            EXPECT_EQ(named[1].parent, named[0].pid) << "the web server is the installer's child";
            ASSERT_EQ(::kill(toServer ? named[1].pid : named[0].pid, SIGTERM), 0);
            EXPECT_TRUE(e2e::waitFor([] { return running("--service-mode").empty(); }, 120)) << tail(root.log());
            EXPECT_FALSE(testsupport::present(WebUiTransport::socket_path));
            // An idle interface stopped by its operator is no failed run.
            const e2e::Run status = root.run(root.args({"--query-status"}));
            EXPECT_EQ(status.status, 0) << status.out << tail(status.err);
            EXPECT_EQ(status.out, "\n" + Messages::get("status_not_locked") + "\n\n");
            PortHolder port(8447);
            EXPECT_TRUE(port.held) << "the web server's port is still taken";
        });
    }
}

// A killed installer takes its web server child with it: the port is free
// again and the next web run starts (and shows its start lines once).
TEST(WebStart, KilledInstallerLeavesNoServer) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const std::vector<std::string> words = root.args({"--web-interface", "--disable-browser", "--without-ssl"});
        const pid_t first = root.start(words, {{"WEB_SECRET", webSecret}}, binary);
        std::vector<pid_t> servers;
        ASSERT_TRUE(e2e::waitFor([&] { return !(servers = running(binary, first)).empty(); }, 120))
            << tail(root.log());
        ASSERT_EQ(servers.size(), 1u);
        EXPECT_TRUE(e2e::waitFor([] { return contains(askOnce("<request><command value='get_current_page'/>"
                                                              "</request>"),
                                                       "status=\"ok\""); },
                                 120));
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        const e2e::Run killed = root.wait(first, 60);
        EXPECT_EQ(killed.status, 128 + SIGKILL);
        const pid_t server = servers.front();
        EXPECT_TRUE(e2e::waitFor(
            [&] {
                for (pid_t p : running(binary))
                    if (p == server) return false;
                return true;
            },
            60));

        const pid_t second = root.start(words, {{"WEB_SECRET", webSecret}}, binary);
        EXPECT_TRUE(e2e::waitFor([] { return contains(askOnce("<request><command value='get_current_page'/>"
                                                              "</request>"),
                                                       "status=\"ok\""); },
                                 120))
            << tail(root.log());
        exitLoop();
        const e2e::Run run = root.wait(second, 120);
        EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
        const std::string shown = testsupport::formatted("goto_webinterface_url", "http://localhost:8447/");
        const size_t at = run.err.find(shown) != std::string::npos ? run.err.find(shown) : run.out.find(shown);
        const std::string& where = run.err.find(shown) != std::string::npos ? run.err : run.out;
        ASSERT_NE(at, std::string::npos) << run.out << run.err;
        EXPECT_EQ(where.find(shown, at + 1), std::string::npos) << where;
    });
}

}  // namespace web_start_test
}  // namespace
