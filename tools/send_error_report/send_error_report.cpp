// send-error-report: keeps the report of a failed installer run.
//
// Usage: send-error-report install
// The report is read from standard input and stored, owner-only, in a spool
// directory beside the tool's own: <prefix>/var/error-reports/ for a tool
// installed as <prefix>/bin/send-error-report. Nothing leaves the machine.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string parent_of(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string own_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    buf[n] = '\0';
    return buf;
}

// Makes the directory when missing and accepts it only as a real directory
// (not a link) owned by us.
bool ensure_dir(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string read_all(int fd) {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "install") != 0) {
        std::fprintf(stderr, "usage: send-error-report install < report\n");
        return 2;
    }
    const std::string report = read_all(0);

    const std::string self = own_path();
    if (self.empty()) return 1;
    const std::string prefix = parent_of(parent_of(self));
    const std::string var = prefix + "/var";
    const std::string spool = var + "/error-reports";
    if (!ensure_dir(var, 0755) || !ensure_dir(spool, 0700)) return 1;

    char stamp[32];
    std::time_t now = std::time(nullptr);
    struct tm tm_now;
    ::gmtime_r(&now, &tm_now);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm_now);

    ::umask(077);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = spool + "/report-" + stamp + "-" + std::to_string(::getpid());
        if (attempt) name += "-" + std::to_string(attempt);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return 1;
        }
        bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, report) && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        if (!ok) {
            ::unlink(name.c_str());
            return 1;
        }
        return 0;
    }
    return 1;
}
