// The checker's rules on small tables: a sound table passes, and each fault
// is caught by its rule and by no other.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "messages/messages.h"
#include "tests/support/tree_paths.h"
#include "messages/tools/catalogue_format.h"
#include "messages/tools/catalogue_rules.h"

namespace {
namespace catalogue_check_test {

namespace {

using catalogue_rules::Finding;
using catalogue_rules::Table;

// The English side of the web checks. The confirmation text holds a backslash followed by n, two
// characters rather than a line feed, while web_products_allready_installed holds a real line
// feed, so the two exercise different rules. web_compcount1 is empty on purpose, and
// web_component_asterisk is a key that a translated table must not hold.
const Table kEnglishWeb{
    {"web_caption", "Quorvance Products Installer"},
    {"web_iup_cancel_confirm", "Product installation was not finished.\\nCancel anyway?"},
    {"web_compcount1", ""},
    {"web_compcount2", " of "},
    {"web_instead_of", "You have selected: "},
    {"web_releases_no_avail", "No products<br>( %s ) available.<br><a href=\"preferences.html\">Try another</a>.<br>"},
    {"web_products_allready_installed", "You already have the latest versions\n installed."},
    {"web_err_pl_responce", "Unable to retrieve a list of products."},
    {"web_component_asterisk", "(currently installed)"},
};

// The sound table that the web cases copy and spoil, so every text here has to satisfy every web
// rule at once. The confirmation is worded without an apostrophe because one there is a placement
// fault, whereas web_err_pl_responce may carry a straight one. Leaving out web_component_asterisk
// is part of being sound: adding it gives a keys finding.
const Table kItalianWeb{
    {"web_caption", "Installer di Prodotti Quorvance"},
    {"web_iup_cancel_confirm", "La procedura non è stata completata.\\nAnnullare comunque?"},
    {"web_compcount1", ""},
    {"web_compcount2", " di "},
    {"web_instead_of", "Hai selezionato: "},
    {"web_releases_no_avail", "Nessun prodotto<br>( %s ) disponibile.<br><a href=\"preferences.html\">Prova un'altra</a>.<br>"},
    {"web_products_allready_installed", "Hai già le ultime versioni.\nL'installazione è finita."},
    {"web_err_pl_responce", "Impossibile recuperare l'elenco dei prodotti."},
};

// The English side of the general checks. Its texts carry what several rules compare: the answer
// letters Y and N, the words Yes and No, the [%s] default marker, outer blanks, and option heads
// spread over usage10, usage20 and usage30. diskspace_page_total_required exists in English alone;
// translations hold three other keys in its place.
const Table kEnglishGeneral{
    {"yesno_bottom", "Y) Yes;  N) No\nType Y for yes, or N for No: "},
    {"strong_yesno_bottom", "Type either Yes or No: \n"},
    {"proxy_enter_host", "Enter proxy host [%s]: "},
    {"source_product_source", " Install products from "},
    {"usage10", "Usage: qi [OPTIONS]\n\n  --source <url>       Source of updates\n"},
    {"usage20", "    --debug              Debug output\n"},
    {"usage30", "    --help               This page\n\n"},
    {"diskspace_page_total_required", "Total required: %.2f Mb.\n"},
};

// The sound general table has a key set that differs from the English one by design:
// diskspace_page_body1 to diskspace_page_body3 stand where English has
// diskspace_page_total_required. Adding that English key back is one of the faults tested below.
// The Y, N, Yes and No answers stay untranslated because the choices rule wants them as in
// English.
const Table kItalianGeneral{
    {"yesno_bottom", "Y) Sì;  N) No\nDigita Y per sì, oppure N per No: "},
    {"strong_yesno_bottom", "Digita Yes oppure No: \n"},
    {"proxy_enter_host", "Inserire l'host del proxy [%s]: "},
    {"source_product_source", " Installa i prodotti da "},
    {"usage10", "Uso: qi [OPZIONI]\n\n  --source <url>       Sorgente degli aggiornamenti\n"},
    {"usage20", "    --debug              Uscita di debug\n"},
    {"usage30", "    --help               Questa pagina\n\n"},
    {"diskspace_page_body1", "Spazio richiesto:\n"},
    {"diskspace_page_body2", "Spazio libero:\n"},
    {"diskspace_page_body3", "Liberare spazio.\n"},
};

// Being a set, it folds repeated findings of one rule on one key into a single pair and sorts
// them, so neither the order nor the number of repeats reported by the checker affects a
// comparison.
typedef std::set<std::pair<std::string, std::string>> Caught;  // (key, rule)

// Runs the checker over one table and keeps only the key and rule of each finding, so these tests
// do not depend on the wording of messages. Leaving pinned null checks a table without pinned
// texts.
Caught run(const std::string& kind, const std::string& locale, const Table& english, const Table& texts,
           const Table* pinned = nullptr) {
    // The check holds pointers, not copies, so the tables must live until check returns. That
    // holds even for the braced tables some tests pass straight in the call, since temporaries
    // last to the end of the full expression.
    const catalogue_rules::TableCheck t{kind, locale, &english, &texts, pinned};
    Caught out;
    for (const Finding& f : catalogue_rules::check(t)) out.insert({f.key, f.rule});
    return out;
}

// Turns findings into one line such as " web_caption/keys", with a blank before each pair.
// Comparing these strings rather than the sets makes a failed expectation print readable keys and
// rules. The result for no findings is " (nothing)", and expectations spelled as literals need
// that leading blank too.
std::string shown(const Caught& c) {
    std::string out;
    for (const auto& p : c) out += " " + p.first + "/" + p.second;
    return out.empty() ? " (nothing)" : out;
}

// The baseline for the spoiling cases: they expect exactly the findings caused by their edit,
// which means something only while the unspoilt tables give none.
TEST(CatalogueCheck, SoundTablesPass) {
    EXPECT_EQ(shown(run("web", "it_IT", kEnglishWeb, kItalianWeb)), " (nothing)");
    EXPECT_EQ(shown(run("general", "it_IT", kEnglishGeneral, kItalianGeneral)), " (nothing)");
}

// One fault and the findings it must give. spoil always receives a copy of the Italian table of
// the given kind, whatever the locale says, so a case for a language with its own script has to
// replace the other texts as well.
struct BadTable {
    const char* what;
    const char* kind;     // "web" or "general"
    const char* locale;
    std::function<void(Table&)> spoil;
    Caught caught;        // exactly these (key, rule) findings
};

// Each edit is built to break one rule while leaving the others satisfied. For instance, the case
// that loses a closing line feed keeps the option head and the wording of usage30, so only
// linefeeds may be reported. An edit that trips a second rule fails the test just as a missed
// fault does.
TEST(CatalogueCheck, EachRuleCatchesItsFault) {
    const BadTable cases[] = {
        {"a key missing", "web", "it_IT", [](Table& t) { t.erase("web_caption"); }, {{"web_caption", "keys"}}},
        {"an English-only key", "web", "it_IT",
         [](Table& t) { t["web_component_asterisk"] = "(attualmente installato)"; },
         {{"web_component_asterisk", "keys"}}},
        {"the disk space summary kept", "general", "it_IT",
         [](Table& t) { t["diskspace_page_total_required"] = "Totale richiesto: %.2f Mb.\n"; },
         {{"diskspace_page_total_required", "keys"}}},
        {"a directive lost", "web", "it_IT",
         [](Table& t) { t["web_releases_no_avail"] = "Nessun prodotto<br>() disponibile.<br><a href=\"preferences.html\">Prova</a>.<br>"; },
         {{"web_releases_no_avail", "directives"}}},
        {"a stray percent sign", "general", "it_IT",
         [](Table& t) { t["source_product_source"] = " Installa il 100% dei prodotti da "; },
         {{"source_product_source", "directives"}}},
        {"a positional directive", "general", "it_IT",
         [](Table& t) { t["proxy_enter_host"] = "Inserire l'host del proxy %1% [%s]: "; },
         {{"proxy_enter_host", "directives"}}},
        {"broken UTF-8", "web", "it_IT", [](Table& t) { t["web_caption"] = "Installer di Prodotti \xC3("; },
         {{"web_caption", "encoding"}}},
        {"a byte order mark", "web", "it_IT",
         [](Table& t) { t["web_caption"] = "\xEF\xBB\xBFInstaller di Prodotti Quorvance"; },
         {{"web_caption", "encoding"}}},
        {"a carriage return", "web", "it_IT",
         [](Table& t) { t["web_caption"] = "Installer di Prodotti\rQuorvance"; }, {{"web_caption", "encoding"}}},
        {"a tab", "web", "it_IT", [](Table& t) { t["web_caption"] = "Installer di\tProdotti Quorvance"; },
         {{"web_caption", "encoding"}}},
        {"a typographic apostrophe in Italian", "web", "it_IT",
         [](Table& t) { t["web_err_pl_responce"] = "Impossibile recuperare l\u2019elenco dei prodotti."; },
         {{"web_err_pl_responce", "characters"}}},
        {"yo in Russian", "web", "ru_RU",
         [](Table& t) {
             // The table starts out Italian, and a Russian text without a Cyrillic letter is a
             // translation fault, so each non-empty text is replaced here. web_compcount1 stays
             // empty, as in English.
             t["web_caption"] = "Установщик продуктов Quorvance";
             t["web_instead_of"] = "Вы выбрали: ";
             t["web_compcount2"] = " из ";
             // Spelled with a plain е in the first word after the break, since ё would be a second
             // characters finding. The backslash and n are kept as two characters, like in the
             // English text.
             t["web_iup_cancel_confirm"] = "Установка не завершена.\\nВсе равно отменить?";
             t["web_releases_no_avail"] = "Нет продуктов<br>( %s ).<br><a href=\"preferences.html\">Другой</a>.<br>";
             t["web_products_allready_installed"] = "У вас уже есть\nпоследние версии.";
             // The one text with ё, in its last words, and therefore the only one the case expects
             // to be caught.
             t["web_err_pl_responce"] = "Не удалось получить список продуктов, ещё раз.";
         },
         {{"web_err_pl_responce", "characters"}}},
        {"a no-break space in French", "web", "fr_FR",
         [](Table& t) { t["web_instead_of"] = "Vous avez choisi\u00a0: "; }, {{"web_instead_of", "characters"}}},
        {"German low quotes", "web", "de_DE",
         [](Table& t) { t["web_caption"] = "\u201eQuorvance\u201c Installationsprogramm"; },
         {{"web_caption", "characters"}}},
        {"left in English", "web", "it_IT",
         [](Table& t) { t["web_err_pl_responce"] = "Unable to retrieve a list of products."; },
         {{"web_err_pl_responce", "translation"}}},
        {"English words only", "web", "it_IT", [](Table& t) { t["web_caption"] = "Installer Quorvance Products"; },
         {{"web_caption", "translation"}}},
        {"no Cyrillic letter in Russian", "web", "ru_RU",
         [](Table& t) {
             // The product name alone has no Cyrillic letter. The other non-empty texts are again
             // put into Russian, so that this is the only key left to report.
             t["web_caption"] = "Quorvance";
             t["web_instead_of"] = "Вы выбрали: ";
             t["web_compcount2"] = " из ";
             t["web_iup_cancel_confirm"] = "Установка не завершена.\\nВсе равно отменить?";
             t["web_releases_no_avail"] = "Нет продуктов<br>( %s ).<br><a href=\"preferences.html\">Другой</a>.<br>";
             t["web_products_allready_installed"] = "У вас уже есть\nпоследние версии.";
             // The same sentence as in the ё case without the words that hold that letter, so the
             // characters rule stays quiet here.
             t["web_err_pl_responce"] = "Не удалось получить список продуктов.";
         },
         {{"web_caption", "translation"}}},
        {"no kana or kanji in Japanese", "web", "ja_JP",
         [](Table& t) {
             // A Latin product name is accepted as long as the text also holds kana or kanji, so
             // this caption passes.
             t["web_caption"] = "Quorvance 製品インストーラ";
             t["web_instead_of"] = "選択済み:";  // no blank at the edge: not a fault in Japanese
             t["web_compcount2"] = " 件中 ";
             t["web_iup_cancel_confirm"] = "製品インストールが終了しませんでした。\\nキャンセルしてよろしいですか?";
             t["web_releases_no_avail"] = "製品がありません<br>( %s ) 入手可能です。<br><a href=\"preferences.html\">他のソース</a>。<br>";
             t["web_products_allready_installed"] = "最新の製品バージョンがインストール済みです。\nインストールは中止されます。";
             // Worded differently from the English text, so a plain comparison with English would
             // not catch it; what gives it away is the absence of kana and kanji.
             t["web_err_pl_responce"] = "Product list: ERROR";
         },
         {{"web_err_pl_responce", "translation"}}},
        {"an empty text where English has one", "web", "it_IT", [](Table& t) { t["web_instead_of"] = ""; },
         {{"web_instead_of", "empty"}}},
        {"a text where English is empty", "web", "it_IT", [](Table& t) { t["web_compcount1"] = "("; },
         {{"web_compcount1", "empty"}}},
        {"a line feed lost", "web", "it_IT",
         [](Table& t) { t["web_products_allready_installed"] = "Hai già le ultime versioni. L'installazione è finita."; },
         {{"web_products_allready_installed", "linefeeds"}}},
        {"a closing line feed lost", "general", "it_IT",
         [](Table& t) { t["usage30"] = "    --help               Questa pagina\n"; }, {{"usage30", "linefeeds"}}},
        {"the closing ': ' lost", "web", "it_IT", [](Table& t) { t["web_instead_of"] = "Hai selezionato"; },
         {{"web_instead_of", "edges"}}},
        {"the opening blank lost", "general", "it_IT",
         [](Table& t) { t["source_product_source"] = "Installa i prodotti da "; },
         {{"source_product_source", "edges"}}},
        {"a choice letter translated", "general", "it_IT",
         [](Table& t) { t["yesno_bottom"] = "S) Sì;  N) No\nDigita S per sì, oppure N per No: "; },
         {{"yesno_bottom", "choices"}}},
        {"the strong answer translated", "general", "it_IT",
         [](Table& t) { t["strong_yesno_bottom"] = "Digita Sì oppure No: \n"; }, {{"strong_yesno_bottom", "choices"}}},
        {"the default marker lost", "general", "it_IT",
         [](Table& t) { t["proxy_enter_host"] = "Inserire l'host del proxy (%s): "; },
         {{"proxy_enter_host", "choices"}}},
        {"an apostrophe in a confirmation", "web", "it_IT",
         [](Table& t) { t["web_iup_cancel_confirm"] = "L'installazione non è stata completata.\\nAnnullare comunque?"; },
         {{"web_iup_cancel_confirm", "placement"}}},
        {"a lone backslash in a confirmation", "web", "it_IT",
         [](Table& t) { t["web_iup_cancel_confirm"] = "La procedura non è stata completata.\\tAnnullare comunque?"; },
         {{"web_iup_cancel_confirm", "placement"}}},
        {"markup in a counter piece", "web", "it_IT", [](Table& t) { t["web_compcount2"] = " <b>di</b> "; },
         {{"web_compcount2", "placement"}}},
        {"an ampersand in the window title", "web", "it_IT",
         [](Table& t) { t["web_caption"] = "Installer &amp; Prodotti Quorvance"; }, {{"web_caption", "placement"}}},
        {"a tag lost", "web", "it_IT",
         [](Table& t) { t["web_releases_no_avail"] = "Nessun prodotto<br>( %s ) disponibile.<a href=\"preferences.html\">Prova</a>.<br>"; },
         {{"web_releases_no_avail", "placement"}}},
        {"a bare ampersand", "web", "it_IT",
         [](Table& t) { t["web_products_allready_installed"] = "Hai già le ultime versioni & aggiornamenti.\nFine."; },
         {{"web_products_allready_installed", "placement"}}},
        {"markup where no page shows the text", "web", "it_IT",
         [](Table& t) { t["web_err_pl_responce"] = "Impossibile <b>recuperare</b> l'elenco & i prodotti."; }, {}},
        {"option heads reordered", "general", "it_IT",
         [](Table& t) {
             // The heads of usage20 and usage30 change places, but each key keeps its own number
             // of closing line feeds, one and two, so the linefeeds rule has nothing to say. The
             // order of options becomes --source, --help, --debug, and the finding is filed under
             // usage10 although that text is untouched.
             t["usage20"] = "    --help               Questa pagina\n";
             t["usage30"] = "    --debug              Uscita di debug\n\n";
         },
         {{"usage10", "help"}}},
    };
    for (const BadTable& c : cases) {
        // Anything but "web" is paired with the general tables, so a case for the error table
        // cannot simply be added to the list; it would be checked against the wrong English.
        const bool web = std::string(c.kind) == "web";
        // A fresh copy for each case keeps one fault from leaking into the next and leaves the
        // shared constants alone.
        Table texts = web ? kItalianWeb : kItalianGeneral;
        c.spoil(texts);
        const Caught found = run(c.kind, c.locale, web ? kEnglishWeb : kEnglishGeneral, texts);
        // Compares the complete set, so an unexpected extra finding fails too. A case with an
        // empty expected set, such as markup in a text no page shows, asserts that the checker
        // stays silent.
        EXPECT_EQ(shown(found), shown(c.caught)) << c.what;
    }
}

// Dutch texts hold no quotation mark or apostrophe of any kind; the only
// straight double quotes are attribute quotes inside markup. A hyphenated
// compound is one Dutch word, so it counts as translated.
TEST(CatalogueCheck, DutchQuotesAndCompounds) {
    // Works on a copy with one more key, because kEnglishWeb is shared by the other tests. The
    // added text is two English words, which is what sets apart a hyphenated Dutch compound from a
    // text left untranslated.
    Table english = kEnglishWeb;
    english["web_mirror_server"] = "Mirror server";
    // The only quotation marks here are the two around the href value, which the rule allows
    // inside a tag. "Mirror-server" differs from English by its hyphen alone and must still pass
    // as translated.
    const Table dutch{
        {"web_caption", "Installatieprogramma voor Quorvance-producten"},
        {"web_iup_cancel_confirm", "Installatie van product is niet afgerond.\\nWilt u toch annuleren?"},
        {"web_compcount1", ""},
        {"web_compcount2", " van "},
        {"web_instead_of", "U hebt geselecteerd: "},
        {"web_releases_no_avail", "Geen producten<br>( %s ) beschikbaar.<br><a href=\"preferences.html\">Andere bron</a>.<br>"},
        {"web_products_allready_installed", "U hebt al de laatste versies.\nDe installatie stopt."},
        {"web_err_pl_responce", "De lijst met producten kan niet worden opgehaald."},
        {"web_mirror_server", "Mirror-server"},
    };
    EXPECT_EQ(shown(run("web", "nl_NL", english, dutch)), " (nothing)");

    struct Spoilt {
        const char* key;
        const char* text;
        const char* rule;
    };
    // The first four put an apostrophe, straight double quotes, low and high single quotes, and
    // angle quotes into running text. The last drops the hyphen, which leaves the English text
    // itself and so a translation fault.
    const Spoilt cases[] = {
        {"web_err_pl_responce", "De lijst met producten kan niet worden opgehaald, zo is het nu eenmaal 's avonds.",
         "characters"},
        {"web_err_pl_responce", "De \"lijst\" met producten kan niet worden opgehaald.", "characters"},
        {"web_err_pl_responce", "De \u201alijst\u2018 met producten kan niet worden opgehaald.", "characters"},
        {"web_err_pl_responce", "De \u00ablijst\u00bb met producten kan niet worden opgehaald.", "characters"},
        {"web_mirror_server", "Mirror server", "translation"},
    };
    for (const Spoilt& c : cases) {
        // Starts again from the sound Dutch table, so the expected string can name exactly one key
        // and rule.
        Table texts = dutch;
        texts[c.key] = c.text;
        EXPECT_EQ(shown(run("web", "nl_NL", english, texts)), " " + std::string(c.key) + "/" + c.rule) << c.text;
    }
}

// French and Spanish keep one error text, err_rc_param, and no other.
TEST(CatalogueCheck, FrenchAndSpanishErrorTablesHoldTheRcTextOnly) {
    // Two keys suffice: one that French and Spanish keep and one they must leave out.
    const Table english{{"err_rc_param", "Unknown parameter in rc file: "}, {"err_non_digit", "Invalid number format."}};
    EXPECT_EQ(shown(run("error", "es_ES", english, {{"err_rc_param", "Parámetro desconocido en archivo rc: "}})),
              " (nothing)");
    // An empty table is not excused: the one required key is reported as missing, while
    // err_non_digit, which French does not hold, is not mentioned.
    EXPECT_EQ(shown(run("error", "fr_FR", english, {})), " err_rc_param/keys");
    // The opposite fault: a properly translated text is still a keys finding when the language
    // should not hold that key.
    EXPECT_EQ(shown(run("error", "es_ES", english,
                        {{"err_rc_param", "Parámetro desconocido en archivo rc: "}, {"err_non_digit", "Número no válido."}})),
              " err_non_digit/keys");
    // Every other language's error table holds the English key set.
    EXPECT_EQ(shown(run("error", "de_DE", english, {{"err_rc_param", "Unbekannter Parameter in der rc-Datei: "}})),
              " err_non_digit/keys");
}

TEST(CatalogueCheck, PinnedTextsHoldByteForByte) {
    // Pins two of the Italian texts. The keys not named here stay free, so a pinned table need not
    // cover the whole table it is checked against.
    const Table pinned{{"web_compcount2", " di "}, {"web_instead_of", "Hai selezionato: "}};
    EXPECT_EQ(shown(run("web", "it_IT", kEnglishWeb, kItalianWeb, &pinned)), " (nothing)");
    Table texts = kItalianWeb;
    // A valid translation with the same outer blanks as the English " of ", so no other rule
    // objects and only the difference from the pinned bytes is reported.
    texts["web_compcount2"] = " su ";
    EXPECT_EQ(shown(run("web", "it_IT", kEnglishWeb, texts, &pinned)), " web_compcount2/pinned");
}

TEST(CatalogueCheck, ExceptionsCoverFindingsAndMustBeUsed) {
    std::istringstream in(
        "# comment\n"
        "web web_password translation a technical word kept in English\n"
        "\n"
        "general usage10 help the help page adds an option\n");
    std::vector<catalogue_rules::Exception> exceptions;
    std::string error;
    ASSERT_TRUE(catalogue_rules::read_exceptions(in, exceptions, error)) << error;
    ASSERT_EQ(exceptions.size(), 2u);
    EXPECT_EQ(exceptions[0].reason, "a technical word kept in English");
    EXPECT_EQ(exceptions[1].line, 4);

    // Only the first finding matches the exception in both key and rule. The second shares just
    // the key and the third just the rule, so both must survive, in their original order.
    const std::vector<Finding> findings{{"web_password", "translation", "same as English"},
                                        {"web_password", "edges", "x"},
                                        {"web_caption", "translation", "same as English"}};
    // Besides returning what is left, the call marks the exceptions it used, so the vector must be
    // the one examined afterwards. The general entry is not used by a run over the web table.
    const auto left = catalogue_rules::apply_exceptions("web", findings, exceptions);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].rule, "edges");
    EXPECT_EQ(left[1].key, "web_caption");
    EXPECT_TRUE(exceptions[0].used);
    EXPECT_FALSE(exceptions[1].used);  // the checker fails on it

