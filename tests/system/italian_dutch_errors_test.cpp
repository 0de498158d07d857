// The rc file, the command line and the file copy under the Italian and
// Dutch catalogues: the texts that the readers complete with the offending
// name, line or arguments, and the paths the copy names.

#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "system/fileops.h"
#include "tests/system/options_fixture.h"
#include "tests/support/test_support.h"

namespace {
namespace italian_dutch_errors_test {

using optest::Args;

namespace {

// The two texts end differently: `unknown` keeps its trailing space because the offending name or
// a line break follows directly, while `syntax` stops at the colon and the expected messages add
// the line break themselves.
struct Language {
    const char* locale;
    std::string unknown, syntax;
};

// The order matters: RefusedRcLinesReadInTheLanguage takes Italian from index 0 and Dutch from
// index 1.
const Language kLanguages[] = {
    {"it_IT", "Parametro sconosciuto nel file rc: ",
     "Errore di sintassi nel file di configurazione dell'Installer di Prodotti Quorvance:"},
    {"nl_NL", "Onbekende parameter in het rc-bestand: ",
     "Syntaxisfout in het configuratiebestand van Quorvance Products Installer:"},
};

} // namespace

TEST(ItalianDutchReaders, UnknownRcParameterIsLoggedAndReadingGoesOn) {
    SKIP_UNLESS_ISOLATED();
    for (const Language& lang : kLanguages) {
        int status = optest::run_with_home([&] {
            Messages::setLocale(lang.locale);
            // FOO stands before TARGET on purpose: the target can only be picked up if reading
            // continues past the unknown name.
            testsupport::write_file("/root/.velocamprc", "FOO = bar\nTARGET = /var/tmp\n");
            auto o = optest::build(Args{});
            ASSERT_TRUE(o);
            EXPECT_EQ("/var/tmp", o->target);
            // A substring search, so other log text around the entry does not matter, but the
            // quoted name, the quoted value and the closing line break must follow the text
            // exactly.
            EXPECT_NE(std::string::npos, optest::logged().find(lang.unknown + "'FOO' = 'bar'\n"));
        });
        // An ASSERT inside the lambda returns from the lambda alone, so the status has to be
        // checked out here as well; the first language that fails ends the loop.
        ASSERT_EQ(0, status) << lang.locale;
    }
}

// The syntax line heads the report, above the line that names the fault; a
// line that begins with a digit gets the unknown-parameter text alone.
TEST(ItalianDutchReaders, RefusedRcLinesReadInTheLanguage) {
    SKIP_UNLESS_ISOLATED();
    struct Row {
        const Language* lang;
        const char* rc;
        std::string message;
    };
    const Language& it = kLanguages[0];
    const Language& nl = kLanguages[1];
    // For "1FOO = x" the expected text is the syntax line, then the unknown-parameter text with
    // nothing after its trailing space, so the second line ends in ": " and a line break. The
    // other rows quote the refused line or its value.
    const Row rows[] = {
        {&it, "1FOO = x\n", it.syntax + "\n" + it.unknown + "\n"},
        {&nl, "1FOO = x\n", nl.syntax + "\n" + nl.unknown + "\n"},
        {&it, "SOURCE x\n",
         it.syntax + "\n'SOURCE x'.\nIl segno uguale (=) non è presente.\n"
                     "Tutte le linee devono presentare il formato 'parameter_name=parameter_value'.\n"},
        {&nl, "TARGET =\n",
         nl.syntax + "\n'TARGET =' - de parameterwaarde ontbreekt.\n"
                     "Alle regels moeten de notatie 'parameter_name=parameter_value' hebben.\n"},
        {&it, "USE_YUM = maybe\n",
         it.syntax + "\nHai specificato il valore errato 'maybe' per il parametro 'USE_YUM'.\n"
                     "Per questo parametro puoi usare solo i valori 'yes' o 'no'.\n"},
    };
    for (const Row& row : rows) {
        int status = optest::run_with_home([&] {
            Messages::setLocale(row.lang->locale);
            testsupport::write_file("/root/.velocamprc", row.rc);
            error failure(not_given, not_given, not_given, not_given);
            // Starts false so that a build which reports nothing stops at the ASSERT below, before
            // the placeholder error's message is compared.
            bool failed = false;
            optest::build(Args{}, &failure, &failed);
            ASSERT_TRUE(failed);
            EXPECT_EQ(row.message, failure.message());
        });
        ASSERT_EQ(0, status) << row.lang->locale << " " << row.rc;
    }
}

TEST(ItalianDutchReaders, StrayArgumentsFollowTheTextOneALine) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        Messages::setLocale("it_IT");
        error failure(not_given, not_given, not_given, not_given);
        bool failed = false;
        // The option sits between the two stray words: "a" and "b" are both listed, "--debug" is
        // not, and an empty line closes the message.
        optest::build(Args{"a", "--debug", "b"}, &failure, &failed);
        ASSERT_TRUE(failed);
        EXPECT_EQ("Errore di analisi della riga di comando: dopo le opzioni non devono esserci altri argomenti.\n"
                  "Dopo l'ultima opzione sono stati trovati i seguenti argomenti:\na\nb\n\n",
                  failure.message());
    });
    ASSERT_EQ(0, status);
}

// The copy names the directory that stands where a file was expected, and
// the source before the target.
TEST(ItalianDutchReaders, FileCopyRefusals) {
    testsupport::TempDir dir;
    const std::string folder = dir.file("conf.d");
    const std::string file = dir.file("make.conf");
    testsupport::write_file(file, "x\n");
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    struct Row {
        const char* locale;
        std::string from, to, message;
    };
    // In the first two rows the source is the directory, so its path appears twice, as the file
    // asked for and as the directory found. The last row copies a file onto itself, which makes
    // the target one that already exists.
    const Row rows[] = {
        {"it_IT", folder, dir.file("x"),
         "Impossibile copiare il file " + folder + " perché al posto del file si trova la directory " + folder + ".\n"},
        {"nl_NL", folder, dir.file("x"),
         "Kan het bestand " + folder + " niet kopiëren omdat op de plaats van het bestand de map " + folder +
             " staat.\n"},
        {"it_IT", file, file,
         "Impossibile copiare il file " + file + " in " + file + " perché esiste già un file con questo nome.\n"},
    };
    for (const Row& row : rows) {
        int status = testsupport::run_in_child([&] {
            Messages::setLocale(row.locale);
            try {
                fileops::copy_file(row.from, row.to);
                // Without this, a copy that wrongly succeeds would leave the try block with no
                // check made.
                ADD_FAILURE() << "copied";
            } catch (const error& e) {
                EXPECT_EQ(row.message, e.message());
            }
        });
        // EXPECT lets the remaining rows run after one fails.
        EXPECT_EQ(0, status) << row.locale << " " << row.from;
    }
}

}  // namespace italian_dutch_errors_test
}  // namespace
