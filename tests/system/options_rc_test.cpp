// The rc file ".velocamprc": where it is found, its line grammar, its keys,
// the environment, and the order of the five sources.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/opsys.h"
#include "system/progress.h"
#include "tests/system/options_fixture.h"
#include "tests/support/tree_paths.h"

namespace {
namespace options_rc_test {

using optest::Args;
using optest::text;

namespace {

// Gives the path of a fixture in the options directory of the test data, so "all_keys.rc" becomes
// QV_TEST_DATA_DIR/options/all_keys.rc.
std::string data(const std::string& name) {
    return std::string(QV_TEST_DATA_DIR) + "/options/" + name;
}

// Copies a fixture over the given path. With a path below /root it belongs inside the body of
// run_with_home, where /root is a throwaway tmpfs.
void install(const std::string& fixture, const std::string& path) {
    testsupport::write_file(path, testsupport::read_file(data(fixture)));
}

} // namespace

// Feeds single settings straight to the line reader, without a file or a record, so it needs no
// isolated child.
TEST(OptionsRcGrammar, AcceptedLines) {
    struct Row {
        const char* input;
        const char* key;
        const char* value;
    };
    // A quote opens a quoted part only at the start of a word: p"q keeps its quote as a plain
    // character. Inside quotes a backslash is dropped and the next character taken as it stands,
    // so "a\\b" gives a\b, while outside quotes a\b stays whole. Text after a closing quote is
    // joined on, as in "a"b giving ab. Blanks around the value go, those within it stay, and #
    // starts a comment unless quoted.
    const Row rows[] = {
        {"KEY = value", "KEY", "value"},
        {"KEY=value", "KEY", "value"},
        {"  \t KEY\t=\tvalue  \t", "KEY", "value"},
        {"TARGET = /var/tmp # comment", "TARGET", "/var/tmp"},
        {"TARGET = /var/tmp#comment", "TARGET", "/var/tmp"},
        {"V = \"a b\" c", "V", "a b c"},
        {"V = a  b", "V", "a  b"},
        {"V = a \t b", "V", "a \t b"},
        {"V = \"p\\\"q\"", "V", "p\"q"},
        {"V = p\"q", "V", "p\"q"},
        {"V = \"a\\\\b\"", "V", "a\\b"},
        {"V = \"a # not a comment\"", "V", "a # not a comment"},
        {"V = \"a\"b", "V", "ab"},
        {"V = \"a\"\"b\"", "V", "ab"},
        {"V = \"a\"#c", "V", "a"},
        {"V = \"\"", "V", ""},
        {"V = a\\b", "V", "a\\b"},
        {"V = \"\\x41\"", "V", "x41"},  // the rc file has no hex escape
        {"my_key_2 = 1", "my_key_2", "1"},
        {"V = value\r", "V", "value"},
        {"# comment\n\n   \n  # another\nK = v", "K", "v"},
    };
    for (const Row& row : rows) {
        std::istringstream in(row.input);
        // Both outputs start with a leftover value, so a reader that failed to write one of them
        // would be noticed. The row with the empty quoted value depends on this: it must yield an
        // empty string and still count as a setting.
        std::string key = "stale", value = "stale";
        // An exception here ends the whole test at this row, whereas a wrong key or value below is
        // recorded and the loop goes on.
        ASSERT_NO_THROW(EXPECT_TRUE(Options::parseRcLine(in, key, value))) << row.input;
        EXPECT_EQ(row.key, key) << row.input;
        EXPECT_EQ(row.value, value) << row.input;
    }
}

// A false return means that the input is used up, not that a line was bad; bad lines throw. Both
// outputs are cleared in that case, so a caller cannot mistake the previous setting for a new one.
TEST(OptionsRcGrammar, EndOfInput) {
    for (const char* input : {"", "\n\n", "# only a comment\n   \n"}) {
        std::istringstream in(input);
        std::string key = "stale", value = "stale";
        EXPECT_FALSE(Options::parseRcLine(in, key, value)) << input;
        EXPECT_EQ("", key);
        EXPECT_EQ("", value);
    }
    // Several settings, one per call, the last without a line feed.
    std::istringstream in("A = 1\n\nB = 2");
    std::string key, value;
    ASSERT_TRUE(Options::parseRcLine(in, key, value));
    EXPECT_EQ("A", key);
    // The second call steps over the blank line by itself, so one call yields one setting however
    // many empty or comment lines come before it.
    ASSERT_TRUE(Options::parseRcLine(in, key, value));
    EXPECT_EQ("B", key);
    EXPECT_EQ("2", value);
    // The last line ended at the end of the input instead of a line feed. It was still returned
    // whole, and only the call after it reports the end.
    EXPECT_FALSE(Options::parseRcLine(in, key, value));
}

TEST(OptionsRcGrammar, RefusedLines) {
    struct Row {
        std::string input;
        std::string message;
        int e_class;
        int e_supp;
    };
    // Messages about a missing sign or value quote the line as written, trailing comment included,
    // as "SOURCE # c" shows. A dash cannot be part of a name, so SOURCE-X fails at the place where
    // the equals sign was expected. An unclosed quote carries class 0 and support 0 at this level,
    // unlike the other rows; a backslash as the last character does not close it either.
    const std::vector<Row> rows = {
        {"SOURCE", text("err_rc_line", "SOURCE"), 2, 2},
        {"SOURCE # c", text("err_rc_line", "SOURCE # c"), 2, 2},
        {"SOURCE : x", text("err_rc_eqsign", "SOURCE : x"), 2, 2},
        {"SOURCE-X = x", text("err_rc_eqsign", "SOURCE-X = x"), 2, 2},
        {"SOURCE =", text("err_rc_value", "SOURCE ="), 2, 2},
        {"SOURCE =   # c", text("err_rc_value", "SOURCE =   # c"), 2, 2},
        {"1SOURCE = x", text("err_rc_param"), 2, 2},
        {"[torvi]", text("err_rc_param"), 2, 2},
        {"V = \"open", text("err_noquote_closed"), 0, 0},
        {"V = \"open\\", text("err_noquote_closed"), 0, 0},
        {"V = a \"b", text("err_noquote_closed"), 0, 0},
    };
    for (const Row& row : rows) {
        std::istringstream in(row.input);
        std::string key, value;
        try {
            // The failure after this call is reached only when the reader accepts the line. It
            // does not end the test, so the remaining rows are still tried.
            Options::parseRcLine(in, key, value);
            ADD_FAILURE() << "accepted: " << row.input;
        } catch (const error& e) {
            // The text of an error ends each of its lines with a line feed, hence the one added to
            // the catalogue text.
            EXPECT_EQ(row.message + "\n", e.message()) << row.input;
            EXPECT_EQ(row.e_class, e.e_class) << row.input;
            EXPECT_EQ(rep_none, e.e_rep) << row.input;
            EXPECT_EQ(sys_stable, e.e_sys) << row.input;
            EXPECT_EQ(row.e_supp, e.e_supp) << row.input;
        }
    }
}

// Only the two spellings in a single case are accepted; mixed case such as "Yes" is refused.
// Nothing is trimmed here, so "yes " fails: removing the blanks around a value is the work of the
// line reader.
TEST(OptionsRcGrammar, Booleans) {
    EXPECT_TRUE(Options::parseBool("K", "yes"));
    EXPECT_TRUE(Options::parseBool("K", "YES"));
    EXPECT_FALSE(Options::parseBool("K", "no"));
    EXPECT_FALSE(Options::parseBool("K", "NO"));
    for (const char* bad : {"Yes", "No", "true", "1", "", "yes "}) {
        try {
            Options::parseBool("DEBUG", bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const error& e) {
            // The value comes first and the key second, the reverse of the order in which
            // parseBool takes them.
            EXPECT_EQ(text("err_bool_val", bad, "DEBUG") + "\n", e.message());
            EXPECT_EQ(class_user, e.e_class);
        }
    }
}

TEST(OptionsRcFile, WhereItIsFound) {
    // The macro skips by returning from the function it stands in, so it has to be in the test
    // body itself and not inside the lambda that runs in the child.
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        // An empty string stands for "no rc file"; it is not an error.
        EXPECT_EQ("", Options::findRcFile());

        testsupport::write_file("/root/.velocamprc", "");
        EXPECT_EQ("/root/.velocamprc", Options::findRcFile());

        ::mkdir("/root/.config", 0755);
        testsupport::write_file("/root/.config/.velocamprc", "");
        // Both files exist now, and the one in the configuration directory wins over the one in
        // the home directory.
        EXPECT_EQ("/root/.config/.velocamprc", Options::findRcFile());

        // A relative XDG_CONFIG_HOME is taken under the home directory.
        ::setenv("XDG_CONFIG_HOME", "cfg", 1);
        // The directory /root/cfg does not exist yet, so the search falls back to the home
        // directory. The file in /root/.config is still there but is passed over: once
        // XDG_CONFIG_HOME is set, it replaces .config instead of adding to it.
        EXPECT_EQ("/root/.velocamprc", Options::findRcFile());
        ::mkdir("/root/cfg", 0755);
        testsupport::write_file("/root/cfg/.velocamprc", "");
        EXPECT_EQ("/root/cfg/.velocamprc", Options::findRcFile());

        ::mkdir("/tmp/abs", 0755);
        ::setenv("XDG_CONFIG_HOME", "/tmp/abs", 1);
        // An absolute value is used as it stands and not put under /root. It holds no rc file so
        // far, so the home directory answers again.
        EXPECT_EQ("/root/.velocamprc", Options::findRcFile());
        // A directory of that name is no rc file.
        ::mkdir("/tmp/abs/.velocamprc", 0755);
        EXPECT_EQ("/root/.velocamprc", Options::findRcFile());
        ::rmdir("/tmp/abs/.velocamprc");
        testsupport::write_file("/tmp/abs/.velocamprc", "");
        // With a regular file in place of the directory, the same path is accepted.
        EXPECT_EQ("/tmp/abs/.velocamprc", Options::findRcFile());
    });
    ASSERT_EQ(0, status);
}

TEST(OptionsRcFile, NoFileLogsTwoLines) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        optest::build(Args{});
        std::string log = optest::logged();
        // One search covers both lines, so nothing may be logged between them.
        EXPECT_NE(std::string::npos, log.find("Try to find rcfile...\nVelocamp rcfile not found.\n"));
        EXPECT_EQ(std::string::npos, log.find("Option from rc file"));
    });
    ASSERT_EQ(0, status);
}

