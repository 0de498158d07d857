#ifndef QV_SOURCES_STREAM_MD5_H
#define QV_SOURCES_STREAM_MD5_H

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <openssl/evp.h>

// The MD5 digest of a stream of bytes fed piece by piece, as a transfer
// writes them. A short stream is hashed on the caller's thread. Once a
// stream has grown past `inline_limit` bytes, the rest is copied into a
// bounded ring and hashed on a thread of its own, so that a long transfer
// receives and writes while the digest is taken instead of waiting for it.
// The digest always covers exactly the bytes fed since the last `reset`.
class StreamMd5 {
public:
    static const size_t inline_limit = 1024 * 1024;
    static const size_t ring_size = 2 * 1024 * 1024;

    StreamMd5();
    ~StreamMd5();
    StreamMd5(const StreamMd5&) = delete;
    StreamMd5& operator=(const StreamMd5&) = delete;

    // Starts a new stream; whatever was fed before is dropped. False when
    // the digest cannot be set up.
    bool reset();
    void update(const void* data, size_t size);
    // The digest of the stream as 32 lower-case hexadecimal digits; empty
    // when it could not be computed. The stream must be reset before it is
    // fed again.
    std::string finish();

private:
    bool startWorker();
    // Stops the worker, dropping what it has not hashed yet.
    void stopWorker();
    void work();

    EVP_MD_CTX* context_ = nullptr;
    bool ready_ = false;
    size_t fed_ = 0;

    // The ring between the feeding thread and the worker: the feeder writes
    // at `head_`, the worker hashes from `tail_`; `used_` bytes lie between.
    std::unique_ptr<unsigned char[]> ring_;
    size_t head_ = 0;
    size_t tail_ = 0;
    size_t used_ = 0;
    bool closing_ = false;
    bool abort_ = false;
    bool workerFailed_ = false;
    std::mutex mutex_;
    std::condition_variable hashed_;
    std::condition_variable fed_more_;
    std::thread worker_;
};

#endif
