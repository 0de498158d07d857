#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "sources/stream_md5.h"
#include "system/digest.h"

namespace {
namespace stream_md5_test {

namespace {

std::string md5_of(const std::string& data) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), sum, &length, EVP_md5(), nullptr);
    return hex_digest(sum, length);
}

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    return data;
}

// Feeds `data` in pieces of the given sizes, the last size repeated.
void feed(StreamMd5& digest, const std::string& data, const std::vector<size_t>& pieces) {
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        const size_t n = std::min(pieces[std::min(i, pieces.size() - 1)], data.size() - at);
        digest.update(data.data() + at, n);
        at += n;
    }
}

TEST(StreamMd5Test, DigestOfTheWholeStreamWhateverItsPieces) {
    const size_t limit = StreamMd5::inline_limit;
    const size_t ring = StreamMd5::ring_size;
    struct Case {
        size_t size;
        std::vector<size_t> pieces;
    } cases[] = {
        {0, {1}},
        {20 * 1024, {16384}},
        {limit, {4096}},                             // stays on the feeding thread
        {limit + 1, {limit, 1}},                     // the worker starts for the last byte
        {3 * ring + 12345, {1000, 262144, 77777}},   // the ring wraps with pieces across its end
        {3 * ring, {limit - 1, 2 * ring + 3, 5}},    // a piece larger than the ring
    };
    StreamMd5 digest;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string data = random_bytes(c.size, static_cast<unsigned>(c.size));
        ASSERT_TRUE(digest.reset());
        feed(digest, data, c.pieces);
        EXPECT_EQ(digest.finish(), md5_of(data));
    }
}

TEST(StreamMd5Test, ResetDropsWhatWasFed) {
    const std::string broken = random_bytes(StreamMd5::inline_limit + 3 * StreamMd5::ring_size, 1);
    const std::string good = random_bytes(5000, 2);
    for (size_t fed : {size_t(100), broken.size()}) {
        SCOPED_TRACE(fed);
        StreamMd5 digest;
        ASSERT_TRUE(digest.reset());
        digest.update(broken.data(), fed);
        ASSERT_TRUE(digest.reset());
        feed(digest, good, {700});
        EXPECT_EQ(digest.finish(), md5_of(good));
    }
    // A digest dropped midway stops its worker.
    StreamMd5 dropped;
    ASSERT_TRUE(dropped.reset());
    feed(dropped, broken, {65536});
}

} // namespace

}  // namespace stream_md5_test
}  // namespace
