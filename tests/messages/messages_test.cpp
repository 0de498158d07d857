/*
 * Checks how Messages picks a locale, looks texts up, marks missing keys and keeps its tables
 * while several threads use it. A test hands run_in_child a lambda that first empties the static
 * Log buffers through fresh_logger, then calls Messages and compares the results and the text
 * gathered in Log::pending and Log::summary. A failed check reaches the parent as a status other
 * than 0. Locale and log state belong to the whole process, so the order of calls inside a lambda
 * matters.
 */
#include "messages/messages.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "common/log.h"
#include "tests/support/test_support.h"

namespace {
namespace messages_test {

using testsupport::run_in_child;

namespace {

// Each case runs in a child so that it starts with no catalogue at all.
void fresh_logger() {
    // Log keeps its state in static members, so text left from earlier would be found by the
    // searches and counted by count().
    Log::stream.reset();
    Log::pending.str("");
    Log::summary.str("");
    Log::console_level = -1;
}

// The search resumes one character past each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

struct EnvCase {
    const char* lang;         // nullptr: unset
    const char* locale;       // what getLocale returns
    bool warned;              // the not-supported warning
};

TEST(Messages, LocaleFromTheEnvironment) {
    const EnvCase cases[] = {
        {nullptr, "C", false},
        {"C", "C", false},
        {"de_DE.UTF-8", "de_DE.UTF-8", false},
        {"de_DE.utf8", "en_US", true},        // a locale the system has, but not a supported name
        {"xx_YY.UTF-8", "en_US", true},       // the system lacks it: cannot make the locale object
    };
    for (const auto& c : cases) {
        int status = run_in_child([&] {
            fresh_logger();
            ::unsetenv("LC_ALL");
            ::unsetenv("LC_MESSAGES");
            ::unsetenv("LC_CTYPE");
            if (c.lang)
                ::setenv("LANG", c.lang, 1);
            else
                ::unsetenv("LANG");
            CHILD_ASSERT(Messages::getLocale() == c.locale);
            // The two buffers are joined so that the check holds whichever of them got the
            // warning.
            const std::string log = Log::pending.str() + Log::summary.str();
            CHILD_ASSERT((log.find(" is not supported, used en_US.") != std::string::npos) == c.warned);
            if (c.warned) {
                CHILD_ASSERT(Log::summary.str().find(
                                 "Supported non-english locales is: en_US.UTF-8 de_DE.UTF-8 es_ES.UTF-8 "
                                 "fr_FR.UTF-8, it_IT.UTF-8 ja_JP.UTF-8, nl_NL.UTF8 ru_RU.UTF8 zh_CN.UTF-8, "
                                 "zh_TW.UTF-8\n") != std::string::npos);
            }
            // A null lang cannot be turned into a std::string, hence the empty text in its place.
            // When the locale object cannot be made, the warning names ~empty and not the
            // requested xx_YY.UTF-8.
            if (std::string(c.lang ? c.lang : "") == "xx_YY.UTF-8") {
                CHILD_ASSERT(Log::summary.str().find("Can't create locale object, check your locale settings.\n"
                                                     "Velocamp will use en_US locale.\n") != std::string::npos);
                CHILD_ASSERT(Log::summary.str().find("Warning: Locale ~empty is not supported") != std::string::npos);
            } else {
                CHILD_ASSERT(Log::pending.str().find("Environment locale name is '") != std::string::npos);
            }
            // English texts are there whatever the locale: a key that no
            // translation holds, and one that only a supported name translates
            CHILD_ASSERT(Messages::get("diskspace_page_need_free") == "You need to free up %.2f Mb.\n");
            // The right side is false only for de_DE.UTF-8, where the text must differ from the
            // English one; the rejected de_DE.utf8 ends as en_US and must give the English text.
            CHILD_ASSERT((Messages::get("error_supp_need") == "Please, contact product technical support.") ==
                         (std::string(c.locale) != "de_DE.UTF-8"));
        });
        EXPECT_EQ(status, 0) << (c.lang ? c.lang : "(unset)");
    }
}

TEST(Messages, SetLocaleNormalisesNames) {
    struct Case {
        const char* name;
        const char* locale;
        const char* logged;  // the name in the setLocale line
        bool warned;
    };
    // The logged name has the .UTF-8 suffix added but keeps its dash, which becomes an underscore
    // only in the resulting locale: de-DE is logged as de-DE.UTF-8 and reported as de_DE.UTF-8. A
    // name that has a suffix keeps it, so ru_RU.utf8 is refused. A refused name falls back to
    // plain en_US, while a requested en_US reads en_US.UTF-8.
    const Case cases[] = {
        {"de-DE", "de_DE.UTF-8", "de-DE.UTF-8", false},
        {"de_DE", "de_DE.UTF-8", "de_DE.UTF-8", false},
        {"de-DE.UTF-8", "de_DE.UTF-8", "de-DE.UTF-8", false},
        {"en_US", "en_US.UTF-8", "en_US.UTF-8", false},
        {"C", "en_US", "C.UTF-8", true},
        {"", "en_US", "~empty", true},
        {"zh_TW", "zh_TW.UTF-8", "zh_TW.UTF-8", false},
        {"ru_RU.utf8", "en_US", "ru_RU.utf8", true},
    };
    for (const auto& c : cases) {
        int status = run_in_child([&] {
            fresh_logger();
            Messages::setLocale(c.name);
            CHILD_ASSERT(Messages::getLocale() == c.locale);
            const std::string pending = Log::pending.str();
            CHILD_ASSERT(pending.find(std::string("Messages::setLocale: try to create object for locale: ") + c.logged +
                                      "\n") != std::string::npos);
            CHILD_ASSERT(pending.find("Environment locale name") == std::string::npos);
            CHILD_ASSERT((Log::summary.str().find("is not supported") != std::string::npos) == c.warned);
        });
        EXPECT_EQ(status, 0) << c.name;
    }
}

TEST(Messages, MissingKeyIsMarkedAndWarnedOncePerCatalogue) {
    EXPECT_EQ(run_in_child([] {
                  fresh_logger();
                  Messages::setLocale("en_US");
                  CHILD_ASSERT(Messages::get("no_such_key") == "no_such_key_(non_localized)");
                  CHILD_ASSERT(Messages::get("no_such_key") == "no_such_key_(non_localized)");
                  CHILD_ASSERT(count(Log::summary.str(), "Warning: unlocalized key no_such_key\n") == 1);
                  Messages::setLocale("de_DE");
                  Messages::get("no_such_key");
                  // The buffer was not cleared after the switch, so 2 is the earlier warning plus
                  // one for the German catalogue.
                  CHILD_ASSERT(count(Log::summary.str(), "Warning: unlocalized key no_such_key\n") == 2);
              }),
              0);
}

TEST(Messages, SupportedLocalesNeedNoCatalogue) {
    EXPECT_EQ(run_in_child([] {
                  fresh_logger();
                  auto list = Messages::getSupportedLocales();
                  const std::vector<std::pair<std::string, std::string>> expected = {
                      {"en_US", "English"}, {"de_DE", "German"},   {"es_ES", "Spanish"}, {"fr_FR", "French"},
                      {"it_IT", "Italian"}, {"ja_JP", "Japanese"}, {"nl_NL", "Dutch"},   {"ru_RU", "Russian"},
                      {"zh_CN", "Chinese"}, {"zh_TW", "Chinese TW"}};
                  CHILD_ASSERT(list == expected);
                  // Has to come before the loop, since setLocale writes to Log::pending.
                  CHILD_ASSERT(Log::pending.str().empty());
                  for (const auto& l : list) {
                      Messages::setLocale(l.first);
                      CHILD_ASSERT(Messages::getLocale() == (l.first + ".UTF-8"));
                  }
              }),
              0);
}

TEST(Messages, ConcurrentLookupsAndMisses) {
    EXPECT_EQ(run_in_child([] {
                  fresh_logger();
                  std::vector<std::thread> threads;
                  for (int t = 0; t < 8; ++t)
                      threads.emplace_back([t] {
                          for (int i = 0; i < 500; ++i) {
                              // The offset t makes the threads ask for different keys at one
                              // moment, while each still goes through all 50 names ten times;
                              // thread 3 at i = 48 asks for missing_1.
                              std::string key = "missing_" + std::to_string((i + t) % 50);
                              if (Messages::get(key) != key + "_(non_localized)") ::_exit(3);
                              // a log statement in progress may look a text up
                              Log(2) << "x" << Messages::get("error_supp_need") << std::endl;
                          }
                      });
                  for (auto& th : threads) th.join();
                  // 4000 misses must leave 50 warnings, one for each key. Reading the buffer is
                  // left until after the joins, when no thread writes to it.
                  CHILD_ASSERT(count(Log::summary.str(), "Warning: unlocalized key missing_") == 50);
              }),
              0);
}

// A text handed out by reference stays valid when the locale changes: other
// threads may still be reading it.
TEST(Messages, TextsSurviveLocaleChanges) {
    EXPECT_EQ(run_in_child([] {
                  fresh_logger();
                  Messages::setLocale("en_US");
                  const std::string& held = Messages::get("err_lock_locked");
                  const std::string copy = held;
                  const char* data = held.data();
                  Messages::setLocale("de_DE");
                  Messages::setLocale("fr_FR");
                  std::vector<std::string> filler;
                  // Strings of the same length would probably reuse the text's storage had a
                  // locale change freed it, and overwrite it with x.
                  for (int i = 0; i < 2000; ++i) filler.push_back(std::string(copy.size(), 'x'));
                  CHILD_ASSERT(held.data() == data);
                  CHILD_ASSERT(held == copy);
                  // Back to a locale seen before: the same table again.
                  Messages::setLocale("en_US");
                  // Compares addresses, so an equal text in a rebuilt table would not do.
                  CHILD_ASSERT(&Messages::get("err_lock_locked") == &held);

                  std::atomic<bool> done(false);
                  std::vector<std::thread> readers;
                  for (int t = 0; t < 4; ++t)
                      readers.emplace_back([&done] {
                          while (!done) {
                              const std::string& text = Messages::get("err_lock_locked");
                              std::string mine = text;  // read after the lookup's lock is gone
                              if (mine.empty()) ::_exit(3);
                          }
                      });
                  const char* names[] = {"de_DE", "en_US", "ja_JP", "ru_RU", "es_ES"};
                  for (int i = 0; i < 300; ++i) Messages::setLocale(names[i % 5]);
                  // Must precede the joins, as the readers loop until they see it.
                  done = true;
                  for (auto& th : readers) th.join();
              }),
              0);
}

} // namespace

}  // namespace messages_test
}  // namespace
