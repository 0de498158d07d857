// The link between the installer and its web server child, over the socket
// at its fixed path: each test runs in namespaces of its own with a private
// /tmp and /run, so the path is the test's own.

#include "ui/web/session/web_ui_transport.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "common/log.h"
#include "common/stop.h"
#include "system/progress.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace web_ui_transport_test {

using testsupport::contains;

namespace {

typedef WebUiTransport::tcp Link;

void isolated(const std::function<void()>& body) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    const int status = testsupport::run_isolated([&] {
        if (!testsupport::mount_tmpfs("/run", "mode=0755")) ::_exit(77);
        body();
    });
    if (status == 77) GTEST_SKIP() << "no namespaces here";
    EXPECT_EQ(status, 0);
}

// What the log takes from here on (nothing goes to a file in these tests).
class LogText {
public:
    LogText() : start(Log::pending.str().size()) {
        Log::file_level = 3;
        Log::console_level = -1;
    }
    std::string text() const { return Log::pending.str().substr(start); }

private:
    size_t start;
};

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A web server side made of plain socket calls.
int connect_link() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, WebUiTransport::socket_path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_text(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Everything until the installer closes the connection.
std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    return text;
}

// One whole exchange from the web server's side: the request sent in the
// given chunks, a short pause between them; the answer read to the end.
std::string exchange(const std::vector<std::string>& chunks, bool endInput = false) {
    const int fd = connect_link();
    if (fd < 0) return "<no connection>";
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (i) pause_ms(30);
        send_text(fd, chunks[i]);
    }
    if (endInput) ::shutdown(fd, SHUT_WR);
    const std::string answer = read_all(fd);
    ::close(fd);
    return answer;
}

// Waits for one request and answers it with <ok/>; the request's document.
std::string serve_one(WebUiTransport& link) {
    link.waitRequest();
    const std::string request = link.getRequest();
    TiXmlDocument answer;
    answer.Parse("<ok/>");
    link.sendAnswer(answer);
    return request;
}

const std::string ok_answer = "6\n<ok />";

// The sockets of this process, as /proc names them ("socket:[inode]").
std::vector<std::string> open_sockets() {
    std::vector<std::string> found;
    const std::string listing = testsupport::shell("for f in /proc/" + std::to_string(::getpid()) +
                                                   "/fd/*; do readlink \"$f\"; done");
    size_t at = 0;
    while ((at = listing.find("socket:[", at)) != std::string::npos) {
        const size_t end = listing.find('\n', at);
        found.push_back(listing.substr(at, end - at));
        at = end;
    }
    return found;
}

} // namespace

TEST(WebUiLink, FrameStates) {
    const std::string mib(WebUiTransport::max_request, 'x');
    struct {
        std::string text;
        Link::frame_state state;
    } cases[] = {
        {"", Link::frame_partial},
        {"4", Link::frame_partial},
        {"4\n", Link::frame_partial},
        {"4\nabc", Link::frame_partial},
        {"4\nabcd", Link::frame_complete},
        {"4\nabcde", Link::frame_bad},
        {"0\n", Link::frame_complete},
        {"0\nx", Link::frame_bad},
        // Bytes, not characters: "é€" is five bytes.
        {"5\n\xc3\xa9\xe2\x82\xac", Link::frame_complete},
        {"2\n\xc3\xa9\xe2\x82\xac", Link::frame_bad},
        {"007\nabcdefg", Link::frame_complete},
        // Length fields that are no decimal number.
        {"x", Link::frame_bad},
        {"\n", Link::frame_bad},
        {" 4\nabcd", Link::frame_bad},
        {"+4\nabcd", Link::frame_bad},
        {"-4\nabcd", Link::frame_bad},
        {"4x\nabcd", Link::frame_bad},
        {"4 \nabcd", Link::frame_bad},
        {"4\r\nabcd", Link::frame_bad},
        // The limit of 1 MiB.
        {"1048576\n", Link::frame_partial},
        {"1048576\n" + mib, Link::frame_complete},
        {"1048577\n", Link::frame_bad},
        // A length field over the limit never completes, newline or not.
        {"1048576", Link::frame_partial},
        {"0000001", Link::frame_partial},
        {"1048577", Link::frame_bad},
        {"1234567", Link::frame_bad},
        {"9999999", Link::frame_bad},
        {"12345678", Link::frame_bad},
        {"99999999999999999999999\n", Link::frame_bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 30));
        EXPECT_EQ(Link::frameState(c.text), c.state);
        EXPECT_EQ(Link::isComplete(c.text), c.state == Link::frame_complete);
    }
    EXPECT_EQ(Link::frame("\xc3\xa9"), "2\n\xc3\xa9");
    EXPECT_EQ(Link::frame(""), "0\n");
    // The document after the length field, even when the field disagrees.
    EXPECT_EQ(Link::document("3\nabcdef"), "abcdef");
    EXPECT_EQ(Link::document("0\n"), "");
    EXPECT_EQ(Link::document("12\n<a/>"), "<a/>");
}

