#include "system/source_url.h"

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "system/source_address.h"
#include "tests/support/test_support.h"

namespace {
namespace source_url_test {

namespace {

std::string expand(std::string text, const std::string& root) {
    for (std::string::size_type p; (p = text.find('@')) != std::string::npos;) text.replace(p, 1, root);
    return text;
}

const char* const branch_file = "DEBUG: SourceUrl: process as local source, 'file://' proto specified.\n";
const char* const branch_proto =
    "DEBUG: SourceUrl: process as network source, 'http://' or 'ftp://' proto specified.\n";
const char* const branch_unix = "DEBUG: SourceUrl: process as local, '/' at begin is unix path.\n";
const char* const branch_windows =
    "DEBUG: SourceUrl: process as local, <drive> letter and ':\\' at begin, seems windows path.\n";
const char* const branch_exists = "DEBUG: SourceUrl: process as local because 'url' exist in filesystem.\n";
const char* const branch_hope = "DEBUG: SourceUrl: process as network with hope on success.\n";

// "@" stands for a temporary root holding srv/mirror/, srv/mirror2/,
// srv/file.inf3, root/mirror/ and root/a/b/; relative texts are taken in
// the directory `cwd` names.
struct Case {
    const char* source;
    const char* cwd;
    const char* url;
    bool local;
    const char* directory;
    const char* file;
    const char* branch;
};

const Case cases[] = {
    {"", "@/root", "", false, "/", "", nullptr},
    {"file://@/srv/mirror", "@/root", "@/srv/mirror/", true, "@/srv/mirror/", "", branch_file},
    {"./mirror/", "@/root", "@/root/mirror/", true, "@/root/mirror/", "", branch_exists},
    {"@/srv/mirror/../mirror2", "@/root", "@/srv/mirror/../mirror2/", true, "@/srv/mirror/../mirror2/", "",
     branch_unix},
    {"/no/such/dir/", "@/root", "/no/such/dir/", true, "/no/such/dir/", "", branch_unix},
    {"/no/such/file", "@/root", "/no/such/file", true, "/no/such/", "file", branch_unix},
    {"D:\\dist", "@/root", "D:\\dist", false, "/", "D:\\dist", branch_windows},
    {"https://host/x", "@/root", "https://host/x/", false, "https://host/x/", "", branch_hope},
    {"HTTP://host", "@/root", "HTTP://host/", false, "HTTP://host/", "", branch_hope},
    {"http://host/dir/products.inf3", "@/root", "http://host/dir/products.inf3", false, "http://host/dir/",
     "products.inf3", branch_proto},
    {"mirror/dist", "@/root", "http://mirror/dist/", false, "http://mirror/dist/", "", branch_hope},
    {"http://host", "@/root", "http://host/", false, "http://host/", "", branch_proto},
    {"ftp://host/pub/", "@/root", "ftp://host/pub/", false, "ftp://host/pub/", "", branch_proto},
    {"http://host/a/b.xml", "@/root", "http://host/a/b.xml/", false, "http://host/a/b.xml/", "", branch_proto},
    {"host.inf3", "@/root", "http://host.inf3/", false, "http://host.inf3/", "", branch_hope},
    {"http://", "@/root", "", false, "/", "", branch_proto},
    {"file://@/srv/missing", "@/root", "@/srv/missing", true, "@/srv/", "missing", branch_file},
    {".", "@/root", "@/root/", true, "@/root/", "", branch_exists},
    {"mirror", "@/root", "@/root/mirror/", true, "@/root/mirror/", "", branch_exists},
    {"a/./b", "@/root", "@/root/a/b/", true, "@/root/a/b/", "", branch_exists},
    {"@/srv//mirror", "@/root", "@/srv//mirror/", true, "@/srv//mirror/", "", branch_unix},
    {"@/srv/./mirror/.", "@/root", "@/srv/mirror/", true, "@/srv/mirror/", "", branch_unix},
    {"/../..@/srv/mirror", "@/root", "@/srv/mirror/", true, "@/srv/mirror/", "", branch_unix},
    {"@/srv/file.inf3", "@/root", "@/srv/file.inf3", true, "@/srv/", "file.inf3", branch_unix},
    {"file.inf3", "@/srv", "@/srv/file.inf3", true, "@/srv/", "file.inf3", branch_exists},
};

TEST(SourceUrl, NormalisesAndSplits) {
    testsupport::TempDir tmp;
    // The worked examples name absolute paths; make sure the machine has none
    // of the "missing" ones.
    ASSERT_FALSE(boost::filesystem::exists("/no/such/dir"));
    const std::string root = boost::filesystem::canonical(tmp.path()).string();
    for (const char* d : {"/srv/mirror", "/srv/mirror2", "/root/mirror", "/root/a/b"})
        boost::filesystem::create_directories(root + d);
    testsupport::write_file(root + "/srv/file.inf3", "<products/>");

    int status = testsupport::run_in_child([&] {
        Log::file_level = 3;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.source);
            CHILD_ASSERT(::chdir(expand(c.cwd, root).c_str()) == 0);
            Log::pending.str(std::string());
            const std::string source = expand(c.source, root);
            SourceUrl url(source);
            EXPECT_EQ(expand(c.url, root), url.url);
            EXPECT_EQ(c.local, url.isLocal());
            EXPECT_EQ(expand(c.directory, root), url.getDirectory());
            EXPECT_EQ(expand(c.file, root), url.getFileName());

            const std::string log = Log::pending.str();
            EXPECT_EQ(0u, log.find("SourceUrl: original source url is " + (source.empty() ? "~empty" : source) + "\n"));
            if (c.branch) {
                EXPECT_NE(std::string::npos, log.find(c.branch));
                EXPECT_NE(std::string::npos, log.find("SourceUrl: fixed url is " +
                                                      (url.url.empty() ? "~empty" : url.url) + "\n"));
            } else {
                EXPECT_EQ("SourceUrl: original source url is ~empty\n", log);
            }
        }
    });
    EXPECT_EQ(0, status);
}

TEST(SourceUrl, AssignmentReplacesTheValue) {
    SourceUrl url;
    EXPECT_EQ("", url.url);
    url = "http://first/dist";
    EXPECT_EQ("http://first/dist/", url.url);
    url = std::string("ftp://second");
    EXPECT_EQ("ftp://second/", url.url);
    SourceUrl copy = url;
    EXPECT_EQ("ftp://second/", copy.url);
}

// An address whose host part, as written up to its first '/', holds a
// '?' or '#' would reach another server than the one it seems to name,
// since the download ends the host part there; one holding a backslash is
// read apart by parsers. Either is refused, naming the character, never
// its password, and the source stays as it was; the same characters after
// the host part, or escaped in a password, are no fault.
TEST(SourceUrl, HostPartEndsWhereTheDownloadEndsIt) {
    const struct {
        const char* text;
        char bad;  // 0: taken
    } rows[] = {
        {"http://h.example#@other.example/s/", '#'},
        {"http://h.example?@other.example/s/", '?'},
        {"https://h.example\\@other.example/s/", '\\'},
        {"h.example#@other.example/s/", '#'},
        {"http://user:se#cret@other.example/s/", '#'},
        {"ftp://h.example?", '?'},
        {"http://user:se%23cret@other.example/s/", 0},
        {"http://other.example/s/?a@b#c@d/", 0},
        {"http://other.example/s#x/products.inf3", 0},
        {"/srv/a?b#c\\d/", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // A word without a scheme is judged as the address it is taken for.
        if (std::string(row.text).find("://") != std::string::npos) {
            EXPECT_EQ(source_address::authority_fault(row.text).empty(), row.bad == 0) << source_address::authority_fault(row.text);
        }
        SourceUrl url("http://before/");
        try {
            url = row.text;
            EXPECT_EQ(row.bad, 0);
        } catch (const error& e) {
            EXPECT_NE(row.bad, 0);
            EXPECT_TRUE(testsupport::contains(e.message(), std::string("is not a well-formed address: its host part "
                                                                       "holds '") + row.bad + "'"))
                << e.message();
            EXPECT_FALSE(testsupport::contains(e.message(), "cret")) << e.message();
            EXPECT_EQ(url.url, "http://before/");
        }
    }
}

} // namespace

}  // namespace source_url_test
}  // namespace
