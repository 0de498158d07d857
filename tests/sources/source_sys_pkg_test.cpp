// The installed FreeBSD packages: the name and version of a pkg_info word,
// and the reading of pkg_info's output from a stand-in pkg_info of the
// test's own, first on PATH, printing canned lines.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "sources/source_sys_pkg.h"
#include "tests/sources/system_sources.h"
#include "tests/support/test_support.h"

namespace {
namespace source_sys_pkg_test {

using namespace systest;

namespace {

class SourceSysPkgTest : public SystemSourceTest {};

TEST(SourceSysPkg, SplitsNameVersionRevisionAndEpoch) {
    const struct {
        const char* word;
        size_t versionAt;
        const char* proper;  // the version proper
        std::uint32_t epoch;
        std::uint64_t revision;
        const char* name;
        const char* versionText;
    } cases[] = {
        {"perl-5.8.8_1", 5, "5.8.8", 0, 1, "perl", "5.8.8-1"},
        {"php5-5.2.6_2,1", 5, "5.2.6", 1, 2, "php5", "1:5.2.6-2"},
        {"bash-static-3.2.25", 12, "3.2.25", 0, 0, "bash-static", "3.2.25-0"},
        {"p5-Foo-Bar-1.0,1", 11, "1.0", 1, 0, "p5-Foo-Bar", "1:1.0-0"},
        {"foo-1.0,0", 4, "1.0", 0, 0, "foo", "1.0-0"},
        // A ',' in front of the last '_' is not the epoch.
        {"foo-1.0,3_2", 4, "1.0,3", 0, 2, "foo", "1.0,3-2"},
        {"big-2_18446744073709551615,4294967295", 4, "2", 4294967295u, 18446744073709551615ull, "big",
         "4294967295:2-18446744073709551615"},
        {"over-2,99999999999", 5, "2", 4294967295u, 0, "over", "4294967295:2-0"},
    };
    Repository r;
    SourceSysPkg src(&r);
    for (const auto& c : cases) {
        const char* end = nullptr;
        std::uint32_t epoch = 7;
        std::uint64_t revision = 7;
        const char* version = src.split_version(c.word, &end, &epoch, &revision);
        EXPECT_EQ(static_cast<size_t>(version - c.word), c.versionAt) << c.word;
        EXPECT_EQ(std::string(version, end), c.proper) << c.word;
        EXPECT_EQ(epoch, c.epoch) << c.word;
        EXPECT_EQ(revision, c.revision) << c.word;
        EXPECT_EQ(src.split_version(c.word), version);
        std::string name, text;
        ASSERT_TRUE(src.parseWord(c.word, &name, &text)) << c.word;
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(text, c.versionText);
    }
    // Without a '-' the version is the whole text, and there is no name.
    const char* word = "nodash_3";
    EXPECT_EQ(src.split_version(word), word);
    std::string name, text;
    EXPECT_FALSE(src.parseWord(word, &name, &text));
    EXPECT_FALSE(src.parseWord("-1.0", &name, &text));
}

// A stand-in pkg_info that prints the file "out", counts its runs in
// "runs" and exits with the status in "status".
class FakePkgInfo {
public:
    FakePkgInfo() {
        prepend_path(dir.path());
        write_script(dir.file("pkg_info"), "echo run >> \"" + dir.file("runs") + "\"\ncat \"" + dir.file("out") +
                                               "\"\nexit $(cat \"" + dir.file("status") + "\")\n");
        print("");
        exitWith("0");
    }
    void print(const std::string& text) { testsupport::write_file(dir.file("out"), text); }
    void exitWith(const std::string& status) { testsupport::write_file(dir.file("status"), status); }
    size_t runs() { return testsupport::read_file(dir.file("runs")).size() / 4; }

