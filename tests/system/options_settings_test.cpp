// The component settings file, --set-option, additional sources and the
// final check of the record.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/utils.h"
#include "tests/system/options_fixture.h"
#include "tests/support/tree_paths.h"

namespace {
namespace options_settings_test {

using optest::Args;
using optest::text;

namespace {

// Checks how settings and command line options end up in an options record, and what is logged or
// reported on the way. The tests prepare files below a home directory, build a record from an
// argument list (or call addSource on a bare one), then look at its maps, the captured log or the
// caught error. They write to real paths such as /root, so they skip themselves unless isolated,
// and their bodies run through a home helper whose status must be 0. Within a body the files and
// the log carry over from one build to the next, so the order of steps matters.
const char ini_path[] = "/root/.velocamp/options.ini";

// Must run before the build that is to read the file. The result of mkdir is ignored, so a body
// may call this again when the directory is already there; the later fixture then has to take the
// place of the earlier one.
void install_ini(const std::string& fixture) {
    ::mkdir("/root/.velocamp", 0700);
    testsupport::write_file(ini_path,
                            testsupport::read_file(std::string(QV_TEST_DATA_DIR) + "/options/" + fixture));
}

} // namespace

// A missing file is a normal case: neither the success line nor the file's name may appear in the
// log, unlike a file that is there but cannot be read.
TEST(OptionsComponentSettings, NoFileNothingLogged) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        auto o = optest::build(Args{});
        ASSERT_TRUE(o);
        EXPECT_TRUE(o->componentSettings.empty());
        EXPECT_EQ(std::string::npos, optest::logged().find("Read component settings"));
        EXPECT_EQ(std::string::npos, optest::logged().find("options.ini"));
    });
    // A failed ASSERT in the lambda only leaves the lambda, so the outcome of the body has to
    // reach the test through this status.
    ASSERT_EQ(0, status);
}

TEST(OptionsComponentSettings, GroupsPerProduct) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        install_ini("two_products.ini");
        auto o = optest::build(Args{});
        ASSERT_TRUE(o);
        // Checked with ASSERT because the at() calls below throw on a missing key.
        ASSERT_EQ(2u, o->componentSettings.size());
        EXPECT_EQ(2u, o->componentSettings.at("x").size());
        EXPECT_EQ("1", o->componentSettings.at("x").at("a"));
        EXPECT_EQ("keep me", o->componentSettings.at("x").at("b"));
        EXPECT_EQ("2", o->componentSettings.at("y").at("a"));
        std::string log = optest::logged();
        EXPECT_NE(std::string::npos, log.find("Read component settings from /root/.velocamp/options.ini\n"));
        EXPECT_NE(std::string::npos, log.find("read options.ini: prod_id=x\n"));
        EXPECT_NE(std::string::npos, log.find("read options.ini: 'b' = 'keep me'\n"));
        // A value under a password-like id is read but never logged in the clear.
        EXPECT_EQ("IniSecret", o->componentSettings.at("y").at("admin_password"));
        // Searches the whole log and not just the line of this setting, so the value showing up
        // anywhere in it fails the test.
        EXPECT_EQ(std::string::npos, log.find("IniSecret"));
        EXPECT_NE(std::string::npos, log.find("read options.ini: 'admin_password' = '********'\n"));
    });
    ASSERT_EQ(0, status);
}

TEST(OptionsComponentSettings, EscapesAndHeaders) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        install_ini("escapes.ini");
        auto o = optest::build(Args{});
        ASSERT_TRUE(o);
        ASSERT_EQ(1u, o->componentSettings.count("myproduct"));
        const std::map<std::string, std::string>& s = o->componentSettings.at("myproduct");
        EXPECT_EQ("p\"q", s.at("quote"));
        EXPECT_EQ("a\\b", s.at("backslash"));
        // The two c3 a9 pairs are the UTF-8 bytes of an accented e, and the final x4 is plain text
        // that must not be taken for an escaped byte.
        EXPECT_EQ("line\n\xc3\xa9\xc3\xa9\tendx4", s.at("hex"));
        EXPECT_EQ("second", s.at("same"));
    });
    ASSERT_EQ(0, status);
}

