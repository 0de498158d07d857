#ifndef QV_TESTS_PACKAGES_RESOLVER_FIXTURE_H
#define QV_TESTS_PACKAGES_RESOLVER_FIXTURE_H

// Small repositories for the resolver tests, made from package-cache
// records. The records are read one by one onto the heap, so a test can lay
// the heap out in two ways and check that the resolver's results do not
// depend on where the records happen to lie.

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packages/package.h"
#include "packages/repository.h"

namespace testtools {

// One package-cache record: name, [epoch:]version-release, then tagged
// lines (R:, P:, C:, O:, s:, and m:/5: after a file provide).
inline std::string rec(const std::string& name, const std::string& version,
                       std::initializer_list<const char*> lines = {}, const std::string& arch = "noarch") {
    std::string v = version, epoch, release;
    size_t colon = v.find(':');
    if (colon != std::string::npos) {
        epoch = v.substr(0, colon);
        v.erase(0, colon + 1);
    }
    size_t dash = v.rfind('-');
    if (dash != std::string::npos) {
        release = v.substr(dash + 1);
        v.erase(dash);
    }
    std::string text = "F:" + name + "-" + version + "." + arch + ".rpm\nN:" + name + "\n";
    if (!epoch.empty()) text += "E:" + epoch + "\n";
    text += "V:" + v + "\nL:" + release + "\nA:" + arch + "\n";
    for (const char* l : lines) text += std::string(l) + "\n";
    return text + "X:\n";
}

enum class Layout {
    plain,     // records where the heap puts them
    reversed,  // each record below the one made before it
};

// While one lives, allocations through operator new come from a private
// pool from its top down, so objects made later lie at lower addresses
// (see heap_layout_test.cpp). One thread only.
class DescendingHeap {
public:
    DescendingHeap();
    ~DescendingHeap();
    DescendingHeap(const DescendingHeap&) = delete;
    DescendingHeap& operator=(const DescendingHeap&) = delete;

private:
    bool saved_;
};

inline const char* layoutName(Layout layout) { return layout == Layout::plain ? "plain" : "reversed"; }

// A repository that owns the records it was loaded with.
class RepoFixture {
public:
    explicit RepoFixture(Layout layout = Layout::plain) : layout_(layout) {}
    ~RepoFixture() {
        repo.reset();
        records_.clear();
    }
    RepoFixture(const RepoFixture&) = delete;
    RepoFixture& operator=(const RepoFixture&) = delete;

    // Reads the records of `text`, each given `type`, into the repository.
    void load(const std::string& text, Package::type_t type = 'u') {
        std::string copy = text;
        FILE* f = fmemopen(&copy[0], copy.size(), "r");
        std::unique_ptr<DescendingHeap> descending(layout_ == Layout::reversed ? new DescendingHeap : nullptr);
        int lines = 0;
        for (;;) {
            int c = getc(f);
            if (c == EOF) break;
            if (c == ' ' || c == '\n' || c == '\t') continue;
            ungetc(c, f);
            Package* p = Package::createFromCache(f, &lines);
            p->setType(type);
            records_.emplace_back(p);
            repo->addPackage(p, nullptr);
        }
        fclose(f);
    }

    // The package of that name, version text and architecture (any when
    // empty); the first one loaded.
    Package* get(const std::string& name, const std::string& version = "", const std::string& arch = "") const {
        for (Package* p : repo->pkgList) {
            if (name != p->getName().c_str()) continue;
            if (!version.empty() && p->getVersion()->toString() != version) continue;
            if (!arch.empty() && arch != p->getArch().c_str()) continue;
            return p;
        }
        ADD_FAILURE() << "no package " << name << " " << version << " " << arch;
        return nullptr;
    }
    // Links the requirements and builds the names cache, so that what a
    // test logs afterwards holds no cache rebuild.
    void settle() {
        repo->resolveRequires();
        repo->findByName(InternedString(std::string("")));
    }

    // The n-th record loaded.
    Package* at(std::size_t n) const { return records_.at(n).get(); }

    std::unique_ptr<Repository> repo{new Repository};

private:
    Layout layout_;
    std::vector<std::unique_ptr<Package>> records_;
};

// A log text with the object addresses it names blotted out.
inline std::string withoutAddresses(const std::string& text) {
    static const std::regex address("0x[0-9a-f]+");
    return std::regex_replace(text, address, "0x@");
}

template <typename T>
std::string printed(const T& item) {
    std::ostringstream out;
    item.print(out);
    return out.str();
}

} // namespace testtools

#endif