    testsupport::TempDir dir;
};

const char* const examples =
    "perl-5.8.8_1        Practical Extraction and Report Language\n"
    "php5-5.2.6_2,1      PHP Scripting Language\n"
    "bash-static-3.2.25  The GNU Project's Bourne Again SHell\n"
    "p5-Foo-Bar-1.0,1\tA Perl module\n";

TEST_F(SourceSysPkgTest, ReadsEachLineOnce) {
    isolated([] {
        FakePkgInfo fake;
        std::string out = examples;
        // A line longer than any buffer is one package, not several.
        out += "longcomment-2.0_1 " + std::string(5000, 'x') + " not-a-package-9 " + std::string(5000, 'y') + "\n";
        // A line whose first byte is NUL, an empty line, a word without a version.
        out += std::string("\0ghost-1.0 hidden\n", 17);
        out += "\n   \nnoversion\n";
        out += "last-1.5";  // no line end
        fake.print(out);
        Repository r;
        SourceSysPkg src(&r);
        src.getFull();
        EXPECT_EQ(last_step(), "check_system_packages");
        EXPECT_EQ(fake.runs(), 1u);
        const struct {
            const char* name;
            const char* version;
        } expected[] = {{"perl", "5.8.8-1"},      {"php5", "1:5.2.6-2"},       {"bash-static", "3.2.25-0"},
                        {"p5-Foo-Bar", "1:1.0-0"}, {"longcomment", "2.0-1"}, {"last", "1.5-0"}};
        std::vector<Package*> got = packages_of(r, &src);
        ASSERT_EQ(got.size(), sizeof expected / sizeof expected[0]);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i]->getName().str(), expected[i].name);
            EXPECT_EQ(got[i]->getVersion()->toString(), expected[i].version);
            EXPECT_EQ(got[i]->getType(), 's');
            EXPECT_EQ(got[i]->getArch().str(), "");  // pkg_info tells no architecture
        }
        EXPECT_EQ(r.pkgList.size(), got.size());
        // The port revision is the release; the port epoch the epoch.
        EXPECT_TRUE(*find_package(r, "php5")->getVersion() > Version("5.2.7-1"));
    });
}

TEST_F(SourceSysPkgTest, ReloadReplacesThePackages) {
    isolated([] {
        FakePkgInfo fake;
        fake.print(examples);
        Repository r;
        SourceSysPkg src(&r);
        src.getBrief();
        fake.print("perl-5.10.1_2   Perl\nzsh-5.0  Z shell\n");
        src.reload();
        src.reload();
        EXPECT_EQ(fake.runs(), 3u);
        std::vector<Package*> got = packages_of(r, &src);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(version_of(find_package(r, "perl")), "5.10.1-2");
        EXPECT_NE(find_package(r, "zsh"), nullptr);
        EXPECT_EQ(r.pkgList.size(), 2u);
        EXPECT_TRUE(src.isBriefLoaded());
        EXPECT_FALSE(src.isFullLoaded());
    });
}

TEST_F(SourceSysPkgTest, ExitStatuses) {
    isolated([] {
        FakePkgInfo fake;
        const struct {
            const char* status;
            bool fails;
        } cases[] = {
            {"0", false}, {"1", false}, {"2", false}, {"126", true}, {"127", true},
        };
        for (const auto& c : cases) {
            fake.print("perl-5.8.8_1 Perl\n");
            fake.exitWith(c.status);
            Repository r;
            SourceSysPkg src(&r);
            try {
                src.getBrief();
                EXPECT_FALSE(c.fails) << c.status;
            } catch (const error& e) {
                EXPECT_TRUE(c.fails) << c.status << ": " << e.message();
                EXPECT_EQ(e.lines.back(), Messages::get("err_pkg_info_brief"));
                EXPECT_EQ(e.e_class, 4);
                EXPECT_EQ(e.e_rep, 1);
                EXPECT_EQ(e.e_sys, 1);
                EXPECT_EQ(e.e_supp, 2);
            }
            // What was printed is kept either way.
            EXPECT_EQ(packages_of(r, &src).size(), 1u) << c.status;
        }

        // Silent failure: an empty system, no error.
        fake.print("");
        fake.exitWith("1");
        Repository quiet;
        SourceSysPkg silent(&quiet);
        silent.getBrief();
        EXPECT_TRUE(quiet.pkgList.empty());

        // No pkg_info anywhere on PATH.
        ::setenv("PATH", fake.dir.file("nowhere").c_str(), 1);
        Repository none;
        SourceSysPkg missing(&none);
        try {
            missing.getBrief();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.lines.back(), Messages::get("err_pkg_info_brief"));
        }
        EXPECT_TRUE(none.pkgList.empty());
    });
}

// A version that cannot be made: the load fails with the context, and the
// packages read before stay.
TEST_F(SourceSysPkgTest, UnreadableVersionFailsTheLoad) {
    isolated([] {
        FakePkgInfo fake;
        fake.print("perl-5.8.8_1 Perl\nodd-_1 no version proper\nzsh-5.0 Z\n");
        Repository r;
        SourceSysPkg src(&r);
        try {
            src.getBrief();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            ASSERT_EQ(e.lines.size(), 2u);
            EXPECT_EQ(e.lines[0], Messages::get("err_empty_version"));
            EXPECT_EQ(e.lines[1], Messages::get("err_pkg_info_brief"));
        }
        EXPECT_EQ(packages_of(r, &src).size(), 1u);
    });
}

} // namespace

}  // namespace source_sys_pkg_test
}  // namespace
