// Downloads through FileFetcher side by side with the curl command line:
// 500 files of 20 KiB and one of 200 MiB from one loopback HTTP server that
// keeps connections alive. Each side runs in a process of its own; rounds
// are interleaved and the medians of the wall times are printed with the
// peak resident memory of each side.
//
// The server is a small one of the benchmark's own (a thread per
// connection, sendfile for the bodies), so that what is measured is the
// client and not the server; "python" serves through the tests' server
// script instead.
//
//   download_bench [rounds] [python]
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/log.h"
#include "sources/file_fetcher.h"
#include "system/digest.h"
#include "tests/sources/servers.h"

namespace fs = boost::filesystem;

namespace {

// The labels printed at the end of main spell out these counts and sizes by hand, so a change here
// needs the same change there.
const int small_count = 500;
const size_t small_size = 20 * 1024;
const size_t large_size = 200u * 1024 * 1024;

struct Sample {
    double seconds;
    // The largest resident set in KiB, the unit Linux uses for ru_maxrss.
    long peak_kib;
    double cpu_seconds;  // user and system time
};

// Runs `body` in a child process; its wall time and peak resident memory.
Sample measure(const std::function<int()>& body) {
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    // The child must leave through _exit: returning would run the rest of main a second time, down
    // to the destructor that stops the server the parent still uses.
    if (pid == 0) ::_exit(body());
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Any exit code but 0 ends the benchmark. The number in the message is the raw wait status, so
    // an exit code of 1 shows as 256 and 127 as 32512.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("a run failed (status " + std::to_string(status) + ")");
    const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return {seconds, usage.ru_maxrss, cpu};
}

// Sorts its own copy, so the caller's series keeps its order. The vector must not be empty. With
// an even count the upper of the two middle values is taken: for four values that is index 2, the
// third smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The generator is passed by reference, so its state runs on from file to file and the contents
// differ.
void write_random(const std::string& path, size_t size, std::mt19937_64& rng) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block(65536 / 8);
    for (size_t done = 0; done < size;) {
        for (auto& x : block) x = rng();
        // The block is always filled whole and then cut to what is left: a 20 KiB file draws 64
        // KiB and writes 20480 bytes, the 200 MiB file takes 3200 full blocks.
        const size_t n = std::min(size - done, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), n);
        done += n;
    }
}

