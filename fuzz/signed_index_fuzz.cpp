// The signed text of an update source's index, as gpgv hands it back after
// checking its signature, with its dates and the sources it names.

#include <string>

#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "sources/signed_index.h"
#include "sources/source_trust.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const SignedIndex index(text);
        for (const auto& entry : index.entries()) {
            // Every path is kept in its normal form, below the root, and
            // found again by itself.
            FUZZ_CHECK(SignedIndex::normalise(entry.first) == entry.first, entry.first);
            FUZZ_CHECK(entry.first[0] != '/' && entry.first.compare(0, 3, "../") != 0, entry.first);
            FUZZ_CHECK(index.find(entry.first) == &entry.second, entry.first);
            FUZZ_CHECK(entry.second.sha256.size() == 64, entry.second.sha256);
            for (char c : entry.second.sha256)
                FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), entry.second.sha256);
        }
        // A date is given back in the form it was read from.
        for (const std::int64_t date : {index.date(), index.validUntil()}) {
            if (!date) continue;
            std::int64_t again = 0;
            FUZZ_CHECK(SignedIndex::parseDate(SignedIndex::formatDate(date), again) && again == date,
                       SignedIndex::formatDate(date));
        }
        // Each named origin is one line of text, an address or a path that
        // names itself and matches the others only both ways.
        for (const std::string& origin : index.origins()) {
            FUZZ_CHECK(!origin.empty(), origin);
            for (char c : origin) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, origin);
            FUZZ_CHECK(SourceTrust::sameSource(origin, origin), origin);
            for (const std::string& other : index.origins())
                FUZZ_CHECK(SourceTrust::sameSource(origin, other) == SourceTrust::sameSource(other, origin),
                           origin + " " + other);
        }
    } catch (const error&) {
    }
    fuzz::clear_log();
    return 0;
}
