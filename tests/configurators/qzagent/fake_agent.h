// A stand-in for the container management agent: a forked child on the
// far ends of two pipes that plays a scenario of the packet protocol. It
// records every request it reads (NUL-separated) in a file, so a test can
// compare them byte for byte after the fact.
#ifndef QV_TESTS_CONFIGURATORS_QZAGENT_FAKE_AGENT_H
#define QV_TESTS_CONFIGURATORS_QZAGENT_FAKE_AGENT_H

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "configurators/qzagent/packet_gate.h"
#include "configurators/qzagent/qz_agent_client.h"
#include "tests/support/test_support.h"

namespace fakeagent {

struct Step {
    // Read one request before answering (false for the unasked greeting).
    bool awaitRequest = true;
    // The bytes sent; a NUL is appended unless raw.
    std::string answer;
    bool raw = false;
    // Sizes of the writes the answer is cut into, used in turn; empty: one.
    std::vector<int> chunks;
    int delayMs = 0;
};

inline Step greeting(const std::string& text) {
    Step s;
    s.awaitRequest = false;
    s.answer = text;
    return s;
}
inline Step reply(const std::string& text) {
    Step s;
    s.answer = text;
    return s;
}
// Reads one request and sends nothing.
inline Step swallow() {
    Step s;
    s.raw = true;
    return s;
}

const char* const okGreeting = "<packet><data><hello /></data></packet>";
inline std::string versionAnswer(const std::string& v = "4.1") {
    return "<packet><data><system><version>" + v + "</version></system></data></packet>";
}
inline std::string packageXml(const std::string& name, const std::string& type, const std::string& dist,
                              const std::string& version = "1.0") {
    return "<package><name>" + name + "</name><version>" + version + "</version><type>" + type +
           "</type><platform>x86_64</platform><distributive>" + dist + "</distributive></package>";
}
inline std::string pkgmAnswer(const std::string& body) {
    return "<packet><data><pkgm>" + body + "</pkgm></data></packet>";
}
inline std::string pkgmError(const std::string& code, const std::string& message) {
    return pkgmAnswer("<error><code>" + code + "</code><message>" + message + "</message></error>");
}

class Agent {
public:
    Agent(const std::vector<Step>& steps, const std::string& requestLog) : steps(steps), requestLog(requestLog) {}
    // An agent still waiting for a request it will never get (the client
    // lives on with its end of the link) is stopped.
    ~Agent() {
        if (pid > 0) {
            int st;
            if (::waitpid(pid, &st, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
            } else {
                pid = -1;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
        }
        reap();
    }

    // Forks the agent and returns the installer's side of the link.
    qz::PacketGate* start() {
        int request[2], answer[2];
        if (::pipe(request) != 0 || ::pipe(answer) != 0) throw qz::OSError("pipe", errno);
        pid = ::fork();
        if (pid < 0) throw qz::OSError("fork", errno);
        if (pid == 0) {
            ::close(request[1]);
            ::close(answer[0]);
            run(request[0], answer[1]);
            ::_exit(0);
        }
        ::close(request[0]);
        ::close(answer[1]);
        return new qz::PacketGateImpl(answer[0], request[1]);
    }

    // Waits for the agent to finish its scenario; its exit status.
    int reap() {
        if (pid <= 0) return status;
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status;
    }

    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::string text;
        try {
            text = testsupport::read_file(requestLog);
        } catch (...) {
            return out;
        }
        std::string::size_type start = 0, nul;
        while ((nul = text.find('\0', start)) != std::string::npos) {
            out.push_back(text.substr(start, nul - start));
            start = nul + 1;
        }
        return out;
    }

    // The link maker for QZAgentClient::gateFactory.
    static Agent*& current() {
        static Agent* agent = nullptr;
        return agent;
    }
    static qz::PacketGate* factory(int number) {
        current()->number = number;
        return current()->start();
    }
    int number = -1;

private:
    void run(int in, int out) {
        std::string pending;
        for (const Step& step : steps) {
            if (step.awaitRequest && !readRequest(in, pending)) ::_exit(3);
            if (step.delayMs) ::usleep(step.delayMs * 1000);
            std::string bytes = step.answer;
            if (!step.raw) bytes.push_back('\0');
            std::size_t done = 0, turn = 0;
            while (done < bytes.size()) {
                std::size_t size = bytes.size() - done;
                if (!step.chunks.empty()) {
                    size = std::min<std::size_t>(size, step.chunks[turn % step.chunks.size()]);
                    ++turn;
                }
                ssize_t n = ::write(out, bytes.data() + done, size);
                if (n <= 0) ::_exit(4);
                done += static_cast<std::size_t>(n);
                if (!step.chunks.empty()) ::usleep(1000);
            }
        }
        ::close(out);
    }

    bool readRequest(int in, std::string& pending) {
        for (;;) {
            std::string::size_type nul = pending.find('\0');
            if (nul != std::string::npos) {
                int fd = ::open(requestLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                if (fd < 0) return false;
                bool ok = ::write(fd, pending.data(), nul + 1) == static_cast<ssize_t>(nul + 1);
                ::close(fd);
                pending.erase(0, nul + 1);
                return ok;
            }
            char buf[512];
            ssize_t n = ::read(in, buf, sizeof buf);
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    std::vector<Step> steps;
    std::string requestLog;
    pid_t pid = -1;
    int status = -1;
};

} // namespace fakeagent

#endif
