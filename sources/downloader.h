#ifndef QV_SOURCES_DOWNLOADER_H
#define QV_SOURCES_DOWNLOADER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// One remote file fetched into one local file: the local path, a path
// relative to the base URLs, optional HTTP credentials and an optional
// progress callback. The transfer itself is done by the implementation that
// `create` makes (the libcurl downloader). The class also keeps the
// process-wide proxy settings that every transfer uses and the console
// progress printer.
class Downloader {
public:
    typedef int (*progress_callback)(uint32_t total, uint32_t done);

    struct Proxy {
        std::string host;  // empty: no proxy
        int port = 0;
        std::string user;  // empty: no proxy authentication
        std::string password;
    };

    // Creates the directory that will hold the local file; a failure is the
    // directory error with a line "err_download_mkdir" added.
    Downloader(const std::string& local_path, const std::string& relative_url);
    virtual ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // A new libcurl downloader; the caller owns it.
    static Downloader* create(const std::string& local_path, const std::string& relative_url);

    // Appends a base URL, with "/" added unless it ends with one.
    void addSource(const std::string& url);
    void setAuth(const std::string& user, const std::string& password);
    // The most bytes the file may have: an answer that goes on past it
    // fails and leaves an empty file. 0 means `default_max_size`.
    void setMaxSize(uint64_t bytes) { maxSize = bytes ? bytes : default_max_size; }
    uint64_t getMaxSize() const { return maxSize; }
    // One attempt only, whatever its failure: for a question whose failed
    // answer has a meaning of its own, so that waiting for another attempt
    // gains nothing.
    void setSingleAttempt() { oneAttempt = true; }
    // Shows the console progress of this transfer (the percentage printed
    // starts again from 0).
    void enableProgress();

    virtual void download() = 0;
    // The MD5 digest (32 lower-case hex digits) of the file the last
    // successful download wrote, computed while it was written; empty when
    // the downloader does not keep one.
    virtual std::string writtenMd5() const { return std::string(); }

    static void setProxy(const std::string& host, int port);
    static void setProxyAuth(const std::string& user, const std::string& password);
    static const Proxy& getProxy() { return proxy; }

    // Told on the downloading thread when a download begins asking its
    // source (true) and once it has its answer or has given up (false), for
    // a front end that shows what the installer waits for. Null: nobody.
    static void (*asking)(bool pending);

    // Told when a package tool begins working on what a source sent
    // (apt-get at work on the lists that came, while no request of its to
    // the source is pending or between them) and once it has ended. Null:
    // nobody.
    static void (*working)(bool busy);

    // Tells the hook `*hook` of a state that holds from tell(true) up to
    // tell(false) or the object's end, once each way, the end to whom the
    // start was told.
    class Told {
    public:
        explicit Told(void (**hook)(bool)) : hook_(hook) {}
        ~Told() { tell(false); }
        Told(const Told&) = delete;
        Told& operator=(const Told&) = delete;

        void tell(bool on);

    private:
        void (**hook_)(bool);
        // Whom the start was told to; null while the state does not hold.
        void (*told_)(bool) = nullptr;
    };

    // Tells `asking` that requests to a source are pending.
    class Asked : public Told {
    public:
        Asked() : Told(&asking) {}
        explicit Asked(bool pending) : Told(&asking) { ask(pending); }
        void ask(bool pending) { tell(pending); }
    };

    // Tells `working` that a package tool works on what a source sent.
    class Working : public Told {
    public:
        Working() : Told(&working) {}
    };

    // The bound of a download that is given none of its own.
    static constexpr uint64_t default_max_size = 1024ull * 1024 * 1024;

    // The console progress printer: at most one mark per tens digit of the
    // percentage. Always returns 0.
    static int printProgress(uint32_t total, uint32_t done);

protected:
    std::string localPath;
    std::string relativeUrl;
    std::vector<std::string> sources;
    progress_callback progress = nullptr;
    std::string user;
    std::string password;
    uint64_t maxSize = default_max_size;
    bool oneAttempt = false;

private:
    static Proxy proxy;
};

// What ends every download that the thread makes while the object lives,
// besides a stop of the run: its owner giving it up (`abandoned` set, from
// any thread) or its deadline. A download under a limit works for a thread
// other than the run's own waits: it hears a stop of the run and ends, but
// leaves the request to them. Limits nest; the innermost one holds.
class DownloadLimit {
public:
    using clock = std::chrono::steady_clock;

    DownloadLimit(const std::atomic<bool>& abandoned, clock::time_point deadline);
    ~DownloadLimit();
    DownloadLimit(const DownloadLimit&) = delete;
    DownloadLimit& operator=(const DownloadLimit&) = delete;

    // The innermost limit of the calling thread; null when it has none.
    static const DownloadLimit* current();

    bool abandoned() const { return abandoned_.load(); }
    clock::time_point deadline() const { return deadline_; }
    bool expired() const { return clock::now() >= deadline_; }

private:
    const std::atomic<bool>& abandoned_;
    const clock::time_point deadline_;
    const DownloadLimit* const outer_;
};

// The URL with the password of its user-information part (scheme://user:
// password@host) replaced by "***", for logs and error texts; a user part
// without a password (a token) is replaced whole.
std::string url_without_password(const std::string& url);

#endif