    const char* const bad[] = {
        "web web_password translate a rule that does not exist\n",
        "web web_password translation\n",  // no reason
        "help usage10 help no such table\n",
    };
    for (const char* line : bad) {
        std::istringstream one(line);
        std::vector<catalogue_rules::Exception> out;
        EXPECT_FALSE(catalogue_rules::read_exceptions(one, out, error)) << line;
    }
}

// The inventory counts marks over the counted keys only: texts ending with
// a mark, texts holding it, and its occurrences; a count one off either way
// is a finding of the table, naming the texts it saw.
TEST(CatalogueCheck, InventoryCountsMarksOfTheCountedKeys) {
    // The marks are placed so that the measures give different numbers. The full stop 。 ends only
    // a, since b has a line feed after it; a and b hold it; and it occurs three times, twice in a
    // and once in b. "later" also ends with it but is not among the counted keys.
    const Table texts{
        {"a", "一文。 二文。"},        {"b", "一文。\n"}, {"c", "「x」と「y」"},
        {"d", "終わり:"},             {"e", "なし"},      {"later", "後で足した。"},
    };
    std::istringstream in(
        "# marks\n"
        "error counted a b c d e\n"
        "error ends \"。\" 1\n"
        "error ends \"。\\n\" 1\n"
        "error holds \"。\" 2\n"
        "error occurs \"。\" 3\n"
        "error occurs \"「\" 2\n"
        "error holds \"「\" 1\n"
        "error ends \":\" 1\n"
        "web ends \"。\" 7\n");  // another table's count
    // Eight counts are read, the web one included; the counted line is kept apart from them.
    // Taking the inventory of "error" must skip the web count of 7, and "general" has no counts,
    // so it gives no findings.
    catalogue_rules::Inventory inventory;
    std::string error;
    ASSERT_TRUE(catalogue_rules::read_inventory(in, inventory, error)) << error;
    ASSERT_EQ(inventory.counts.size(), 8u);
    EXPECT_TRUE(catalogue_rules::take_inventory("error", texts, inventory).empty());
    EXPECT_TRUE(catalogue_rules::take_inventory("general", texts, inventory).empty());

    struct Edit {
        const char* key;
        const char* text;
        int line;  // of the count that then fails
    } const edits[] = {
        {"e", "なし。", 3},                 // one more ends with 。 and holds it
        {"a", "一文。 二文", 3},            // one fewer ends with 。
        {"b", "一文\n", 4},                  // no 。 before the line break
        {"c", "「x」と「y」と「z」", 7},     // a third pair
        {"d", "終わり", 9},                  // the colon dropped
    };
    for (const Edit& e : edits) {
        Table edited = texts;
        edited[e.key] = e.text;
        const auto found = catalogue_rules::take_inventory("error", edited, inventory);
        ASSERT_FALSE(found.empty()) << e.key;
        EXPECT_EQ(found[0].rule, "inventory");
        // A wrong count belongs to the table rather than to one text, so the key is empty and the
        // message carries the line number.
        EXPECT_EQ(found[0].key, "");
        EXPECT_NE(found[0].message.find("(line " + std::to_string(e.line) + ")"), std::string::npos)
            << found[0].message;
    }
    // A key outside the counted ones changes nothing.
    Table more = texts;
    // This adds a 「 that would break two counts if the key were counted, so silence proves that
    // the key list is honoured.
    more["later"] = "「後で」足した。";
    EXPECT_TRUE(catalogue_rules::take_inventory("error", more, inventory).empty());
    // Without counted keys every text counts.
    catalogue_rules::Inventory all = inventory;
    // With no key list "later" joins in, and its full stop makes the three counts 2, 3 and 4
    // instead of 1, 2 and 3. The other error counts stay right because it has no 「, no colon and
    // no closing line feed.
    all.counted.clear();
    EXPECT_EQ(catalogue_rules::take_inventory("error", texts, all).size(), 3u);  // ends, holds, occurs of 。

    const char* const bad[] = {
        "help ends \"x\" 1\n",           // no such table
        "error starts \"x\" 1\n",        // no such measure
        "error ends x 1\n",               // the text unquoted
        "error ends \"\" 1\n",            // nothing to count
        "error ends \"x\"\n",             // no count
        "error ends \"x\" -1\n",          // a negative count
        "error ends \"x\" 1 2\n",         // more after the count
        "error ends \"\\q\" 1\n",        // an unknown escape
        "error counted\n",               // no key
        "error counted a b! c\n",        // a bad key
    };
    for (const char* line : bad) {
        std::istringstream one(line);
        catalogue_rules::Inventory out;
        EXPECT_FALSE(catalogue_rules::read_inventory(one, out, error)) << line;
    }
}

TEST(CatalogueFormat, TextsContinueOnQuotedLines) {
    // The entry a spans three quoted lines that are joined with nothing added between them, so the
    // blank after the comma has to stand inside the quotes. An empty text is a valid entry. In c
    // the file holds two backslashes and an n, which must read as one backslash and an n, not as a
    // line feed.
    std::istringstream in(
        "# glossary\n"
        "a = \"first part, \"\n"
        "    \"second part\\n\"\n"
        "  \"and \\\"third\\\"\"\n"
        "b = \"\"\n"
        "c = \"back\\\\nslash\"\n");
    catalogue_format::Entries entries;
    std::string error;
    ASSERT_TRUE(catalogue_format::read_entries(in, entries, error)) << error;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].second, "first part, second part\nand \"third\"");
    EXPECT_EQ(entries[1].second, "");
    EXPECT_EQ(entries[2].second, "back\\nslash");

    // A reader must refuse these rather than repair them: a quoted line needs an entry before it,
    // nothing may follow the closing quote, a key has no blanks, and a text cannot contain a NUL
    // byte.
    const char* const bad[] = {
        "\"a continued text with no entry\"\n",
        "a = \"unknown \\q escape\"\n",
        "a = \"text\" trailing\n",
        "a b = \"bad key\"\n",
        "a = \"nul \\x00\"\n",
    };
    for (const char* text : bad) {
        std::istringstream one(text);
        catalogue_format::Entries out;
        EXPECT_FALSE(catalogue_format::read_entries(one, out, error)) << text;
    }
}

