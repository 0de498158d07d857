// The settings of Torvi's web interface set from the command line with
// --set-option: every kind the build asks (an enumeration, a boolean with
// a sub-setting, an e-mail address, a password) is taken for the
// installation, and the password never shows in the log or the output; a
// refused value and a name no setting has are told.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "tests/e2e/root.h"

namespace {
namespace component_settings_test {

namespace {

using e2e::contains;
using e2e::Root;

const std::string password = "s3cret-Pass-7";

TEST(CommandLineSettings, EveryKindIsTakenAndThePasswordStaysHidden) {
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const std::vector<std::string> settings = {"web_edition=reseller", "web_notify=true",
                                                   "web_admin_email=ops@example.test",
                                                   "web_admin_password=" + password};
        std::vector<std::string> words = {"--select-product-id", "torvi", "--select-release-id", "torvi-10.1",
                                          "--install-component", "core", "--install-component", "web"};
        for (const std::string& setting : settings) {
            words.push_back("--set-option");
            words.push_back(setting);
        }
        const e2e::Run run = root.run(root.args(words));
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const std::string log = root.log();
        const char* const taken[] = {"[torvi][web_edition]=reseller", "[torvi][web_notify]=true",
                                     "[torvi][web_admin_email]=ops@example.test", "[torvi][web_admin_password]="};
        for (const char* line : taken)
            EXPECT_TRUE(contains(log, std::string("DEBUG: ParamLoader: set component from option: ") + line)) << line;
        EXPECT_FALSE(contains(log, password));
        EXPECT_FALSE(contains(run.out + run.err, password));
        EXPECT_EQ(testsupport::shell("dpkg-query -W -f '${Status}' torvi-web 2>/dev/null"), "install ok installed");
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// A value that its setting refuses (a password shorter than the build
// asks) is named in a warning on standard error and in the log, with the
// setting's own text, as plain text and as an XML answer alike: the
// installation goes on with the setting unset, and the value never shows.
TEST(CommandLineSettings, ARefusedValueIsNamedWithoutItsValue) {
    for (const bool xml : {false, true}) {
        SCOPED_TRACE(xml ? "XML" : "text");
        E2E_ROOT(e2e::Options(), [&](Root& root) {
            std::vector<std::string> words = {"--select-product-id",  "torvi", "--select-release-id", "torvi-10.1",
                                              "--install-component",  "core",  "--install-component", "web",
                                              "--set-option",         "web_admin_password=Qz9"};
            // The installation's own answer, not that of a detached run.
            if (xml) words.insert(words.end(), {"--enable-xml-output", "--no-daemon"});
            const e2e::Run run = root.run(root.args(words));
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            const std::string warning =
                (message_format("warn_setting_refused") %
                 "\"Password of the web interface's administrator\" (web_admin_password)" % "torvi" %
                 ("The password needs at least 6 characters. - " +
                  (message_format("param_password_too_short") % "6").str()))
                    .str();
            EXPECT_TRUE(contains(run.err, warning + "\n")) << run.out << run.err;
            EXPECT_FALSE(contains(run.out, warning)) << run.out;
            EXPECT_TRUE(contains(root.log(), warning + "\n"));
            EXPECT_FALSE(contains(root.log() + run.out + run.err, "Qz9"));
            EXPECT_EQ(testsupport::shell("dpkg-query -W -f '${Status}' torvi-web 2>/dev/null"), "install ok installed");
        });
    }
}

// A --set-option whose name no setting of the product's loaded components
// has (one made up, a typo of the password's) is named in a warning on
// standard error and in the log, as plain text and as an XML answer alike,
// never with its value. The valid one beside them is taken and exported
// (the web component's post action keeps a copy of the export, which the
// run removes at its end), and the run ends as before.
TEST(CommandLineSettings, ANameNoSettingHasIsNamedWithoutItsValue) {
    testsupport::TempDir dir;
    e2e::Options options;
    options.source = e2e::copySample(dir);
    const std::string kept = "/root/qv-exported";
    const std::string build = options.source + "torvi/10.1/debian-12-x86_64.inf3";
    const std::string web = "<component name=\"web\" description=\"Torvi web interface\">\n";
    const std::string description = testsupport::read_file(build);
    ASSERT_TRUE(contains(description, web));
    testsupport::write_file(build, e2e::replaced(description, web,
                                                 web + "    <bootstrapper><action sequence=\"post\" exec-cmd=\"cp "
                                                       "/etc/torvi-web-settings.conf " + kept +
                                                       "\"/></bootstrapper>\n"));
    runs::signSource(options.source);
    const char* const unknown[] = {"web_nosuchsetting", "web_admin_pasword"};
    for (const bool xml : {false, true}) {
        SCOPED_TRACE(xml ? "XML" : "text");
        E2E_ROOT(options, [&](Root& root) {
            std::vector<std::string> words = {"--select-product-id", "torvi", "--select-release-id", "torvi-10.1",
                                              "--install-component", "core",  "--install-component", "web",
                                              "--set-option", "web_nosuchsetting=Zq1x", "--set-option",
                                              "web_admin_pasword=Wv8secret", "--set-option", "web_edition=reseller"};
            if (xml) words.insert(words.end(), {"--enable-xml-output", "--no-daemon"});
            const e2e::Run run = root.run(root.args(words));
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            const std::string log = root.log();
            for (const char* name : unknown) {
                const std::string warning = (message_format("warn_setting_unknown") % name % "torvi").str() + "\n";
                EXPECT_TRUE(contains(run.err, warning)) << name << "\n" << run.out << run.err;
                EXPECT_FALSE(contains(run.out, warning)) << run.out;
                EXPECT_TRUE(contains(log, warning)) << name;
            }
            // The console never shows them (the log keeps the command line).
            for (const char* value : {"Zq1x", "Wv8secret"}) EXPECT_FALSE(contains(run.out + run.err, value)) << value;
            const std::string exported = testsupport::read_file(kept);
            EXPECT_TRUE(contains(exported, "web_edition=\"reseller\"\n")) << exported;
            EXPECT_FALSE(contains(exported, "web_admin_pas")) << exported;
            EXPECT_FALSE(contains(exported, "web_nosuchsetting")) << exported;
            EXPECT_FALSE(testsupport::present("/etc/torvi-web-settings.conf"));
            EXPECT_EQ(testsupport::shell("dpkg-query -W -f '${Status}' torvi-web 2>/dev/null"), "install ok installed");
        });
    }
}

} // namespace

}  // namespace component_settings_test
}  // namespace