// Requests as the installer receives them: however they are split, a
// complete request is returned; a connection that can never give one is
// closed without an answer and the wait goes on with the next connection.
TEST(WebUiLink, Framing) {
    const std::string mib(WebUiTransport::max_request, 'm');
    struct {
        const char* name;
        std::vector<std::string> chunks;
        bool endInput;
        bool served;
        std::string request;
    } cases[] = {
        {"four bytes in one chunk", {"4\nabcd"}, false, true, "abcd"},
        {"four bytes split over reads", {"4", "\n", "ab", "c", "d"}, false, true, "abcd"},
        {"a multi-byte UTF-8 document", {"5\n\xc3", "\xa9\xe2\x82", "\xac"}, false, true, "\xc3\xa9\xe2\x82\xac"},
        {"an empty document", {"0\n"}, false, true, ""},
        {"the largest request", {"1048576\n", mib}, false, true, mib},
        {"one extra byte", {"4\nabcde"}, false, false, ""},
        {"a length that is no number", {"four\nabcd"}, false, false, ""},
        {"a negative length", {"-4\nabcd"}, false, false, ""},
        {"a length over 1 MiB", {"1048577\n", "abc"}, false, false, ""},
        {"a length over 1 MiB still without its newline", {"1234567"}, false, false, ""},
        {"end of input in the middle", {"10\nabc"}, true, false, ""},
        {"end of input in the length", {"1"}, true, false, ""},
        {"end of input at once", {}, true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            LogText log;
            WebUiTransport link(1);
            std::string first, second;
            std::thread peer([&] {
                first = exchange(c.chunks, c.endInput);
                // The next connection is served all the same.
                second = exchange({"4\nnext"});
            });
            const std::string request = serve_one(link);
            const std::string next = c.served ? serve_one(link) : request;
            peer.join();
            if (c.served) {
                EXPECT_TRUE(request == c.request) << request.substr(0, 40);
                EXPECT_EQ(first, ok_answer);
            } else {
                EXPECT_EQ(first, "");
                EXPECT_TRUE(contains(log.text(), c.endInput ? "WARNING: web interface connection closed before"
                                                            : "ERROR: web interface connection closed: "))
                    << log.text();
            }
            EXPECT_EQ(next, "next");
            EXPECT_EQ(second, ok_answer);
        });
    }
}

// A second connection made while a request is being read waits in the
// backlog until the first has been answered.
TEST(WebUiLink, OneConnectionAtATime) {
    isolated([] {
        WebUiTransport link(1);
        std::string firstAnswer, secondAnswer;
        std::thread peers([&] {
            const int first = connect_link();
            send_text(first, "4\nab");
            pause_ms(100);
            std::thread second([&] { secondAnswer = exchange({"6\nsecond"}); });
            pause_ms(300);
            send_text(first, "cd");
            firstAnswer = read_all(first);
            ::close(first);
            second.join();
        });
        EXPECT_EQ(serve_one(link), "abcd");
        EXPECT_EQ(serve_one(link), "second");
        peers.join();
        EXPECT_EQ(firstAnswer, ok_answer);
        EXPECT_EQ(secondAnswer, ok_answer);
    });
}

