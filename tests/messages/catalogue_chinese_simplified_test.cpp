// The Simplified Chinese texts as the callers use them.

#include <boost/format.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "messages/messages.h"
#include "tests/support/tree_paths.h"
#include "messages/tools/catalogue_format.h"
#include "messages/tools/catalogue_rules.h"

namespace {
namespace catalogue_chinese_simplified_test {

namespace {

using catalogue_rules::Table;

std::string formatted(Messages::messages_rep& texts, const char* key, const std::vector<std::string>& args) {
    boost::format f(texts.getMessage(key));
    for (const auto& a : args) f % a;
    return f.str();
}

TEST(SimplifiedChineseTexts, FormattedTextsTakeTheirValuesInTheEnglishOrder) {
    Messages::messages_rep zh("zh_CN.UTF-8");
    struct Row {
        const char* key;
        std::vector<std::string> args;
        const char* shown;
    };
    const Row rows[] = {
        // The wrong value first, the parameter second.
        {"err_bool_val", {"true", "USE_YUM"},
         "您指定的值“true”对参数“USE_YUM”无效。\n此参数只能使用“yes”或“no”值。"},
        // The dependency first, the package that requires it second.
        {"err_deps_install_build", {"libfoo", "bar"}, "无法解析依赖项“libfoo”，\n“bar”程序包需要此依赖项。"},
        // The configuration file first, the template second.
        {"err_cvsup_create", {"/etc/supfile", "/usr/share/supfile.tmpl"},
         "创建cvsup配置文件 /etc/supfile(模板为 /usr/share/supfile.tmpl)失败："},
        {"err_rmfile1", {"/a", "/a"}, "无法删除文件 /a，因为 /a 是目录。"},
        {"err_rename", {"/a", "/b", "Permission denied"}, "无法重命名文件/a为/b: Permission denied"},
        {"err_inf3_relid", {"x.inf3", "/product/release"}, "未在文件 x.inf3（位于 /product/release）中找到“id”发行版本属性"},
        {"err_pkg_downgrade", {"openssl", "1.0", "3.0"}, "无法将'openssl'降级到版本1.0:\n当前安装的版本是3.0。"},
        {"components_page_num_selected", {"3", "10"}, "3/10组件已选"},
        {"err_repodata_checksum", {"sha256", "a.rpm"}, "sha256 类型的校验和与库元数据中为文件 a.rpm 给出的值不一致。"},
        {"err_repodata_nolocation", {"repomd.xml", "primary"}, "库索引 repomd.xml 未指定 primary 元数据文件。"},
        {"err_fetch_name", {"../x"}, "文件名 ../x 指向下载目录之外；未获取该文件。"},
        // A value that looks like a directive is put in as it is.
        {"err_inf3_root", {"100%s.inf3"}, "未在文件 100%s.inf3 中找到XML根元素"},
    };
    for (const Row& r : rows) EXPECT_EQ(formatted(zh, r.key, r.args), r.shown) << r.key;
}

// Texts that the callers complete or join without a directive.
TEST(SimplifiedChineseTexts, JoinedAsTheCallersJoinThem) {
    Messages::messages_rep zh("zh_CN.UTF-8");
    auto t = [&](const char* key) { return zh.getMessage(key); };

    // The error table, loaded last, decides err_rc_param.
    EXPECT_EQ(t("err_rc_param"), "参数名必须以字母开始。");
    EXPECT_EQ(t("err_self_upgrade_failed") + "timeout", "无法获取最新版Quorvance产品安装程序: timeout");

    // The group count of the component pages.
    EXPECT_EQ("(" + t("web_compcount1") + "2" + t("web_compcount2") + "5" + t("web_compcount3") + ")", "(2/5已选)");

    std::string stray = t("err_unkn_arg");
    for (const char* arg : {"a", "b"}) stray += std::string(arg) + "\n";
    EXPECT_EQ(stray, "命令行解析错误: 选项之后不得再有参数。\n在最后一个选项之后发现下列参数:\na\nb\n");

    const std::pair<std::string, std::string> joined[] = {
        {t("web_intro1") + " " + t("web_intro2"), "安装并更新Quorvance产品 Quorvance产品安装程序"},
        {t("web_progress_upgrade") + " v. 10.0", "升级到 v. 10.0"},
        {t("web_compdep_for") + "X: Y, Z", "适用于X: Y, Z"},
        {t("web_install_product_legend1") + t("web_install_product_legend2") + ", " + t("web_install_product_legend4"),
         "组件状态: 最新, 未安装"},
        {t("releases_upgrade_request1") + "Panel 10.0" + t("releases_upgrade_request2"),
         "您已安装此版Panel 10.0产品。您想要升级此产品吗？"},
        {t("packages_page_body1") + "5" + t("packages_page_body2"),
         "包括在5您的系统中无法找到但为确保产品功能\n正常所需的程序包。\n"},
        {t("source_product_source") + t("source_from_local") + "\n", "安装产品表单本地介质\n"},
        {t("proxy_proxy_host") + "proxy.example:3128\n", " 在主机:端口处使用代理proxy.example:3128\n"},
        {t("Velocamp"), "Quorvance产品安装程序"},
        {t("web_caption"), t("web_intro2")},
        {t("web_short_intro"), t("web_intro1")},
    };
    for (const auto& j : joined) EXPECT_EQ(j.first, j.second);

    // The cancel confirmations: two dialog lines, broken by backslash and n.
    for (const char* key : {"web_ac_cancel_confirm", "web_install_cancel_confirm", "web_iup_cancel_confirm",
                            "web_uc_cancel_confirm"}) {
        EXPECT_EQ(t(key).find_first_of("'\"\n&"), std::string::npos) << key;
        EXPECT_NE(t(key).find("未完成。\\n仍要取消？"), std::string::npos) << key;
    }
    EXPECT_EQ(t("web_compcount1"), "");
    EXPECT_EQ(t("error_rep_none"), "");
}

TEST(SimplifiedChineseTexts, ConsoleLayoutAndWholeTables) {
    Messages::messages_rep zh("zh_CN.UTF-8");
    const std::string& ssl = zh.getMessage("err_ssl_strong_recomended");
    EXPECT_EQ(std::count(ssl.begin(), ssl.end(), '\n'), 8);
    EXPECT_EQ(ssl.rfind("警告: ", 0), 0u);
    EXPECT_NE(ssl.find("\ninstaller_file_name --web-interface --without-ssl\n"), std::string::npos);

    const std::string& downgrade = zh.getMessage("err_downgrade");
    EXPECT_EQ(std::count(downgrade.begin(), downgrade.end(), '\n'), 15);
    EXPECT_NE(downgrade.find("\n \nADDITIONAL_SOURCE=\"<type>, <priority>, <url>, <username>, <password>\"\n \n"),
              std::string::npos);

    // The help: usage20 ends with one line feed, so usage30 follows with no blank line.
    const std::string help = zh.getMessage("usage10") + zh.getMessage("usage20") + zh.getMessage("usage30");
    EXPECT_NE(help.find("（不安装产品程序包）。\n --use-existing-ports\n"), std::string::npos);
    EXPECT_EQ(help.rfind("用法: quorvance_installer [OPTIONS]\n", 0), 0u);

    // Every error key shows a Chinese text, never the English one; the only
    // keys beyond English are the three disk-space texts of the translations.
    Table english;
    loadErrorMessages_en_US(english);
    for (const auto& e : english) EXPECT_NE(zh.getMessage(e.first.c_str()), e.second) << e.first;
    EXPECT_EQ(zh.texts().size(), Messages::messages_rep("en_US").texts().size() + 3);
    EXPECT_EQ(zh.getMessage("web_component_asterisk"), "(currently installed)");
}

// The general table lists its entries in the order of their keys, letters
// compared as capitals, so that an underscore sorts after every letter
// (components_page_body1 before components_page_bottom_..., Velocamp among
// the V's, the wizard_ keys near the end).
TEST(SimplifiedChineseTexts, GeneralTableStandsInKeyOrder) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/messages/catalogues/general_zh_CN.txt", std::ios::binary);
    catalogue_format::Entries entries;
    std::string error;
    ASSERT_TRUE(catalogue_format::read_entries(in, entries, error)) << error;
    ASSERT_GT(entries.size(), 240u);
    const auto folded = [](std::string key) {
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return key;
    };
    for (size_t i = 1; i < entries.size(); ++i)
        EXPECT_LT(folded(entries[i - 1].first), folded(entries[i].first))
            << entries[i - 1].first << " stands before " << entries[i].first;
    EXPECT_EQ(entries.front().first, "added_comps_by_deps");
    EXPECT_EQ(entries.back().first, "yesno_bottom");
}

} // namespace

}  // namespace catalogue_chinese_simplified_test
}  // namespace
