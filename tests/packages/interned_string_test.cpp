#include "packages/interned_string.h"

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {
namespace interned_string_test {

namespace {

TEST(InternedString, EqualTextsShareOnePointer) {
    std::string a = "bash";
    std::string b = std::string("ba") + "sh";
    InternedString x(a), y(b.c_str()), z("Bash");
    EXPECT_EQ(x.c_str(), y.c_str());
    EXPECT_TRUE(x == y);
    EXPECT_NE(x.c_str(), z.c_str());
    EXPECT_TRUE(x != z);
    EXPECT_STREQ(x.c_str(), "bash");
    // The pooled text is a copy, not the caller's buffer.
    EXPECT_NE(x.c_str(), a.c_str());
    a[0] = 'c';
    EXPECT_STREQ(x.c_str(), "bash");
}

// A text given by pointer and length (part of a longer line) is the same
// pooled text as the whole one; a NUL among the bytes ends it.
TEST(InternedString, PointerAndLengthGiveThePooledText) {
    const char line[] = "R:libc6 >= 2.36";
    InternedString part(line + 2, 5), whole("libc6");
    EXPECT_EQ(part.c_str(), whole.c_str());
    EXPECT_EQ(InternedString(line, 0).c_str(), InternedString().c_str());
    const char withNul[] = {'a', 'b', '\0', 'c'};
    EXPECT_EQ(InternedString(withNul, 4).c_str(), InternedString("ab").c_str());
    EXPECT_EQ(InternedString(std::string("ab\0c", 4)).c_str(), InternedString("ab").c_str());
}

TEST(InternedString, EmptyTextIsPooledOnce) {
    InternedString a, b(""), c{std::string()};
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(a.c_str(), c.c_str());
    EXPECT_TRUE(a.empty());
    EXPECT_STREQ(a.c_str(), "");
}

TEST(InternedString, AssignReturnsThePooledPointer) {
    InternedString h;
    const char* p = h.assign("glibc");
    EXPECT_EQ(p, h.c_str());
    EXPECT_EQ(p, InternedString("glibc").c_str());
    h = std::string("zlib");
    EXPECT_STREQ(h.c_str(), "zlib");
}

TEST(InternedString, HashOfTheTextIsTheDocumentedOne) {
    EXPECT_EQ(InternedString::hashText(""), 0u);
    EXPECT_EQ(InternedString::hashText("a"), 97u);
    EXPECT_EQ(InternedString::hashText("ab"), 97u * 5 + 98);
    // Bytes above 0x7f count as negative.
    EXPECT_EQ(InternedString::hashText("\xff"), 0xffffffffu);
    EXPECT_EQ(InternedString::hashText("a\x80"), 97u * 5 - 128);
    // Wrap-around at 32 bits.
    std::string longText(40, 'z');
    std::uint32_t h = 0;
    for (char c : longText) h = h * 5 + static_cast<std::uint32_t>(c);
    EXPECT_EQ(InternedString::hashText(longText.c_str()), h);
}

TEST(InternedString, GrowthKeepsPointersAndTakesTheNextPrime) {
    int status = testsupport::run_in_child([] {
        const std::size_t primes[] = {193, 389, 769, 1543, 3079};
        std::vector<InternedString> before;
        std::vector<std::string> texts;
        // Fill the pool up to its bucket count, then one more.
        std::size_t buckets = InternedString::bucketCount();
        std::size_t i = 0;
        while (InternedString::poolSize() < buckets) {
            texts.push_back("growth-" + std::to_string(i++));
            before.emplace_back(texts.back());
        }
        CHILD_ASSERT(InternedString::bucketCount() == buckets);
        texts.push_back("growth-" + std::to_string(i++));
        before.emplace_back(texts.back());
        std::size_t grown = InternedString::bucketCount();
        bool listed = false;
        for (std::size_t k = 0; k + 1 < sizeof(primes) / sizeof(primes[0]); ++k)
            if (primes[k] == buckets) listed = (grown == primes[k + 1]);
        CHILD_ASSERT(listed);
        for (std::size_t k = 0; k < texts.size(); ++k) {
            InternedString again(texts[k]);
            CHILD_ASSERT(again.c_str() == before[k].c_str());
        }
    });
    EXPECT_EQ(status, 0);
}

TEST(InternedString, FreshProcessStartsWith193Buckets) {
    // A test program touches the pool before main; nothing there fills it.
    EXPECT_GE(InternedString::bucketCount(), 193u);
    int status = testsupport::run_in_child([] {
        if (InternedString::bucketCount() != 193) return;  // already grown by earlier tests
        std::size_t n = InternedString::poolSize();
        for (std::size_t i = n; i < 193; ++i) InternedString("fresh-" + std::to_string(i));
        CHILD_ASSERT(InternedString::bucketCount() == 193);
        InternedString("fresh-194th");
        CHILD_ASSERT(InternedString::poolSize() == 194);
        CHILD_ASSERT(InternedString::bucketCount() == 389);
    });
    EXPECT_EQ(status, 0);
}

TEST(InternedString, ArenaBlocksHoldTextsUpToAWholeBlock) {
    int status = testsupport::run_in_child([] {
        // 65,535 characters and the NUL fill one whole block.
        std::string full(65535, 'x');
        InternedString a(full);
        CHILD_ASSERT(InternedString::arenaRemaining() == 0);
        CHILD_ASSERT(std::strlen(a.c_str()) == 65535);
        InternedString b("next-after-full-block");
        CHILD_ASSERT(InternedString::arenaRemaining() == 65536 - 24);
        CHILD_ASSERT(reinterpret_cast<std::uintptr_t>(b.c_str()) % 4 == 0);
        CHILD_ASSERT(std::string(a.c_str()) == full);
    });
    EXPECT_EQ(status, 0);
}

TEST(InternedString, TextsLongerThanABlockAreStoredWhole) {
    int status = testsupport::run_in_child([] {
        InternedString small("before-the-long-one");
        std::uint32_t remaining = InternedString::arenaRemaining();
        std::string huge(200000, 'q');
        huge[100000] = 'r';
        InternedString a(huge);
        // The current block is left as it was.
        CHILD_ASSERT(InternedString::arenaRemaining() == remaining);
        CHILD_ASSERT(std::string(a.c_str()) == huge);
        CHILD_ASSERT(InternedString(huge).c_str() == a.c_str());
        // Exactly one block plus one byte too.
        std::string over(65536, 'w');
        InternedString b(over);
        CHILD_ASSERT(std::string(b.c_str()) == over);
        CHILD_ASSERT(std::string(small.c_str()) == "before-the-long-one");
        InternedString after("after-the-long-ones");
        CHILD_ASSERT(std::string(after.c_str()) == "after-the-long-ones");
    });
    EXPECT_EQ(status, 0);
}

// "\x01\xfb" hashes to 0, so a text after any number of them has the hash
// of the text alone. A short text ending its arena block, then a longer one
// of the same hash: the lookup must not read past the short one (the
// sanitizers' build sees such a read).
TEST(InternedString, SameHashTextsOfOtherLengthsStayApart) {
    int status = testsupport::run_in_child([] {
        const std::string shortText = "q#~";
        std::string longText;
        for (int i = 0; i < 40; ++i) longText += "\x01\xfb";
        longText += shortText;
        CHILD_ASSERT(InternedString::hashText(longText.c_str()) == InternedString::hashText(shortText.c_str()));
        // Three letters and the NUL take 4 bytes: fill the block up to its
        // last 4.
        const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        const std::size_t n = sizeof letters - 1;
        for (std::size_t i = 0; InternedString::arenaRemaining() != 4; ++i) {
            CHILD_ASSERT(i < n * n * n);
            const char name[] = {letters[i / (n * n)], letters[i / n % n], letters[i % n], '\0'};
            InternedString filler(name);
        }
        const std::size_t before = InternedString::poolSize();
        const InternedString last(shortText);
        CHILD_ASSERT(InternedString::poolSize() == before + 1 && InternedString::arenaRemaining() == 0);
        const InternedString longer(longText);
        CHILD_ASSERT(longer.c_str() != last.c_str());
        CHILD_ASSERT(longer.str() == longText && last.str() == shortText);
        CHILD_ASSERT(InternedString(longText).c_str() == longer.c_str());
        CHILD_ASSERT(InternedString(shortText).c_str() == last.c_str());
    });
    EXPECT_EQ(status, 0);
}

TEST(InternedString, ManyNamesStayDistinctAndStable) {
    std::vector<InternedString> handles;
    std::unordered_set<const char*> pointers;
    for (int i = 0; i < 20000; ++i) {
        handles.emplace_back("pkg-" + std::to_string(i) + std::string(i % 37, 'p'));
        pointers.insert(handles.back().c_str());
    }
    EXPECT_EQ(pointers.size(), handles.size());
    for (int i = 0; i < 20000; ++i) {
        std::string text = "pkg-" + std::to_string(i) + std::string(i % 37, 'p');
        ASSERT_EQ(InternedString(text).c_str(), handles[i].c_str());
        ASSERT_EQ(text, handles[i].c_str());
    }
}

} // namespace

}  // namespace interned_string_test
}  // namespace
