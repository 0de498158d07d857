// The Traditional Chinese texts as the callers use them, and the rule that
// keeps them parallel to the Simplified Chinese texts.

#include <boost/format.hpp>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "messages/messages.h"
#include "messages/tools/catalogue_rules.h"
#include "tests/support/test_support.h"

namespace {
namespace catalogue_traditional_chinese_test {

using testsupport::run_in_child;

namespace {

using catalogue_rules::Table;

// boost::format takes the arguments in the order of the row's directives and throws when there are
// too many or, at str(), too few. A translation that lost or gained a directive therefore fails
// here. The arguments themselves are not parsed for directives.
std::string formatted(Messages::messages_rep& texts, const char* key, const std::vector<std::string>& args) {
    boost::format f(texts.getMessage(key));
    for (const auto& a : args) f % a;
    return f.str();
}

TEST(TraditionalChineseTexts, RowsAsTheOperatorReadsThem) {
    Messages::messages_rep tw("zh_TW.UTF-8");
    auto t = [&](const char* key) { return tw.getMessage(key); };

    // These rows are read as stored, with no formatting, so directives such as %.2f still stand in
    // the text.
    EXPECT_EQ(t("err_lock_locked"), "Quorvance產品安裝程式已執行。");
    // The error table, loaded last, decides err_rc_param.
    EXPECT_EQ(t("err_rc_param"), "參數名必須以字母開始。");
    EXPECT_EQ(t("web_caption"), "Quorvance產品安裝程式");
    EXPECT_EQ(t("web_intro2"), t("web_caption"));
    // Keys the translated web tables lack show English.
    EXPECT_EQ(t("web_component_asterisk"), "(currently installed)");
    EXPECT_EQ(t("diskspace_page_total_required"), "Total required: %.2f Mb, available %.2f Mb.\n");
    EXPECT_EQ(t("error_rep_none"), "");
    // This fragment is empty, so the count built further down begins right after its bracket: "("
    // + "" + "3".
    EXPECT_EQ(t("web_compcount1"), "");

    // The wrong value first, the parameter second.
    const std::string bool_val = formatted(tw, "err_bool_val", {"maybe", "CLEAR_SCREEN"});
    EXPECT_EQ(bool_val, "您指定的錯誤值“maybe”不適用於參數“CLEAR_SCREEN”。\n此參數只能使用“yes”或“no”值。");
    EXPECT_LT(bool_val.find("maybe"), bool_val.find("CLEAR_SCREEN"));

    // The first of each pair is put together the way a caller does it, the second is the expected
    // result. The argument "100%s.inf3" shows that a percent sign inside a value comes through
    // unchanged.
    const std::pair<std::string, std::string> rows[] = {
        {formatted(tw, "err_cvsup_create", {"/etc/supfile", "/usr/share/supfile.tmpl"}),
         "建立cvsup設定檔 /etc/supfile(範本為 /usr/share/supfile.tmpl)失敗："},
        {formatted(tw, "err_deps_install_build", {"libfoo", "bar"}), "無法解析依賴項“libfoo”，\n“bar”程式包需要此依賴項。"},
        {formatted(tw, "err_rename", {"/a", "/b", "Permission denied"}), "無法重新命名檔案/a為/b: Permission denied"},
        {formatted(tw, "components_page_num_selected", {"3", "12"}), "3/12組件已選"},
        {formatted(tw, "err_inf3_root", {"100%s.inf3"}), "未在檔案 100%s.inf3 中找到XML根元素"},
        // The group count of the component pages.
        {"(" + t("web_compcount1") + "3" + t("web_compcount2") + "10" + t("web_compcount3") + ")", "(3/10已選)"},
        // The web interface completes the self-upgrade failure on the same line.
        {t("err_self_upgrade_failed") + "timeout", "無法獲取最新版Quorvance產品安裝程式: timeout"},
        // The parser writes each stray argument on a line of its own.
        {t("err_unkn_arg") + "a\nb\n", "命令行解析錯誤: 選項後無函數。\n最後一個選項後出現下列函數:\na\nb\n"},
        // The package page joins the counts with no blank.
        {t("packages_page_body1") + "7" + t("packages_page_body2"),
         "包括在7您的系統中無法找到但為確保產品功能\n正常所需的套裝程式。\n"},
        {t("releases_upgrade_request1") + "Torvi 17.0" + t("releases_upgrade_request2"),
         "您已安裝此版Torvi 17.0產品。您想要升級此產品嗎？"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.first, r.second);
}

// The scan goes byte by byte, which cannot match in the middle of a character because E3 is never
// a continuation byte. "の" is E3 81 AE and counts; the full stop "。" is E3 80 82 and does not,
// since Chinese texts use it too.
bool has_kana(const std::string& text) {
    // Hiragana and katakana are U+3040..U+30FF: E3 81 80 .. E3 83 BF in UTF-8.
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        // Plain char may be signed, and then E3 would be negative and never equal 0xE3, hence the
        // casts.
        const auto b0 = static_cast<unsigned char>(text[i]), b1 = static_cast<unsigned char>(text[i + 1]);
        if (b0 == 0xE3 && b1 >= 0x81 && b1 <= 0x83) return true;
    }
    return false;
}

// The locale and the log settings are changed in a child process, so the other tests do not see
// them.
TEST(TraditionalChineseTexts, ChangingFromJapaneseKeepsNoJapaneseText) {
    const Messages::messages_rep ja("ja_JP.UTF-8");
    const int status = run_in_child([&] {
        Log::stream.reset();
        Log::console_level = -1;
        Messages::setLocale("ja_JP");
        // At least one kana text must show first. Without that proof the second loop could pass
        // although Japanese had never been in use.
        bool japanese = false;
        for (const auto& e : ja.texts()) japanese = japanese || has_kana(Messages::get(e.first));
        CHILD_ASSERT(japanese);
        Messages::setLocale("zh_TW");
        // The walk uses the Japanese table's keys, because a key the Chinese tables lack is where
        // an old Japanese text could remain.
        for (const auto& e : ja.texts()) CHILD_ASSERT(!has_kana(Messages::get(e.first)));
        // English or empty texts hold no kana either, so one known row proves that Chinese was
        // loaded.
        CHILD_ASSERT(Messages::get("web_caption") == "Quorvance產品安裝程式");
    });
    EXPECT_EQ(status, 0);
}

// parallel_model names the locale to compare with, or gives an empty string where there is none.
TEST(TraditionalChineseTexts, ParallelRuleComparesAllButTheIdeographs) {
    EXPECT_EQ(catalogue_rules::parallel_model("zh_TW"), "zh_CN");
    EXPECT_EQ(catalogue_rules::parallel_model("zh_CN"), "");
    EXPECT_EQ(catalogue_rules::parallel_model("ja_JP"), "");

    // The two tables agree in blanks, punctuation, line feeds and directives and differ in their
    // ideographs. Each also has one key the other lacks, which must not be reported.
    const Table simplified{
        {"web_instead_of", "您已选择: "},
        {"err_rename", "无法重命名文件%s为%s: %s"},
        {"err_bad_regexp", "无法编译正则表达式“%s”：%s"},
        {"yesno_bottom", "Y) 是；  N) 否\n输入 Y 表示“是”，或 N 表示“否”："},
        {"only_here", "只有简体"},
    };
    const Table traditional{
        {"web_instead_of", "您已選擇: "},
        // Other words, even of another length, are no finding.
        {"err_rename", "無法重新命名檔案%s為%s: %s"},
        {"err_bad_regexp", "無法編譯正則運算式“%s”：%s"},
        {"yesno_bottom", "Y) 是；  N) 否\n輸入 Y 表示“是”，或 N 表示“否”："},
        {"only_traditional", "只有繁體"},
    };
    EXPECT_TRUE(catalogue_rules::parallel(traditional, simplified, "zh_CN").empty());

    struct Case {
        const char* what;
        const char* key;
        const char* text;
    };
    // Each case breaks one row in one way. The moved line feed shows that its position counts, not
    // just its presence.
    const Case cases[] = {
        {"a blank dropped after the colon", "web_instead_of", "您已選擇:"},
        {"a blank added before a directive", "err_rename", "無法重新命名檔案 %s為%s: %s"},
        {"an ASCII colon for the fullwidth one", "err_bad_regexp", "無法編譯正則運算式“%s”:%s"},
        {"a line feed moved", "yesno_bottom", "Y) 是；  N) 否 輸入 Y 表示“是”，或 N 表示“否”：\n"},
        {"a Latin word added", "web_instead_of", "您已選擇Proxy: "},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps earlier damage out, so exactly one finding is due.
        Table spoiled = traditional;
        spoiled[c.key] = c.text;
        const auto found = catalogue_rules::parallel(spoiled, simplified, "zh_CN");
        // This must be an ASSERT, since found[0] is read next.
        ASSERT_EQ(found.size(), 1u) << c.what;
        EXPECT_EQ(found[0].key, c.key) << c.what;
        EXPECT_EQ(found[0].rule, "parallel") << c.what;
    }
}

}  // namespace

}  // namespace catalogue_traditional_chinese_test
}  // namespace
