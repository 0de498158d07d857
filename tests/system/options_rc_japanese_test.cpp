// The rc file and the command line under the Japanese catalogue: the texts
// that the readers complete with the offending name, line or arguments.

#include <string>

#include <gtest/gtest.h>

#include "tests/system/options_fixture.h"

namespace {
namespace options_rc_japanese_test {

using optest::Args;

namespace {

// The catalogue has one text for both a name that does not begin with a letter and an unknown key,
// so this constant serves two tests. It ends in a colon and a blank because the log puts the
// quoted name and value straight after it.
const std::string kUnknown = "rc ファイルに不明なパラメータがあります: ";
const std::string kSyntax = "Quorvance 製品インストーラのコンフィグレーションファイルに構文エラーがあります:";

} // namespace

TEST(OptionsRcJapanese, UnknownParameterHeadsItsLogLineAndReadingGoesOn) {
    SKIP_UNLESS_ISOLATED();
    optest::expect_unknown_rc_logged("ja_JP", kUnknown);
}

TEST(OptionsRcJapanese, RefusedLinesReadInJapanese) {
    SKIP_UNLESS_ISOLATED();
    struct Row {
        const char* rc;
        std::string message;
    };
    const Row rows[] = {
        // Newest line first: the context over the cause.
        {"1FOO = x\n", kSyntax + "\n" + kUnknown + "\n"},
        {"SOURCE x\n", kSyntax + "\n「SOURCE x」。\n等記号 (=) が不足しています。\n"
                                 "全ての行が「parameter_name=parameter_value」という形式であることが必要です。\n"},
        {"USE_TORVI_UPDATES = maybe\n", kSyntax + "\n間違った値「maybe」をパラメータ「USE_TORVI_UPDATES」に指定しています。\n"
                                        "このパラメータで使用できる値は「yes」または「no」だけです。\n"},
    };
    for (const Row& row : rows) optest::expect_rc_refused("ja_JP", row.rc, row.message);
}

TEST(OptionsRcJapanese, StrayArgumentsFollowTheTextOneALine) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        Messages::setLocale("ja_JP");
        error failure(not_given, not_given, not_given, not_given);
        bool failed = false;
        // The option standing between the two stray words is not reported with them; only a and b
        // are, in the order they were given.
        optest::build(Args{"a", "--debug", "b"}, &failure, &failed);
        ASSERT_TRUE(failed);
        // The text ends with the line feed of the last argument line and then one more that closes
        // the message, so cutting a single character leaves "...a\nb\n" for the comparison.
        const std::string line = failure.message().substr(0, failure.message().size() - 1);
        EXPECT_EQ("コマンドラインの解析エラーです。オプションの後に引数を指定できません。\n"
                  "最後のオプションの後ろに以下の引数がありました:\na\nb\n",
                  line);
    });
    ASSERT_EQ(0, status);
}

}  // namespace options_rc_japanese_test
}  // namespace