TEST(OptionsRcFile, EveryKeysEffect) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        // One fixture sets all the keys checked below, so a new key needs a line in all_keys.rc as
        // well as a check here.
        install("all_keys.rc", "/root/.velocamprc");
        auto o = optest::build(Args{});
        ASSERT_TRUE(o);
        std::string log = optest::logged();
        EXPECT_NE(std::string::npos, log.find("Velocamp found rcfile at /root/.velocamprc\n"));
        EXPECT_EQ("http://mirror.example/dist/", o->source.url);
        EXPECT_FALSE(o->useTorviUpdates);
        ASSERT_EQ(2u, o->additionalSources.size());
        EXPECT_EQ("yum", o->additionalSources[0].type);
        EXPECT_EQ(10, o->additionalSources[0].priority);
        EXPECT_EQ("http://repo.example/a", o->additionalSources[0].url);
        // A source given without credentials leaves its user empty. The second source names them
        // in its fourth and fifth fields, after type, priority and address.
        EXPECT_EQ("", o->additionalSources[0].user);
        EXPECT_EQ("apt", o->additionalSources[1].type);
        EXPECT_EQ(20, o->additionalSources[1].priority);
        EXPECT_EQ("http://repo.example/b", o->additionalSources[1].url);
        EXPECT_EQ("alice", o->additionalSources[1].user);
        EXPECT_EQ("RcSourcePass", o->additionalSources[1].password);
        EXPECT_EQ("ftp://ports.example/", o->freebsdPortsUrl);
        EXPECT_EQ("ftp://ports.example/INDEX", o->freebsdPortsIndexUrl);
        EXPECT_EQ("ftp://master.example/", o->freebsdMasterSite);
        EXPECT_EQ("ftp://pkg.example/", o->freebsdPkgSites);
        EXPECT_EQ("-f -N", o->portupgradeArgs);
        EXPECT_EQ("/var/tmp", o->target);
        EXPECT_EQ("proxy.example", o->proxy.host);
        EXPECT_EQ(3128, o->proxy.port);
        EXPECT_EQ("bob", o->proxy.user);
        EXPECT_EQ("RcProxyPass", o->proxy.password);
        EXPECT_TRUE(o->allowKernelInstall);
        EXPECT_TRUE(o->allowUnauthenticated);
        EXPECT_TRUE(o->upgradeSystemPackages);
        EXPECT_EQ("cvsup.example", o->cvsupHost);
        EXPECT_EQ("ops@example.com", o->notifyEmail);
        // The list is kept in the order of the file and is neither sorted nor grouped.
        EXPECT_EQ((std::vector<std::string>{"kernel", "glibc", "openssl"}), o->holdPackages);
        EXPECT_TRUE(o->noClear);
        EXPECT_TRUE(o->truncateLog);
        EXPECT_TRUE(o->separateLogs);
        EXPECT_FALSE(o->allowToUseUp2date);
        EXPECT_FALSE(o->allowToUseQzAgent);
        EXPECT_TRUE(o->debug);
        EXPECT_TRUE(o->useYum);
        EXPECT_FALSE(o->checkDiskSpace);
        EXPECT_EQ(30, o->packageToolsWait);
        EXPECT_EQ(45, o->postActionWait);
        // These five settings are not fields of the record but static members of Opsys, so they
        // outlive it. Running in a child keeps them from changing the system that other tests in
        // this process see.
        EXPECT_EQ("CentOS", Opsys::override_os_name);
        EXPECT_EQ("RedHat", Opsys::override_os_vendor);
        EXPECT_EQ("5", Opsys::override_os_version);
        EXPECT_EQ("i386", Opsys::override_os_arch);
        EXPECT_EQ("vz", Opsys::override_environment);
        // Deprecated keys leave a warning and do not stop the reading.
        EXPECT_NE(std::string::npos, log.find(text("warn_deprecated_option", "DO_CVSUP")));
        EXPECT_NE(std::string::npos, log.find(text("warn_deprecated_option", "SUPFILE_OR_URL")));
        EXPECT_NE(std::string::npos, log.find("Option from rc file:: 'TARGET' = '/var/tmp'\n"));
        // The unknown key is a warning that reaches the console, and reading goes on.
        EXPECT_NE(std::string::npos, log.find(text("err_rc_param") + "'FOO' = 'bar'\n"));
        // Secrets never reach the log in the clear.
        EXPECT_EQ(std::string::npos, log.find("RcProxyPass"));
        EXPECT_EQ(std::string::npos, log.find("RcSourcePass"));
        // The mask has eight stars whatever the length of the secret, which here has eleven
        // characters, so the log does not give away the length.
        EXPECT_NE(std::string::npos, log.find("Option from rc file:: 'PROXY_PASSWORD' = '********'\n"));
        // Only the password field of a source is masked; type, priority, address and user stay
        // readable in the log.
        EXPECT_NE(std::string::npos,
                  log.find("Option from rc file:: 'ADDITIONAL_SOURCE' = 'apt,20,http://repo.example/b,alice,"
                           "********'\n"));
    });
    ASSERT_EQ(0, status);
}

