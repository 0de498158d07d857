// The yum helper script, run by python3 against the stand-in yum library of
// data/yumlib: what it asks of the library, in which order, and what it
// prints and returns.

#include "configurators/yum_install_script.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/utils.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

namespace {
namespace yum_script_test {

using testsupport::read_file;
using testsupport::write_file;

namespace {

std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

struct ScriptRun {
    int status = -1;
    std::string out, err;
    std::vector<std::string> calls;  // what the library was asked, in order

    bool called(const std::string& call) const {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The script and a scenario in a directory whose path holds a blank.
class YumScript : public ::testing::Test {
protected:
    void SetUp() override {
        dir = temp.file("script dir");
        testsupport::shell("mkdir -p " + shell_quote(dir));
        write_file(dir + "/yum_install", yum_install_script);
    }

    ScriptRun run(const std::string& scenario, const std::string& args) {
        write_file(dir + "/scenario.json", scenario);
        ::unlink((dir + "/calls").c_str());
        const std::string command = "cd " + shell_quote(dir) + " && PYTHONPATH=" +
                                    shell_quote(std::string(QV_TEST_DATA_DIR) + "/yumlib") +
                                    " PYTHONDONTWRITEBYTECODE=1 QV_YUM_SCENARIO=scenario.json QV_YUM_RECORD=calls " + python() +
                                    " yum_install " + args + " >out 2>err";
        ScriptRun r;
        testsupport::shell(command, &r.status);
        r.out = read_file(dir + "/out");
        r.err = read_file(dir + "/err");
        if (::access((dir + "/calls").c_str(), F_OK) == 0) r.calls = split_lines(read_file(dir + "/calls"));
        return r;
    }

    testsupport::TempDir temp;
    std::string dir;
};

const char* const base_repos =
    R"("repos": [{"id": "base"}, {"id": "updates"}, {"id": "repo1", "enabled": false},
                 {"id": "repo2", "enabled": false}])";

std::string scenario(const std::string& more = std::string()) {
    return "{" + std::string(base_repos) + (more.empty() ? "" : ", " + more) + "}";
}

} // namespace

TEST_F(YumScript, ProductRepositoriesRankAboveTheSystemOnes) {
    const struct {
        const char* name;
        const char* repos;
        const char* priority;
    } cases[] = {
        {"no priorities", R"({"id": "base"}, {"id": "updates"})", "98"},
        {"best is 10", R"({"id": "base", "priority": 50}, {"id": "updates", "priority": 10})", "9"},
        // A disabled repository's priority does not count.
        {"disabled ignored", R"({"id": "base", "priority": 40}, {"id": "updates"}, {"id": "x", "enabled": false,
                                 "priority": 5})", "39"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string s = std::string("{\"repos\": [") + c.repos +
                              R"(, {"id": "repo1", "enabled": false}, {"id": "repo2", "enabled": false}]})";
        ScriptRun r = run(s, "-s -e repo2 -e repo1");
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> want = {"enable repo2", std::string("priority repo2 ") + c.priority,
                                               "enable repo1", std::string("priority repo1 ") + c.priority,
                                               "resolve"};
        EXPECT_EQ(r.calls, want);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(YumScript, WarnsOfMissingBaseAndUpdatesAndRefusesNoEnabledRepository) {
    ScriptRun r = run(R"({"repos": [{"id": "updates"}, {"id": "base", "enabled": false}]})", "-s");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "WARNING: There is no yum repository 'base' enabled, installation may fail\n");

    r = run(R"({"repos": [{"id": "local"}]})", "-s");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "WARNING: There is no yum repository 'base' enabled, installation may fail\n"
              "WARNING: There is no yum repository 'updates' enabled, installation may fail\n");

    r = run(R"({"repos": [{"id": "base", "enabled": false}]})", "-s -i php");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "Exception: There is no any yum repository enabled, installation is not possible\n");
    EXPECT_FALSE(r.called("install php"));
    EXPECT_EQ(r.out, "");

    // An unknown repository to enable is the library's error.
    r = run(scenario(), "-s -e nosuch");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("RepoError: Error getting repository data for nosuch"), std::string::npos) << r.err;
}

TEST_F(YumScript, ResolvePrintsWhatTheTransactionInstallsAndErases) {
    // Nothing to do: one empty line for each list.
    ScriptRun r = run(scenario(), "-s");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n\n");

    // "-i" names first, then the positional ones; removals after them.
    r = run(scenario(R"("available": ["php", "mysql", "perl"], "installed": ["bind"],
                        "resolutions": [{"code": 2, "add": [["php-common", "i"], ["oldlib", "e"]]}])"),
            "-s -i php -r bind -i mysql perl");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> asked = {"install php", "install mysql", "install perl", "remove bind", "resolve"};
    EXPECT_EQ(r.calls, asked);
    EXPECT_EQ(r.out, "+ php\n+ mysql\n+ perl\n+ php-common\n- bind\n- oldlib\n");

    // Only erasures: the empty install list still takes its line.
    r = run(scenario(R"("installed": ["bind"])"), "-s -r bind");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n- bind\n");

    // "-o" sends the result to the file (created or truncated).
    write_file(dir + "/result", "old content that is longer\n");
    r = run(scenario(R"("available": ["php"])"), "--solve -i php -o result");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir + "/result"), "+ php\n\n");

    // Code 0 (nothing to do) is a success as well.
    r = run(scenario(R"("resolutions": [{"code": 0}])"), "-s");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n\n");
}

