// The packages answer: entries of a resolved list against installed
// packages, their order, the numbered text and the grouped XML with counts
// and byte totals.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/packages_reporter.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "packages/version.h"
#include "tests/app/answer_fixture.h"

namespace {
namespace packages_reporter_test {

namespace {

struct Pkg {
    char kind;  // 's' installed, 'u' update source, 'b' build, 'd' dummy
    std::string name;
    std::string version;
    std::string extra;  // further record lines ("P:kernel\n", "O:old\n")
    std::int64_t size;
};

// A repository of the records, and the list of the packages that are not
// installed, in the order given.
struct Resolved {
    explicit Resolved(const std::vector<Pkg>& packages) {
        for (const Pkg& p : packages) {
            std::string text = "F:" + p.name + "-" + p.version + "-1.x86_64.rpm\nN:" + p.name + "\nV:" + p.version +
                               "\nL:1\nA:x86_64\ns:" + std::to_string(p.size) + "\nP:" + p.name + "\n" + p.extra + "X:\n";
            FILE* f = fmemopen(&text[0], text.size(), "r");
            repository.addFromCache(f, p.kind, Repository::dups_append, nullptr);
            std::fclose(f);
            if (p.kind == 's') continue;
            for (const Package* q : repository.findByName(InternedString(p.name)))
                if (q->getType() == p.kind && q->getVersion()->version == p.version &&
                    std::find(list.begin(), list.end(), q) == list.end())
                    list.push_back(q);
        }
    }

    Repository repository;
    cpkgs_t list;
};

const std::int64_t GiB = 1024 * 1024 * 1024;

const std::vector<Pkg> mixed = {
    {'s', "torvi-panel", "1.0", "", 100},
    {'s', "old-mailer", "2.0", "", 100},
    {'s', "old-both", "1.0", "", 100},
    {'s', "old-x", "1.0", "", 100},
    {'s', "kernel", "5.0", "", 100},
    {'s', "torvi-web", "10.0", "", 100},
    {'u', "zlib", "1.3", "", 300},
    {'u', "torvi-panel", "1.1", "", 2000},
    {'u', "new-mailer", "3.0", "O:old-mailer\n", 400},
    {'u', "kernel", "5.1", "", 50000},
    {'u', "old-both", "1.1", "", 10},
    {'u', "new-both", "2.0", "O:old-both\n", 10},
    {'b', "torvi-web", "10.1", "", 7000},
    {'b', "torvi-core", "10.1", "O:old-x\n", 8000},
    {'b', "zlib", "1.2", "", 20},
    {'d', "remove-old-x", "1", "O:old-x\n", 0},
    {'d', "need-kernel", "1", "P:kernel\n", 0},
    {'d', "need-panel", "1", "", 0},
};

TEST(PackagesReporter, AnswersOfResolvedLists) {
    SKIP_UNLESS_ISOLATED();
    const struct {
        const char* expected;
        std::vector<Pkg> packages;
    } fixtures[] = {
        {"packages_mixed", mixed},
        {"packages_empty", {}},
        {"packages_kernel_dummy", {{'d', "need-kernel", "1", "P:kernel\n", 0}}},
        {"packages_large", {{'u', "texlive-full", "2023", "", GiB + GiB / 2}, {'u', "texlive-doc", "2023", "", GiB + GiB / 2},
                            {'b', "torvi-media", "10.1", "", GiB + GiB / 2}}},
    };
    for (const auto& f : fixtures) {
        for (const bool xml : {false, true}) {
            const std::string name = std::string(f.expected) + (xml ? ".xml" : ".txt");
            SCOPED_TRACE(name);
            answers::with_options(xml ? std::vector<std::string>{"--show-packages", "--enable-xml-output"}
                                      : std::vector<std::string>{"--show-packages"},
                                  [&] {
                                      Resolved r(f.packages);
                                      const answers::Answer a =
                                          answers::capture(PackagesReporter(&r.list, &r.repository));
                                      answers::expect_answer(name, a.out);
                                      EXPECT_EQ(a.err, "");
                                  });
        }
    }
}

// Line numbers fill a field of three under the stream's alignment; from
// 1000 on they are written whole.
TEST(PackagesReporter, NumbersOfLongLists) {
    std::vector<Pkg> packages;
    for (int i = 1; i <= 1000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "p%04d", i);
        packages.push_back({'u', name, "1", "", 1});
    }
    Resolved r(packages);
    const std::string out = answers::capture(PackagesReporter(&r.list, &r.repository)).out;
    EXPECT_EQ(out.find("  1. [I] p0001-1-1.x86_64\n"), 0u) << out.substr(0, 80);
    EXPECT_NE(out.find("\n  9. [I] p0009-1-1.x86_64\n 10. [I] p0010-1-1.x86_64\n"), std::string::npos);
    EXPECT_NE(out.find("\n 99. [I] p0099-1-1.x86_64\n100. [I] p0100-1-1.x86_64\n"), std::string::npos);
    EXPECT_NE(out.find("\n999. [I] p0999-1-1.x86_64\n1000. [I] p1000-1-1.x86_64\n"), std::string::npos);
    EXPECT_EQ(out.find(Messages::get("packages_no_reqpackages")), std::string::npos);

    // Left alignment left on the stream by an earlier answer is kept.
    std::ostringstream left;
    left << std::left;
    cpkgs_t one(r.list.begin(), r.list.begin() + 1);
    PackagesReporter(&one, &r.repository).put(left);
    EXPECT_EQ(left.str(), "1  . [I] p0001-1-1.x86_64\n");
}

TEST(PackagesReporter, EntriesAndTheirOrder) {
    Resolved r(mixed);
    std::vector<PackagesReporter::pkgentry> entries;
    PackagesReporter::addInstallEntries(&r.list, &r.repository, entries);
    PackagesReporter::addRemoveEntries(&r.list, &r.repository, entries);
    std::string got;
    for (const auto& e : entries)
        got += std::string(e.package->getName().c_str()) + ":" + std::to_string(e.action) + ":" +
               static_cast<char>(e.package->getType()) + " ";
    // A dummy that obsoletes is passed over; an installed package of the
    // same name in the list makes no removal; one obsoleted twice is
    // removed twice.
    EXPECT_EQ(got,
              "zlib:0:u torvi-panel:1:u new-mailer:0:u kernel:1:u old-both:1:u new-both:0:u torvi-web:1:b torvi-core:0:b "
              "zlib:0:b need-kernel:0:d need-panel:0:d old-mailer:2:s old-x:2:s old-x:2:s ");

    std::ostringstream out;
    testsupport::expect_error([&] { PackagesReporter(&r.list, nullptr).put(out); },
                              "Try of use NULL pointer: ../common/checked_pointer:23", 3, 1, 0, 3);
    EXPECT_EQ(out.str(), "");
}

} // namespace

}  // namespace packages_reporter_test
}  // namespace
