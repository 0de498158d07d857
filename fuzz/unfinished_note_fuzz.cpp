// The note of the installations whose last steps were not run, read back
// as the installer reads the file: every release, component and package it
// gives is one printable word (no blank or control character of any kind,
// a vertical tab or a form feed among them), each release once, and the
// note written of them (the patches its installation applied too) reads
// back the same.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "installers/unfinished_steps.h"

namespace {

bool plain(const std::string& word) {
    if (word.empty()) return false;
    for (char c : word)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::vector<unfinished_steps::noted_t> lines = unfinished_steps::parse(input);
    for (size_t i = 0; i < lines.size(); ++i) {
        const unfinished_steps::noted_t& line = lines[i];
        FUZZ_CHECK(plain(line.release) && line.release[0] != '+', line.release);
        for (size_t j = 0; j < i; ++j) FUZZ_CHECK(lines[j].release != line.release, line.release);
        for (const std::string& name : line.components) FUZZ_CHECK(plain(name) && name[0] != '+', name);
        for (const unfinished_steps::package_t& p : line.packages) {
            FUZZ_CHECK(plain(p.first) && p.first.find('=') == std::string::npos, p.first);
            FUZZ_CHECK(p.second.empty() || plain(p.second), p.second);
        }
    }
    const std::string text = unfinished_steps::format(lines);
    const std::vector<unfinished_steps::noted_t> again = unfinished_steps::parse(text);
    FUZZ_CHECK(again.size() == lines.size(), text);
    for (size_t i = 0; i < again.size() && i < lines.size(); ++i) {
        FUZZ_CHECK(again[i].release == lines[i].release, text);
        FUZZ_CHECK(again[i].components == lines[i].components, text);
        FUZZ_CHECK(again[i].packages == lines[i].packages, text);
        FUZZ_CHECK(again[i].patched == lines[i].patched, text);
    }
    FUZZ_CHECK(unfinished_steps::format(again) == text, text);
    fuzz::clear_log();
    return 0;
}
