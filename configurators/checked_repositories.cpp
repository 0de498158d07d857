#include "configurators/checked_repositories.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/filesystem.hpp>
#include <openssl/rand.h>

#include "common/error.h"
#include "common/log.h"
#include "common/stop.h"
#include "configurators/checked_request.h"
#include "installers/refused_file.h"
#include "messages/messages.h"
#include "packages/repository.h"
#include "sources/curl_downloader.h"
#include "sources/downloader.h"
#include "sources/file_fetcher.h"
#include "sources/signed_index.h"
#include "sources/source_repodata.h"
#include "sources/source_trust.h"
#include "system/digest.h"
#include "system/fileops.h"
#include "system/progress.h"
#include "system/secrets.h"
#include "system/socket_owner.h"
#include "system/utils.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

CheckedRepositories::Timing CheckedRepositories::timing;

namespace {

const char* const repomd = "repodata/repomd.xml";
const char* const signature_name = "repodata/repomd.xml.asc";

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
    // What the signed index lists for repodata/repomd.xml.asc, if it does.
    std::optional<SignedIndex::Entry> signature;
};

// The server: an io_context on a thread of its own accepts the connections
// and reads and writes them; what a request asks for is fetched and checked
// on a worker thread, one file at a time, so a slow source holds up the
// fetches but no connection's reading or writing. Each fetch ends by its
// stall bound, on a stop of the run, and when the server ends: the end of
// the server never waits for a source.
class CheckedRepositories::Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves the repository; gives its address.
    std::string add(std::unique_ptr<ServedRepository> repository);
    // The file the tool was answered as stalled on; empty while it was
    // stalled on none. Safe from any thread.
    std::string stalled() const;
    // Records that the tool was stalled on `name`, once a run, and gives
    // why. The io thread's alone.
    std::string stalledOn(const std::string& name);

private:
    class Connection;
    using steady = std::chrono::steady_clock;

    // What a request is answered with: a file, or a status without one.
    struct Answer {
        std::string file;
        bool remove = false;  // the file is deleted once opened
        int status = 404;
        std::string body;
        bool stalled = false;  // the fetch ran out of its time
    };

    void accept();
    void onReadable(beast::error_code ec);
    void onAccept(tcp::socket socket);
    // Logs a refused connection (or a failed accept): one line of a kind
    // (a user's, past the bound of connections) every timing.warning_s;
    // once that time is up a line says how many more there were. The io
    // thread's alone.
    void note(const std::string& kind, const std::string& line);
    void countLine(const std::string& kind, int count);
    // Writes the count lines of the kinds whose time is up (of every kind
    // with `all`), and waits for the next one to be up.
    void countRefusals(bool all);
    // The answer of a fetch that ended before its file was checked: a stop,
    // the server's end, or the fetch's time; false for any other failure.
    static bool cutShort(Answer& a);
    // Removes what was fetched of `path` into the stage for a request that
    // was not answered with it (the stage's repomd.xml stays).
    static void dropFetched(const ServedRepository& repository, const std::string& path);
    // The answer to the request of a file of the numbered repository.
    Answer answer(std::size_t number, const std::string& path);
    Answer resolve(ServedRepository& repository, const std::string& path);
    // The checked file as a file of the stage (copied there when the
    // source's own file was checked where it lies, and checked again).
    std::string staged(ServedRepository& repository, const std::string& checked, const SourceRepodata::File& file);
    // The name of a requested file, for the log and stalledFile.
    std::string shownName(std::size_t number, const std::string& path);

    // What the connections use outlives them: a connection still queued
    // when the server ends goes with the io_context.
    int port = 0;
    std::string prefix;
    // The list of repositories, held only briefly: the io thread takes it.
    std::mutex listMutex;
    std::vector<std::unique_ptr<ServedRepository>> repositories;
    // The connections being served (the io thread's alone).
    std::list<Connection*> open;
    mutable std::mutex stallMutex;
    std::string stalledName;
    // Set when the server ends: the fetch under way gives up.
    std::atomic<bool> abandoned{false};
    // The refusals of each kind logged last, and how many since (the io
    // thread's alone).
    std::map<std::string, std::pair<int, steady::time_point>> refusals;

    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    // Waits after a failed accept, and for the refusals' count lines.
    asio::steady_timer acceptPause{io};
    asio::steady_timer refusalTimer{io};
    // One worker: the repositories' fetches, one at a time.
    asio::thread_pool workers{1};
    std::thread thread;
};