// Whatever the settings saver writes reads back as the same bytes.
TEST(OptionsComponentSettings, SavedValuesReadBackByteExact) {
    SKIP_UNLESS_ISOLATED();
    // Values that an unquoted line would change or cut: outer blanks, a comment sign, quotes, line
    // breaks, and a literal backslash x41 that must not come back as the letter A. The last one
    // needs its length of 6 (3 + 1 + 2), as the string would otherwise end at the NUL.
    std::vector<std::string> values = {"", "plain", " lead and trail ", "#hash", "a=b", "'single'", "\"dq\"",
                                       "back\\slash", "\\x41 literal", "tab\tnl\ncr\r", std::string("nul\0in", 6)};
    std::string all;
    // One string of the 255 byte values from 1 to 255; NUL is covered by the value above. The
    // counter is an int because an unsigned char would never reach 256.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    values.push_back(all);
    int status = optest::run_with_home([&] {
        std::string content = "[p]\n";
        // The keys are v0, v1 and so on by index, which lets the loop below find the setting for a
        // value and name it on failure.
        for (size_t i = 0; i < values.size(); ++i) content += "v" + std::to_string(i) + "=" + quote_value(values[i]) + "\n";
        ::mkdir("/root/.velocamp", 0700);
        testsupport::write_file(ini_path, content);
        auto o = optest::build(Args{});
        ASSERT_TRUE(o);
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(values[i], o->componentSettings.at("p").at("v" + std::to_string(i))) << "value " << i;
        }
    });
    ASSERT_EQ(0, status);
}

// Comment lines, indented or not, may stand anywhere, right before a
// section line too.
TEST(OptionsComponentSettings, CommentsBeforeSections) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        install_ini("comment_before_header.ini");
        auto o = optest::build(Args{});
        ASSERT_TRUE(o);
        ASSERT_EQ(2u, o->componentSettings.size());
        // Compares the whole map, so a comment line read as a setting would show up as an extra
        // entry. The additional parentheses keep the macro from splitting its arguments at the
        // commas inside the type.
        EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}}), o->componentSettings.at("x"));
        EXPECT_EQ((std::map<std::string, std::string>{{"b", "2"}}), o->componentSettings.at("z"));
        // The header of y is read and logged, yet the two groups are x and z: a product without
        // settings gets no group.
        EXPECT_NE(std::string::npos, optest::logged().find("read options.ini: prod_id=y\n"));
    });
    ASSERT_EQ(0, status);
}

TEST(OptionsComponentSettings, BrokenFiles) {
    SKIP_UNLESS_ISOLATED();
    struct Row {
        const char* fixture;
        std::string message;
        int e_class;
    };
    const std::vector<Row> rows = {
        {"setting_first.ini",
         "broken component options.ini file: [prod_id] must precede any name=val lines\n", class_internal},
    };
    int status = optest::run_with_home([&] {
        for (const Row& row : rows) {
            // A child for each row keeps a failed ASSERT from ending the loop; its status is
            // checked below together with the name of the fixture.
            int s = testsupport::run_in_child([&] {
                install_ini(row.fixture);
                error e;
                bool failed = false;
                optest::build(Args{}, &e, &failed);
                ASSERT_TRUE(failed);
                EXPECT_EQ(row.message, e.message());
                EXPECT_EQ(row.e_class, e.e_class);
                EXPECT_EQ(supp_maybe, e.e_supp);
            });
            EXPECT_EQ(0, s) << row.fixture;
        }
        // A header cut off by the end of the file ends the reading.
        install_ini("unclosed_header.ini");
        // No error is asked for here: the build must succeed and keep what was read before the cut
        // header, so x still has a=1.
        auto o = optest::build(Args{});
        ASSERT_TRUE(o);
        EXPECT_EQ(1u, o->componentSettings.size());
        EXPECT_EQ("1", o->componentSettings.at("x").at("a"));
        // So does a header without "]" on its line: it never takes the lines
        // below it (here a password) into a product id that is logged.
        install_ini("header_over_lines.ini");
        auto broken = optest::build(Args{});
        ASSERT_TRUE(broken);
        EXPECT_EQ(1u, broken->componentSettings.size());
        EXPECT_EQ(1u, broken->componentSettings.at("x").size());
        EXPECT_EQ(std::string::npos, optest::logged().find("HeaderSecret")) << optest::logged();
    });
    ASSERT_EQ(0, status);
}