TEST(OptionsRcFile, LaterLinesWinAndClearScreenToggles) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        // The file repeats three keys to show three behaviours: TARGET replaces, HOLD_PACKAGES
        // gathers and CLEAR_SCREEN switches back and forth.
        testsupport::write_file("/root/.velocamprc",
                                "CLEAR_SCREEN = no\nTARGET = /a\nHOLD_PACKAGES = x\nTARGET = /b\n"
                                "HOLD_PACKAGES = \"y\",z\nCLEAR_SCREEN = yes\n");
        auto o = optest::build(Args{});
        ASSERT_TRUE(o);
        EXPECT_EQ("/b", o->target);
        // The first line gives x. For the second, the line reader removes the quotes from "y",z
        // and hands on y,z, which is split at the comma and appended, giving x, y, z.
        EXPECT_EQ((std::vector<std::string>{"x", "y", "z"}), o->holdPackages);
        // The field has the opposite sense of the key: CLEAR_SCREEN = no sets noClear, and the
        // later yes takes it back.
        EXPECT_FALSE(o->noClear);
    });
    ASSERT_EQ(0, status);
}

// Checks what the record adds to an error from the line reader or from a single key: the syntax
// line goes on top and the cause stays below it. Keys that parse a list add a line of their own in
// between.
TEST(OptionsRcFile, ErrorsCarryTheSyntaxLine) {
    SKIP_UNLESS_ISOLATED();
    struct Row {
        std::string content;
        std::string detail;  // the message lines below the syntax line
        int e_class;
    };
    // An unclosed quote has class 0 when it comes from parseRcLine but class 2 here, once the
    // context has been added. A number out of range gets the same text as one with a letter in it:
    // 86401 and 2m are both reported with err_non_digit. Priority 0 is a number but is refused
    // with a text of its own.
    const std::vector<Row> rows = {
        {"DEBUG = Yes\n", text("err_bool_val", "Yes", "DEBUG") + "\n", 2},
        {"SOURCE\n", text("err_rc_line", "SOURCE") + "\n", 2},
        {"TARGET = \"/x\n", text("err_noquote_closed") + "\n", 2},
        {"HOLD_PACKAGES = a,b c\n", text("err_holdpkgs_list") + "\n" + text("err_csv_no_quote") + "\n", 2},
        {"ADDITIONAL_SOURCE = yum,0,http://r/,u,TopSecret\n",
         text("err_src_args", "yum,0,http://r/,u,********") + "\n" + text("err_src_priority") + "\n", 2},
        {"ADDITIONAL_SOURCE = yum,x,http://r/\n",
         text("err_src_args", "yum,x,http://r/") + "\n" + text("err_non_digit") + "\n", 2},
        {"PACKAGE_TOOLS_WAIT = 2m\n", text("err_non_digit") + " PACKAGE_TOOLS_WAIT = '2m'\n", 2},
        {"PACKAGE_TOOLS_WAIT = 86401\n", text("err_non_digit") + " PACKAGE_TOOLS_WAIT = '86401'\n", 2},
        {"PACKAGE_TOOLS_WAIT = -1\n", text("err_non_digit") + " PACKAGE_TOOLS_WAIT = '-1'\n", 2},
        {"POST_ACTION_WAIT = 1h\n", text("err_non_digit") + " POST_ACTION_WAIT = '1h'\n", 2},
        {"POST_ACTION_WAIT = -1\n", text("err_non_digit") + " POST_ACTION_WAIT = '-1'\n", 2},
    };
    int status = optest::run_with_home([&] {
        for (const Row& row : rows) {
            // Each row is built in a child of its own, so log text and static settings left by one
            // row cannot affect the next.
            int s = testsupport::run_in_child([&] {
                // A valid line comes first, so the error is met after a setting has already been
                // taken; the construction must still fail as a whole.
                testsupport::write_file("/root/.velocamprc", "TARGET = /ok\n" + row.content);
                error e;
                bool failed = false;
                optest::build(Args{}, &e, &failed);
                ASSERT_TRUE(failed);
                EXPECT_EQ(text("err_rc_syntax") + "\n" + row.detail, e.message());
                EXPECT_EQ(row.e_class, e.e_class);
                // This matters for the row with a password: the error quotes the refused source,
                // and the password in it must be masked just as in the log.
                EXPECT_EQ(std::string::npos, e.message().find("TopSecret"));
            });
            EXPECT_EQ(0, s) << row.content;
        }
    });
    ASSERT_EQ(0, status);
}

