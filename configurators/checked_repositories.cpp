#include "configurators/checked_repositories.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <openssl/rand.h>

#include "common/error.h"
#include "common/log.h"
#include "installers/refused_file.h"
#include "messages/messages.h"
#include "packages/repository.h"
#include "sources/curl_downloader.h"
#include "sources/file_fetcher.h"
#include "sources/signed_index.h"
#include "sources/source_repodata.h"
#include "sources/source_trust.h"
#include "system/digest.h"
#include "system/fileops.h"
#include "system/secrets.h"
#include "system/utils.h"

namespace {

const char* const repomd = "repodata/repomd.xml";
// How long a connection may stay silent before the server drops it.
const int idle_limit_ms = 120 * 1000;
const std::size_t head_limit = 16 * 1024;

error refusal(const std::string& url, const std::string& why) {
    return error(class_repository, rep_none, sys_stable, supp_maybe)
           << "The repository " + secrets::mask_url_credentials(url) + " of the update source is not used: " + why;
}

void push_unchecked(error& e, const std::string& url) {
    e.push_back(class_repository, rep_none, sys_stable, supp_maybe)
        << "The repository " + secrets::mask_url_credentials(url) +
               " of the update source could not be checked against the source's signed index, so nothing is "
               "installed from it.";
}

bool inside(const std::string& path, const std::string& folder) { return starts_with(path, folder); }

// The path with its percent-escapes decoded; false for a broken escape or
// a NUL byte.
bool percent_decoded(const std::string& text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
        const char c = static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        if (c == '\0') return false;
        out += c;
        i += 2;
    }
    return true;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void send_status(int fd, const char* status, const std::string& body = std::string()) {
    const std::string head = std::string("HTTP/1.1 ") + status +
                             "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    if (send_all(fd, head.data(), head.size())) send_all(fd, body.data(), body.size());
}

} // namespace

// One repository the server answers for.
struct ServedRepository {
    std::string url;    // the source's address, ending in '/'
    std::string stage;  // the private folder of its files, ending in '/'
    Repository packages;
    std::unique_ptr<SourceRepodata> data;
    bool listRead = false;
    std::map<std::string, SourceRepodata::File> metadata;     // by href
    std::map<std::string, SourceRepodata::File> packageFiles; // by href
};

class CheckedRepositories::Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves the repository; gives its address.
    std::string add(std::unique_ptr<ServedRepository> repository);

private:
    // What a request is answered with: a file, or a status without one.
    struct Answer {
        std::string file;
        bool remove = false;  // the file is deleted once served
        const char* status = "404 Not Found";
        std::string body;
    };

    void loop();
    void answer(int fd);
    Answer resolve(ServedRepository& repository, const std::string& path);
    // The checked file as a file of the stage (copied there when the
    // source's own file was checked where it lies, and checked again).
    std::string staged(ServedRepository& repository, const std::string& checked, const SourceRepodata::File& file);
    void serveFile(int fd, const Answer& a, bool head);

    int listener = -1;
    int wake[2] = {-1, -1};
    int port = 0;
    std::string prefix;
    std::mutex mutex;
    std::vector<std::unique_ptr<ServedRepository>> repositories;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

CheckedRepositories::Server::Server() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << "Unable to start the reader of the checked repositories: no random bytes for its address.";
    prefix = hex_digest(bytes, sizeof bytes);

    const auto fail = [this](const char* what) {
        const int code = errno;
        if (listener >= 0) ::close(listener);
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
        return error(class_system, rep_none, sys_stable, supp_maybe)
               << "Unable to start the reader of the checked repositories on 127.0.0.1: " << what << ": "
               << std::strerror(code);
    };
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) throw fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw fail("bind");
    if (::listen(listener, 16) != 0) throw fail("listen");
    socklen_t length = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw fail("getsockname");
    port = ntohs(address.sin_port);
    if (::pipe2(wake, O_CLOEXEC) != 0) throw fail("pipe");

    // Signals are the main thread's to handle.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        thread = std::thread([this] { loop(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        errno = EAGAIN;
        throw fail("thread");
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    Log(2) << "The checked repositories are served on 127.0.0.1:" << port << std::endl;
}

CheckedRepositories::Server::~Server() {
    stopping = true;
    const char byte = 0;
    while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    if (thread.joinable()) thread.join();
    ::close(listener);
    ::close(wake[0]);
    ::close(wake[1]);
}