TEST(OptionsComponentSettings, UnreadableFileIsOnlyLogged) {
    SKIP_UNLESS_ISOLATED();
    // The home lies under /tmp with directories of mode 0755, so that another user can still reach
    // the file and only the file's own mode stands in the way.
    int status = optest::run_with_passwd_home("/tmp/home", [] {
        ::mkdir("/tmp/home", 0755);
        ::mkdir("/tmp/home/.velocamp", 0755);
        const std::string path = "/tmp/home/.velocamp/options.ini";
        // The content is valid, so an empty result below can only come from the file not being
        // read.
        testsupport::write_file(path, "[x]\na=\"1\"\n");
        ::chmod(path.c_str(), 0);
        // Root reads files whatever their mode, so mode 0 has an effect only after the effective
        // user is changed. The files must be prepared before this point.
        ASSERT_EQ(0, ::seteuid(65534));
        auto o = optest::build(Args{});
        ASSERT_TRUE(o);
        EXPECT_TRUE(o->componentSettings.empty());
        EXPECT_NE(std::string::npos,
                  optest::logged().find("ERROR: " + text("err_fileread2", path, "Permission denied") + "\n"))
            << optest::logged();
    });
    ASSERT_EQ(0, status);
}

TEST(OptionsComponentSettings, SetOptionTargetsTheCurrentProduct) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        install_ini("two_products.ini");
        // The order of arguments is what is tested: name=value comes before --select-product-id
        // and lands under torvi, while the later ones land under x.
        auto o = optest::build(Args{"--set-option", "name=value", "--select-product-id", "x", "--set-option",
                                    "a = \"from cli\"", "--set-option", "c=3 # comment", "--set-option",
                                    "nl=first\nsecond line\n"});
        ASSERT_TRUE(o);
        // A value past a line end is kept whole, for its setting to judge.
        EXPECT_EQ("first\nsecond line\n", o->componentSettings.at("x").at("nl"));
        EXPECT_EQ("value", o->componentSettings.at("torvi").at("name"));
        // The command line wins over the file, where x has a=1. The blanks around the equals sign
        // and the quotes are dropped.
        EXPECT_EQ("from cli", o->componentSettings.at("x").at("a"));
        // Setting one name leaves the product's other settings from the file in place.
        EXPECT_EQ("keep me", o->componentSettings.at("x").at("b"));
        // In an unquoted value the comment and the blank before it are cut, so "3 # comment" gives
        // 3.
        EXPECT_EQ("3", o->componentSettings.at("x").at("c"));
        EXPECT_EQ("2", o->componentSettings.at("y").at("a"));
    });
    ASSERT_EQ(0, status);
}