// One connection: its request head within timing.head_s, then the answer
// within timing.answer_s; closed after the answer.
class CheckedRepositories::Server::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& server, tcp::socket&& socket) : server(server), stream(std::move(socket)) {
        place = server.open.insert(server.open.end(), this);
    }
    ~Connection() { server.open.erase(place); }

    void start() {
        checked_request::limit(parser);
        stream.expires_after(std::chrono::seconds(timing.head_s));
        auto self = shared_from_this();
        http::async_read(stream, buffer, parser, [self](beast::error_code ec, std::size_t) { self->onRequest(ec); });
    }

    // Whether its request has not come whole yet.
    bool waiting() const { return !requested && stream.socket().is_open(); }

    void close() {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
    }

private:
    void onRequest(beast::error_code ec) {
        requested = true;
        if (ec) {
            // A head cut short, too large or too late, or a body: no answer.
            if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
                ec == asio::error::operation_aborted || !stream.socket().is_open())
                close();
            else
                sendStatus(400);
            return;
        }
        const auto& request = parser.get();
        const checked_request::Target target =
            checked_request::map(std::string(request.method_string()), std::string(request.target()), server.prefix);
        if (target.status != 0) return sendStatus(target.status);
        head = target.head;
        // After a stall nothing more is served: the tool fails at once.
        if (!server.stalled().empty()) return sendStatus(503, "The run was stalled on a file before.\n");
        // Nothing is waited for on the socket while the file is fetched.
        stream.expires_never();
        name = server.shownName(target.repository, target.path);
        auto self = shared_from_this();
        asio::post(server.workers, [self, target]() mutable {
            // The connection is the io thread's: the worker hands its share
            // back there on every way out.
            auto executor = self->stream.get_executor();
            Answer a;
            if (!self->server.stalled().empty()) {
                a.status = 503;
                a.body = "The run was stalled on a file before.\n";
            } else if (self->server.abandoned) {
                a.status = 503;
            } else {
                // The file's clock starts as its fetch does, not while the
                // request waits behind another file's.
                const auto deadline = steady::now() + std::chrono::seconds(timing.stall_s);
                asio::post(executor, [self, deadline] { self->watch(deadline); });
                DownloadLimit limit(self->server.abandoned, deadline);
                try {
                    a = self->server.answer(target.repository, target.path);
                } catch (const run_stop&) {
                    // The stop is the run's to carry out: its next check
                    // point raises it again; the tool is told the run stops.
                    keepStopPending();
                    a = Answer();
                    a.status = 503;
                    a.body = "The run is stopping.\n";
                } catch (const std::exception& e) {
                    Log(1) << "Warning: the reader of the checked repositories: " << e.what() << std::endl;
                    a = Answer();
                    a.status = 500;
                }
            }
            asio::post(executor, [self = std::move(self), a] {
                if (self->answered) {
                    // Answered as stalled already: what came too late goes.
                    if (a.remove && !a.file.empty()) ::unlink(a.file.c_str());
                    return;
                }
                self->answered = true;
                self->stall.cancel();
                if (a.stalled) return self->sendStatus(504, self->server.stalledOn(self->name) + "\n");
                self->send(a);
            });
        });
    }

    // Once the tool is stalled on the file being fetched, it is answered
    // with an error and the run fails naming the file: a source or a fetch
    // that never ends cannot hold the tool, and so the run, for good.
    void watch(steady::time_point deadline) {
        if (answered) return;
        stall.expires_at(deadline);
        auto self = shared_from_this();
        stall.async_wait([self](beast::error_code ec) {
            if (ec || self->answered) return;
            self->answered = true;
            self->sendStatus(504, self->server.stalledOn(self->name) + "\n");
        });
    }

    void sendStatus(int status, const std::string& body = std::string()) {
        auto answer = std::make_shared<http::response<http::string_body>>(http::status(status), 11);
        answer->set(http::field::content_type, "text/plain");
        answer->keep_alive(false);
        answer->body() = body;
        answer->prepare_payload();
        write(answer);
    }

    void send(const Answer& a) {
        if (a.file.empty()) return sendStatus(a.status, a.body);
        beast::file file;
        const int fd = ::open(a.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0) ::close(fd);
            return sendStatus(500);
        }
        // Once opened, a package is no longer needed in the stage.
        if (a.remove) ::unlink(a.file.c_str());
        file.native_handle(fd);
        auto answer = std::make_shared<http::response<http::file_body>>(http::status::ok, 11);
        beast::error_code ec;
        answer->body().reset(std::move(file), ec);
        if (ec) return sendStatus(500);
        answer->set(http::field::content_type, "application/octet-stream");
        answer->keep_alive(false);
        answer->prepare_payload();
        if (head) {
            // The same head, without the file.
            auto bare = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
            bare->base() = answer->base();
            return write(bare);
        }
        write(answer);
    }

    template <class Message>
    void write(const std::shared_ptr<Message>& message) {
        stream.expires_after(std::chrono::seconds(timing.answer_s));
        auto self = shared_from_this();
        http::async_write(stream, *message, [self, message](beast::error_code, std::size_t) { self->close(); });
    }

    Server& server;
    beast::tcp_stream stream;
    beast::flat_buffer buffer{checked_request::header_limit};
    http::request_parser<http::empty_body> parser;
    asio::steady_timer stall{stream.get_executor()};
    // The requested file, as the log and the stall answer name it.
    std::string name;
    bool answered = false;
    std::list<Connection*>::iterator place;
    bool head = false;
    bool requested = false;
};