// The answer is framed with its byte count and sent once; a second answer
// to the same request is only logged. Answers are logged compactly, with the
// values of password settings masked.
TEST(WebUiLink, AnswerSentOnce) {
    isolated([] {
        LogText log;
        WebUiTransport link(1);
        std::string answer;
        std::thread peer([&] { answer = exchange({"2\nhi"}); });
        link.waitRequest();
        EXPECT_EQ(link.getRequest(), "hi");
        TiXmlDocument first, second;
        first.Parse("<?xml version=\"1.0\"?>\n<answer status=\"ok\">\n  <t>\xc3\xa9</t>\n</answer>");
        second.Parse("<answer status=\"error\"><setting id=\"admin\" type=\"password\" value=\"hunter2\"/></answer>");
        link.sendAnswer(first);
        link.sendAnswer(second);
        peer.join();
        const std::string document = "<?xml version=\"1.0\" ?><answer status=\"ok\"><t>\xc3\xa9</t></answer>";
        EXPECT_EQ(answer, std::to_string(document.size()) + "\n" + document);
        const std::string text = log.text();
        EXPECT_TRUE(contains(text, "answer sent: <answer status=\"ok\"><t>\xc3\xa9</t></answer>\n")) << text;
        EXPECT_TRUE(contains(text, "Warning: XML answer is already sent (try to send '<answer status=\"error\">"
                                   "<setting id=\"admin\" type=\"password\" value=\"********\" /></answer>'\n"))
            << text;
        EXPECT_FALSE(contains(text, "hunter2")) << text;
    });
}

