// The Italian and Dutch error texts as their callers format and join them:
// arguments in the English order, texts that others complete or stand above
// a cause, keys that share one text, and no key left in English.

#include <boost/format.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "messages/messages.h"
#include "messages/tools/catalogue_rules.h"

namespace {
namespace catalogue_italian_dutch_errors_test {

namespace {

typedef std::map<std::string, std::string> Table;

std::string formatted(Messages::messages_rep& texts, const char* key, const std::vector<std::string>& args) {
    boost::format f(texts.getMessage(key));
    for (const auto& a : args) f % a;
    return f.str();
}

TEST(ItalianDutchErrors, CallersArgumentsLandInTheirPlaces) {
    Messages::messages_rep italian("it_IT.UTF-8"), dutch("nl_NL.UTF-8");
    struct Row {
        Messages::messages_rep* texts;
        const char* key;
        std::vector<std::string> args;
        const char* shown;
    };
    const Row rows[] = {
        // The rc-file reader: the value read, then the parameter's name.
        {&italian, "err_bool_val", {"maybe", "USE_PROXY"},
         "Hai specificato il valore errato 'maybe' per il parametro 'USE_PROXY'.\n"
         "Per questo parametro puoi usare solo i valori 'yes' o 'no'."},
        {&dutch, "err_bool_val", {"maybe", "USE_PROXY"},
         "U hebt een onjuiste waarde 'maybe' opgegeven voor parameter 'USE_PROXY'.\n"
         "U kunt alleen 'yes' of 'no'-waarden gebruiken voor deze parameter."},
        // The resolver: the unresolved dependency, then the package needing it.
        {&italian, "err_deps_install_build", {"libfoo >= 1.2", "bar-1.0-1.x86_64"},
         "Non è stato possibile risolvere la dipendenza per \"libfoo >= 1.2\" richiesta dal pacchetto "
         "\"bar-1.0-1.x86_64\"."},
        {&dutch, "err_deps_install_build", {"libfoo >= 1.2", "bar-1.0-1.x86_64"},
         "De afhankelijkheidsrelatie voor \"libfoo >= 1.2\" die is vereist\n"
         "door het pakket \"bar-1.0-1.x86_64\" kan niet worden herleid."},
        // The file copy: the source before the target.
        {&italian, "err_copy3", {"/etc/a", "/etc/b"},
         "Impossibile copiare il file /etc/a in /etc/b perché esiste già un file con questo nome."},
        {&dutch, "err_copy3", {"/etc/a", "/etc/b"},
         "Kan het bestand /etc/a niet kopiëren naar /etc/b omdat er al een bestand met die naam bestaat."},
        // Three directives: the old name, the new name, the reason.
        {&italian, "err_rename", {"/a", "/b", "Permission denied"},
         "Impossibile rinominare il file /a in /b: Permission denied"},
        {&dutch, "err_rename", {"/a", "/b", "Permission denied"},
         "Kan de naam van het bestand /a niet wijzigen in /b: Permission denied"},
        // The version found first, the version required second.
        {&dutch, "err_pupgr_port_old", {"2.1.0", "2.2.2.0"},
         "De poortcollectie op uw systeem is verouderd.\nDeze bevat het hulpprogramma portupgrade versie 2.1.0, "
         "maar voor de installatie van het product is versie 2.2.2.0 of hoger vereist."},
        {&italian, "err_cvsup_create", {"/usr/local/etc/supfile", "/p/local/etc/supfile.templ"},
         "Impossibile creare il file di configurazione di cvsup /usr/local/etc/supfile dal modello "
         "/p/local/etc/supfile.templ:"},
        // A position text begins with a blank: Italian shows two blanks
        // before it, Dutch three, as English.
        {&italian, "err_repodata_badnumber", {"/tmp/velocamp_tmp_primary", " (line 3 column 7)"},
         "Formato di numero non valido nel file /tmp/velocamp_tmp_primary,  (line 3 column 7)."},
        {&dutch, "err_repodata_badnumber", {"/tmp/velocamp_tmp_primary", " (line 3 column 7)"},
         "Ongeldige getalnotatie in het bestand /tmp/velocamp_tmp_primary,   (line 3 column 7)."},
        {&italian, "err_bad_keypackages", {"mail"},
         "Impossibile compilare la lista dei pacchetti chiave del componente del prodotto 'mail'."},
        {&dutch, "err_fetch_name", {"../../etc/passwd"},
         "De bestandsnaam ../../etc/passwd wijst naar een plaats buiten de downloadmap; het bestand wordt niet "
         "opgehaald."},
    };
    for (const Row& r : rows) EXPECT_EQ(formatted(*r.texts, r.key, r.args), r.shown) << r.texts->locale() << " " << r.key;
}

// Texts that a caller completes or that stand above the lines of a cause.
TEST(ItalianDutchErrors, JoinedTexts) {
    Messages::messages_rep italian("it_IT.UTF-8"), dutch("nl_NL.UTF-8");
    // The web interface puts the failed self-upgrade's reason right after the text.
    EXPECT_EQ(italian.getMessage("err_self_upgrade_failed") + "HTTP 404",
              "Impossibile ottenere l'ultima versione dell'Installer di Prodotti Quorvance: HTTP 404");
    EXPECT_EQ(dutch.getMessage("err_self_upgrade_failed") + "HTTP 404",
              "Kan de laatste versie van Quorvance Products Installer niet ophalen: HTTP 404");
    // The rc-file reader logs the unknown parameter after the text.
    EXPECT_EQ(dutch.getMessage("err_rc_param") + "'FOO' = 'bar'", "Onbekende parameter in het rc-bestand: 'FOO' = 'bar'");
    EXPECT_EQ(italian.getMessage("err_rc_param") + "'FOO' = 'bar'", "Parametro sconosciuto nel file rc: 'FOO' = 'bar'");

    // Texts added above a cause keep the colon that introduces it; the
    // Dutch product ports text alone ends in a full stop.
    for (Messages::messages_rep* m : {&italian, &dutch}) {
        for (const char* key : {"err_rc_syntax", "err_port_mk_options", "err_port_idx", "err_sysports_install",
                                "err_unpack_ports", "err_cvsuping", "err_srclist_backup", "err_rpm_info_full"}) {
            const std::string& text = m->getMessage(key);
            EXPECT_EQ(text.back(), ':') << m->locale() << " " << key;
        }
    }
    EXPECT_EQ(italian.getMessage("err_prodports_install"), "Impossibile installare le porte del prodotto:");
    EXPECT_EQ(dutch.getMessage("err_prodports_install"), "Kan productpoorten niet installeren.");

    // The reader of the command line puts each stray argument on a line of its own.
    EXPECT_EQ(italian.getMessage("err_unkn_arg") + "a\nb\n",
              "Errore di analisi della riga di comando: dopo le opzioni non devono esserci altri argomenti.\n"
              "Dopo l'ultima opzione sono stati trovati i seguenti argomenti:\na\nb\n");
}

TEST(ItalianDutchErrors, SharedTextsAndShapes) {
    Messages::messages_rep italian("it_IT.UTF-8"), dutch("nl_NL.UTF-8");
    for (Messages::messages_rep* m : {&italian, &dutch}) {
        const std::string& answer = m->getMessage("err_qzag_badans");
        for (const char* key : {"err_qzag_emptydta", "err_qzag_emptysys", "err_qzag_parseans", "err_qzag_unknans"})
            EXPECT_EQ(m->getMessage(key), answer) << m->locale() << " " << key;
        EXPECT_EQ(m->getMessage("err_bad_deps"), m->getMessage("err_deps_nochance")) << m->locale();
        EXPECT_EQ(m->getMessage("err_sysrelease"), m->getMessage("err_sysrelease2")) << m->locale();
    }

    // Line layout where it departs from English, and the paragraphs of the
    // downgrade notice: empty lines in Italian, one-blank lines in Dutch.
    EXPECT_EQ(italian.getMessage("err_no_space2").back(), '.');
    EXPECT_EQ(dutch.getMessage("err_no_space2").back(), '\n');
    EXPECT_EQ(italian.getMessage("err_deps_install_build").find('\n'), std::string::npos);
    const std::string& csv = dutch.getMessage("err_csv_no_quote");
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);
    const std::string& it_down = italian.getMessage("err_downgrade");
    const std::string& nl_down = dutch.getMessage("err_downgrade");
    EXPECT_NE(it_down.find("\n\nADDITIONAL_SOURCE=\"<type>, <priority>, <url>, <username>, <password>\"\n\n"),
              std::string::npos);
    EXPECT_EQ(it_down.find("\n \n"), std::string::npos);
    EXPECT_NE(nl_down.find("\n \nADDITIONAL_SOURCE=\"<type>, <prioriteit>, <url>, <gebruikersnaam>, <wachtwoord>\"\n \n"),
              std::string::npos);
    EXPECT_EQ(nl_down.find("\n\n"), std::string::npos);

