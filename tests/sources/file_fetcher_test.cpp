#include "messages/messages.h"
#include "sources/file_fetcher.h"
#include "system/digest.h"
#include "tests/sources/fixture.h"

namespace {
namespace file_fetcher_test {

namespace {

using testsupport::expect_error;
using testsupport::formatted;
using testsupport::read_file;

class FileFetcherTest : public NetTest {
protected:
    FileFetcher network() { return FileFetcher(SourceUrl(http().base() + "files/"), target); }
    FileFetcher local() { return FileFetcher(SourceUrl(served), target); }
    static std::string md5_of(const std::string& text) {
        testsupport::TempDir d;
        testsupport::write_file(d.file("f"), text);
        return md5_file_string(d.file("f"));
    }
    static std::string upper(std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
};

TEST_F(FileFetcherTest, LocalSourceIsUsedInPlace) {
    ::mkdir((served + "/dir").c_str(), 0755);
    serve("dir/a.txt", "local");
    FileFetcher f = local();
    f.addSubdir("");
    f.addSubdir("dir");
    EXPECT_EQ(f.getSubdirs(), "dir/");
    EXPECT_EQ(f.getFile("a.txt", ""), served + "/dir/a.txt");
    EXPECT_EQ(f.getFile("a.txt", upper(md5_of("local"))), served + "/dir/a.txt");
    expect_error([&] { f.getFile("a.txt", md5_of("other")); }, formatted("err_mk5check", served + "/dir/a.txt"), 4,
                 1, 1, 2);
    expect_error([&] { f.getFile("missing.txt", ""); }, formatted("err_misfile", served + "/dir/missing.txt"), 4, 2,
                 1, 1);
    expect_error([&] { local().getFile("", ""); }, formatted("err_misfile", served + "/"), 4, 2, 1, 1);
    EXPECT_EQ(read_file(target + "/dir/a.txt"), "");
}

TEST_F(FileFetcherTest, NetworkFileIsDownloadedWithProgress) {
    serve("pkg.rpm", std::string(5000, 'p'));
    const std::string path = network().getFile("pkg.rpm", md5_of(std::string(5000, 'p')));
    EXPECT_EQ(path, target + "/pkg.rpm");
    EXPECT_EQ(read_file(path), std::string(5000, 'p'));
    EXPECT_EQ(Log::summary.str(), Messages::get("download_file") + "pkg.rpm: 100% " + Messages::get("download_done") + "\n");
    EXPECT_EQ(requests("/files/pkg.rpm"), 1);
}

TEST_F(FileFetcherTest, CacheWithTheRightSumIsReused) {
    serve("pkg.rpm", "server copy");
    testsupport::write_file(target + "/pkg.rpm", "cached copy");
    for (bool quiet : {false, true}) {
        Log::summary.str("");
        FileFetcher f = network();
        f.quiet = quiet;
        // Upper-case digits name the same sum.
        EXPECT_EQ(f.getFile("pkg.rpm", upper(md5_of("cached copy"))), target + "/pkg.rpm");
        const std::string completed = Messages::get("download_completed") + "\n";
        EXPECT_EQ(Log::summary.str(), quiet ? completed : Messages::get("download_file") + "pkg.rpm: " + completed);
    }
    EXPECT_EQ(read_file(target + "/pkg.rpm"), "cached copy");
    EXPECT_EQ(total_requests(), 0);
}

TEST_F(FileFetcherTest, WrongCacheIsDownloadedAgain) {
    serve("pkg.rpm", "server copy");
    testsupport::write_file(target + "/pkg.rpm", "stale copy that is longer");
    FileFetcher f = network();
    f.quiet = true;
    EXPECT_EQ(f.getFile("pkg.rpm", md5_of("server copy")), target + "/pkg.rpm");
    EXPECT_EQ(read_file(target + "/pkg.rpm"), "server copy");
    EXPECT_EQ(Log::summary.str(), "");

    // Without a sum the cache is never trusted.
    testsupport::write_file(target + "/pkg.rpm", "stale");
    f.getFile("pkg.rpm", "");
    EXPECT_EQ(read_file(target + "/pkg.rpm"), "server copy");

    // A server copy with another sum is kept but refused.
    expect_error([&] { f.getFile("pkg.rpm", md5_of("expected")); }, formatted("err_mk5check", target + "/pkg.rpm"), 4,
                 1, 1, 2);
    EXPECT_EQ(read_file(target + "/pkg.rpm"), "server copy");
    EXPECT_EQ(requests("/files/pkg.rpm"), 3);
}

TEST_F(FileFetcherTest, SpecialCharactersAreReplacedOnlyLocally) {
    serve("x:y?z", "colon");
    serve("x:y", "another file");
    FileFetcher f = network();
    f.quiet = true;
    EXPECT_EQ(f.getFile("x:y?z", ""), target + "/x_y_z");
    EXPECT_EQ(read_file(target + "/x_y_z"), "colon");
    EXPECT_EQ(requests("/files/x:y%3Fz"), 1);

    serve("a*b|c", "star");
    EXPECT_EQ(read_file(f.getFile("a*b|c", "")), "star");
    EXPECT_EQ(read_file(target + "/a_b_c"), "star");
}

// A file name is sent as a path: a "?" does not start a query, a "#" no
// fragment, a "%" no code and a blank does not end the request line.
TEST_F(FileFetcherTest, NamesReachTheServerAsTheirOwnPath) {
    ::mkdir((served + "/sub dir").c_str(), 0755);
    const struct {
        const char* name;
        const char* requested;
        const char* decoy;  // the file an unencoded request would reach, or null
    } cases[] = {
        {"pkg-1.0?.rpm", "/files/pkg-1.0%3F.rpm", "pkg-1.0"},
        {"pkg#2.rpm", "/files/pkg%232.rpm", "pkg"},
        {"100%41.rpm", "/files/100%2541.rpm", "100A.rpm"},
        {"with blank.rpm", "/files/with%20blank.rpm", nullptr},
        {"sub dir/a+b~c.deb", "/files/sub%20dir/a+b~c.deb", nullptr},
    };
    FileFetcher f = network();
    f.quiet = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.name, std::string("right ") + c.name);
        if (c.decoy) serve(c.decoy, "wrong file");
        const std::string path = f.getFile(c.name, md5_of(std::string("right ") + c.name));
        EXPECT_EQ(read_file(path), std::string("right ") + c.name);
        EXPECT_EQ(requests(c.requested), 1);
    }
}

TEST_F(FileFetcherTest, NamesLeavingTheDirectoryAreRefused) {
    serve("inside", "in");
    ::mkdir((served + "/sub").c_str(), 0755);
    ::mkdir((served + "/a").c_str(), 0755);
    struct Case {
        std::string subdir, name;
        bool refused;
    } cases[] = {
        {"", "../outside", true},  {"", "a/../../outside", true}, {"", "/etc/passwd", true},
        {"sub", "../../outside", true}, {"sub/..", "../outside", true}, {"sub", "../inside", false},
        {"", "a/./../inside", false},
    };
    for (const Case& c : cases) {
        for (bool is_local : {true, false}) {
            SCOPED_TRACE(c.subdir + " " + c.name + (is_local ? " local" : " network"));
            FileFetcher f = is_local ? local() : network();
            f.quiet = true;
            f.addSubdir(c.subdir);
            const std::string relative = f.getSubdirs() + c.name;
            if (c.refused) {
                expect_error([&] { f.getFile(c.name, ""); }, formatted("err_fetch_name", relative), 1, 1, 1, 2);
            } else {
                EXPECT_EQ(read_file(f.getFile(c.name, "")), "in");
            }
        }
    }
    EXPECT_EQ(total_requests(), 2);
}

TEST_F(FileFetcherTest, EmptyNameFromTheNetworkNamesTheTargetDirectory) {
    FileFetcher f = network();
    f.quiet = true;
    expect_error([&] { f.getFile("", ""); }, formatted("err_filewrite1", target + "/", std::strerror(EISDIR)), 4, 1, 1,
                 2);
}

TEST_F(FileFetcherTest, DownloadErrorsPassUnchanged) {
    FileFetcher f = network();
    f.quiet = true;
    try {
        f.getFile("missing", "");
        ADD_FAILURE() << "no error";
    } catch (const http_error& e) {
        EXPECT_EQ(e.code, 404);
        EXPECT_EQ(e.lines.size(), 1u);
    }
}

// A download that fails ends its progress line before the failure is told.
TEST_F(FileFetcherTest, FailedDownloadEndsItsProgressLine) {
    Log::summary.str("");
    try {
        network().getFile("missing", "");
        ADD_FAILURE() << "no error";
    } catch (const http_error& e) {
        EXPECT_EQ(e.code, 404);
    }
    EXPECT_EQ(Log::summary.str(), Messages::get("download_file") + "missing: \n");
}

TEST_F(FileFetcherTest, CredentialsReachTheServer) {
    serve("file", "guarded");
    FileFetcher f(SourceUrl(http().base() + "auth/"), target);
    f.quiet = true;
    f.user = "user";
    f.password = "secret";
    EXPECT_EQ(read_file(f.getFile("file", "")), "guarded");
    EXPECT_EQ(logged().find("secret"), std::string::npos);
}

} // namespace

}  // namespace file_fetcher_test
}  // namespace