// The pinned files of every language are data for the tables still to be
// written: each reads, pins a key of its table once, and keeps the English
// directives of that key.
TEST(CatalogueCheck, PinnedFilesNameKeysOfTheirTables) {
    namespace fs = std::filesystem;
    // Keyed by the table names that also begin the pinned file names, so that a file finds its
    // English table by its prefix.
    std::map<std::string, Table> english;
    loadWebMessages_en_US(english["web"]);
    loadErrorMessages_en_US(english["error"]);
    loadGeneralMessages_en_US(english["general"]);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(QV_SOURCE_DIR) / "tests" / "messages" / "pinned")) {
        const std::string name = entry.path().filename().string();
        // Takes what precedes the first underscore, so a name beginning with "web_" gives "web".
        // Without an underscore the whole name is taken, and the check below rejects it unless it
        // happens to be a table name.
        const std::string kind = name.substr(0, name.find('_'));
        // Has to come before english[kind] is used, because operator[] on a map would quietly
        // insert an empty table for an unknown name.
        ASSERT_TRUE(english.count(kind)) << name;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        catalogue_format::Entries entries;
        std::string error;
        ASSERT_TRUE(catalogue_format::read_entries(in, entries, error)) << name << ": " << error;
        // The expected keys are not simply the English ones: for the general table they include
        // the three diskspace_page_body keys that English lacks.
        const std::set<std::string> keys = catalogue_rules::expected_keys(kind, english[kind]);
        std::set<std::string> seen;
        for (const auto& e : entries) {
            EXPECT_TRUE(keys.count(e.first)) << name << ": " << e.first;
            // Repeated keys can be noticed here because the entries are a sequence; loading them
            // into a map first would hide the second one.
            EXPECT_TRUE(seen.insert(e.first).second) << name << ": " << e.first << " pinned twice";
            auto en = english[kind].find(e.first);
            // An expected key may be absent from English, as the disk space body keys can be, and
            // then there are no English directives to compare with.
            if (en != english[kind].end()) {
                EXPECT_EQ(catalogue_rules::directives(e.second), catalogue_rules::directives(en->second))
                    << name << ": " << e.first;
            }
        }
    }
    // An exact count, so an empty directory cannot pass without checking anything. Adding or
    // removing a pinned file means changing this number as well.
    EXPECT_EQ(files, 24);
}

} // namespace

}  // namespace catalogue_check_test
}  // namespace