// The socket file: made under the mask 077 (the process's mask restored)
// in a directory of mode 0700, a stale socket replaced, anything else at the
// path left alone, removed with the last handle (the directory with it).
// Whatever sits at the link's old place in /tmp is none of its business.
TEST(WebUiLink, SocketFile) {
    isolated([] {
        const mode_t previous = ::umask(022);
        CHILD_ASSERT(::mkdir("/tmp/velocamp_webui_socket", 0777) == 0);
        CHILD_ASSERT(::mkdir(WebUiTransport::socket_directory, 0700) == 0);
        {
            // A socket left by an earlier run.
            const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address;
            std::memset(&address, 0, sizeof address);
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, WebUiTransport::socket_path);
            CHILD_ASSERT(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
            ::close(stale);
        }
        {
            WebUiTransport installer(1);
            struct stat st;
            CHILD_ASSERT(::lstat(WebUiTransport::socket_path, &st) == 0);
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            CHILD_ASSERT(::lstat(WebUiTransport::socket_directory, &st) == 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(::umask(022), 022u);
            {
                WebUiTransport other(0);
            }
            EXPECT_TRUE(testsupport::present(WebUiTransport::socket_path));
            // It is this link that answers.
            std::string answer;
            std::thread peer([&] { answer = exchange({"2\nhi"}); });
            EXPECT_EQ(serve_one(installer), "hi");
            peer.join();
            EXPECT_EQ(answer, ok_answer);
        }
        EXPECT_FALSE(testsupport::present(WebUiTransport::socket_path));
        EXPECT_FALSE(testsupport::present(WebUiTransport::socket_directory));
        EXPECT_TRUE(testsupport::present("/tmp/velocamp_webui_socket"));

        // Not a socket: kept, and the link is not made.
        CHILD_ASSERT(::mkdir(WebUiTransport::socket_directory, 0700) == 0);
        struct {
            const char* name;
            std::function<void()> plant;
        } cases[] = {
            {"a file", [] { testsupport::write_file(WebUiTransport::socket_path, "keep\n"); }},
            {"a link", [] { CHILD_ASSERT(::symlink("/tmp/elsewhere", WebUiTransport::socket_path) == 0); }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            c.plant();
            testsupport::expect_error([] { WebUiTransport link(1); },
                                      "BackendProtocol: bind socket failed: Address already in use", 4, 2, 1, 2);
            EXPECT_TRUE(testsupport::present(WebUiTransport::socket_path));
            EXPECT_EQ(::umask(022), 022u);
            ::unlink(WebUiTransport::socket_path);
        }
        ::umask(previous);
    });
}

// A directory of the link that another user could change or read, or that
// leads elsewhere, is refused: the link is not made and nothing is put there.
TEST(WebUiLink, DirectoryOthersCouldReach) {
    const std::string dir = WebUiTransport::socket_directory;
    struct {
        const char* name;
        std::function<void()> plant;
        std::string message;
    } cases[] = {
        {"a symbolic link to a directory of root's",
         [] {
             CHILD_ASSERT(::mkdir("/tmp/elsewhere", 0700) == 0);
             CHILD_ASSERT(::symlink("/tmp/elsewhere", WebUiTransport::socket_directory) == 0);
         },
         "BackendProtocol: refusing " + dir + ": it is a symbolic link"},
        {"a file", [] { testsupport::write_file(WebUiTransport::socket_directory, ""); },
         "BackendProtocol: refusing " + dir + ": it is not a directory"},
        {"a directory of another user",
         [] {
             CHILD_ASSERT(::mkdir(WebUiTransport::socket_directory, 0700) == 0);
             CHILD_ASSERT(::chown(WebUiTransport::socket_directory, 65534, 65534) == 0);
         },
         "BackendProtocol: refusing the directory " + dir +
             ": it must belong to user id 0 and be closed to every other user (it belongs to user id 65534, mode 700)"},
        {"a directory others may enter",
         [] {
             CHILD_ASSERT(::mkdir(WebUiTransport::socket_directory, 0700) == 0);
             CHILD_ASSERT(::chmod(WebUiTransport::socket_directory, 0711) == 0);
         },
         "BackendProtocol: refusing the directory " + dir +
             ": it must belong to user id 0 and be closed to every other user (it belongs to user id 0, mode 711)"},
        {"a directory others may write",
         [] {
             CHILD_ASSERT(::mkdir(WebUiTransport::socket_directory, 0700) == 0);
             CHILD_ASSERT(::chmod(WebUiTransport::socket_directory, 01777) == 0);
         },
         "BackendProtocol: refusing the directory " + dir +
             ": it must belong to user id 0 and be closed to every other user (it belongs to user id 0, mode 1777)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            c.plant();
            testsupport::expect_error([] { WebUiTransport link(1); }, c.message, 4, 2, 1, 2);
            EXPECT_FALSE(testsupport::present(WebUiTransport::socket_path));
            EXPECT_FALSE(testsupport::present("/tmp/elsewhere/webui_socket"));
        });
    }
}

// Commands the installer runs inherit neither the listening socket nor the
// open connection.
TEST(WebUiLink, CommandsInheritNoSocket) {
    isolated([] {
        const std::vector<std::string> before = open_sockets();
        WebUiTransport link(1);
        std::thread peer([] { exchange({"2\nhi"}); });
        link.waitRequest();
        std::vector<std::string> mine = open_sockets();
        // The listening socket, the installer's end of the connection and
        // the peer's end.
        EXPECT_EQ(mine.size(), before.size() + 3);
        const std::string child = testsupport::shell("for f in /proc/$$/fd/*; do readlink \"$f\"; done");
        for (const std::string& s : mine) {
            bool old = false;
            for (const std::string& b : before) old = old || b == s;
            if (!old) {
                EXPECT_FALSE(contains(child, s)) << s << "\n" << child;
            }
        }
        TiXmlDocument answer;
        answer.Parse("<ok/>");
        link.sendAnswer(answer);
        peer.join();
    });
}

// Only the installer's own user may talk to it.
TEST(WebUiLink, PeerOfAnotherUserRefused) {
    isolated([] {
        LogText log;
        WebUiTransport link(1);
        // Even where the modes would let anyone connect.
        CHILD_ASSERT(::chmod(WebUiTransport::socket_path, 0777) == 0);
        CHILD_ASSERT(::chmod(WebUiTransport::socket_directory, 0711) == 0);
        int strangerStatus = -1;
        std::string own;
        std::thread peers([&] {
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
                const int fd = connect_link();
                if (fd < 0) ::_exit(4);
                send_text(fd, "5\nquery");
                // Refused: the installer closes without an answer.
                ::_exit(read_all(fd).empty() ? 0 : 5);
            }
            ::waitpid(pid, &strangerStatus, 0);
            own = exchange({"3\nown"});
        });
        const std::string first = serve_one(link);
        EXPECT_EQ(first, "own");
        if (first != "own") serve_one(link);
        peers.join();
        EXPECT_TRUE(WIFEXITED(strangerStatus) && WEXITSTATUS(strangerStatus) == 0) << strangerStatus;
        EXPECT_EQ(own, ok_answer);
        EXPECT_TRUE(contains(log.text(), "ERROR: web interface connection refused: process ")) << log.text();
        EXPECT_TRUE(contains(log.text(), " runs as user id 65534, not as the installer's user id 0\n")) << log.text();
    });
}