CheckedRepositories::Server::Server() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << "Unable to start the reader of the checked repositories: no random bytes for its address.";
    prefix = hex_digest(bytes, sizeof bytes);

    beast::error_code ec;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    const char* step = "open";
    // The tools the run starts inherit no socket of the reader.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        ec.assign(errno, boost::system::system_category());
    else
        acceptor.assign(loopback.protocol(), fd, ec);
    if (ec && fd >= 0 && !acceptor.is_open()) ::close(fd);
    if (!ec) {
        step = "bind";
        acceptor.bind(loopback, ec);
    }
    if (!ec) {
        step = "listen";
        acceptor.listen(64, ec);
    }
    if (!ec) port = acceptor.local_endpoint(ec).port();
    if (ec) {
        workers.join();
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << "Unable to start the reader of the checked repositories on 127.0.0.1: " << step << ": "
            << ec.message();
    }
    accept();

    // Signals are the main thread's to handle.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        thread = std::thread([this] {
            try {
                io.run();
            } catch (const std::exception& e) {
                Log(1) << "Warning: the reader of the checked repositories stops: " << e.what() << std::endl;
            }
        });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        workers.join();
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << "Unable to start the reader of the checked repositories on 127.0.0.1: no thread for it.";
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    Log(2) << "The checked repositories are served on 127.0.0.1:" << port << std::endl;
}

CheckedRepositories::Server::~Server() {
    // The fetch under way gives up at once, and no fetch still queued
    // starts. The io thread ends first; the port and the connections close
    // with the io_context.
    abandoned = true;
    workers.stop();
    io.stop();
    if (thread.joinable()) thread.join();
    beast::error_code ignored;
    acceptor.close(ignored);
    for (Connection* c : open) c->close();
    workers.join();
    countRefusals(true);
}

void CheckedRepositories::Server::accept() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) { onReadable(ec); });
}

void CheckedRepositories::Server::onReadable(beast::error_code ec) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    for (;;) {
        // Accepted close-on-exec, so no tool the run starts inherits one.
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // Out of descriptors or memory: the queue is tried again soon,
            // not at once in a loop.
            const std::string why = std::strerror(errno);
            note("failures to take a connection (" + why + ")", "could not take a connection: " + why);
            acceptPause.expires_after(std::chrono::milliseconds(100));
            acceptPause.async_wait([this](beast::error_code e) {
                if (!e) accept();
            });
            return;
        }
        tcp::socket socket(io);
        beast::error_code assigned;
        socket.assign(tcp::v4(), fd, assigned);
        if (assigned) {
            ::close(fd);
            continue;
        }
        onAccept(std::move(socket));
    }
    accept();
}