std::string CheckedRepositories::Server::add(std::unique_ptr<ServedRepository> repository) {
    std::lock_guard<std::mutex> lock(mutex);
    repositories.push_back(std::move(repository));
    return "http://127.0.0.1:" + std::to_string(port) + "/" + prefix + "/" + std::to_string(repositories.size() - 1) +
           "/";
}

void CheckedRepositories::Server::loop() {
    while (!stopping) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            Log(1) << "Warning: the reader of the checked repositories stops: " << std::strerror(errno) << std::endl;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        try {
            answer(fd);
        } catch (const std::exception& e) {
            Log(1) << "Warning: the reader of the checked repositories: " << e.what() << std::endl;
        } catch (...) {
            Log(1) << "Warning: the reader of the checked repositories failed on a request" << std::endl;
        }
        ::close(fd);
    }
}

void CheckedRepositories::Server::answer(int fd) {
    std::string head;
    int silent = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (stopping || head.size() > head_limit || silent >= idle_limit_ms) return;
        pollfd in = {fd, POLLIN, 0};
        const int ready = ::poll(&in, 1, 250);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) {
            silent += 250;
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
        silent = 0;
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string::size_type space = line.find(' ');
    const std::string::size_type second = space == std::string::npos ? space : line.find(' ', space + 1);
    if (second == std::string::npos) return send_status(fd, "400 Bad Request");
    const std::string method = line.substr(0, space);
    std::string target = line.substr(space + 1, second - space - 1);
    if (method != "GET" && method != "HEAD") return send_status(fd, "405 Method Not Allowed");
    target = target.substr(0, target.find_first_of("?#"));
    const std::string start = "/" + prefix + "/";
    if (!starts_with(target, start)) return send_status(fd, "404 Not Found");
    const std::string rest = target.substr(start.size());
    const std::string::size_type slash = rest.find('/');
    if (slash == std::string::npos || slash == 0 || slash > 6 ||
        rest.find_first_not_of("0123456789") != slash)
        return send_status(fd, "404 Not Found");
    const std::size_t number = std::stoul(rest.substr(0, slash));
    std::string path;
    if (!percent_decoded(rest.substr(slash + 1), path)) return send_status(fd, "400 Bad Request");

    Answer a;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (number >= repositories.size()) return send_status(fd, "404 Not Found");
        a = resolve(*repositories[number], path);
    }
    if (a.file.empty()) return send_status(fd, a.status, a.body);
    serveFile(fd, a, method == "HEAD");
}

void CheckedRepositories::Server::serveFile(int fd, const Answer& a, bool head) {
    const int file = ::open(a.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st{};
    if (file < 0 || ::fstat(file, &st) != 0) {
        if (file >= 0) ::close(file);
        return send_status(fd, "500 Internal Server Error");
    }
    // Once opened, a package is no longer needed in the stage.
    if (a.remove) ::unlink(a.file.c_str());
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
    if (send_all(fd, header.data(), header.size()) && !head) {
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(file, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !send_all(fd, buffer, static_cast<std::size_t>(n))) break;
        }
    }
    ::close(file);
}

std::string CheckedRepositories::Server::staged(ServedRepository& repository, const std::string& checked,
                                                const SourceRepodata::File& file) {
    if (inside(checked, repository.stage)) return checked;
    const std::string target = repository.stage + file.href;
    boost::filesystem::create_directories(fileops::dirname(target));
    fileops::copy_contents(checked, target);
    bool known = false;
    if (!SourceRepodata::fileMatches(target, file.checksum, known)) {
        ::unlink(target.c_str());
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_repodata_checksum") % file.checksum.type % (repository.url + file.href));
    }
    return target;
}

