// The Dutch web texts and the Russian web and error texts as the pages and
// the error paths join them: counters, the dependency and warning notices,
// the formatted "no products" warning, and the error texts that others
// complete.

#include <boost/format.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "messages/messages.h"

namespace {
namespace catalogue_dutch_russian_test {

namespace {

// The group counter as the component pages' script builds it.
std::string counter(Messages::messages_rep& texts, int selected, int total) {
    return "(" + texts.getMessage("web_compcount1") + std::to_string(selected) + texts.getMessage("web_compcount2") +
           std::to_string(total) + texts.getMessage("web_compcount3") + ")";
}

std::string formatted(Messages::messages_rep& texts, const char* key, const std::vector<std::string>& args) {
    boost::format f(texts.getMessage(key));
    for (const auto& a : args) f % a;
    return f.str();
}

TEST(DutchRussianTexts, GroupCounters) {
    Messages::messages_rep dutch("nl_NL.UTF-8"), russian("ru_RU.UTF-8");
    struct Row {
        Messages::messages_rep* texts;
        int selected, total;
        const char* shown;
    };
    const Row rows[] = {
        {&dutch, 2, 5, "(2 van 5 geselecteerd)"},
        {&dutch, 0, 1, "(0 van 1 geselecteerd)"},
        {&russian, 2, 5, "(2 из 5 выбрано)"},
        {&russian, 3, 10, "(3 из 10 выбрано)"},
        {&russian, 0, 4, "(0 из 4 выбрано)"},
    };
    for (const Row& r : rows) EXPECT_EQ(counter(*r.texts, r.selected, r.total), r.shown);
}

TEST(DutchRussianTexts, NoProductsWarningCarriesTheSystemDescription) {
    Messages::messages_rep dutch("nl_NL.UTF-8"), russian("ru_RU.UTF-8");
    const std::string os = "Debian GNU/Linux 12 x86_64";
    EXPECT_EQ(formatted(dutch, "web_releases_no_avail", {os}),
              "Er zijn geen producten voor uw besturingssysteem<br>( Debian GNU/Linux 12 x86_64 ) beschikbaar<br> "
              "vanaf de geselecteerde bron.<br><br>U kunt proberen om een <a href=\"preferences.html\">andere "
              "bron</a> te gebruiken.<br>");
    EXPECT_EQ(formatted(russian, "web_releases_no_avail", {os}),
              "Выбранный источник не содержит продуктов<br> для вашей операционной системы (Debian GNU/Linux 12 "
              "x86_64).<br><br>Вы можете проверить <a href=\"preferences.html\">другой источник</a>.<br>");
    // A description holding a percent sign or a directive is put in as it is.
    EXPECT_NE(formatted(russian, "web_releases_no_avail", {"100% %s"}).find("(100% %s)."), std::string::npos);
}

// The notices the pages compose from several texts, joined as the pages join them.
TEST(DutchRussianTexts, ComposedNotices) {
    Messages::messages_rep dutch("nl_NL.UTF-8"), russian("ru_RU.UTF-8");
    struct Row {
        Messages::messages_rep* texts;
        std::string joined, shown;
    };
    auto t = [](Messages::messages_rep& m, const char* key) { return m.getMessage(key); };
    const Row rows[] = {
        {&dutch, t(dutch, "web_compdep_for") + "X: Y, Z", "Voor X: Y, Z"},
        {&russian, t(russian, "web_compdep_for") + "X: Y, Z", "Для X: Y, Z"},
        {&dutch,
         // No blank before a separator that begins with a comma.
         t(dutch, "web_try_reconnect") + t(dutch, "web_warn_server_or") + " " + t(dutch, "web_check_settings") +
             t(dutch, "web_warn_server_end"),
         "Probeer opnieuw verbinding te maken, of controleer de instellingen van de update-server."},
        {&russian,
         t(russian, "web_try_reconnect") + " " + t(russian, "web_warn_server_or") + " " +
             t(russian, "web_check_settings") + t(russian, "web_warn_server_end"),
         "Повторное подключение или проверить настройки сервера обновлений."},
        {&dutch, "A v.1" + t(dutch, "web_works_better") + "B v.2.<br />" + t(dutch, "web_instead_of") + "B v.3",
         "A v.1 werkt beter met B v.2.<br />U hebt geselecteerd: B v.3"},
        {&dutch, t(dutch, "web_intro1") + " " + t(dutch, "web_intro2"),
         "Producten van Quorvance installeren en bijwerken met Quorvance Products Installer"},
        {&dutch, t(dutch, "web_progress_upgrade") + " v. 10.0", "Upgraden naar v. 10.0"},
        {&russian,
         t(russian, "web_install_product_legend1") + t(russian, "web_install_product_legend2") + ", " +
             t(russian, "web_install_product_legend3") + ", " + t(russian, "web_install_product_legend4"),
         "Статус компонентов: актуальные, доступны обновления, не установлены"},
    };
    for (const Row& r : rows) EXPECT_EQ(r.joined, r.shown);

    // The cancel confirmations stand in single-quoted script strings inside
    // double-quoted attributes: two lines, broken by backslash and n.
    for (Messages::messages_rep* m : {&dutch, &russian}) {
        for (const char* key : {"web_ac_cancel_confirm", "web_install_cancel_confirm", "web_iup_cancel_confirm",
                                "web_uc_cancel_confirm"}) {
            const std::string& text = m->getMessage(key);
            EXPECT_EQ(text.find_first_of("'\"\n"), std::string::npos) << m->locale() << " " << key;
            EXPECT_NE(text.find("\\n"), std::string::npos) << m->locale() << " " << key;
        }
    }
    EXPECT_EQ(dutch.getMessage("web_ac_cancel_confirm"),
              "Het toevoegen van componenten is niet voltooid. \\nWilt u toch annuleren?");
}

// Under ru_RU the error table, loaded last, decides err_rc_param; the other
// error texts keep the English argument order and shape.
TEST(DutchRussianTexts, RussianErrorTexts) {
    Messages::messages_rep russian("ru_RU.UTF-8");
    EXPECT_EQ(russian.getMessage("err_rc_param"), "Неизвестный параметр в файле rc: ");
    EXPECT_EQ(formatted(russian, "err_comp_instalr", {"mysql"}), "Компонент mysql уже установлен.");
    EXPECT_EQ(formatted(russian, "err_fileread1", {"/etc/x", "Permission denied"}),
              "Не удалось открыть файл /etc/x: Permission denied.");
    EXPECT_EQ(formatted(russian, "err_deps_install_build", {"libfoo", "bar"}),
              "Невозможно разрешить зависимость для \"libfoo\",\n которую требует пакет \"bar\".");
    EXPECT_EQ(formatted(russian, "err_fetch_name", {"../x"}),
              "Имя файла ../x ведет за пределы каталога загрузки; файл не загружается.");

    // The parser puts each stray argument on a line of its own after the text.
    std::string stray = russian.getMessage("err_unkn_arg");
    for (const char* arg : {"a", "b"}) stray += std::string(arg) + "\n";
    EXPECT_EQ(stray,
              "Ошибка анализатора командной строки: после опций не должно следовать никаких аргументов.\n"
              "Аргументы, обнаруженные после последней опции:\na\nb\n");
    EXPECT_EQ(stray.compare(stray.size() - 4, 4, "a\nb\n"), 0);

    // Long texts keep their English line layout.
    const std::string& downgrade = russian.getMessage("err_downgrade");
    EXPECT_EQ(std::count(downgrade.begin(), downgrade.end(), '\n'), 15);
    EXPECT_NE(downgrade.find("\n \nADDITIONAL_SOURCE=\"<тип>, <приоритет>, <url>, <имя_пользователя>, <пароль>\"\n \n"),
              std::string::npos);
    const std::string& ssl = russian.getMessage("err_ssl_strong_recomended");
    EXPECT_EQ(std::count(ssl.begin(), ssl.end(), '\n'), 10);
    EXPECT_EQ(ssl.back(), '\n');
    EXPECT_NE(ssl.find("--ssl-cert\n/root/my_server_cert.pem, где /root/my_server_cert.pem – это путь\n"),
              std::string::npos);

    // No error text of the English table falls back to English or stays unlocalized.
    std::map<std::string, std::string> englishErrors;
    loadErrorMessages_en_US(englishErrors);
    for (const auto& e : englishErrors) EXPECT_NE(russian.getMessage(e.first.c_str()), e.second) << e.first;
    // The general table adds the three disk space texts the English one lacks.
    EXPECT_EQ(russian.texts().size(), Messages::messages_rep("en_US").texts().size() + 3);
}

} // namespace

}  // namespace catalogue_dutch_russian_test
}  // namespace
