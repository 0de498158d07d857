// The Italian, Dutch and Russian general texts as the installer puts them
// together: the failure report, formatted rows, fragments joined to values,
// and the help page's layout in each language.

#include <boost/format.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "messages/messages.h"
#include "messages/tools/catalogue_rules.h"
#include "tests/support/test_support.h"

namespace {
namespace general_it_nl_ru_test {

using testsupport::run_in_child;

namespace {

// Arguments fill the directives from left to right. A row with another number of directives than
// arguments makes boost::format throw, so the test fails instead of comparing a half-filled text.
std::string formatted(Messages::messages_rep& texts, const char* key, const std::vector<std::string>& args) {
    boost::format f(texts.getMessage(key));
    for (const auto& a : args) f % a;
    return f.str();
}

// getline removes the line feeds and adds no element after the last one: "a" and "a\n" both give
// one line, "a\n\n" gives "a" and an empty line. An empty text gives no lines, so front() and
// back() need a text that is not empty.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Only blanks count, not tabs. A line of nothing but blanks returns its own length, which is how
// callers tell it from an indented text: they test n < l.size().
size_t indent(const std::string& line) {
    const size_t n = line.find_first_not_of(' ');
    return n == std::string::npos ? line.size() : n;
}

// Index of the first line equal to `wanted`, or the line count.
size_t find_line(const std::vector<std::string>& lines, const std::string& wanted) {
    // The whole line is compared, so trailing blanks matter; the Dutch --proxy-user line below is
    // found only with its two.
    size_t i = 0;
    while (i < lines.size() && lines[i] != wanted) ++i;
    return i;
}

// The report prints the line pushed last first, then the closing lines for system state, retry and
// support in that order. It runs in a child because setLocale and set_packages_touched change
// state that other tests would otherwise inherit.
TEST(GeneralTextsItNlRu, RussianFailureReportClosesWithStateRetryAndSupport) {
    const int status = run_in_child([] {
        Messages::setLocale("ru_RU");
        set_packages_touched(true);  // the state line belongs to runs that touched packages
        // The closing lines depend on these values: sys_unsure gives the warning about packages
        // and services, rep_again the advice to retry later, supp_need the advice to contact
        // support.
        error e(class_packages, rep_again, sys_unsure, supp_need);
        e << "Первая строка";
        // push_back opens a new line for the outer context, so the second text stands above the
        // first in the report.
        e.push_back() << "Вторая строка";
        EXPECT_EQ(e.report(),
                  "Вторая строка\nПервая строка\n"
                  "Предупреждение! Были установлены не все пакеты.\nПроверьте правильность работы системных служб."
                  "\nПовторите попытку установки пакетов позже."
                  "\nСвяжитесь со службой технической поддержки.");
    });
    EXPECT_EQ(status, 0);
}

// An error of the user class shows its line alone, whatever else it carries.
TEST(GeneralTextsItNlRu, UserClassErrorShowsItsLineAlone) {
    const struct {
        const char* locale;
        const char* shown;
    } rows[] = {
        {"it_IT", "Interrotto dall'utente\n"},
        {"nl_NL", "Onderbroken door gebruiker\n"},
        {"ru_RU", "Прервано пользователем\n"},
    };
    for (const auto& r : rows) {
        // A child for each row lets every locale start from the same state, not from the language
        // of the row before.
        const int status = run_in_child([&] {
            Messages::setLocale(r.locale);
            error e(class_user, rep_again, sys_broken, supp_need);
            // The text is fetched when this line runs, so setLocale has to come before it.
            e << Messages::get("user_canceled");
            EXPECT_EQ(e.report(), r.shown);
        });
        EXPECT_EQ(status, 0) << r.locale;
    }
}

TEST(GeneralTextsItNlRu, FormattedRows) {
    // Three separate catalogues can be read side by side without setLocale, so this test needs no
    // child process.
    Messages::messages_rep it("it_IT.UTF-8"), nl("nl_NL.UTF-8"), ru("ru_RU.UTF-8");
    const std::string url = "https://host.example.com:8447/";
    // The value brings its own line feed. The empty line after it in the expected texts comes from
    // this one and the one that follows the directive in the row.
    const std::string check = "Host name host.example.com does not resolve.\n";
    // The texts pointer refers to the catalogues declared above, which outlive the rows.
    struct Row {
        Messages::messages_rep* texts;
        const char* key;
        std::vector<std::string> args;
        std::string shown;
    };
    const Row rows[] = {
        {&it, "goto_webinterface_url", {url},
         "\nL'interfaccia Web è stata avviata.\nVisitare https://host.example.com:8447/ tramite il browser.\n\n"},
        {&nl, "goto_webinterface_url", {url},
         "\nDe webinterface is gestart.\n  Ga in uw browser naar https://host.example.com:8447/.\n\n"},
        {&ru, "goto_webinterface_url", {url},
         "\nВеб-интерфейс запущен.\n  Откройте в браузере адрес https://host.example.com:8447/.\n\n"},
        {&it, "ignored_hostname_chk", {check},
         "Attenzione: La verifica del nome host non è riuscita.\nHost name host.example.com does not resolve.\n\n"
         "Il nome host deve risolvere all'indirizzo IP del server corretto, tranne \nnei casi in cui si usi NAT "
         "(network address translation).\nL'installer continuerà l'installazione omettendo la verifica del home "
         "host,\nnonostante, esiste la possibilità che il prodotto non venga correttamente installato.\n"},
        {&nl, "ignored_hostname_chk", {check},
         "Waarschuwing: Controle van hostnaam is mislukt.\nHost name host.example.com does not resolve.\n\n"
         "Uw hostnaam moet leiden naar het juiste IP-adres van uw server, tenzij u gebruik\nmaakt van network "
         "address translation (NAT).\nDe installer zal doorgaan, maar de hostnaamcontrole overslaan. Daardoor "
         "bestaat de \nkans dat het product niet goed zal worden geïnstalleerd.\n"},
        {&ru, "ignored_hostname_chk", {check},
         "Предупреждение. Проверка имени хоста не пройдена.\nHost name host.example.com does not resolve.\n\n"
         "Имя хоста должно разрешаться в правильный IP-адрес сервера, за исключением\nслучаев, когда "
         "используется преобразование сетевых адресов (NAT).\nПрограмма установки продолжит установку без "
         "проверки имени хоста,\nоднако существует вероятность, что продукт будет установлен неправильно.\n"},
        {&it, "components_page_num_selected", {"3", "12"}, "3 di 12 componenti selezionati"},
        {&nl, "components_page_num_selected", {"3", "12"}, "3 van 12 componenten geselecteerd"},
        {&ru, "components_page_num_selected", {"3", "12"}, "Выбрано компонентов: 3 из 12"},
    };
    // The locale and key are printed on failure, since rows of different languages share the same
    // key.
    for (const Row& r : rows) EXPECT_EQ(formatted(*r.texts, r.key, r.args), r.shown) << r.texts->locale() << " " << r.key;
}

// Fragments joined to values as the console and the front end join them.
TEST(GeneralTextsItNlRu, FragmentsJoinedToTheirValues) {
    Messages::messages_rep it("it_IT.UTF-8"), nl("nl_NL.UTF-8"), ru("ru_RU.UTF-8");
    // "Torvi" the product, "8.1.0" the installed version, one blank between.
    auto upgrade_of = [](Messages::messages_rep& m) {
        // The caller adds a blank only between product and version; what stands around them
        // belongs to the fragments. The Italian second fragment begins with a blank before
        // "installata", the Russian one with a full stop, so a blank added here would give "8.1.0
        // .".
        return m.getMessage("releases_upgrade_request1") + "Torvi" + " " + "8.1.0" +
               m.getMessage("releases_upgrade_request2");
    };
    EXPECT_EQ(upgrade_of(it), "Hai la versione del prodotto Torvi 8.1.0 installata.\nVuoi aggiornarla?");
    EXPECT_EQ(upgrade_of(nl), "U hebt de productversie Torvi 8.1.0 geïnstalleerd.\nWilt u hiervan een upgrade uitvoeren?");
    EXPECT_EQ(upgrade_of(ru), "У вас установлена версия продукта Torvi 8.1.0.\nОбновить эту версию?");

    for (Messages::messages_rep* m : {&it, &nl, &ru}) {
        const std::string loc = m->locale();
        // The settings page: the count, then the text with its own leading blank.
        const std::string count = "3" + m->getMessage("options_page_body1");
        // The two checks together demand exactly one leading blank: the first two characters are
        // "3 ", and the third is not a blank.
        EXPECT_EQ(count.substr(0, 2), "3 ") << loc;
        EXPECT_NE(count[2], ' ') << loc;
        // One product: the header runs straight into the product's name.
        const std::string header = m->getMessage("components_page_hdr1");
        // back() needs a text that is not empty, so this header must have one in each language.
        EXPECT_EQ(header.back(), ' ') << loc;
        // The two binary index warnings read the same.
        EXPECT_EQ(m->getMessage("err_update_binindex"), m->getMessage("err_update_ports_binindex")) << loc;
        // The disk space summary stays English.
        EXPECT_EQ(m->getMessage("diskspace_page_total_required"), "Total required: %.2f Mb, available %.2f Mb.\n")
            << loc;
        // Dividing by 1024.0 keeps the fraction: 1536 / 1024.0 is 1.5 and prints as 1.50, while
        // whole numbers would give 1.
        EXPECT_EQ((boost::format(m->getMessage("diskspace_page_dir_required")) % "/var" % (1536 / 1024.0)).str(),
                  "/var: 1.50 Mb.\n")
            << loc;
        // The web interface's idle exit line begins with a blank.
        EXPECT_EQ(m->getMessage("webinterface_exit_by_timeout")[0], ' ') << loc;
        // Empty, not the text of a missing key.
        EXPECT_EQ(m->getMessage("error_rep_none"), "") << loc;
    }
    // The answer of --version begins with the display name, a blank and the version.
    EXPECT_EQ(it.getMessage("Velocamp") + " 3.10.0", "Installer dei Prodotti Quorvance. 3.10.0");
    // The Dutch and Russian names have no closing full stop, unlike the Italian one above.
    EXPECT_EQ(nl.getMessage("Velocamp"), "Quorvance Products Installer");
    EXPECT_EQ(ru.getMessage("Velocamp"), "Quorvance Products Installer");
}

// The pieces are kept apart because a translation may lay them out differently, as the Italian and
// Russian ones do; the joined page serves the searches that need not know the piece.
struct Help {
    std::string u10, u20, u30;
    std::vector<std::string> all;  // the printed page, line by line
};

// The pieces are joined before they are split, so the lines are those of the printed page,
// including the empty ones where two pieces meet.
Help help_of(Messages::messages_rep& m) {
    Help h{m.getMessage("usage10"), m.getMessage("usage20"), m.getMessage("usage30"), {}};
    h.all = lines_of(h.u10 + h.u20 + h.u30);
    return h;
}

// Checks shared by every language: the three pieces end with an empty line,
// and exactly one empty line stands between the kernel note and
// --install-system-only and between that entry and --use-existing-ports.
void common_layout(const Help& h, const std::string& loc) {
    // A piece shorter than two characters makes size() - 2 wrap round, and substr then throws
    // out_of_range.
    for (const std::string* piece : {&h.u10, &h.u20, &h.u30})
        EXPECT_EQ(piece->substr(piece->size() - 2), "\n\n") << loc;
    const std::vector<std::string> u10 = lines_of(h.u10), u20 = lines_of(h.u20), u30 = lines_of(h.u30);
    // The index size() - 2 below needs enough lines. An ASSERT in a helper leaves only the helper,
    // so the calling test goes on with its own checks.
    ASSERT_GE(u10.size(), 3u) << loc;
    EXPECT_EQ(u10.back(), "") << loc;
    // The last line of a piece is empty, the one before it is not, and the next piece begins with
    // text. Together that makes exactly one empty line at each join.
    EXPECT_NE(u10[u10.size() - 2], "") << loc;
    EXPECT_NE(u20.front(), "") << loc;
    EXPECT_EQ(u20.back(), "") << loc;
    EXPECT_NE(u20[u20.size() - 2], "") << loc;
    EXPECT_NE(u30.front(), "") << loc;
    // These arguments are examples to be typed as they stand, so they must appear unchanged in
    // each language. A find within the line is enough, since the indentation differs.
    for (const char* example : {"'http://preview.quorvance.example/'",
                                "'/root/quorvance/TVX_8.1.0/torvi-8.1.0-deb3.1-i386.inf3'",
                                "'repodata,500,http://mirrors.kernel.org/fedora/updates/2/i386'",
                                "'directory,500,/mnt/updates'", "--select-product-id qtvlux --check-updates"}) {
        bool found = false;
        for (const auto& l : h.all) found = found || l.find(example) != std::string::npos;
        EXPECT_TRUE(found) << loc << " " << example;
    }
    // The layout checks count blanks, and a tab would upset the columns without showing in
    // indent().
    for (const auto& l : h.all) EXPECT_EQ(l.find('\t'), std::string::npos) << loc;
}

// The Italian page has two layouts. The first and third pieces indent option heads by 2 to 4
// blanks and descriptions by 25, while the middle piece sets its text flush left under a head with
// one blank.
TEST(GeneralTextsItNlRu, ItalianHelpLayout) {
    Messages::messages_rep it("it_IT.UTF-8");
    const Help h = help_of(it);
    common_layout(h, "it_IT");
    EXPECT_EQ(h.all.front(), "Utilizzo: quorvance_installer [OPTIONS]");
    EXPECT_EQ(lines_of(h.u20).front(), " --install-system-only");
    for (const auto& l : lines_of(h.u20))
        if (!l.empty() && l != " --install-system-only") {
            EXPECT_EQ(indent(l), 0u) << l;
        }
    for (const std::string* piece : {&h.u10, &h.u30}) {
        for (const auto& l : lines_of(*piece)) {
            // size() counts bytes, not columns, and an accented letter takes two bytes in UTF-8,
            // so a line may look shorter than its measure here.
            EXPECT_LE(l.size(), 117u) << l;
            const size_t n = indent(l);
            // indent() never exceeds the line's length, so compare() cannot throw; on a blank line
            // it compares an empty piece and finds no head.
            if (l.compare(n, 2, "--") == 0) {
                EXPECT_TRUE(n == 2 || n == 3 || n == 4) << l;
            } else if (n > 4 && n < l.size()) {
                // Text deeper than an option head must start at column 25. Lines of blanks alone
                // are left out, such as the one of 24 blanks checked below.
                EXPECT_EQ(n, 25u) << l;
            }
        }
    }
    EXPECT_LT(find_line(h.all, "   --install-component or --install-everything or --upgrade-installed-components"),
              h.all.size());
    EXPECT_LT(find_line(h.all, "  Esempio:"), h.all.size());
    const std::vector<std::string> u30 = lines_of(h.u30);
    // The first loop finds the head of --show-all-releases, the second runs to the end of its
    // entry. The line that ends it must hold 24 blanks, not be empty.
    size_t i = 0;
    while (i < u30.size() && u30[i].compare(0, 23, "    --show-all-releases") != 0) ++i;
    while (i < u30.size() && !u30[i].empty() && u30[i].find_first_not_of(' ') != std::string::npos) ++i;
    ASSERT_LT(i, u30.size());
    EXPECT_EQ(u30[i], std::string(24, ' '));
    // The remark after the --check-updates example: one blank, then two.
    const size_t ex = find_line(u30, "    --select-product-id qtvlux --check-updates");
    // This also covers a missing example: find_line then returns the line count, and ex + 2 is too
    // large.
    ASSERT_LT(ex + 2, u30.size());
    EXPECT_EQ(indent(u30[ex + 1]), 1u);
    EXPECT_EQ(indent(u30[ex + 2]), 2u);
}

// Unlike the Italian page, this one follows a single layout, so the width and indentation rules
// run over the whole page at once.
TEST(GeneralTextsItNlRu, DutchHelpLayout) {
    Messages::messages_rep nl("nl_NL.UTF-8");
    const Help h = help_of(nl);
    common_layout(h, "nl_NL");
    EXPECT_EQ(h.all.front(), "Gebruik: quorvance_installer [OPTIES]");
    for (const auto& l : h.all) {
        EXPECT_LE(l.size(), 90u) << l;
        const size_t n = indent(l);
        if (l.compare(n, 2, "--") == 0) {
            EXPECT_TRUE(n == 2 || n == 3 || n == 4) << l;
        } else if (n > 4 && n < l.size()) {
            EXPECT_EQ(n, 25u) << l;
        }
    }
    // This head is too long for one line. It breaks after a trailing blank and goes on in the
    // description column.
    const size_t add = find_line(h.all, "  --add-source <type,prioriteit,url[,gebruikersnaam,omgevingsvariabele met ");
    ASSERT_LT(add + 1, h.all.size());
    EXPECT_EQ(h.all[add + 1], std::string(25, ' ') + "wachtwoord]>");
    // With its indentation and two trailing blanks this head takes 30 characters, past column 25,
    // so the description has to begin on the next line.
    const size_t user = find_line(h.all, "    --proxy-user <gebruiker>  ");
    ASSERT_LT(user + 1, h.all.size());
    EXPECT_EQ(indent(h.all[user + 1]), 25u);
    // This head with its trailing blank is exactly 25 characters long, so the description can
    // start on the same line at index 25. The flag stays false if the head is not found at all.
    bool port = false;
    for (const auto& l : h.all)
        if (l.compare(0, 25, "    --proxy-port <poort> ") == 0) port = l[25] != ' ';
    EXPECT_TRUE(port);
    const size_t example = find_line(h.all, "  Bijvoorbeeld:");
    ASSERT_LT(example, h.all.size());
    // The line before the example heading looks empty but holds 25 blanks, so the comparison is
    // with blanks and not with an empty string.
    EXPECT_EQ(h.all[example - 1], std::string(25, ' '));
    EXPECT_LT(find_line(h.all, "   --install-component of --install-everything of --upgrade-installed-components"),
              h.all.size());
}

// The Russian layout is the reverse of the Italian one: the first and third pieces stand flush
// left apart from one head, and the middle piece keeps its columns.
TEST(GeneralTextsItNlRu, RussianHelpLayout) {
    Messages::messages_rep ru("ru_RU.UTF-8");
    const Help h = help_of(ru);
    common_layout(h, "ru_RU");
    EXPECT_EQ(h.all.front(), "Использование: quorvance_installer [ПАРАМЕТРЫ]");
    for (const std::string* piece : {&h.u10, &h.u30}) {
        for (const auto& l : lines_of(*piece)) {
            if (l == " --use-existing-ports") continue;
            EXPECT_EQ(indent(l), 0u) << l;
        }
    }
    EXPECT_EQ(lines_of(h.u30).front(), " --use-existing-ports");
    const std::vector<std::string> u20 = lines_of(h.u20);
    EXPECT_EQ(u20.front(), "    --install-system-only");
    // The loop leaves out the head at the front and the empty line at the end, whose indent would
    // be 0. Writing i + 1 < size() avoids a subtraction that could wrap round.
    for (size_t i = 1; i + 1 < u20.size(); ++i) EXPECT_EQ(indent(u20[i]), 25u) << u20[i];
    // The three lines that show the order of options have no indentation here, so two of them
    // begin with "--" just as a head does. The checker test below covers that case.
    const size_t order = find_line(h.all, "[ --select-product-id <КОД_ПРОДУКТА> ] \\");
    ASSERT_LT(order + 2, h.all.size());
    EXPECT_EQ(h.all[order + 1], "--select-release-(id|latest|current) \\");
    EXPECT_EQ(h.all[order + 2], "--install-component или --install-everything или --upgrade-installed-components");
    EXPECT_LT(find_line(h.all, "Пример:"), h.all.size());
}

// The checker reads option heads whatever the language's indentation; the
// lines that show the order of the selecting options are no heads.
TEST(GeneralTextsItNlRu, CheckerReadsHeadsOfEveryLayout) {
    using catalogue_rules::Table;
    // Both tables describe the same three options, --source, --debug and --help, with different
    // indentation. The order lines are indented in English and flush left in Russian.
    const Table english{
        {"usage10",
         "Usage: qi [OPTIONS]\n\n  --source <url>\n                         Source\n\n"
         "   [ --select-product-id <ID> ] \\ \n   --select-release-id \\ \n   --install-component or --install-all\n\n"},
        {"usage20", "    --debug              Debug output\n\n"},
        {"usage30", "    --help               This page\n\n"},
    };
    Table russian{
        {"usage10",
         "Использование: qi [ПАРАМЕТРЫ]\n\n--source <url>\nИсточник\n\n"
         "[ --select-product-id <КОД> ] \\\n--select-release-id \\\n--install-component или --install-all\n\n"},
        {"usage20", "    --debug              Отладочный вывод\n\n"},
        {"usage30", " --help Эта страница\n\n"},
    };
    // Only findings of the "help" rule are counted, so whatever other rules say about these
    // cut-down tables does not matter.
    auto help_findings = [&](const Table& texts) {
        // The check gets the tables by address, so both must stay alive until check() returns.
        const catalogue_rules::TableCheck t{"general", "ru_RU", &english, &texts, nullptr};
        size_t n = 0;
        for (const auto& f : catalogue_rules::check(t)) n += f.rule == "help";
        return n;
    };
    EXPECT_EQ(help_findings(russian), 0u);
    // The page now lists --debug twice and --help not at all, and that must come out as one
    // finding, not two.
    russian["usage30"] = " --debug Эта страница\n\n";
    EXPECT_EQ(help_findings(russian), 1u);
}

} // namespace

}  // namespace general_it_nl_ru_test
}  // namespace
