// The catalogue over every translated language, whichever of its tables are
// written yet: which table's text a key shows, the English-only keys, the
// empty texts, and a change of language.

#include <gtest/gtest.h>

#include <boost/format.hpp>

#include <map>
#include <string>
#include <vector>

#include "common/log.h"
#include "messages/messages.h"
#include "tests/support/test_support.h"

namespace {
namespace catalogue_locales_test {

using testsupport::run_in_child;

namespace {

typedef std::map<std::string, std::string> Table;
typedef void (*Loader)(Table&);

struct Language {
    const char* code;
    Loader general, web, error;
};

#define QV_LANGUAGE(code) \
    Language { #code, loadGeneralMessages_##code, loadWebMessages_##code, loadErrorMessages_##code }
const Language kTranslated[] = {
    QV_LANGUAGE(de_DE), QV_LANGUAGE(es_ES), QV_LANGUAGE(fr_FR), QV_LANGUAGE(it_IT), QV_LANGUAGE(ja_JP),
    QV_LANGUAGE(nl_NL), QV_LANGUAGE(ru_RU), QV_LANGUAGE(zh_CN), QV_LANGUAGE(zh_TW),
};
#undef QV_LANGUAGE

Table load(Loader loader) {
    Table t;
    loader(t);
    return t;
}

void fresh_logger() {
    Log::stream.reset();
    Log::pending.str("");
    Log::summary.str("");
    Log::console_level = -1;
}

TEST(CatalogueLocales, EachLanguageShowsItsTablesOverEnglish) {
    const Table englishGeneral = load(loadGeneralMessages_en_US);
    const Table englishWeb = load(loadWebMessages_en_US);
    const Table englishError = load(loadErrorMessages_en_US);
    const std::vector<std::pair<const char*, const Table*>> englishOnly = {
        {"web_component_asterisk", &englishWeb},
        {"web_products_installed_success", &englishWeb},
        {"web_downgrade_warning_for_torvi_10_line1", &englishWeb},
        {"web_downgrade_warning_for_torvi_10_line2", &englishWeb},
        {"diskspace_page_dir_required", &englishGeneral},
        {"diskspace_page_need_free", &englishGeneral},
        {"diskspace_page_required_in_dirs", &englishGeneral},
        {"diskspace_page_total_required", &englishGeneral},
    };

    for (const Language& lang : kTranslated) {
        const Table general = load(lang.general), web = load(lang.web), error = load(lang.error);
        const int status = run_in_child([&] {
            fresh_logger();
            Messages::setLocale(lang.code);

            // err_rc_param: the error table, loaded last, wins over the general
            // one; a language without it in its error table shows its general text.
            const std::string rc = error.count("err_rc_param")     ? error.at("err_rc_param")
                                   : general.count("err_rc_param") ? general.at("err_rc_param")
                                                                   : englishError.at("err_rc_param");
            CHILD_ASSERT(Messages::get("err_rc_param") == rc);

            // Keys no translation holds keep their English texts.
            for (const auto& k : englishOnly) {
                CHILD_ASSERT(!web.count(k.first) && !general.count(k.first));
                CHILD_ASSERT(Messages::get(k.first) == k.second->at(k.first));
            }

            // Every text of the language's tables is the one shown; an empty
            // text is empty, not a missing key.
            for (const Table* t : {&general, &web, &error})
                for (const auto& e : *t)
                    if (t != &general || !error.count(e.first)) CHILD_ASSERT(Messages::get(e.first) == e.second);
            for (const char* key : {"web_compcount1", "web_components_deps_intro2", "error_rep_none"})
                CHILD_ASSERT(Messages::get(key).empty());
            CHILD_ASSERT(Log::summary.str().find("unlocalized key") == std::string::npos);
        });
        EXPECT_EQ(status, 0) << lang.code;
    }
}

// After a change of language no text of the first one is left: every key the
// first language's tables hold reads as a catalogue built afresh for the
// second language.
TEST(CatalogueLocales, ChangingTheLanguageKeepsNoneOfTheFirst) {
    const size_t n = sizeof kTranslated / sizeof kTranslated[0];
    for (size_t i = 0; i < n; ++i) {
        const Language& first = kTranslated[i];
        const Language& second = kTranslated[(i + 1) % n];
        Table keys = load(first.general);
        for (Loader l : {first.web, first.error}) l(keys);
        const int status = run_in_child([&] {
            fresh_logger();
            const Messages::messages_rep fresh(std::string(second.code) + ".UTF-8");
            Messages::setLocale(first.code);
            for (const auto& e : keys) CHILD_ASSERT(Messages::get(e.first) == e.second);
            Messages::setLocale(second.code);
            for (const auto& e : keys) {
                auto it = fresh.texts().find(e.first);
                const std::string expected =
                    it != fresh.texts().end() ? it->second : e.first + "_(non_localized)";
                CHILD_ASSERT(Messages::get(e.first) == expected);
            }
        });
        EXPECT_EQ(status, 0) << first.code << " then " << second.code;
    }
}

// Rows of the German, French and Spanish catalogues as the operator reads
// them: the rc parameter text that the error table decides, a counter
// formatted with its numbers in order, the help page's first line, and
// texts whose edges callers rely on.
TEST(CatalogueLocales, GermanFrenchAndSpanishRows) {
    struct Row {
        const char* locale;
        const char* key;
        std::vector<std::string> args;
        std::string text;  // formatted; for usage10 its first line
    };
    const std::string englishRc = [] {
        Table t;
        loadErrorMessages_en_US(t);
        return t.at("err_rc_param");
    }();
    const Row rows[] = {
        {"de_DE", "err_rc_param", {}, "Parameternamen müssen mit Buchstaben beginnen."},
        {"es_ES", "err_rc_param", {}, "Parámetro desconocido en archivo rc: "},
        {"fr_FR", "err_rc_param", {}, englishRc},
        {"de_DE", "components_page_num_selected", {"3", "12"}, "3 von 12 Komponenten ausgewählt"},
        {"fr_FR", "components_page_num_selected", {"3", "12"}, "3 sur 12 composants sélectionnés"},
        {"es_ES", "components_page_num_selected", {"3", "12"}, "3 de 12 componentes seleccionados"},
        {"de_DE", "usage10", {}, "Verwendung: quorvance_installer [OPTIONEN]"},
        {"fr_FR", "usage10", {}, "Source des mises à jour des produits et des systèmes d'exploitation :"},
        {"es_ES", "usage10", {}, "Uso: quorvance_installer [OPCIONES]"},
        {"de_DE", "err_inf3_root", {"products.inf3"}, "Das XML-Stammelement wurde in der Datei products.inf3 nicht gefunden"},
        {"de_DE", "err_port_makefile", {"www/nginx"}, "Makefile wurde nicht gefunden im Port www/nginx. "},
        {"de_DE", "err_lock_get", {}, "Sperrung der Datei &lt;file name&gt; aufgrund eines Systemfehlers fehlgeschlagen."},
        {"de_DE", "err_copy3", {"a.conf", "/etc"},
         "Die Datei a.conf konnte nicht nach /etc kopiert werden, da bereits eine Datei mit diesem Namen vorhanden ist."},
        {"de_DE", "Velocamp", {}, "Installationsprogramm für Quorvance-Produkte"},
        {"es_ES", "goto_webinterface_url", {"https://127.0.0.1:8447/"},
         "\nEl interfaz web interface ha sido iniciado.\nVisite https://127.0.0.1:8447/ en su navegador.\n\n"},
        {"fr_FR", "diskspace_page_body2", {}, "Espace disque requis : "},
        {"fr_FR", "error_rep_none", {}, ""},
    };
    for (const Row& row : rows) {
        const int status = run_in_child([&] {
            fresh_logger();
            Messages::setLocale(row.locale);
            boost::format f(Messages::get(row.key));
            for (const auto& a : row.args) f % a;
            std::string got = f.str();
            if (std::string(row.key) == "usage10") got = got.substr(0, got.find('\n'));
            CHILD_ASSERT(got == row.text);
        });
        EXPECT_EQ(status, 0) << row.locale << " " << row.key;
    }

    // The French general table's own rc text never shows; the four
    // disk-space summary lines stay English in all three languages.
    Table frenchGeneral, englishGeneral;
    loadGeneralMessages_fr_FR(frenchGeneral);
    loadGeneralMessages_en_US(englishGeneral);
    EXPECT_NE(frenchGeneral.at("err_rc_param"), englishRc);
    for (const char* locale : {"de_DE", "fr_FR", "es_ES"}) {
        const int status = run_in_child([&] {
            fresh_logger();
            Messages::setLocale(locale);
            CHILD_ASSERT(Messages::get("diskspace_page_total_required") ==
                         englishGeneral.at("diskspace_page_total_required"));
            const std::string upgrade = Messages::get("releases_upgrade_request1") + "1.2" +
                                        Messages::get("releases_upgrade_request2");
            CHILD_ASSERT(upgrade.find('\n') == std::string::npos);
        });
        EXPECT_EQ(status, 0) << locale;
    }
}

} // namespace

}  // namespace catalogue_locales_test
}  // namespace
#undef QV_LANGUAGE
