/*
 * Computes an MD5 digest on the feeding thread until a stream outgrows the inline limit, then
 * passes later bytes through a ring to one worker thread. The digest context is never used by both
 * threads at once: the feeder leaves it alone while a worker exists, and takes it back only after
 * joining. A stream runs from reset through updates to finish, which leaves the object refusing
 * data until the next reset.
 */
#include "sources/stream_md5.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "system/digest.h"

namespace {

// The most the worker hashes at once before it gives the space back.
const size_t hash_step = 256 * 1024;

} // namespace

StreamMd5::StreamMd5() : context_(EVP_MD_CTX_new()) {}

StreamMd5::~StreamMd5() {
    stopWorker();
    if (context_) EVP_MD_CTX_free(context_);
}

bool StreamMd5::reset() {
    stopWorker();
    fed_ = 0;
    ready_ = context_ && EVP_DigestInit_ex(context_, EVP_md5(), nullptr) == 1;
    return ready_;
}

void StreamMd5::update(const void* data, size_t size) {
    if (!ready_ || size == 0) return;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (!worker_.joinable()) {
        // With 1,000,000 bytes fed, a piece of 100,000 passes 1,048,576, so the whole piece goes
        // to the ring. If no thread starts, the next update tries again.
        if (fed_ + size <= inline_limit || !startWorker()) {
            fed_ += size;
            if (EVP_DigestUpdate(context_, bytes, size) != 1) ready_ = false;
            return;
        }
    }
    fed_ += size;
    while (size > 0) {
        size_t room;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            hashed_.wait(lock, [this] { return used_ < ring_size; });
            room = ring_size - used_;
        }
        // The free part from head_ on belongs to this thread until it is
        // handed over below.
        const size_t n = std::min({size, room, ring_size - head_});
        // Copied without the lock: the worker reads only bytes counted in used_, which grows after
        // the copy.
        std::memcpy(ring_.get() + head_, bytes, n);
        head_ = (head_ + n) % ring_size;
        bytes += n;
        size -= n;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            used_ += n;
        }
        fed_more_.notify_one();
    }
}

std::string StreamMd5::finish() {
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        fed_more_.notify_one();
        worker_.join();
        // Read without the lock, since the join has ended the worker.
        if (workerFailed_) ready_ = false;
    }
    if (!ready_) return std::string();
    ready_ = false;
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, sum, &length) != 1 || length != 16) return std::string();
    return hex_digest(sum, length);
}

bool StreamMd5::startWorker() {
    try {
        if (!ring_) ring_.reset(new unsigned char[ring_size]);
        head_ = tail_ = used_ = 0;
        closing_ = abort_ = workerFailed_ = false;
        worker_ = std::thread(&StreamMd5::work, this);
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    return false;  // hashed on the feeding thread then
}

void StreamMd5::stopWorker() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        abort_ = true;
    }
    fed_more_.notify_one();
    worker_.join();
}

void StreamMd5::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        fed_more_.wait(lock, [this] { return used_ > 0 || closing_ || abort_; });
        if (abort_ || used_ == 0) return;  // closing with everything hashed
        // One run never wraps: with tail_ at 2,000,000 and 300,000 bytes used, n is 97,152 and
        // tail_ returns to 0.
        const size_t n = std::min({used_, ring_size - tail_, hash_step});
        lock.unlock();
        const bool ok = EVP_DigestUpdate(context_, ring_.get() + tail_, n) == 1;
        lock.lock();
        // The loop goes on draining after a failure, otherwise a feeder waiting for room would
        // never wake.
        if (!ok) workerFailed_ = true;
        tail_ = (tail_ + n) % ring_size;
        used_ -= n;
        hashed_.notify_one();
    }
}