void CheckedRepositories::Server::onAccept(tcp::socket socket) {
    beast::error_code ignored;
    // Only root's tool is served; anyone else's connection is closed
    // before a byte of it is read.
    const long owner = socket_peer_owner(socket.native_handle());
    if (owner != 0) {
        const std::string who = owner < 0 ? std::string("an unknown user") : "user " + std::to_string(owner);
        note("connections of " + who + " closed", "closed a connection of " + who);
        socket.close(ignored);
        return;
    }
    if (open.size() >= timing.connections) {
        // Past the bound, the oldest connection still waiting for its
        // request goes (all are root's): one that never sends its request
        // cannot keep the tool out. When every one is being answered, the
        // new one goes.
        Connection* oldest = nullptr;
        for (Connection* c : open)
            if (c->waiting()) {
                oldest = c;
                break;
            }
        note("connections closed past " + std::to_string(timing.connections) + " at once",
             "closed a connection past its " + std::to_string(timing.connections) + " at once");
        if (oldest)
            oldest->close();
        else
            socket.close(ignored);
    }
    if (socket.is_open()) std::make_shared<Connection>(*this, std::move(socket))->start();
}

void CheckedRepositories::Server::note(const std::string& kind, const std::string& line) {
    auto& entry = refusals[kind];
    const steady::time_point now = steady::now();
    if (entry.first > 0 && now - entry.second < std::chrono::seconds(timing.warning_s)) {
        ++entry.first;
        return;
    }
    countLine(kind, entry.first);
    Log(2) << "The reader of the checked repositories " << line << std::endl;
    entry = {1, now};
    countRefusals(false);
}

void CheckedRepositories::Server::countLine(const std::string& kind, int count) {
    if (count > 1)
        Log(2) << "The reader of the checked repositories: " << count - 1 << " more " << kind << " within "
               << timing.warning_s << " s" << std::endl;
}

void CheckedRepositories::Server::countRefusals(bool all) {
    const steady::time_point now = steady::now();
    const auto window = std::chrono::seconds(timing.warning_s);
    steady::time_point next = steady::time_point::max();
    for (auto i = refusals.begin(); i != refusals.end();) {
        if (all || now - i->second.second >= window) {
            countLine(i->first, i->second.first);
            i = refusals.erase(i);
        } else {
            next = std::min(next, i->second.second + window);
            ++i;
        }
    }
    if (all || next == steady::time_point::max()) return;
    refusalTimer.expires_at(next);
    refusalTimer.async_wait([this](beast::error_code ec) {
        if (!ec) countRefusals(false);
    });
}

std::string CheckedRepositories::Server::add(std::unique_ptr<ServedRepository> repository) {
    std::lock_guard<std::mutex> lock(listMutex);
    repositories.push_back(std::move(repository));
    return "http://127.0.0.1:" + std::to_string(port) + "/" + prefix + "/" + std::to_string(repositories.size() - 1) +
           "/";
}

std::string CheckedRepositories::Server::shownName(std::size_t number, const std::string& path) {
    std::lock_guard<std::mutex> lock(listMutex);
    if (number >= repositories.size()) return path;
    return secrets::mask_url_credentials(repositories[number]->url) + path;
}

std::string CheckedRepositories::Server::stalled() const {
    std::lock_guard<std::mutex> lock(stallMutex);
    return stalledName;
}

std::string CheckedRepositories::Server::stalledOn(const std::string& name) {
    error why(class_repository, rep_none, sys_stable, supp_maybe);
    why << "The package tool waited more than " << timing.stall_s << " s for the file " << name
        << " of the update source, so the installation stops.";
    std::lock_guard<std::mutex> lock(stallMutex);
    if (stalledName.empty()) {
        stalledName = name;
        Log(1) << why.message() << std::endl;
        refused_file::record(why);
    }
    return why.message();
}

