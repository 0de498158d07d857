// The status server as another program sees it: a real server process on
// port 10108 asked by a real TCP client. The lock file, the status segment
// and the port are fixed, so every case runs in private mount, IPC, PID and
// network namespaces (loopback up, and a dummy interface with a second
// address); the server's timers are shortened.

#include "app/status_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "messages/messages.h"
#include "system/lock.h"
#include "system/options.h"
#include "system/progress.h"
#include "system/saved_args.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"
#include "tests/system/options_fixture.h"

namespace {
namespace status_server_test {

namespace {

const char* const other_address = "192.0.2.1";

const std::string parse_error = "<error text=\"error parse request\" />";
const std::string no_cookie = "<error text=\"not specified secure cookie in request\" />";
const std::string wrong_cookie = "<error text=\"secure cookie don't match\" />";
const std::string fresh_progress =
    "<progress><stage stage=\"0\" stage_n=\"0\" id=\"\" title=\"\" />"
    "<step step=\"0\" step_n=\"0\" id=\"\" title=\"\" /></progress>";

long long ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A connected client socket, or -1 when the connection was refused.
int connect_to(const char* address) {
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CHILD_ASSERT(sock >= 0);
    struct timeval limit = {testsupport::patience_seconds, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(status_server_port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    if (::connect(sock, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

void send_all(int sock, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(sock, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may drop an oversized request
        done += static_cast<size_t>(n);
    }
}

// Everything the server sends until it closes the connection.
std::string read_to_end(int sock) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(sock, buf, sizeof buf, 0)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

struct Reply {
    bool connected = false;
    std::string text;
};

// One request as a client sends it: the document, then the end of its
// sending side, then the answer read to the end.
Reply ask(const std::string& request, const char* address = "127.0.0.1") {
    Reply reply;
    int sock = connect_to(address);
    if (sock < 0) return reply;
    reply.connected = true;
    send_all(sock, request);
    ::shutdown(sock, SHUT_WR);
    reply.text = read_to_end(sock);
    ::close(sock);
    return reply;
}

std::string cookie_request(const std::string& cookie) {
    return "<status cookie=\"" + cookie + "\" />";
}

// Whether something listens on the server's port in this network namespace.
bool port_listening() {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
        if (line.find(":277C ") != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
    }
    return false;
}

bool wait_until(const std::function<bool()>& ready) { return testsupport::wait_until(ready); }

// The process id that startStatusServer logged for the child it forked.
pid_t forked_child() {
    const std::string marker = "Server for reporting status run OK: pid=";
    const std::string log = Log::pending.str();
    const size_t at = log.rfind(marker);
    if (at == std::string::npos) return 0;
    return static_cast<pid_t>(std::atoi(log.c_str() + at + marker.size()));
}

// The exit status of the server process: the first process other than the
// forked child (which ends at once when the server detaches) to end. The
// body is the first process of its PID namespace, so the detached server
// becomes its child. -1 when none ends in time.
int server_exit_status(int limit_ms = testsupport::patience_seconds * 1000) {
    const pid_t skip = forked_child();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0 && pid != skip) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (pid <= 0 && ms_since(start) > limit_ms) return -1;
        if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The status segment is still there once the server has ended: what the
// run recorded stays readable.
bool segment_kept() {
    return ::shmget(status_shm_key, 0, 0) != -1;
}

// A lifetime well above any case's length, and a short time for a silent
// connection, still far above what a busy machine needs between a client's
// connect and its request.
StatusServerTimes test_times() {
    StatusServerTimes t;
    t.first_alarm_ms = 1000;
    t.alarm_period_ms = 1000;
    t.alarm_limit = 600;
    t.request_ms = 10000;
    t.idle_ms = 5000;
    return t;
}

// Starts a server and waits until it listens; its process id.
pid_t start_listening_server() {
    startStatusServer();
    CHILD_ASSERT(wait_until([] { return Lock::test(1) != 0 && port_listening(); }));
    return Lock::test(1);
}

class StatusServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    }

    // Runs the body in the namespaces with the settings record built with
    // `cookie` as the status cookie (none when null), for servers with the
    // given times.
    static void in_namespaces(const char* cookie, const std::function<void()>& body,
                              const StatusServerTimes& times = test_times()) {
        const int status = testsupport::run_isolated(
            [&] {
                if (!testsupport::mount_tmpfs("/root", "mode=0700")) ::_exit(77);
                // A dummy interface, or a veth pair where the kernel has
                // no dummy driver, carries the second address.
                if (std::system("{ ip link add d0 type dummy 2>/dev/null || "
                                "{ ip link add d0 type veth peer name d1 && ip link set d1 up; }; } && "
                                "ip addr add 192.0.2.1/24 dev d0 && ip link set d0 up") != 0)
                    ::_exit(77);
                optest::clear_environment();
                if (cookie) ::setenv("VELOCAMP_STATUS_COOKIE", cookie, 1);
                static optest::Args* args = new optest::Args{};
                save_arguments(args->argc(), args->argv());
                Options::instance();
                status_server_testing::setTimes(times);
                body();
            },
            true, true);
        ASSERT_NE(status, 77) << "namespaces or the dummy interface could not be made";
        EXPECT_EQ(status, 0);
    }
};

struct Exchange {
    const char* what;
    std::string request;
    std::string answer;
};

void expect_exchanges(const std::vector<Exchange>& table) {
    for (const Exchange& e : table) {
        const Reply reply = ask(e.request);
        EXPECT_TRUE(reply.connected) << e.what;
        EXPECT_EQ(reply.text, e.answer) << e.what;
    }
}

TEST_F(StatusServerTest, RequestsAndAnswers) {
    const std::string cookie = "k\"&<9";
    const std::string escaped = "k&quot;&amp;&lt;9";
    in_namespaces(cookie.c_str(), [&] {
        start_listening_server();
        std::string deep;
        for (int i = 0; i < 300; ++i) deep += "<a>";
        for (int i = 0; i < 300; ++i) deep += "</a>";
        expect_exchanges({
            {"empty request", "", parse_error},
            {"not XML", "status please", parse_error},
            {"unclosed element", "<status cookie=\"" + escaped + "\">", parse_error},
            {"cookie given twice", "<status cookie=\"" + escaped + "\" cookie=\"" + escaped + "\" />", parse_error},
            {"nested too deep", deep, parse_error},
            {"cookie missing", "<status />", no_cookie},
            {"cookie on a later element only", "<a /><b cookie=\"" + escaped + "\" />", no_cookie},
            {"element-less document", "<?xml version=\"1.0\"?><!-- status -->", no_cookie},
            {"wrong cookie", cookie_request("k&quot;&amp;&lt;8"), wrong_cookie},
            {"cookie with more after it", cookie_request(escaped + "9"), wrong_cookie},
            {"cookie cut short", cookie_request("k&quot;&amp;"), wrong_cookie},
            {"empty cookie", cookie_request(""), wrong_cookie},
            {"right cookie", cookie_request(escaped), fresh_progress},
            {"right cookie among other content",
             "<?xml version=\"1.0\"?>\n<q cookie=\"" + escaped + "\" what=\"all\"><x /></q>", fresh_progress},
            {"request above the size limit", "<q cookie=\"" + escaped + "\">" + std::string(70000, 'x') + "</q>", ""},
        });
        // The cookie check is the caller's to ask for.
        EXPECT_EQ(makeStatusAnswer("<status />", false), fresh_progress);
        EXPECT_EQ(makeStatusAnswer("", false), parse_error);
    });
    in_namespaces(nullptr, [] {
        start_listening_server();
        expect_exchanges({
            {"empty request", "", parse_error},
            {"not XML", "status please", parse_error},
            {"no cookie set, none given", "<status />", fresh_progress},
            {"no cookie set, one given", cookie_request("anything"), fresh_progress},
            {"element-less document", "<?xml version=\"1.0\"?>", fresh_progress},
        });
    });
}

TEST_F(StatusServerTest, RecordsOfTheRun) {
    in_namespaces(nullptr, [] {
        const pid_t server = start_listening_server();
        Progress progress;
        progress.stage(2, 3);
        progress.step("pkg", "a & \"b\" <c>");
        const std::string stage_title = Messages::get("progress_stage_resolv");
        CHILD_ASSERT(stage_title.find_first_of("&<>\"'") == std::string::npos);
        const std::string in_stage = "<progress><stage stage=\"2\" stage_n=\"4\" id=\"resolv\" title=\"" +
                                     stage_title +
                                     "\" /><step step=\"1\" step_n=\"3\" id=\"pkg\" "
                                     "title='a &amp; &quot;b&quot; &lt;c&gt;' /></progress>";
        EXPECT_EQ(ask("<status />").text, in_stage);
        // Still serving: a run in a stage is not over.
        EXPECT_EQ(ask("<status />").text, in_stage);
        EXPECT_EQ(Lock::test(1), server);

        progress.finish();
        EXPECT_EQ(ask("<status />").text, "<progress finished=\"true\"><stage stage=\"2\" stage_n=\"4\" id=\"resolv\" title=\"" +
                                              stage_title +
                                              "\" /><step step=\"1\" step_n=\"3\" id=\"pkg\" "
                                              "title='a &amp; &quot;b&quot; &lt;c&gt;' /></progress>");
        EXPECT_EQ(server_exit_status(), 0);
        EXPECT_TRUE(segment_kept());
        EXPECT_EQ(Lock::test(1), 0);
        // The outcome outlives the server that told it.
        StatusShm shm;
        EXPECT_EQ(shm.record()->finished, 1);
        EXPECT_EQ(shm.record()->failed, 0);
    });
    in_namespaces(nullptr, [] {
        start_listening_server();
        Progress progress;
        progress.stage(4, 1);
        progress.fail("no space <left> & more");
        EXPECT_EQ(ask("<status />").text,
                  "<progress finished=\"true\" failed=\"true\"><error>no space &lt;left&gt; &amp; more</error>"
                  "<stage stage=\"4\" stage_n=\"4\" id=\"inst\" title=\"" +
                      Messages::get("install_start") +
                      "\" /><step step=\"0\" step_n=\"1\" id=\"\" title=\"\" /></progress>");
        EXPECT_EQ(server_exit_status(), 0);
        EXPECT_TRUE(segment_kept());
        StatusShm shm;
        EXPECT_EQ(shm.record()->failed, 1);
        EXPECT_STREQ(shm.record()->error_text, "no space <left> & more");
    });
}

TEST_F(StatusServerTest, UnfinishedRequestIsDroppedAndTheNextOneAnswered) {
    in_namespaces(nullptr, [] {
        start_listening_server();
        const int stalled = connect_to("127.0.0.1");
        CHILD_ASSERT(stalled >= 0);
        send_all(stalled, "<status");
        std::string later;
        std::thread next([&] { later = ask("<status />").text; });
        // Closed unanswered once its time is over; the queued request follows.
        EXPECT_EQ(read_to_end(stalled), "");
        next.join();
        EXPECT_EQ(later, fresh_progress);
        ::close(stalled);
    });
}

TEST_F(StatusServerTest, ClientsThatLeaveBeforeTheAnswer) {
    in_namespaces(nullptr, [] {
        const pid_t server = start_listening_server();
        // A long answer makes the write more likely to meet the closed peer.
        Progress().step("big", std::string(4000, 'x'));
        for (int i = 0; i < 20; ++i) {
            int sock = connect_to("127.0.0.1");
            CHILD_ASSERT(sock >= 0);
            send_all(sock, "<status />");
            ::shutdown(sock, SHUT_WR);
            struct linger reset = {1, 0};
            ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(sock);
        }
        const Reply reply = ask("<status />");
        EXPECT_NE(reply.text.find("<progress>"), std::string::npos);
        EXPECT_EQ(Lock::test(1), server);
    });
}

TEST_F(StatusServerTest, PortAlreadyTaken) {
    in_namespaces(nullptr, [] {
        int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in at;
        std::memset(&at, 0, sizeof at);
        at.sin_family = AF_INET;
        at.sin_port = htons(status_server_port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        CHILD_ASSERT(::bind(holder, reinterpret_cast<struct sockaddr*>(&at), sizeof at) == 0);
        CHILD_ASSERT(::listen(holder, 5) == 0);

        Log::pending.str(std::string());
        Log::summary.str(std::string());
        startStatusServer();  // the run goes on, and says the server is not there
        EXPECT_EQ(forked_child(), 0);
        const std::string warning =
            "Warning: Server for reporting status is not running: ERROR on binding: Address already in use\n";
        EXPECT_NE(Log::pending.str().find(warning), std::string::npos) << Log::pending.str();
        EXPECT_NE(Log::summary.str().find(warning), std::string::npos) << Log::summary.str();
        // The forked process and the detached server both end; the server
        // with status 1.
        std::vector<int> statuses;
        for (int status; (status = server_exit_status()) != -1;) {
            statuses.push_back(status);
            if (status == 1) break;
        }
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), 1), statuses.end());
        EXPECT_EQ(Lock::test(1), 0);
        ::close(holder);
    });
}

// Idle connections keep no one waiting: the panel's request is answered
// side by side with them, before any of them could have reached its idle
// time, whether they come from its own address or another; each idle one
// is closed unanswered.
TEST_F(StatusServerTest, IdleConnectionsKeepNoOneWaiting) {
    StatusServerTimes times = test_times();
    times.request_ms = 60000;
    times.idle_ms = 15000;
    struct Case {
        const char* what;
        const char* cookie;
        const char* idle_from;
    } cases[] = {
        {"from the panel's address", nullptr, "127.0.0.1"},
        {"from another address", "net-cookie", other_address},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        in_namespaces(
            c.cookie,
            [&] {
                start_listening_server();
                const auto opened = std::chrono::steady_clock::now();
                std::vector<int> idle;
                for (int i = 0; i < 10; ++i) {
                    const int sock = connect_to(c.idle_from);
                    CHILD_ASSERT(sock >= 0);
                    idle.push_back(sock);
                }
                send_all(idle.back(), "<sta");  // a request begun and never ended
                const std::string request = c.cookie ? cookie_request(c.cookie) : std::string("<status />");
                for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(request).text, fresh_progress);
                EXPECT_LT(ms_since(opened), times.idle_ms) << "the answers waited for the idle connections";
                for (int sock : idle) {
                    EXPECT_EQ(read_to_end(sock), "");
                    ::close(sock);
                }
            },
            times);
    }
}

// Without a cookie a remote peer gets nothing: it is closed at once, before
// the server reads a byte (a later run without a cookie keeps a server that
// listens everywhere).
TEST_F(StatusServerTest, RemotePeerIsRefusedAtOnceWithoutACookie) {
    StatusServerTimes times = test_times();
    // Times no wait could outlast: a close is the refusal, not a time-out.
    times.request_ms = 120000;
    times.idle_ms = 120000;
    in_namespaces(
        "net-cookie",
        [&] {
            start_listening_server();
            Progress().setSecureCookie("");
            const auto start = std::chrono::steady_clock::now();
            const int sock = connect_to(other_address);
            CHILD_ASSERT(sock >= 0);
            EXPECT_EQ(read_to_end(sock), "");
            EXPECT_LT(ms_since(start), times.idle_ms);
            ::close(sock);
            EXPECT_EQ(ask("<status />").text, fresh_progress);
        },
        times);
}

TEST_F(StatusServerTest, RunningServerIsKeptAndTheCookieRefreshed) {
    in_namespaces("fresh-cookie", [] {
        Progress().setSecureCookie("old-cookie");
        int ready[2];
        CHILD_ASSERT(::pipe(ready) == 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            Lock lock(1, false);
            (void)!::write(ready[1], "x", 1);
            for (;;) ::pause();
        }
        char c;
        CHILD_ASSERT(::read(ready[0], &c, 1) == 1);

        Log::pending.str(std::string());
        startStatusServer();
        EXPECT_NE(Log::pending.str().find("Server for reporting status is already running: pid=" +
                                          std::to_string(holder) + "\n"),
                  std::string::npos)
            << Log::pending.str();
        EXPECT_EQ(forked_child(), 0);
        {
            StatusShm shm;
            EXPECT_EQ(std::string(shm.record()->secure_cookie), "fresh-cookie");
        }
        EXPECT_EQ(Lock::test(1), holder);
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    });
}

// The run's log file is the run's: the server, which outlives the run,
// writes none of its own lines into it (here the complaint about a status
// segment of another user, which the run makes once and the server with
// every answer).
TEST_F(StatusServerTest, RunLogHoldsTheRunsLinesAlone) {
    in_namespaces(nullptr, [] {
        const int planted = testsupport::run_in_child([] {
            CHILD_ASSERT(::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0);
            CHILD_ASSERT(::shmget(status_shm_key, status_record_size, IPC_CREAT | 0600) != -1);
        });
        CHILD_ASSERT(planted == 0);
        testsupport::TempDir dir;
        const std::string file = dir.file("installer.log");
        Log::console_level = -1;
        Log::summary.str(std::string());
        Log::open_file(file, true);
        const pid_t server = start_listening_server();
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(ask("<status />").connected);

        // Its lines, if any, are all written once it has ended.
        ::kill(server, SIGTERM);
        EXPECT_EQ(::waitpid(server, nullptr, 0), server);

        const auto count = [](const std::string& text) {
            const std::string marker = "Can't create/access to shm segment";
            int n = 0;
            for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++n;
            return n;
        };
        const std::string text = testsupport::read_file(file);
        EXPECT_GE(count(Log::summary.str()), 1);
        EXPECT_EQ(count(text), count(Log::summary.str())) << text;
        EXPECT_TRUE(testsupport::contains(text, "Server for reporting status run OK: pid=")) << text;
    });
}

TEST_F(StatusServerTest, LifetimeEndsWhetherAskedOrNot) {
    // 300 ms to the first alarm, then 3 periods of 200 ms.
    StatusServerTimes times = test_times();
    times.first_alarm_ms = 300;
    times.alarm_period_ms = 200;
    times.alarm_limit = 2;
    const long long lifetime = 900;
    for (bool asked : {false, true}) {
        in_namespaces(nullptr, [&] {
            const auto start = std::chrono::steady_clock::now();
            start_listening_server();
            int status = -1;
            if (asked) {
                while (port_listening()) {
                    ask("<status />");
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
            // It ends by itself, not before its lifetime is over.
            status = server_exit_status();
            const long long took = ms_since(start);
            EXPECT_EQ(status, 0) << "asked: " << asked;
            EXPECT_GE(took, lifetime) << "asked: " << asked;
            EXPECT_TRUE(segment_kept());
        }, times);
    }
}

TEST_F(StatusServerTest, SigtermStopsTheServerEvenDuringAStalledRequest) {
    // Times no wait could outlast: the end is the signal's.
    StatusServerTimes times = test_times();
    times.first_alarm_ms = 120000;
    times.request_ms = 120000;
    times.idle_ms = 120000;
    in_namespaces(
        nullptr,
        [&] {
            start_listening_server();
            const int stalled = connect_to("127.0.0.1");
            CHILD_ASSERT(stalled >= 0);
            send_all(stalled, "<sta");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto start = std::chrono::steady_clock::now();
            stopStatusServer();
            EXPECT_EQ(server_exit_status(), 0);
            EXPECT_LT(ms_since(start), times.idle_ms);
            EXPECT_TRUE(segment_kept());
            ::close(stalled);
        },
        times);
}

TEST_F(StatusServerTest, OtherAddressesOnlyWithACookie) {
    in_namespaces(nullptr, [] {
        start_listening_server();
        EXPECT_FALSE(ask("<status />", other_address).connected);
        EXPECT_EQ(ask("<status />").text, fresh_progress);
    });
    in_namespaces("net-cookie", [] {
        start_listening_server();
        const Reply right = ask(cookie_request("net-cookie"), other_address);
        EXPECT_TRUE(right.connected);
        EXPECT_EQ(right.text, fresh_progress);
        EXPECT_EQ(ask(cookie_request("net-cookie2"), other_address).text, wrong_cookie);
        EXPECT_EQ(ask("<status />", other_address).text, no_cookie);

        // A later run without a cookie keeps this server: its progress stays
        // closed to the network and open on loopback.
        Progress().setSecureCookie("");
        const Reply later = ask("<status />", other_address);
        EXPECT_TRUE(later.connected);
        EXPECT_EQ(later.text, "");
        EXPECT_EQ(ask("<status />").text, fresh_progress);
    });
}

TEST_F(StatusServerTest, NextServerBindsAtOnceAfterAnAnswer) {
    in_namespaces(nullptr, [] {
        start_listening_server();
        // A request the server drops: the server ends that connection first,
        // so the connection waits out its time on the server's side.
        const int stalled = connect_to("127.0.0.1");
        CHILD_ASSERT(stalled >= 0);
        send_all(stalled, "<status");
        EXPECT_EQ(read_to_end(stalled), "");
        ::close(stalled);
        Progress().finish();
        EXPECT_NE(ask("<status />").text.find("finished=\"true\""), std::string::npos);
        EXPECT_EQ(server_exit_status(), 0);

        // The next server binds all the same, and a record cleared since is
        // what it tells.
        Log::pending.str(std::string());
        Progress().clear();
        startStatusServer();
        EXPECT_TRUE(wait_until([] { return Lock::test(1) != 0 && port_listening(); }));
        EXPECT_EQ(ask("<status />").text, fresh_progress);
    });
}

} // namespace

}  // namespace status_server_test
}  // namespace