namespace {
void on_signal(int) {}
} // namespace

// A signal during the wait: with a cancel pending the wait ends with the
// termination error; without one it goes on.
TEST(WebUiLink, SignalDuringTheWait) {
    std::string stopped;
    {
        resetTermination();
        requestTermination(SIGINT);
        try {
            checkTermination();
        } catch (const run_stop& stop) {
            stopped = stop.answer().message();
        }
        resetTermination();
    }
    ASSERT_FALSE(stopped.empty());
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel pending" : "no cancel");
        isolated([&] {
            struct sigaction action;
            std::memset(&action, 0, sizeof action);
            action.sa_handler = on_signal;
            sigemptyset(&action.sa_mask);
            ::sigaction(SIGUSR1, &action, nullptr);
            resetTermination();
            WebUiTransport link(1);
            const pthread_t waiter = ::pthread_self();
            std::string answer;
            std::atomic<bool> ended(false);
            std::thread peer([&] {
                pause_ms(200);
                if (cancel) {
                    requestTermination(SIGINT);
                    // Again until the wait has ended: a signal that came
                    // before the wait began interrupted nothing.
                    while (!ended) {
                        ::pthread_kill(waiter, SIGUSR1);
                        pause_ms(100);
                    }
                } else {
                    ::pthread_kill(waiter, SIGUSR1);
                    pause_ms(100);
                    answer = exchange({"2\nok"});
                }
            });
            try {
                EXPECT_EQ(serve_one(link), "ok");
                EXPECT_FALSE(cancel);
            } catch (const run_stop& stop) {
                EXPECT_TRUE(cancel);
                EXPECT_EQ(stop.answer().message(), stopped);
            }
            ended = true;
            peer.join();
            if (!cancel) {
                EXPECT_EQ(answer, ok_answer);
            }
        });
    }
}

// A stop that came while the last request was being finished, before the
// wait blocks, ends the wait at once; so does one asked from another thread
// while it blocks (no signal interrupts the wait then). Without a stop the
// wait ends only with its idle time, which is far off; a wait that a stop
// does not end is freed by a request, and the stop is then missing. With
// the switch off (a job that heeds the stop itself runs), the wait waits.
TEST(WebUiLink, StopEndsTheWait) {
    isolated([] {
        WebUiTransport::idle_seconds = 2 * testsupport::patience_seconds;
        WebUiTransport link(1);
        struct Row {
            const char* name;
            bool beforeTheWait;  // else from another thread while it blocks
            bool stopEndsWait;
        };
        for (const Row& row : {Row{"marked before", true, true}, Row{"asked while it blocks", false, true},
                               Row{"marked, job running", true, false}}) {
            SCOPED_TRACE(row.name);
            resetTermination();
            if (row.beforeTheWait) requestTermination(SIGTERM);
            std::atomic<bool> ended(false);
            std::thread peer([&] {
                if (!row.beforeTheWait) {
                    // The wait has begun once the link is asked for nothing
                    // else; a stop asked earlier is caught before the block.
                    pause_ms(100);
                    requestTermination(SIGTERM);
                }
                if (row.stopEndsWait && testsupport::wait_until([&] { return ended.load(); })) return;
                exchange({"2\nok"});
            });
            bool stopped = false;
            try {
                link.waitRequest(row.stopEndsWait);
                TiXmlDocument answer;
                answer.Parse("<ok/>");
                link.sendAnswer(answer);
            } catch (const run_stop& stop) {
                stopped = true;
                EXPECT_EQ(stop.signo(), SIGTERM);
                EXPECT_EQ(stop.answer().message(), "Terminated by signal SIGTERM\n");
            }
            ended = true;
            peer.join();
            EXPECT_EQ(stopped, row.stopEndsWait);
            EXPECT_EQ(isTerminated(), row.stopEndsWait);
        }
        resetTermination();
    });
}

