// The additional source types per system and the additional sources the
// options hold.

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/add_sources_reporter.h"
#include "system/opsys.h"
#include "tests/app/answer_fixture.h"

namespace {
namespace add_sources_reporter_test {

namespace {

const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

TEST(AddSourceTypesReporter, PerVendor) {
    SKIP_UNLESS_ISOLATED();
    const std::string header = "Typename        Type of URL     Authentification    \n";
    const std::string rows = "repomd          network         possible            \n"
                             "directory       local           impossible          \n";
    const std::string listed = decl + "<velocamp status=\"ok\"><sources>"
                                      "<source type=\"repomd\" url_type=\"network\" auth=\"possible\" />"
                                      "<source type=\"directory\" url_type=\"local\" auth=\"impossible\" />"
                                      "</sources></velocamp>\n";
    const std::string none = decl + "<velocamp status=\"ok\"><sources /></velocamp>\n";
    const struct {
        const char* vendor;
        bool listsTypes;
    } cases[] = {{"CentOS", true},   {"RedHat", true}, {"SuSE", true},    {"CloudLinux", true},
                 {"Debian", false},  {"Ubuntu", false}, {"FreeBSD", false}, {"MacOS", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendor);
        for (const bool xml : {false, true}) {
            answers::with_options(xml ? std::vector<std::string>{"--enable-xml-output"} : std::vector<std::string>{},
                                  [&] {
                                      Opsys::override_os_vendor = c.vendor;
                                      const answers::Answer a = answers::capture(AddSourceTypesReporter());
                                      if (xml)
                                          EXPECT_EQ(a.out, c.listsTypes ? listed : none);
                                      else
                                          EXPECT_EQ(a.out, header + (c.listsTypes ? rows : ""));
                                      EXPECT_EQ(a.err, "");
                                  });
        }
    }
}

TEST(AddSourcesReporter, SourcesOfTheOptions) {
    SKIP_UNLESS_ISOLATED();
    const std::vector<std::string> sources = {
        "--add-source", "repomd,10,http://mirror.example/centos/7/",
        "--add-source", "directory,999,/srv/repo/",
        "--add-source", "repomd,5,https://bob:hunter2@private.example/repo/,bob,QV_TEST_SOURCE_PASSWORD",
        "--add-source", "repomd-with-a-long-name,1,http://a/"};
    const struct {
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        {{}, "Type            Priority        URL             \n"},
        {sources,
         "Type            Priority        URL             \n"
         "repomd          10              http://mirror.example/centos/7/\n"
         "directory       999             /srv/repo/      \n"
         "repomd          5               https://bob:***@private.example/repo/\n"
         "repomd-with-a-long-name1               http://a/       \n"},
        {{"--enable-xml-output"}, decl + "<velocamp status=\"ok\"><sources /></velocamp>\n"},
        {[&] {
             std::vector<std::string> w = sources;
             w.push_back("--enable-xml-output");
             return w;
         }(),
         decl + "<velocamp status=\"ok\"><sources>"
                "<source type=\"repomd\" priority=\"10\" url=\"http://mirror.example/centos/7/\" />"
                "<source type=\"directory\" priority=\"999\" url=\"/srv/repo/\" />"
                "<source type=\"repomd\" priority=\"5\" url=\"https://bob:***@private.example/repo/\" />"
                "<source type=\"repomd-with-a-long-name\" priority=\"1\" url=\"http://a/\" />"
                "</sources></velocamp>\n"},
    };
    for (const auto& c : cases) {
        const int status = optest::run_with_home([&] {
            ::setenv("QV_TEST_SOURCE_PASSWORD", "s3cret-pw", 1);
            optest::Args args(c.words);
            save_arguments(args.argc(), args.argv());
            ReportSettings::xml_output = false;
            const Options& options = Options::instance();
            ASSERT_EQ(options.additionalSources.size(), c.words.size() > 1 ? 4u : 0u);
            const answers::Answer a = answers::capture(AddSourcesReporter(&options.additionalSources));
            EXPECT_EQ(a.out, c.out);
            EXPECT_EQ(a.out.find("s3cret-pw"), std::string::npos);
            EXPECT_EQ(a.out.find("hunter2"), std::string::npos);
            EXPECT_EQ(a.err, "");
        });
        EXPECT_EQ(status, 0);
    }

    std::ostringstream out;
    testsupport::expect_error([&] { AddSourcesReporter(nullptr).put(out); },
                              "Try of use NULL pointer: ../common/checked_pointer:27", 3, 1, 0, 3);
    EXPECT_EQ(out.str(), "");
}

} // namespace

}  // namespace add_sources_reporter_test
}  // namespace
