// The rc file and the command line under the Russian catalogue: the texts
// that the readers complete with the offending name, line or arguments.

#include <string>

#include <gtest/gtest.h>

#include "tests/system/options_fixture.h"

namespace {
namespace options_rc_russian_test {

using optest::Args;

namespace {

// The blank at the end is part of the text and must stay: the log continues with the quoted name
// and value, and the refusal of "1FOO = x" ends its line right after it.
const std::string kUnknown = "Неизвестный параметр в файле rc: ";
const std::string kSyntax = "Синтаксическая ошибка в файле конфигурации Quorvance Products Installer:";

} // namespace

TEST(OptionsRcRussian, UnknownParameterIsLoggedAndReadingGoesOn) {
    SKIP_UNLESS_ISOLATED();
    optest::expect_unknown_rc_logged("ru_RU", kUnknown);
}

TEST(OptionsRcRussian, RefusedLinesReadInRussian) {
    SKIP_UNLESS_ISOLATED();
    struct Row {
        const char* rc;
        std::string message;
    };
    // The first row gets the bare text without the offending name, while the other two quote the
    // refused line as it was written, without its line feed.
    const Row rows[] = {
        {"1FOO = x\n", kSyntax + "\n" + kUnknown + "\n"},
        {"SOURCE x\n", kSyntax + "\n'SOURCE x'.\nОтсутствует знак равенства (=).\n"
                                 "Все строки должны иметь формат 'имя_параметра=значение_параметра'.\n"},
        {"TARGET =\n", kSyntax + "\n'TARGET =' - значение параметра отсутствует.\n"
                                 "Все строки должны иметь формат 'имя_параметра=значение_параметра'.\n"},
    };
    for (const Row& row : rows) optest::expect_rc_refused("ru_RU", row.rc, row.message);
}

TEST(OptionsRcRussian, StrayArgumentsFollowTheTextOneALine) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        Messages::setLocale("ru_RU");
        error failure(not_given, not_given, not_given, not_given);
        bool failed = false;
        optest::build(Args{"a", "--debug", "b"}, &failure, &failed);
        ASSERT_TRUE(failed);
        const std::string line = failure.message().substr(0, failure.message().size() - 1);
        // This check takes its expected text from the same catalogue, so it would hold under
        // another locale too. The next one pins the Russian opening, and the last one compares the
        // final four characters, "a\nb\n".
        EXPECT_EQ(Messages::get("err_unkn_arg") + "a\nb\n", line);
        EXPECT_EQ(0u, line.find("Ошибка анализатора командной строки: "));
        EXPECT_EQ(0, line.compare(line.size() - 4, 4, "a\nb\n"));
    });
    ASSERT_EQ(0, status);
}

}  // namespace options_rc_russian_test
}  // namespace
