// The Japanese texts as the callers use them, and the checker's rules of
// Japanese typography on small tables.

#include <boost/format.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "messages/messages.h"
#include "messages/tools/catalogue_rules.h"

namespace {
namespace catalogue_japanese_test {

namespace {

using catalogue_rules::Table;

std::string formatted(Messages::messages_rep& texts, const char* key, const std::vector<std::string>& args) {
    boost::format f(texts.getMessage(key));
    for (const auto& a : args) f % a;
    return f.str();
}

TEST(JapaneseTexts, FormattedTextsTakeTheirValuesInTheEnglishOrder) {
    Messages::messages_rep ja("ja_JP.UTF-8");
    struct Row {
        const char* key;
        std::vector<std::string> args;
        const char* shown;
    };
    const Row rows[] = {
        // The wrong value first, the parameter second.
        {"err_bool_val", {"maybe", "USE_SSL"},
         "間違った値「maybe」をパラメータ「USE_SSL」に指定しています。\n"
         "このパラメータで使用できる値は「yes」または「no」だけです。"},
        // The selected count before the total.
        {"components_page_num_selected", {"3", "12"}, "3 個のコンポーネントを 12 個の中から選択しました"},
        {"err_copy3", {"/a", "/b"}, "ファイル /a を /b にコピーすることができません。その名前のファイルが既に存在するためです。"},
        {"err_rename", {"/a", "/b", "Permission denied"}, "ファイル /a を /b に名前変更できません: Permission denied"},
        // The file first, the place in it second.
        {"err_inf3_relid", {"x.inf3", "/product/release"},
         "「id」リリースバージョン属性がファイル x.inf3 に見つかりませんでした（/product/release 中）"},
        // The configuration file first, the template second.
        {"err_cvsup_create", {"/etc/supfile", "/usr/share/supfile.tmpl"},
         "cvsup 環境設定ファイル /etc/supfile のテンプレート /usr/share/supfile.tmpl からの作成に失敗しました"},
        // The dependency in the first sentence, the package that needs it in the second.
        {"err_deps_install_build", {"libfoo", "bar"},
         "従属性 \"libfoo\" を解決できませんでした。\nこの従属性は \"bar\" パッケージで必要です。"},
        {"err_pkg_downgrade", {"openssl", "1.0", "3.0"},
         "「openssl」パッケージをバージョン 1.0 にダウングレードできません:\nバージョン 3.0 は現在インストールされています"},
        {"err_fetch_name", {"../x"}, "ファイル名 ../x はダウンロードディレクトリの外を指しています。このファイルは取得されません。"},
        // A value that looks like a directive is put in as it is.
        {"err_inf3_root", {"100%s.inf3"}, "XML ルートエレメントがファイル 100%s.inf3 に見つかりませんでした"},
    };
    for (const Row& r : rows) EXPECT_EQ(formatted(ja, r.key, r.args), r.shown) << r.key;
}

// Texts that the callers complete or join without a directive.
TEST(JapaneseTexts, JoinedAsTheCallersJoinThem) {
    Messages::messages_rep ja("ja_JP.UTF-8");
    auto t = [&](const char* key) { return ja.getMessage(key); };

    // The error table, loaded last, decides err_rc_param.
    EXPECT_EQ(t("err_rc_param"), "rc ファイルに不明なパラメータがあります: ");

    // The group count of the component pages.
    EXPECT_EQ("(" + t("web_compcount1") + "2" + t("web_compcount2") + "5" + t("web_compcount3") + ")", "(2 / 5 選択済み)");

    // The parser writes each stray argument on a line of its own after the text.
    std::string stray = t("err_unkn_arg");
    for (const char* arg : {"a", "b"}) stray += std::string(arg) + "\n";
    EXPECT_EQ(stray,
              "コマンドラインの解析エラーです。オプションの後に引数を指定できません。\n"
              "最後のオプションの後ろに以下の引数がありました:\na\nb\n");

    const std::pair<std::string, std::string> joined[] = {
        {"A v.1" + t("web_works_better") + "B v.2.<br />" + t("web_instead_of") + "B v.3",
         "A v.1 は次の製品との組み合わせでより良く動作します: B v.2.<br />選択済み: B v.3"},
        {t("web_intro1") + " " + t("web_intro2"), "Quorvance 製品をインストールおよびアップデートします: Quorvance 製品インストーラ"},
        {t("web_progress_upgrade") + " v. 10.0", "次にアップグレード: v. 10.0"},
        {t("web_compdep_for") + "X: Y, Z", " 用X: Y, Z"},
        {t("web_install_product_legend1") + t("web_install_product_legend2") + ", " + t("web_install_product_legend4"),
         "コンポーネントのステータス: 最新, インストールされていない"},
        {t("releases_upgrade_request1") + "Panel 10.0" + t("releases_upgrade_request2"),
         "ご使用のシステムには製品バージョン Panel 10.0 がインストールされています。\nアップグレードしますか?"},
        {t("packages_page_body1") + "5" + t("packages_page_body2"),
         "必要なパッケージが 5 個あります。これらは製品が正しく機能するために必要で、\nシステムに見つかりませんでした。\n"},
        {"3" + t("options_page_body1"), "3 個のコンポーネントでは、特定の設定を指定する必要があります。\n"},
        {t("source_product_source") + t("source_from_local") + "\n", " 製品のインストール元: ローカルメディア\n"},
        {t("proxy_proxy_host") + "proxy.example:3128\n", " 次のプロキシを使用: proxy.example:3128\n"},
    };
    for (const auto& j : joined) EXPECT_EQ(j.first, j.second);

    // The cancel confirmations: two dialog lines, broken by backslash and n.
    for (const char* key : {"web_ac_cancel_confirm", "web_install_cancel_confirm", "web_iup_cancel_confirm",
                            "web_uc_cancel_confirm"}) {
        EXPECT_EQ(t(key).find_first_of("'\"\n&"), std::string::npos) << key;
        EXPECT_NE(t(key).find("。\\nキャンセルしてよろしいですか?"), std::string::npos) << key;
    }
}

TEST(JapaneseTexts, ConsoleLayoutAndWholeTables) {
    Messages::messages_rep ja("ja_JP.UTF-8");
    const std::string& ssl = ja.getMessage("err_ssl_strong_recomended");
    EXPECT_EQ(std::count(ssl.begin(), ssl.end(), '\n'), 9);
    EXPECT_NE(ssl.find("\ninstaller_file_name --web-interface --ssl-cert /root/my_server_cert.pem\n"
                       "/root/my_server_cert.pem "),
              std::string::npos);
    EXPECT_NE(ssl.find("\ninstaller_file_name --web-interface --without-ssl。\n"), std::string::npos);

    const std::string& downgrade = ja.getMessage("err_downgrade");
    EXPECT_EQ(std::count(downgrade.begin(), downgrade.end(), '\n'), 15);
    EXPECT_NE(downgrade.find("\n \nADDITIONAL_SOURCE=\"<type>, <priority>, <url>, <username>, <password>\"\n \n"),
              std::string::npos);

    const std::string help = ja.getMessage("usage10") + ja.getMessage("usage20") + ja.getMessage("usage30");
    const std::string& usage10 = ja.getMessage("usage10");
    EXPECT_EQ(usage10.substr(usage10.size() - 6), "。\n\n\n");
    EXPECT_NE(help.find("Upgrade all installed components of the selected product version\n"), std::string::npos);

    // Every error key shows a Japanese text, never the English one; the only
    // keys beyond English are the three disk-space texts of the translations.
    Table english;
    loadErrorMessages_en_US(english);
    for (const auto& e : english) EXPECT_NE(ja.getMessage(e.first.c_str()), e.second) << e.first;
    EXPECT_EQ(ja.texts().size(), Messages::messages_rep("en_US").texts().size() + 3);
}

// Japanese typography on small tables: a sound table passes, each fault is
// caught by the characters rule.
TEST(JapaneseTexts, CheckerKeepsJapaneseTypography) {
    const Table english{
        {"err_rc_param", "Unknown parameter in rc file: "},
        {"err_not_float_number", "The value you specified is not a number."},
        {"question_continue", "Do you want to continue?"},
        {"err_bad_src_nargs", "You must specify either three or five parameters."},
        {"usage10", "Usage: qi [OPTIONS]\n   [ --a ] \\ \n   --b 'x'\n"},
    };
    const Table sound{
        {"err_rc_param", "rc ファイルに不明なパラメータがあります: "},
        {"err_not_float_number", "指定した値は数ではありません（「1.5」など）。"},
        {"question_continue", "続行しますか?"},
        {"err_bad_src_nargs", "3 または 5 つのパラメータを指定してください"},  // one of the agreed ください
        {"usage10", "使用法: qi [OPTIONS]\n   [ --a ] \\ \n   --b 'x'\n"},
    };
    auto run = [&](const Table& texts) {
        const catalogue_rules::TableCheck t{"error", "ja_JP", &english, &texts, nullptr};
        std::set<std::pair<std::string, std::string>> out;
        for (const auto& f : catalogue_rules::check(t)) out.insert({f.key, f.rule});
        return out;
    };
    EXPECT_TRUE(run(sound).empty());

    const std::pair<const char*, const char*> faults[] = {
        {"err_rc_param", "rcファイルに不明なパラメータがあります: "},          // no blank after a Latin word
        {"err_rc_param", "rc ファイルに不明なパラメータがあります:値"},        // no blank after the colon
        {"err_not_float_number", "指定した値は数ではありません (例は「1.5」)。"},  // remark in ASCII parentheses
        {"err_not_float_number", "指定した値は数ではありません（\"1.5\" など）。"},  // straight quotes
        {"question_continue", "続行しますか？"},                                  // full-width question mark
        {"question_continue", "続行しますか?\\"},                                // backslash outside the help page
        {"usage10", "使用法: qi [OPTIONS]\n   [ --a ] \\ x\n   --b 'x'\n"},       // backslash that continues nothing
        {"question_continue", "続行しますか%s?"},                                 // directive beside kana (and a stray one)
        {"err_rc_param", "rc ファイルに不明なパラメーターがあります: "},          // -er loanword with the long-vowel mark
        {"question_continue", "サーバーで続行しますか?"},                          // the same for server
        {"err_not_float_number", "数を指定してください。"},                        // request not in 下さい
    };
    for (const auto& f : faults) {
        Table texts = sound;
        texts[f.first] = f.second;
        EXPECT_TRUE(run(texts).count({f.first, "characters"})) << f.second;
    }
}

} // namespace

}  // namespace catalogue_japanese_test
}  // namespace