// Under the German catalogue a parameter name that does not begin with a
// letter reports the German syntax line over the German sentence of the
// error table (not the general table's text for the same key), and an
// unknown parameter is logged as that sentence followed at once by the
// quoted name and value.
TEST(OptionsRcFile, GermanReportOfABadParameterName) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        // The locale is set before the record is built because the texts are looked up while the
        // rc file is being read.
        Messages::setLocale("de_DE");
        testsupport::write_file("/root/.velocamprc", "TARGET = /ok\n1TARGET = /x\n");
        error e;
        bool failed = false;
        optest::build(Args{}, &e, &failed);
        ASSERT_TRUE(failed);
        EXPECT_EQ("Syntaxfehler in der Konfigurationsdatei des Quorvance-Produkte-Installationsprogramms:\n"
                  "Parameternamen müssen mit Buchstaben beginnen.\n",
                  e.message());
        EXPECT_EQ(class_user, e.e_class);

        // Empties the log kept in memory, so that the search below sees only what the second
        // construction writes.
        Log::pending.str("");
        testsupport::write_file("/root/.velocamprc", "NO_SUCH_NAME = abc\n");
        // The record is dropped at once. Its log text remains, because Log::pending is static and
        // does not belong to the record.
        ASSERT_TRUE(optest::build(Args{}));
        EXPECT_NE(std::string::npos,
                  optest::logged().find("Parameternamen müssen mit Buchstaben beginnen.'NO_SUCH_NAME' = 'abc'\n"))
            << optest::logged();
    });
    ASSERT_EQ(0, status);
}

