#include "tests/support/test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "messages/messages.h"

namespace testsupport {

TempDir::TempDir() {
    std::string base = boost::filesystem::temp_directory_path().string();
    std::string templ = base + "/qv-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const {
    return path_ + "/" + name;
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void child_failure(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: check failed in child: %s\n", file, line, what);
    std::fflush(stderr);
    ::_exit(1);
}

namespace {

int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

[[noreturn]] void run_body(const std::function<void()>& body) {
    int code = 0;
    try {
        body();
        if (::testing::Test::HasFailure()) code = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "uncaught exception in child: %s\n", e.what());
        code = 2;
    } catch (...) {
        std::fprintf(stderr, "uncaught exception in child\n");
        code = 2;
    }
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace

int run_in_child(const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) run_body(body);
    return wait_status(pid);
}

bool can_isolate() {
    int status = run_in_child([] {
        if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) ::_exit(77);
    });
    return status == 0;
}

int run_isolated(const std::function<void()>& body, bool network) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int flags = CLONE_NEWNS | CLONE_NEWIPC | (network ? CLONE_NEWNET : 0);
        if (::unshare(flags) != 0) ::_exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) ::_exit(77);
        if (network) {
            // Bring up loopback in the fresh network namespace.
            if (std::system("ip link set lo up >/dev/null 2>&1") != 0) ::_exit(77);
        }
        run_body(body);
    }
    return wait_status(pid);
}

std::string formatted(const char* key, const std::string& a, const std::string& b) {
    return (message_format(key) % a % b).str();
}

std::string shell(const std::string& command, int* status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = ::pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

} // namespace testsupport