TEST(OptionsAdditionalSources, Specifications) {
    SKIP_UNLESS_ISOLATED();
    struct Row {
        std::string spec;
        bool fromCommandLine;
        std::string failure;  // empty: accepted
        int priority;
        std::string password;
    };
    // The yum rows accept 1 and 999 and refuse 0 and 1000, while directory takes 0. Three or five
    // fields pass, four or six do not. A number too large for an int, 99999999999, is reported
    // like a non-digit. On the command line the password field names an environment variable, so
    // the error text may show it; elsewhere it is the password itself and is masked. A quoted
    // empty password needs no variable.
    const std::vector<Row> rows = {
        {"directory,500,/srv/pkgs", true, "", 500, ""},
        {"directory,0,/srv/pkgs", true, "", 0, ""},
        {"directory,+7,/srv/pkgs", true, "", 7, ""},
        {"yum,1,http://r/,user,QV_SRC_PW", true, "", 1, "env-secret"},
        {"yum,999,http://r/,user,RcSecret", false, "", 999, "RcSecret"},
        {"yum,999,http://r/,user,\"\"", true, "", 999, ""},
        {"yum,0,http://r/,user,pw", false,
         text("err_src_args", "yum,0,http://r/,user,********") + "\n" + text("err_src_priority") + "\n", 0, ""},
        {"yum,1000,http://r/,user,QV_SRC_PW", true,
         text("err_src_args", "yum,1000,http://r/,user,QV_SRC_PW") + "\n" + text("err_src_priority") + "\n", 0, ""},
        {"a,1,b,c", true, text("err_src_args", "a,1,b,c") + "\n" + text("err_bad_src_nargs") + "\n", 0, ""},
        {"a,1,b,c,d,e", true, text("err_src_args", "a,1,b,c,d,e") + "\n" + text("err_bad_src_nargs") + "\n", 0, ""},
        {"a,1.5,b", true, text("err_src_args", "a,1.5,b") + "\n" + text("err_non_digit") + "\n", 0, ""},
        {"a,99999999999,b", true, text("err_src_args", "a,99999999999,b") + "\n" + text("err_non_digit") + "\n", 0,
         ""},
        {"yum,5,http://r/,user,QV_NO_SUCH_VARIABLE", true,
         text("err_src_args", "yum,5,http://r/,user,QV_NO_SUCH_VARIABLE") + "\n" +
             "Can't get password from environment variable QV_NO_SUCH_VARIABLE - variable is not defined\n",
         0, ""},
    };
    int status = optest::run_with_home([&] {
        ::setenv("QV_SRC_PW", "env-secret", 1);
        ::unsetenv("QV_NO_SUCH_VARIABLE");
        for (const Row& row : rows) {
            // A new record for each row, so the counts of 1 and 0 below speak of this
            // specification alone.
            Options o;
            try {
                o.addSource(row.spec, row.fromCommandLine);
                // Reached only when nothing was thrown, so a row that expects a failure is caught
                // here if it is accepted.
                EXPECT_TRUE(row.failure.empty()) << row.spec;
                ASSERT_EQ(1u, o.additionalSources.size()) << row.spec;
                EXPECT_EQ(row.priority, o.additionalSources[0].priority) << row.spec;
                EXPECT_EQ(row.password, o.additionalSources[0].password) << row.spec;
            } catch (const error& e) {
                // An accepted row that throws fails here too, since its expected text is empty.
                EXPECT_EQ(row.failure, e.message()) << row.spec;
                EXPECT_EQ(class_user, e.e_class) << row.spec;
                EXPECT_EQ(rep_none, e.e_rep) << row.spec;
                EXPECT_EQ(sys_stable, e.e_sys) << row.spec;
                EXPECT_EQ(supp_maybe, e.e_supp) << row.spec;
                // A refused specification must leave no half-filled entry behind.
                EXPECT_TRUE(o.additionalSources.empty()) << row.spec;
            }
        }

        // One entry per URL: the later specification replaces the earlier.
        Options o;
        o.addSource("yum,10,http://same/", true);
        o.addSource("yum,20,http://other/", true);
        o.addSource("apt,30,http://same/,u,QV_SRC_PW", true);
        ASSERT_EQ(2u, o.additionalSources.size());
        EXPECT_EQ("apt", o.additionalSources[0].type);
        EXPECT_EQ(30, o.additionalSources[0].priority);
        EXPECT_EQ("u", o.additionalSources[0].user);
        EXPECT_EQ("env-secret", o.additionalSources[0].password);
        EXPECT_EQ("http://other/", o.additionalSources[1].url);
    });
    ASSERT_EQ(0, status);
}