TEST(OptionsRcFile, UnreadableFileIsASystemError) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        ::mkdir("/tmp/cfg", 0755);
        testsupport::write_file("/tmp/cfg/.velocamprc", "TARGET = /x\n");
        ::chmod("/tmp/cfg/.velocamprc", 0);
        ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
        // Root can read a file of mode 0, so the open would succeed without this switch to another
        // effective user. It has to come after the file is written and its mode set. The absolute
        // XDG_CONFIG_HOME keeps the search away from the home directory of the new user.
        ASSERT_EQ(0, ::seteuid(65534));
        error e;
        bool failed = false;
        optest::build(Args{}, &e, &failed);
        ASSERT_TRUE(failed);
        EXPECT_EQ(text("err_rc_syntax") + "\n" + text("err_rcfile_open", "/tmp/cfg/.velocamprc") + "\n",
                  e.message());
        // The class of the cause shows through the added syntax line: a file that cannot be opened
        // is a system error, while a bad parameter name under the same line is a user error.
        EXPECT_EQ(class_system, e.e_class);
        EXPECT_EQ(supp_maybe, e.e_supp);
    });
    ASSERT_EQ(0, status);
}

// The rc file sets what a run as root fetches and runs: one that another
// user could have written is ignored with a warning.
TEST(OptionsRcFile, FileOthersCouldWriteIsIgnored) {
    SKIP_UNLESS_ISOLATED();
    struct Row {
        mode_t mode;
        uid_t owner;
        const char* why;  // empty: read
    };
    // Mode 0664 adds the write bit of the group and 0646 that of others; either one is enough for
    // refusal. The last row has a harmless mode, but its owner is not the effective user, which is
    // root here.
    const std::vector<Row> rows = {
        {0644, 0, ""},
        {0600, 0, ""},
        {0664, 0, "writable by group or others"},
        {0646, 0, "writable by group or others"},
        {0644, 65534, "owned by another user"},
    };
    for (const Row& row : rows) {
        // Every row gets a new child with its own mounts, so neither the file nor the text in
        // Log::summary carries over from the row before.
        int status = optest::run_with_home([&] {
            ::mkdir("/tmp/cfg", 0755);
            const std::string path = "/tmp/cfg/.velocamprc";
            testsupport::write_file(path, "TARGET = /from/rc\n");
            ASSERT_EQ(0, ::chown(path.c_str(), row.owner, row.owner));
            // The mode is set explicitly after writing, so it does not depend on the umask under
            // which the file was created.
            ASSERT_EQ(0, ::chmod(path.c_str(), row.mode));
            ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
            auto o = optest::build(Args{});
            ASSERT_TRUE(o);
            const std::string warning = "Warning: the rc file " + path + " is ignored: " + row.why + "\n";
            // An ignored file is not a failure: the record is still built, but the target from the
            // file must not appear in it. The warning is looked for in Log::summary, not in the
            // pending log text that logged() returns.
            if (*row.why) {
                EXPECT_NE("/from/rc", o->target);
                EXPECT_NE(std::string::npos, Log::summary.str().find(warning)) << Log::summary.str();
            } else {
                EXPECT_EQ("/from/rc", o->target);
                EXPECT_EQ(std::string::npos, Log::summary.str().find("is ignored"));
            }
        });
        // The mode is printed in decimal, so a failure of the 0664 row shows 436.
        EXPECT_EQ(0, status) << row.mode << " " << row.owner;
    }
    // A user's own file is read when the installer runs as that user.
    int status = optest::run_with_passwd_home("/tmp/home", [] {
        ::mkdir("/tmp/home", 0755);
        ASSERT_EQ(0, ::chown("/tmp/home", 65534, 65534));
        testsupport::write_file("/tmp/home/.velocamprc", "TARGET = /own\n");
        ASSERT_EQ(0, ::chown("/tmp/home/.velocamprc", 65534, 65534));
        // The user 65534 now owns the file and is also the effective user, so the ownership that
        // was refused under root above is accepted. The switch comes last because the chown calls
        // before it need root.
        ASSERT_EQ(0, ::seteuid(65534));
        auto o = optest::build(Args{});
        ASSERT_TRUE(o);
        EXPECT_EQ("/own", o->target);
    });
    EXPECT_EQ(0, status);
}

