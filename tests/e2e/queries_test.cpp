// Every query, as text and as XML, over a directory source and over
// loopback HTTP, byte for byte against the golden files. The answers are
// the same for both sources; the only thing normalised is the source
// itself (its directory or URL becomes "@SOURCE@", the server's port
// "@PORT@"), should an answer ever name it. apt's files stay as they were.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/run_fixture.h"
#include "tests/e2e/root.h"

namespace {
namespace queries_test {

namespace {

struct Query {
    const char* name;                // golden files <name>.txt and <name>.xml
    std::vector<std::string> words;  // after --source
    bool torviInstalled;             // torvi-core 10.0-1 in dpkg's database
    bool configures;                 // answered after apt was prepared
};

// Names the case in test listings.
void PrintTo(const Query& row, std::ostream* os) { *os << row.name; }


const std::vector<Query> queries = {
    {"show_all_releases", {"--show-all-releases"}, false, false},
    {"show_releases", {"--show-releases"}, true, true},
    {"show_os_list", {"--select-release-id", "torvi-10.1", "--show-os-list"}, false, false},
    {"show_installation_types", {"--select-release-id", "torvi-10.1", "--show-installation-types"}, false, false},
    {"show_components", {"--select-release-id", "torvi-10.1", "--show-components"}, false, true},
    {"show_packages",
     {"--select-product-id", "torvi", "--select-release-id", "torvi-10.1", "--installation-type", "Typical",
      "--show-packages"},
     false, true},
    {"check_updates", {"--check-updates"}, true, true},
};

std::string normalised(const e2e::Root& root, std::string text) {
    text = e2e::replaced(text, root.source(), "@SOURCE@");
    if (root.port() != 0) text = e2e::replaced(text, "127.0.0.1:" + std::to_string(root.port()), "127.0.0.1:@PORT@");
    return text;
}

class Queries : public ::testing::TestWithParam<std::tuple<Query, bool>> {};

TEST_P(Queries, AnswerAsTheGoldenFiles) {
    const Query& query = std::get<0>(GetParam());
    e2e::Options options;
    options.http = std::get<1>(GetParam());
    if (query.torviInstalled) options.system = [] { runs::installDpkgRecord("torvi-core", "10.0-1"); };
    E2E_ROOT(options, [&](e2e::Root& root) {
        for (const bool xml : {false, true}) {
            SCOPED_TRACE(xml ? "XML" : "text");
            std::vector<std::string> words = query.words;
            if (xml) words.push_back("--enable-xml-output");
            root.clearRecord();
            const e2e::Run r = root.run(root.args(words));
            EXPECT_EQ(r.status, 0) << r.out << e2e::tail(r.err);
            e2e::expectGolden(std::string(query.name) + (xml ? ".xml" : ".txt"), normalised(root, r.out));
            // The package manager is prepared only for the answers that
            // need the installed state, and put back before the end.
            EXPECT_EQ(root.aptDiff(), "");
            EXPECT_EQ(e2e::contains(root.record(), "apt-get update"), query.configures) << root.record();
            EXPECT_FALSE(e2e::contains(root.record(), "apt-get install")) << root.record();
            EXPECT_FALSE(e2e::contains(root.record(), "dpkg -i")) << root.record();
        }
    });
}

std::string name(const ::testing::TestParamInfo<std::tuple<Query, bool>>& info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_http" : "_directory");
}

INSTANTIATE_TEST_SUITE_P(EveryQuery, Queries, ::testing::Combine(::testing::ValuesIn(queries), ::testing::Bool()),
                         name);

} // namespace

}  // namespace queries_test
}  // namespace