// The job's end wakes a wait that the stop does not end: with the stop
// asked and left to the job, the wait returns without a request once the
// job's descriptor becomes readable, and the stop is still the job's.
TEST(WebUiLink, JobsEndWakesTheWait) {
    isolated([] {
        WebUiTransport::idle_seconds = 2 * testsupport::patience_seconds;
        WebUiTransport link(1);
        int ended[2];
        ASSERT_EQ(::pipe(ended), 0);
        requestTermination(SIGTERM);
        std::thread job([&] {
            pause_ms(100);
            EXPECT_EQ(::write(ended[1], "x", 1), 1);
        });
        EXPECT_FALSE(link.waitRequest(false, ended[0]));
        job.join();
        EXPECT_FALSE(isTerminated());
        EXPECT_TRUE(terminationAsked());
        ::close(ended[0]);
        ::close(ended[1]);
        resetTermination();
    });
}

// The idle time: measured afresh after every activity on the link.
TEST(WebUiLink, IdleTimeOut) {
    isolated([] {
        // Long enough that a busy machine keeps the pauses below well
        // inside it.
        WebUiTransport::idle_seconds = 6;
        WebUiTransport link(1);
        auto began = std::chrono::steady_clock::now();
        bool timedOut = false;
        try {
            link.waitRequest();
        } catch (const idle_exit&) {
            timedOut = true;
        }
        EXPECT_TRUE(timedOut);
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(5950));

        // Bytes every quarter of the idle time keep a request alive for two
        // idle times.
        std::string answer;
        std::thread peer([&] {
            const int fd = connect_link();
            for (const char* chunk : {"7\n", "a", "b", "c", "d", "e", "f", "g"}) {
                send_text(fd, chunk);
                pause_ms(WebUiTransport::idle_seconds * 1000 / 4);
            }
            answer = read_all(fd);
            ::close(fd);
        });
        EXPECT_EQ(serve_one(link), "abcdefg");
        peer.join();
        EXPECT_EQ(answer, ok_answer);
    });
}

// The web server's side: one exchange per request on a connection of its
// own; the answer's document is returned without its length field.
TEST(WebUiLink, ClientExchange) {
    struct {
        const char* name;
        std::string reply;  // what the installer side sends back
        const char* answer; // null: an internal error
    } cases[] = {
        {"an answer", "5\n<ok/>", "<ok/>"},
        {"a disagreeing length field", "3\n<ok/>", "<ok/>"},
        {"nothing", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            // The installer side, by hand.
            CHILD_ASSERT(::mkdir(WebUiTransport::socket_directory, 0700) == 0);
            const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address;
            std::memset(&address, 0, sizeof address);
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, WebUiTransport::socket_path);
            CHILD_ASSERT(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
            CHILD_ASSERT(::listen(server, 2) == 0);
            std::string received;
            std::thread installer([&] {
                const int fd = ::accept(server, nullptr, nullptr);
                while (!Link::isComplete(received)) {
                    char chunk[64];
                    const ssize_t n = ::read(fd, chunk, sizeof chunk);
                    if (n <= 0) break;
                    received.append(chunk, static_cast<size_t>(n));
                }
                send_text(fd, c.reply);
                ::close(fd);
            });
            WebUiTransport web(0);
            try {
                EXPECT_EQ(web.request("<q>\xc3\xa9</q>"), c.answer ? c.answer : "<none>");
            } catch (const error& e) {
                EXPECT_EQ(c.answer, nullptr) << e.message();
                EXPECT_TRUE(contains(e.message(), "An internal error occured in velocamp, rev.300417 WebUiTransport"))
                    << e.message();
            }
            installer.join();
            EXPECT_EQ(received, "9\n<q>\xc3\xa9</q>");
        });
    }
    // Nobody listening.
    isolated([] {
        WebUiTransport web(0);
        testsupport::expect_error([&] { web.request("<q/>"); }, "Can't connect to backend: No such file or directory",
                                  4, 2, 1, 2);
    });
}

}  // namespace web_ui_transport_test
}  // namespace