TEST(OptionsEnvironment, VariablesAndPrecedence) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        testsupport::write_file("/root/.velocamprc", "DEBUG = no\n");
        ::setenv("TORVI_INSTALLER_DEBUG", "", 1);
        ::setenv("VC_WEB_UI_DEFAULT_PAGE_OVERRIDE", "summary", 1);
        ::setenv("VELOCAMP_STATUS_COOKIE", "c00kie", 1);
        auto o = optest::build(Args{});
        ASSERT_TRUE(o);
        // The variable is set to an empty string and still turns debugging on, over DEBUG = no in
        // the rc file: its presence counts, not its value.
        EXPECT_TRUE(o->debug);
        EXPECT_EQ("summary", o->webUiDefaultPage);
        EXPECT_EQ("c00kie", o->statusCookie);

        // The command line overrides the environment.
        auto c = optest::build(Args{"--service-mode=components"});
        ASSERT_TRUE(c);
        EXPECT_EQ("components", c->webUiDefaultPage);
    });
    ASSERT_EQ(0, status);
}

// A status cookie the record cannot hold whole is refused before the run
// starts; one that just fits is kept.
TEST(OptionsEnvironment, StatusCookieMustFitTheRecord) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        // One byte of the array is kept for the terminating zero. The message below names 4095
        // bytes, which makes the array 4096 long.
        const size_t room = sizeof(status_record_t::secure_cookie) - 1;
        ::setenv("VELOCAMP_STATUS_COOKIE", std::string(room, 'c').c_str(), 1);
        auto fits = optest::build(Args{});
        ASSERT_TRUE(fits);
        EXPECT_EQ(std::string(room, 'c'), fits->statusCookie);

        ::setenv("VELOCAMP_STATUS_COOKIE", (std::string(room, 'c') + "X").c_str(), 1);
        error e;
        bool failed = false;
        // One character more than the room is refused outright and not cut short. The check is
        // part of building the record, so it applies to a status query as well.
        optest::build(Args{"--query-status"}, &e, &failed);
        ASSERT_TRUE(failed);
        EXPECT_EQ("The status cookie in VELOCAMP_STATUS_COOKIE is longer than the status record holds (4095 "
                  "bytes).\n",
                  e.message());
        EXPECT_EQ(class_user, e.e_class);
        // The refused value ends in "cX", so finding that pair in the message would mean that the
        // cookie had been quoted there.
        EXPECT_EQ(std::string::npos, e.message().find("cX"));
        ::unsetenv("VELOCAMP_STATUS_COOKIE");
    });
    ASSERT_EQ(0, status);
}