TEST_F(YumScript, ConflictRepairNeverRemovesARequestedPackage) {
    // php is requested and named first: the other package goes instead.
    ScriptRun r = run(scenario(R"("available": ["php"], "installed": ["php-old", "mod"],
                            "resolutions": [{"code": 1, "add": [["mod", "u"]],
                                             "msgs": ["php conflicts with php-old", "unrelated message",
                                                      "mod conflicts with php"]}])"),
                "-s -i php");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.called("remove php"));
    EXPECT_FALSE(r.called("drop php"));
    EXPECT_TRUE(r.called("remove php-old"));
    // A member that is not requested is dropped and marked for removal.
    EXPECT_TRUE(r.called("drop mod"));
    EXPECT_TRUE(r.called("remove mod"));
    EXPECT_EQ(r.count("resolve"), 2);
    // One line of members per repair pass, none taken for a result line.
    EXPECT_EQ(r.out, "[php(u), mod(u)]\n+ php\n- php-old\n- mod\n");

    // The first part of a message runs up to its last " conflicts with ".
    r = run(scenario(R"("available": ["a"], "installed": ["b conflicts with c"],
                        "resolutions": [{"code": 1, "msgs": ["b conflicts with c conflicts with d"]}])"),
            "-s -i a");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.called("remove b conflicts with c"));
    EXPECT_FALSE(r.called("remove d"));

    // When the first cannot be removed, the second is tried.
    r = run(scenario(R"("available": ["a"], "installed": ["d"],
                        "resolutions": [{"code": 1, "msgs": ["x conflicts with d"]}])"),
            "-s -i a");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> asked = {"install a", "resolve", "remove x", "remove d", "resolve"};
    EXPECT_EQ(r.calls, asked);
}

TEST_F(YumScript, GivesUpAfterFiveRepairPasses) {
    std::string failing;
    for (int i = 0; i < 7; ++i) failing += std::string(i ? ", " : "") + R"({"code": 1, "msgs": ["missing libfoo"]})";
    ScriptRun r = run(scenario(R"("available": ["php"], "resolutions": [)" + failing + "]"), "-s -i php -l log");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.count("resolve"), 6);
    EXPECT_EQ(split_lines(r.out), std::vector<std::string>(5, "[php(u)]"));
    EXPECT_NE(r.err.find("Exception: Failed to solve dependencies:\nmissing libfoo\n"), std::string::npos) << r.err;
    // The traceback goes to the log only.
    EXPECT_EQ(r.err.find("Traceback"), std::string::npos);
    EXPECT_NE(read_file(dir + "/log").find("Traceback"), std::string::npos);

    // Five passes that end in success are enough.
    failing.clear();
    for (int i = 0; i < 5; ++i) failing += std::string(i ? ", " : "") + R"({"code": 1, "msgs": ["missing libfoo"]})";
    r = run(scenario(R"("available": ["php"], "resolutions": [)" + failing + "]"), "-s -i php");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.count("resolve"), 6);
}

TEST_F(YumScript, PerformRunsOneQuietTransaction) {
    const std::string events =
        R"("events": [["php", 10, 1, 2], ["php", 10, 1, 2], ["bind", 40, 2, 2], ["php", 10, 1, 2]])";
    // Perform is the default; "-s" then "-p": the last one wins.
    for (const char* mode : {"", "-s -p"}) {
        SCOPED_TRACE(mode);
        ScriptRun r = run(scenario(R"("available": ["php"], "installed": ["bind"], "return_code": 0, )" + events),
                    std::string(mode) + " -e repo1 -i php -r bind");
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> asked = {"enable repo1",   "priority repo1 98", "install php", "remove bind",
                                                "resolve",        "transaction assumeyes=1"};
        EXPECT_EQ(r.calls, asked);
        EXPECT_EQ(r.out, "Updating: php [1/2]\nErasing: bind [2/2]\nUpdating: php [1/2]\n");
    }
    // "-p" then "-s" resolves only.
    ScriptRun r = run(scenario(R"("available": ["php"])"), "-p -s -i php");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.called("transaction assumeyes=1"));
    EXPECT_EQ(r.out, "+ php\n\n");

    // No result remembered, or a zero code: success; a non-zero code: failure.
    r = run(scenario(R"("available": ["php"])"), "-p -i php");
    EXPECT_EQ(r.status, 0) << r.err;
    r = run(scenario(R"("available": ["php"], "return_code": 1)"), "-p -i php");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "Exception: Scriptlet or other non-fatal errors occurred during transaction.\n");
}

TEST_F(YumScript, FailuresAndTheLogDestination) {
    // Without "-l" a log line goes once to standard error.
    ScriptRun r = run(scenario(R"("available": ["php"])"), "-p -i php -i nosuch");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("Failed to install nosuch:\n"), 0u) << r.err;
    EXPECT_NE(r.err.find("InstallError: No package nosuch available.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Traceback"), std::string::npos);
    EXPECT_FALSE(r.called("resolve"));

    // With "-l" it goes to the file (appended to) and to standard error; the
    // traceback to the file only.
    write_file(dir + "/the log", "earlier\n");
    r = run(R"({"repos": [{"id": "base"}]})", "-s -r bind -l 'the log'");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string warning = "WARNING: There is no yum repository 'updates' enabled, installation may fail\n";
    EXPECT_EQ(r.err, warning);
    EXPECT_EQ(read_file(dir + "/the log"), "earlier\n" + warning);

    // Option errors and help requests end the same way, with status 1.
    for (const char* args : {"--help", "--no-such-option", "-e"}) {
        SCOPED_TRACE(args);
        r = run(scenario(), args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("SystemExit: "), std::string::npos) << r.err;
        EXPECT_TRUE(r.calls.empty());
    }
}

}  // namespace yum_script_test
}  // namespace
