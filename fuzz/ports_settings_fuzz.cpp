// The settings files of the FreeBSD ports configurator that come with the
// downloaded product ports: the first byte chooses the reader, the rest is
// its input.
//   0: the cleaning of an /etc/make.conf (old appended blocks removed)
//   1: the pkgtools configuration template with its PKG_SITES marker
//   2: a port's OPTIONS value (name, description, default triples)

#include <cctype>
#include <string>

#include "common/error.h"
#include "configurators/bsd_ports_configurator.h"
#include "fuzz/fuzz_support.h"

namespace {
const char* const block_marker = "## This is appended by Velocamp from Kestro for ";
const std::string array = "  PKG_SITES = [\n    'ftp://127.0.0.1/pub/',\n  ]\n";

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 3) {
        case 0: {
            const std::string cleaned = BSDPortsConfigurator::cleanMakeConf(input);
            FUZZ_CHECK(("\n" + cleaned).find("\n" + std::string(block_marker) + "\n") == std::string::npos,
                       "a block marker survived the cleaning");
            FUZZ_CHECK(BSDPortsConfigurator::cleanMakeConf(cleaned) == cleaned, "cleaning twice changed the text");
            FUZZ_CHECK(cleaned.size() <= input.size() + 1, "the cleaning added text");
            break;
        }
        case 1: {
            const std::string out = BSDPortsConfigurator::substitutePkgSites(input, array, "t");
            FUZZ_CHECK(count(out, array) >= 1, "the array is missing");
            FUZZ_CHECK(count(out, "TORVI_VELOCAMP_INSERT_POINT_FOR_PKG_SITES_ARRAY") == 0, "a marker survived");
            break;
        }
        default: {
            for (const auto& option : BSDPortsConfigurator::parseDefaultOptions(input, "/p")) {
                for (char c : option.second)
                    FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)), "a default kept upper case");
            }
            break;
        }
        }
    } catch (const error&) {
    }
    fuzz::clear_log();
    return 0;
}