bool send_all(int fd, const char* data, size_t size, int flags) {
    while (size > 0) {
        // send may take only part of the data, hence the loop. Without MSG_NOSIGNAL a client that
        // has gone would raise SIGPIPE, which by default ends the whole server process and not
        // just this connection.
        const ssize_t n = ::send(fd, data, size, flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One client connection: HTTP/1.1 GET of "/files/<path>" below `root`,
// kept alive until the client closes it or asks for "Connection: close".
void serve_connection(int fd, const std::string& root) {
    // Bytes received but not yet used. It outlives a single request, since one recv may bring the
    // start of the next one.
    std::string pending;
    char buffer[16384];
    for (;;) {
        std::string::size_type end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fd);
                return;
            }
            pending.append(buffer, static_cast<size_t>(n));
        }
        // The head is cut off without its blank line, and the four bytes of that line are dropped
        // as well, so that pending starts at the next request.
        const std::string head = pending.substr(0, end);
        pending.erase(0, end + 4);
        const bool close_after = head.find("\r\nConnection: close") != std::string::npos;
        // The search starts behind "GET ". For "GET /files/large.bin HTTP/1.1" the blank is found
        // at 20 and the path is the 16 characters from 4. Other methods give an empty path, which
        // ends in the 404 below.
        const std::string::size_type path_end = head.find(' ', 4);
        const std::string path = head.compare(0, 4, "GET ") == 0 && path_end != std::string::npos
                                     ? head.substr(4, path_end - 4)
                                     : std::string();
        int file = -1;
        struct stat st {};
        if (path.compare(0, 7, "/files/") == 0 && path.find("..") == std::string::npos)
            file = ::open((root + "/" + path.substr(7)).c_str(), O_RDONLY | O_CLOEXEC);
        // A directory can be opened for reading too, so the type is checked. The same fstat
        // supplies the size for Content-Length.
        if (file >= 0 && (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(file);
            file = -1;
        }
        bool ok;
        if (file < 0) {
            // The zero length tells the client that no body follows, so the connection stays
            // usable after a 404.
            static const char missing[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            ok = send_all(fd, missing, sizeof missing - 1, 0);
        } else {
            const std::string header =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) + "\r\n\r\n";
            // MSG_MORE holds the header back so that it can share a packet with the first bytes of
            // the body.
            ok = send_all(fd, header.data(), header.size(), MSG_MORE);
            off_t offset = 0;
            // sendfile advances offset itself and may stop short, so each pass asks for the
            // remainder.
            while (ok && offset < st.st_size) {
                const ssize_t n = ::sendfile(fd, file, &offset, static_cast<size_t>(st.st_size - offset));
                if (n < 0 && errno == EINTR) continue;
                // Zero means the file ended before the announced length. The client would wait for
                // the missing bytes, so the connection is closed below.
                ok = n > 0;
            }
            ::close(file);
        }
        if (!ok || close_after) {
            ::close(fd);
            return;
        }
    }
}

// The benchmark's own server in a child process on a free loopback port,
// stopped when the object goes.
class NativeServer {
public:
    // The socket listens before the fork, so a client may connect as soon as the constructor
    // returns: the kernel queues it until the child accepts. The port is left at 0 for the kernel
    // to choose and read back with getsockname.
    explicit NativeServer(const std::string& root) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 64) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("bench server");
            std::exit(1);
        }
        port_ = ntohs(address.sin_port);
        std::fflush(nullptr);
        pid_ = ::fork();
        // The child never leaves this branch. It ends by the SIGTERM of the destructor, or by the
        // one the kernel sends it when its parent dies.
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            for (;;) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // The thread works on its own copy of root and owns fd, which serve_connection
                // closes on each of its ways out.
                std::thread(serve_connection, fd, root).detach();
            }
        }
        ::close(listener);
    }
    ~NativeServer() {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    // A copy would signal and wait for the same process a second time.
    NativeServer(const NativeServer&) = delete;
    NativeServer& operator=(const NativeServer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    // Only the second argument is looked at, so the number of rounds has to be given before
    // "python".
    const bool python = argc > 2 && std::string(argv[2]) == "python";
    Log::console_level = -1;
    Log::summary_level = -1;
    Log::file_level = -1;

    const fs::path work = fs::temp_directory_path() / fs::unique_path("qv-download-bench-%%%%%%");
    const std::string served = (work / "served").string();
    fs::create_directories(served);
    // The fixed seed gives the same file contents in every run of the benchmark.
    std::mt19937_64 rng(18);
    // The two vectors run in parallel: small_sums[i] is the MD5 of small_names[i].
    std::vector<std::string> small_names;
    std::vector<std::string> small_sums;
    for (int i = 0; i < small_count; ++i) {
        small_names.push_back("small/f" + std::to_string(i) + ".bin");
        fs::create_directories(served + "/small");
        write_random(served + "/" + small_names.back(), small_size, rng);
        small_sums.push_back(md5_file_string(served + "/" + small_names.back()));
    }
    write_random(served + "/large.bin", large_size, rng);
    const std::string large_sum = md5_file_string(served + "/large.bin");

    std::unique_ptr<servers::Server> script_server;
    std::unique_ptr<NativeServer> native_server;
    std::string base;
    if (python) {
        script_server.reset(new servers::Server("http", served));
        base = script_server->base() + "files/";
    } else {
        native_server.reset(new NativeServer(served));
        base = native_server->base() + "files/";
    }
    const std::string target = (work / "target").string();

    // One curl invocation per side, reusing its connection from URL to URL.
    const std::string small_config = (work / "small.curl").string();
    {
        // The enclosing block closes the stream, so the whole config is on disk before curl reads
        // it.
        std::ofstream cfg(small_config);
        for (const std::string& name : small_names)
            cfg << "url = \"" << base << name << "\"\noutput = \"" << target << "/" << name << "\"\n";
    }
    const std::string large_config = (work / "large.curl").string();
    {
        std::ofstream cfg(large_config);
        cfg << "url = \"" << base << "large.bin\"\noutput = \"" << target << "/large.bin\"\n";
    }
    auto run_curl = [&](const std::string& config) {
        return measure([&] {
            ::execlp("curl", "curl", "-sS", "--fail", "--create-dirs", "-K", config.c_str(), (char*)nullptr);
            // Reached only if exec fails; measure then reports the run as failed.
            return 127;
        });
    };
    auto run_fetcher = [&](bool large) {
        return measure([&] {
            // Made inside the child, so setting up the fetcher counts towards its time just as
            // starting the program does for curl. One object fetches all the files of a run.
            FileFetcher fetcher(SourceUrl(base), target);
            fetcher.quiet = true;
            try {
                if (large) {
                    fetcher.getFile("large.bin", large_sum);
                } else {
                    for (int i = 0; i < small_count; ++i) fetcher.getFile(small_names[i], small_sums[i]);
                }
            } catch (const error& e) {
                std::cerr << e.message();
                return 1;
            }
            return 0;
        });
    };
    // Run before each measurement and outside its time, so that neither side finds files left by
    // the one before.
    auto clean = [&] { fs::remove_all(target); fs::create_directories(target); };

    // Per case and side: wall times, CPU times, the peak resident memory.
    struct Series {
        std::vector<double> wall, cpu;
        // The highest peak of all rounds, unlike the times, which are reduced to medians.
        long peak_kib = 0;
        void add(const Sample& s) {
            wall.push_back(s.seconds);
            cpu.push_back(s.cpu_seconds);
            peak_kib = std::max(peak_kib, s.peak_kib);
        }
    };
    Series ours_small, curl_small, ours_large, curl_large;
    try {
        for (int r = 0; r < rounds; ++r) {
            // Alternate which side goes first.
            for (int side = 0; side < 2; ++side) {
                // In round 0 side 0 is FileFetcher and side 1 curl; in round 1 the second
                // comparison is false, so curl goes first.
                const bool ours = (side == 0) == (r % 2 == 0);
                clean();
                (ours ? ours_small : curl_small).add(ours ? run_fetcher(false) : run_curl(small_config));
                clean();
                (ours ? ours_large : curl_large).add(ours ? run_fetcher(true) : run_curl(large_config));
                // Checked after either side, once measure has returned, so the hashing is not in
                // the measured time.
                if (md5_file_string(target + "/large.bin") != large_sum) throw std::runtime_error("large file differs");
            }
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        fs::remove_all(work);
        return 1;
    }
    fs::remove_all(work);

    std::printf("%d rounds, %s server, medians of wall time [CPU time] (peak RSS)\n", rounds,
                python ? "python" : "native");
    auto line = [](const char* label, const Series& ours, const Series& curl) {
        // The ratio is FileFetcher's median wall time over curl's: 0.30 s against 0.40 s prints
        // 0.75, and below 1 FileFetcher is the faster.
        std::printf("%s  FileFetcher %.3f s [%.3f s] (%ld KiB)  curl %.3f s [%.3f s] (%ld KiB)  ratio %.2f\n", label,
                    median(ours.wall), median(ours.cpu), ours.peak_kib, median(curl.wall), median(curl.cpu),
                    curl.peak_kib, median(ours.wall) / median(curl.wall));
    };
    line("500 x 20 KiB", ours_small, curl_small);
    line("1 x 200 MiB ", ours_large, curl_large);
    return 0;
}
