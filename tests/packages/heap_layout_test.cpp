// The heap layout of the resolver tests: this test program's operator new
// can hand out memory from the top of a private pool downwards, so that the
// records of a test fixture lie in the opposite address order to the order
// they were made in.

#include <cstdlib>
#include <cstdint>
#include <new>

#include <gtest/gtest.h>

#include "tests/packages/tools/resolver_fixture.h"

namespace {

// Never given back: a deleted block of the pool stays unused.
alignas(16) char pool[16 << 20];
std::size_t poolTop = sizeof(pool);
bool descending = false;

bool inPool(const void* p) {
    const char* c = static_cast<const char*>(p);
    return c >= pool && c < pool + sizeof(pool);
}

} // namespace

void* operator new(std::size_t size) {
    if (descending) {
        // A gap of 16 bytes between neighbours, as a heap header would leave.
        const std::size_t n = ((size + 15) & ~std::size_t(15)) + 16;
        if (n <= poolTop) {
            poolTop -= n;
            return pool + poolTop;
        }
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    if (!inPool(p)) std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    if (!inPool(p)) std::free(p);
}

#if defined(__SANITIZE_ADDRESS__)
#define QV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef QV_ADDRESS_SANITIZER
// Under AddressSanitizer the shared libraries' allocations can still go to
// the sanitizer's own operator new and come back through the one above,
// which the sanitizer would report as a mismatch of new and free; the pair
// above is consistent in itself.
extern "C" const char* __asan_default_options() {
    return "alloc_dealloc_mismatch=0";
}
#endif

namespace testtools {

DescendingHeap::DescendingHeap() : saved_(descending) { descending = true; }
DescendingHeap::~DescendingHeap() { descending = saved_; }

} // namespace testtools

namespace {

using testtools::Layout;
using testtools::rec;
using testtools::RepoFixture;

TEST(HeapLayout, ReversedRecordsLieBelowEarlierOnes) {
    for (Layout layout : {Layout::plain, Layout::reversed}) {
        SCOPED_TRACE(testtools::layoutName(layout));
        RepoFixture f(layout);
        f.load(rec("a", "1-1", {"R:b"}) + rec("b", "1-1", {"P:b"}) + rec("c", "1-1") + rec("d", "1-1"));
        bool allBelow = true;
        for (std::size_t i = 1; i < 4; ++i) {
            EXPECT_LT(f.at(i - 1)->getSerial(), f.at(i)->getSerial());
            allBelow = allBelow &&
                       reinterpret_cast<std::uintptr_t>(f.at(i)) < reinterpret_cast<std::uintptr_t>(f.at(i - 1));
        }
        if (layout == Layout::reversed) {
            EXPECT_TRUE(allBelow);
        }
        // The records work as any other: their memory is the pool's.
        f.settle();
        EXPECT_EQ(f.repo->getRequirersOf(f.at(1)).size(), 1u);
    }
}

} // namespace