CheckedRepositories::Server::Answer CheckedRepositories::Server::resolve(ServedRepository& repository,
                                                                         const std::string& path) {
    Answer a;
    try {
        if (path == repomd) {
            a.file = repository.stage + repomd;
            return a;
        }
        if (path == std::string(repomd) + ".asc") {
            // The tool checks the signature itself, against the repomd.xml
            // the signed index vouched for.
            FileFetcher signature{SourceUrl(repository.url), repository.stage};
            signature.quiet = true;
            signature.checkedByCaller = true;
            try {
                if (SourceUrl(repository.url).isLocal() && !fileops::exists(repository.url + path)) return a;
                const std::string got = signature.getFile(path, "");
                a.file = inside(got, repository.stage) ? got : repository.stage + path;
                if (a.file != got) fileops::copy_contents(got, a.file);
                a.remove = true;
            } catch (const http_error& e) {
                if (e.code != 404 && e.code != 410) throw;
            }
            return a;
        }
        const auto metadata = repository.metadata.find(path);
        if (metadata != repository.metadata.end()) {
            a.file = staged(repository, repository.data->fetchChecked(metadata->second), metadata->second);
            return a;
        }
        // Packages lie outside repodata/; nothing else is served.
        if (starts_with(path, "repodata/")) return a;
        if (!repository.listRead) {
            repository.data->getBrief();
            for (const SourceRepodata::File& file : repository.data->packageFiles())
                repository.packageFiles[file.href] = file;
            repository.listRead = true;
        }
        const auto package = repository.packageFiles.find(path);
        if (package == repository.packageFiles.end()) return a;
        a.file = staged(repository, repository.data->fetchChecked(package->second), package->second);
        a.remove = true;
        return a;
    } catch (error& e) {
        // What was fetched and refused is not kept.
        const std::string left = repository.stage + path;
        if (FileFetcher::isSafeName(path) && fileops::is_file(left) && path != repomd) ::unlink(left.c_str());
        push_unchecked(e, repository.url);
        Log(1) << "Refused " << path << " of " << secrets::mask_url_credentials(repository.url)
               << " to the package tool: " << e.message() << std::endl;
        refused_file::record(e);
        a = Answer();
        a.status = "502 Bad Gateway";
        a.body = e.message() + "\n";
        return a;
    } catch (const std::exception& e) {
        error why(class_repository, rep_none, sys_stable, supp_maybe);
        why << "The file " << path << " of " << secrets::mask_url_credentials(repository.url)
            << " could not be read: " << e.what();
        refused_file::record(why);
        a = Answer();
        a.status = "502 Bad Gateway";
        a.body = why.message() + "\n";
        return a;
    }
}

CheckedRepositories::CheckedRepositories() {}

CheckedRepositories::~CheckedRepositories() { clear(); }

std::string CheckedRepositories::use(const std::string& url) {
    const SignedIndex* index = SourceTrust::signedIndex();
    if (!index) return url;
    const auto known = addresses.find(url);
    if (known != addresses.end()) return known->second;

    std::string base = url;
    if (base.empty() || base.back() != '/') base += '/';
    const std::string& root = SourceTrust::root();
    if (!starts_with(base, root))
        throw refusal(url, "it lies outside the source, so its signed index cannot vouch for it.");
    const std::string listed = base.substr(root.size()) + repomd;
    const SignedIndex::Entry* entry = index->find(listed);
    if (!entry)
        throw refusal(url, "the source's signed index does not list its " + std::string(repomd) +
                               ", so what it holds cannot be checked.");

    if (!dir) {
        refused_file::clear();
        dir.reset(new fileops::PrivateDir(fileops::temp_base() + "/qv-repos-XXXXXX", "the checked repositories"));
    }
    std::unique_ptr<ServedRepository> repository(new ServedRepository);
    repository->url = base;
    repository->stage = dir->path + "/" + std::to_string(addresses.size()) + "/";
    Log(2) << "Checking the repository " << secrets::mask_url_credentials(url) << " against the signed index"
           << std::endl;
    try {
        // The repomd.xml is checked against the signed index as it is
        // fetched; a repository of another release does not match it.
        repository->data.reset(
            new SourceRepodata(&repository->packages, base, std::string(), std::string(), repository->stage));
        repository->data->setQuiet();
        const std::string staged = repository->stage + repomd;
        if (repository->data->indexPath() != staged) {
            boost::filesystem::create_directories(fileops::dirname(staged));
            fileops::copy_contents(repository->data->indexPath(), staged);
        }
        // What the tool reads is what the index lists.
        std::string digest;
        std::uint64_t size = 0;
        if (!sha256_file(staged, digest, size) || digest != entry->sha256 || size != entry->size)
            throw error(class_repository, rep_none, sys_stable, supp_maybe)
                << "The file " << listed << " of the update source does not match the source's signed index.";
        for (const SourceRepodata::File& file : repository->data->metadataFiles())
            repository->metadata[file.href] = file;
    } catch (error& e) {
        push_unchecked(e, url);
        throw;
    }
    if (!server) server.reset(new Server);
    const std::string address = server->add(std::move(repository));
    addresses[url] = address;
    return address;
}

bool CheckedRepositories::isServed(const std::string& address) const {
    for (const auto& a : addresses)
        if (a.second == address) return true;
    return false;
}

void CheckedRepositories::clear() {
    server.reset();
    addresses.clear();
    dir.reset();
}