bool CheckedRepositories::Server::cutShort(Answer& a) {
    // Neither is the source's fault: nothing is refused for it.
    const DownloadLimit* limit = DownloadLimit::current();
    if (!limit) return false;
    const bool stopping = limit->abandoned() || terminationAsked();
    if (!stopping && !limit->expired()) return false;
    a = Answer();
    if (stopping) {
        a.status = 503;
        a.body = "The run is stopping.\n";
    } else {
        a.stalled = true;
    }
    return true;
}

CheckedRepositories::Server::Answer CheckedRepositories::Server::answer(std::size_t number, const std::string& path) {
    ServedRepository* repository = nullptr;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        if (number >= repositories.size()) return Answer();
        repository = repositories[number].get();
    }
    return resolve(*repository, path);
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

void CheckedRepositories::Server::dropFetched(const ServedRepository& repository, const std::string& path) {
    const std::string left = repository.stage + path;
    if (FileFetcher::isSafeName(path) && fileops::is_file(left) && path != repomd) ::unlink(left.c_str());
}

CheckedRepositories::Server::Answer CheckedRepositories::Server::resolve(ServedRepository& repository,
                                                                         const std::string& path) {
    Answer a;
    try {
        if (path == repomd) {
            a.file = repository.stage + repomd;
            return a;
        }
        if (path == signature_name) {
            // The tool checks the signature itself, against the repomd.xml
            // the signed index vouched for. When the index lists the
            // signature, the tool gets the listed file or nothing: a
            // source that withholds it would have the tool take the
            // repository for an unsigned one.
            FileFetcher signature{SourceUrl(repository.url), repository.stage};
            signature.quiet = true;
            signature.checkedByCaller = true;
            std::string got;
            try {
                if (!repository.signature && SourceUrl(repository.url).isLocal() &&
                    !fileops::exists(repository.url + path))
                    return a;
                got = signature.getFile(path, "", repository.signature ? repository.signature->size : 0);
            } catch (const http_error& e) {
                if (repository.signature || (e.code != 404 && e.code != 410)) throw;
                return a;
            }
            if (repository.signature) {
                std::string digest;
                std::uint64_t size = 0;
                if (!sha256_file(got, digest, size) || digest != repository.signature->sha256 ||
                    size != repository.signature->size)
                    throw error(class_repository, rep_none, sys_stable, supp_maybe)
                        << "The file " << repository.url << path
                        << " of the update source does not match the source's signed index.";
            }
            a.file = inside(got, repository.stage) ? got : repository.stage + path;
            if (a.file != got) fileops::copy_contents(got, a.file);
            a.remove = true;
            a.status = 200;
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
    } catch (const run_stop&) {
        // What a stop of the run cut short is not kept either.
        dropFetched(repository, path);
        throw;
    } catch (error& e) {
        // What was fetched and refused is not kept.
        dropFetched(repository, path);
        if (cutShort(a)) return a;
        push_unchecked(e, repository.url);
        Log(1) << "Refused " << path << " of " << secrets::mask_url_credentials(repository.url)
               << " to the package tool: " << e.message() << std::endl;
        refused_file::record(e);
        a = Answer();
        a.status = 502;
        a.body = e.message() + "\n";
        return a;
    } catch (const std::exception& e) {
        if (cutShort(a)) return a;
        error why(class_repository, rep_none, sys_stable, supp_maybe);
        why << "The file " << path << " of " << secrets::mask_url_credentials(repository.url)
            << " could not be read: " << e.what();
        refused_file::record(why);
        a = Answer();
        a.status = 502;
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
            new SourceRepodata(&repository->packages, base, std::string(), std::string(), repository->stage,
                               entry->size));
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
        if (const SignedIndex::Entry* signature = index->find(base.substr(root.size()) + signature_name))
            repository->signature = *signature;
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

std::string CheckedRepositories::stalledFile() const { return server ? server->stalled() : std::string(); }

void CheckedRepositories::clear() {
    server.reset();
    addresses.clear();
    dir.reset();
}