TEST(OptionsValidate, Outcomes) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        error e;
        bool failed = false;

        // --show-releases does not stand in for --show-components, so the combination is refused.
        optest::build(Args{"--show-options", "--show-releases"}, &e, &failed);
        ASSERT_TRUE(failed);
        EXPECT_EQ("Option --show-options have effect only with --show-components\n\n", e.message());
        EXPECT_EQ(class_internal, e.e_class);
        EXPECT_EQ(supp_maybe, e.e_supp);

        optest::build(Args{"--show-options"}, &e, &failed);
        EXPECT_TRUE(failed);
        // The flag is still true from the build before, so this also relies on build clearing it
        // on success.
        auto ok = optest::build(Args{"--show-components", "--show-options"}, &e, &failed);
        EXPECT_FALSE(failed);

        // Outside the web mode the certificate option is not checked.
        auto console = optest::build(Args{"--ssl-cert", "/no/such/cert.pem"}, &e, &failed);
        ASSERT_FALSE(failed);
        EXPECT_EQ("/no/such/cert.pem", console->sslCert);

        // The same path that passed above now fails, because the web mode requires the file to
        // exist.
        optest::build(Args{"--web-interface", "--ssl-cert", "/no/such/cert.pem"}, &e, &failed);
        ASSERT_TRUE(failed);
        EXPECT_EQ(text("err_misfile", "/no/such/cert.pem") + "\n", e.message());
        EXPECT_EQ(class_user, e.e_class);
        EXPECT_EQ(rep_again, e.e_rep);
        EXPECT_EQ(sys_stable, e.e_sys);
        EXPECT_EQ(supp_maybe, e.e_supp);

        // The content is no certificate on purpose: a given file has to exist, but is not parsed
        // at this stage.
        testsupport::write_file("/root/given.pem", "not checked here");
        auto given = optest::build(Args{"--web-interface", "--ssl-cert", "/root/given.pem"}, &e, &failed);
        ASSERT_FALSE(failed);
        EXPECT_EQ("/root/given.pem", given->sslCert);

        auto plain = optest::build(Args{"--web-interface", "--without-ssl"}, &e, &failed);
        ASSERT_FALSE(failed);
        EXPECT_EQ("", plain->sslCert);
        struct stat st;
        // No build in this body may have made the default certificate, neither those with a given
        // file nor the one without SSL.
        EXPECT_NE(0, ::stat("/root/.velocamp/velocamp.pem", &st));
    });
    ASSERT_EQ(0, status);
}

TEST(OptionsValidate, DefaultCertificateMadeOnceThenReused) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        error e;
        bool failed = false;
        auto first = optest::build(Args{"--web-interface"}, &e, &failed);
        ASSERT_FALSE(failed) << e.message();
        EXPECT_EQ("/root/.velocamp/velocamp.pem", first->sslCert);
        struct stat st;
        ASSERT_EQ(0, ::stat("/root/.velocamp/velocamp.pem", &st));
        // Only the owner may read or write the file; the mask drops the file type bits from the
        // mode.
        EXPECT_EQ(0600u, st.st_mode & 0777);
        const std::string content = testsupport::read_file("/root/.velocamp/velocamp.pem");

        // Empties the log buffer, so that the search below sees only what the second build logs.
        Log::pending.str(std::string());
        auto second = optest::build(Args{"--web-interface"}, &e, &failed);
        ASSERT_FALSE(failed) << e.message();
        EXPECT_EQ("/root/.velocamp/velocamp.pem", second->sslCert);
        // The same bytes as before show that the file was reused and not written anew.
        EXPECT_EQ(content, testsupport::read_file("/root/.velocamp/velocamp.pem"));
        EXPECT_EQ(std::string::npos, optest::logged().find("Generate self-signed certificate"));
    });
    ASSERT_EQ(0, status);
}

// A plain file in place of the directory makes the failure certain even for root, whom permission
// bits would not stop.
TEST(OptionsValidate, CertificateFailureAddsTheAdvice) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        // A file where the certificate directory should be.
        testsupport::write_file("/root/.velocamp", "");
        error e;
        bool failed = false;
        optest::build(Args{"--web-interface"}, &e, &failed);
        ASSERT_TRUE(failed);
        // Position 0 means that the advice opens the message; the text after it is left open, and
        // a missing advice gives npos and fails.
        EXPECT_EQ(0u, e.message().find(text("err_ssl_strong_recomended") + "\n")) << e.message();
        EXPECT_EQ(class_system, e.e_class);  // the certificate error's class comes first
    });
    ASSERT_EQ(0, status);
}

}  // namespace options_settings_test
}  // namespace