// defaults < rc file < environment < component settings file < command line
TEST(OptionsPrecedence, FiveSourcesInOrder) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        testsupport::write_file("/root/.velocamprc",
                                "TARGET = /from/rc\nPROXY_HOST = rc-proxy\nDEBUG = no\n"
                                "ADDITIONAL_SOURCE = yum,5,http://same/\nCHECK_DISK_SPACE = no\n");
        ::mkdir("/root/.velocamp", 0700);
        // Both keys are given the value "file", so that the command line below can override one
        // and leave the other as it was.
        testsupport::write_file("/root/.velocamp/options.ini", "[torvi]\na=\"file\"\nb=\"file\"\n");
        ::setenv("TORVI_INSTALLER_DEBUG", "1", 1);

        // The first record is built without arguments and shows the lower four sources alone; the
        // second adds the command line on top of the same files and environment.
        auto none = optest::build(Args{});
        ASSERT_TRUE(none);
        EXPECT_EQ("/from/rc", none->target);         // rc over the default
        EXPECT_EQ("rc-proxy", none->proxy.host);
        EXPECT_FALSE(none->checkDiskSpace);
        EXPECT_TRUE(none->debug);                    // environment over rc
        EXPECT_EQ("file", none->componentSettings.at("torvi").at("a"));

        auto all = optest::build(Args{"--target", "/from/cli", "--add-source", "apt,7,http://same/",
                                      "--set-option", "a=cli"});
        ASSERT_TRUE(all);
        EXPECT_EQ("/from/cli", all->target);
        // A setting that the command line does not name keeps its value from the rc file.
        EXPECT_EQ("rc-proxy", all->proxy.host);
        // A source with the same address replaces the earlier one instead of joining it: yum with
        // priority 5 from the rc file becomes apt with priority 7, and the list still has one
        // entry.
        ASSERT_EQ(1u, all->additionalSources.size());
        EXPECT_EQ("apt", all->additionalSources[0].type);
        EXPECT_EQ(7, all->additionalSources[0].priority);
        // The option a=cli names no section, yet it lands in "torvi". Merging goes key by key, so
        // b keeps its value from the file.
        EXPECT_EQ("cli", all->componentSettings.at("torvi").at("a"));   // command line over the file
        EXPECT_EQ("file", all->componentSettings.at("torvi").at("b"));
    });
    ASSERT_EQ(0, status);
}

}  // namespace options_rc_test
}  // namespace
