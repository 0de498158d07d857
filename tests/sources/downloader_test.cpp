#include <gtest/gtest.h>

#include "common/log.h"
#include "messages/messages.h"
#include "sources/downloader.h"
#include "system/fileops.h"
#include "tests/support/test_support.h"

namespace {
namespace downloader_test {

namespace {

class Probe : public Downloader {
public:
    using Downloader::Downloader;
    void download() override {}
    const std::vector<std::string>& bases() const { return sources; }
    progress_callback callback() const { return progress; }
};

TEST(Downloader, AddSourceEndsEveryBaseWithASlash) {
    Probe d("out", "x");
    for (const char* url : {"http://h/a", "http://h/b/", ""}) d.addSource(url);
    EXPECT_EQ(d.bases(), (std::vector<std::string>{"http://h/a/", "http://h/b/", "/"}));
}

TEST(Downloader, CreatesTheDirectoryOfTheLocalFile) {
    testsupport::TempDir dir;
    Probe d(dir.file("a/b/c/file"), "x");
    EXPECT_TRUE(fileops::is_directory(dir.file("a/b/c")));

    testsupport::write_file(dir.file("plain"), "");
    try {
        Probe bad(dir.file("plain/sub/file"), "x");
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.lines.back(), (message_format("err_download_mkdir") % dir.file("plain/sub")).str());
        EXPECT_EQ(e.lines.size(), 2u);
        EXPECT_EQ(e.e_class, 4);
    }
}

TEST(Downloader, ProgressMarksOncePerTensDigit) {
    const std::string done = "100% " + Messages::get("download_done") + "\n";
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> calls;  // (total, done)
        std::string printed;
    } cases[] = {
        {{{100, 14}, {100, 27}, {100, 31}, {100, 45}, {100, 58}, {100, 62}, {100, 79}, {100, 80}, {100, 96},
          {100, 100}},
         "14%..27%..31%..45%..58%..62%..79%..80%..96%.." + done},
        {{{100, 5}, {100, 9}, {100, 10}, {100, 10}, {100, 19}, {100, 20}}, "10%..20%.."},
        {{{100, 100}, {100, 100}}, done},
        {{{0, 50}, {100, 0}}, ""},
        {{{3000000000u, 1500000000u}}, "50%.."},
    };
    for (const Case& c : cases) {
        Probe d("out", "x");
        d.enableProgress();
        ASSERT_EQ(d.callback(), &Downloader::printProgress);
        Log::summary.str("");
        for (const auto& call : c.calls) EXPECT_EQ(d.callback()(call.first, call.second), 0);
        EXPECT_EQ(Log::summary.str(), c.printed);
    }
}

TEST(Downloader, NoProgressUnlessEnabled) {
    Probe d("out", "x");
    EXPECT_EQ(d.callback(), nullptr);
}

TEST(Downloader, ProxySettingsAreProcessWide) {
    Downloader::setProxy("proxy.example", 3128);
    Downloader::setProxyAuth("u", "p");
    EXPECT_EQ(Downloader::getProxy().host, "proxy.example");
    EXPECT_EQ(Downloader::getProxy().port, 3128);
    EXPECT_EQ(Downloader::getProxy().user, "u");
    EXPECT_EQ(Downloader::getProxy().password, "p");
    Downloader::setProxy("", 0);
    Downloader::setProxyAuth("", "");
}

TEST(Downloader, UrlWithoutPassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:pw@host/a", "http://user:***@host/a"},
        {"ftp://user:p@ss:w@host:21/x", "ftp://user:***@host:21/x"},
        {"http://token@host/a", "http://***@host/a"},
        {"http://host/a@b:c", "http://host/a@b:c"},
        {"http://host:80/", "http://host:80/"},
        {"/local/path", "/local/path"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url_without_password(c.first), c.second) << c.first;
}

} // namespace

}  // namespace downloader_test
}  // namespace
