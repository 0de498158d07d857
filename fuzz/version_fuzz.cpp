// Version texts, RPM (Version) and Debian (DebVersion) order. The input is
// up to three texts separated by line feeds. Each order must be reflexive,
// antisymmetric and transitive on them; Debian texts that the comparison
// refuses are left out, as the class documents, and so are RPM texts whose
// version or release ends in a separator: the RPM segment rule is known not
// to be antisymmetric when one text has only separators left (the same
// results as RPM's own comparison).

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "fuzz/fuzz_support.h"
#include "packages/deb_version.h"
#include "packages/version.h"

namespace {

int sign(int v) {
    return (v > 0) - (v < 0);
}

std::vector<std::string> split(const uint8_t* data, size_t size) {
    std::vector<std::string> texts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            if (texts.size() == 3) break;
            texts.emplace_back();
        } else {
            texts.back() += static_cast<char>(data[i]);
        }
    }
    return texts;
}

template <class V>
std::vector<std::unique_ptr<Version>> make_all(const std::vector<std::string>& texts) {
    std::vector<std::unique_ptr<Version>> out;
    for (const std::string& t : texts) {
        try {
            out.emplace_back(new V(t));
        } catch (const error&) {
        }
    }
    return out;
}

std::string names(const Version& a, const Version& b) {
    return "'" + a.toString() + "' and '" + b.toString() + "'";
}

void check_order(const std::vector<std::unique_ptr<Version>>& v) {
    const size_t n = v.size();
    for (size_t i = 0; i < n; ++i) {
        FUZZ_CHECK(v[i]->compare(v[i].get()) == 0, "not equal to itself: '" + v[i]->toString() + "'");
        for (size_t j = 0; j < n; ++j) {
            int ij = sign(v[i]->compare(v[j].get()));
            int ji = sign(v[j]->compare(v[i].get()));
            FUZZ_CHECK(ij == -ji, "not antisymmetric: " + names(*v[i], *v[j]));
            for (size_t k = 0; k < n; ++k) {
                int jk = sign(v[j]->compare(v[k].get()));
                int ik = sign(v[i]->compare(v[k].get()));
                if (ij <= 0 && jk <= 0) {
                    FUZZ_CHECK(ik <= 0, "not transitive: " + names(*v[i], *v[j]) + " and '" + v[k]->toString() + "'");
                    if (ij < 0 || jk < 0)
                        FUZZ_CHECK(ik < 0, "not transitive: " + names(*v[i], *v[j]) + " and '" + v[k]->toString() + "'");
                }
            }
        }
    }
}

bool ends_in_separator(const std::string& text) {
    if (text.empty()) return false;
    const unsigned char c = static_cast<unsigned char>(text.back());
    return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

bool outside_rpm_order(const Version& v) {
    return ends_in_separator(v.version) || ends_in_separator(v.release);
}

bool refused_by_debian_order(const Version& v) {
    DebVersionParts parts;
    const std::string text = v.toString();
    return text == "<unknown>" || parseDebVersion(parts, text.c_str()) != nullptr || !isInformative(parts);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> texts = split(data, size);

    std::vector<std::unique_ptr<Version>> rpm;
    for (auto& v : make_all<Version>(texts)) {
        if (!outside_rpm_order(*v)) rpm.push_back(std::move(v));
    }
    check_order(rpm);

    std::vector<std::unique_ptr<Version>> deb = make_all<DebVersion>(texts);
    std::vector<std::unique_ptr<Version>> comparable;
    for (auto& v : deb) {
        if (!refused_by_debian_order(*v)) comparable.push_back(std::move(v));
    }
    check_order(comparable);
    fuzz::clear_log();
    return 0;
}