    // The prompt examples: English ones in Italian, .nl ones in Dutch.
    EXPECT_NE(italian.getMessage("err_not_email").find("user@example.com"), std::string::npos);
    EXPECT_NE(italian.getMessage("err_not_hostname").find("(come example.com)"), std::string::npos);
    EXPECT_NE(dutch.getMessage("err_not_domain").find("subdomein.voorbeeld.nl"), std::string::npos);
    EXPECT_NE(dutch.getMessage("err_not_email").find("gebruiker@voorbeeld.nl"), std::string::npos);
    EXPECT_NE(dutch.getMessage("err_not_hostname").find("(zoals voorbeeld.nl)"), std::string::npos);
    for (Messages::messages_rep* m : {&italian, &dutch})
        EXPECT_NE(m->getMessage("err_bad_ports_url").find("\"ftp://ftp.freebsd.org/pub/FreeBSD/ports/ports.tar.gz\""),
                  std::string::npos);
}

// Every English error key has its own Italian and Dutch text, none falls
// back to English, and each formats with as many arguments as English takes.
TEST(ItalianDutchErrors, EveryKeyTranslated) {
    Table english, italian, dutch;
    loadErrorMessages_en_US(english);
    loadErrorMessages_it_IT(italian);
    loadErrorMessages_nl_NL(dutch);
    EXPECT_EQ(italian.size(), english.size());
    EXPECT_EQ(dutch.size(), english.size());
    Messages::messages_rep it("it_IT.UTF-8"), nl("nl_NL.UTF-8");
    for (const auto& e : english) {
        const size_t n = catalogue_rules::directives(e.second).size();
        for (Messages::messages_rep* m : {&it, &nl}) {
            const std::string& text = m->getMessage(e.first.c_str());
            EXPECT_NE(text, e.second) << m->locale() << " " << e.first;
            boost::format f(text);
            for (size_t i = 0; i < n; ++i) f % "x";
            EXPECT_NO_THROW(f.str()) << m->locale() << " " << e.first;
        }
    }
}

// Dutch web texts hold no quotation marks; the Dutch error and general
// texts quote names and values where English does.
TEST(ItalianDutchErrors, CheckerHoldsDutchQuotesToTheWebTable) {
    const Table english{{"err_src_args", "Incorrect specification of an additional source: '%s'"}};
    const Table dutch{{"err_src_args", "Onjuiste specificatie van een extra bron: '%s'"}};
    catalogue_rules::TableCheck error_table{"error", "nl_NL", &english, &dutch, nullptr};
    EXPECT_TRUE(catalogue_rules::check(error_table).empty());

    const Table english_web{{"web_instead_of", "You have selected: "}};
    const Table dutch_web{{"web_instead_of", "U hebt 'geselecteerd': "}};
    catalogue_rules::TableCheck web_table{"web", "nl_NL", &english_web, &dutch_web, nullptr};
    const auto findings = catalogue_rules::check(web_table);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, "characters");
}

} // namespace

}  // namespace catalogue_italian_dutch_errors_test
}  // namespace
