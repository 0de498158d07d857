// The components answer and the settings under it, and the installation
// types answer, for the sample builds loaded into a component tree.

#include <iomanip>

#include <gtest/gtest.h>

#include "app/components_reporter.h"
#include "app/inst_types_reporter.h"
#include "common/error.h"
#include "components/param.h"
#include "tests/app/answer_fixture.h"
#include "tests/app/loaded_sample.h"

namespace {
namespace components_reporter_test {

namespace {

using answers::LoadedSample;

// Runs the components and installation types reporters over a LoadedSample and compares what they
// write with named expected answers or literal text. Each test enters answers::with_options with
// the command-line words, builds its sample inside the callback, loads releases, and only then
// calls a reporter. Order matters in the setup: load gives all components of a release one status,
// so single components are marked after it, and settings are attached to a component found by
// name. The failure cases also check what had reached the stream when the error came.
const char* const web_settings =
    "<settings>"
    "<setting id='mail_server' type='enum' default-value='postfix'><description>Mail server</description>"
    "  <choice id='postfix'><name>Postfix</name></choice>"
    "  <choice id='exim'><name>Exim</name>"
    "    <setting id='exim_relay' type='string'><description>Relay host</description></setting></choice>"
    "</setting>"
    "<setting id='spam_filter' type='boolean' default-value='false'><description>Filter spam</description>"
    "  <setting id='spam_level' type='integer' default-value='5'><description>Spam level</description></setting>"
    "</setting>"
    "<setting id='admin_password' type='password'><description>Administrator password</description></setting>"
    "<setting id='hostname' type='string'><description>Host name</description></setting>"
    "<group><description>Advanced</description>"
    "  <setting id='token' type='hidden' default-value='x'/>"
    "  <setting id='queue_dir' type='string' default-value='/var/spool'><description>Queue directory</description>"
    "  </setting>"
    "</group>"
    "</settings>";

// Torvi 10.1 (upgrade) and Dorvel 2.0 selected, Loomsmith 5.0 loaded but
// not selected; hand-made marks on a few components.
void load_three(LoadedSample& s) {
    // Component lookups return the first match in load order, so a name shared by two releases
    // means the one from the release loaded earlier here.
    s.load("torvi-10.1", true, VcComponent::status_upgrade);
    s.load("loomsmith-5.0", false, VcComponent::status_install);
    s.load("dorvel-2.0", true, VcComponent::status_install);
    s.component("core")->setStatus(VcComponent::status_up2date);
    s.component("core")->setRequired();
    s.component("core")->component_1 = true;
    s.component("web")->setStatus(VcComponent::status_install);
    // This assignment and the next replace the lists load copied from the build file, so web ends
    // up with exactly these names.
    s.component("web")->hardwired_with = {"core"};
    s.component("web")->requires = {"theme-classic", "tools"};
    s.component("tools")->legacy = true;
    s.component("qz-agent")->setStatus(VcComponent::status_error);
}

// One run of the reporter: the option words to run under and the name of the expected answer,
// which also labels failures through SCOPED_TRACE.
struct ComponentsCase {
    const char* expected;
    std::vector<std::string> words;
    bool rename;  // give a component names of 18 and 19 characters
};

TEST(ComponentsReporter, AnswersOfTheLoadedSample) {
    SKIP_UNLESS_ISOLATED();
    // Each later case changes one thing against the first: the names, then the settings, then the
    // output format. Settings are added in every case, though only the third asks for them.
    const ComponentsCase cases[] = {
        {"components.txt", {"--show-components"}, false},
        {"components_long_names.txt", {"--show-components"}, true},
        {"components_options.txt", {"--show-components", "--show-options"}, false},
        {"components.xml", {"--show-components", "--enable-xml-output"}, false},
    };
    for (const ComponentsCase& c : cases) {
        SCOPED_TRACE(c.expected);
        // The sample is built anew for each case, so the names changed in the second case cannot
        // reach the third.
        answers::with_options(c.words, [&] {
            answers::on_debian();
            LoadedSample s("10.0");
            load_three(s);
            s.addSettings("web", web_settings);
            s.addSettings("core", "<settings><setting id='port' type='integer' default-value='8443'>"
                                  "<description>Panel port</description></setting></settings>");
            // A boolean whose branch is complete is set: only that branch is walked.
            s.setting("spam_filter")->setValue("true");
            // setting() returns a plain Param, while getBranch is reached through SubParams, hence
            // the cast. spam_level is the one setting nested in spam_filter, so front() is that
            // setting and its value goes from the default 5 to 7.
            boost::dynamic_pointer_cast<SubParams>(s.setting("spam_filter"))->getBranch("true").front()->setValue("7");
            s.setting("admin_password")->setValue("s3cret!x");
            // Renaming has to come last, because the lookups above, including the one in
            // addSettings, still search for the old names. The requires list of web keeps the text
            // "tools", which no longer matches the renamed component.
            if (c.rename) {
                s.component("web")->name = "eighteen-chars-abc";
                s.component("tools")->name = "nineteen-chars-abcd";
            }
            std::ostringstream out;
            // The extra line makes the alignment visible in the captured text: a left-aligned
            // stream gives "7   |", a right-aligned one "   7|".
            const answers::Answer a = answers::capture([&](std::ostream& o) {
                ComponentsReporter(&s.sample.repository, &s.sample.manager, &s.components, &s.settings).put(o);
                // The stream stays left-aligned.
                o << std::setw(4) << 7 << "|\n";
            });
            answers::expect_answer(c.expected, a.out);
            EXPECT_EQ(a.err, "");
        });
    }
}

TEST(ComponentsReporter, Failures) {
    SKIP_UNLESS_ISOLATED();
    // Settings in XML: the internal error at the first component of a
    // selected release, nothing printed.
    answers::with_options({"--show-components", "--show-options", "--enable-xml-output"}, [] {
        answers::on_debian();
        LoadedSample s;
        load_three(s);
        std::ostringstream out;
        testsupport::expect_error(
            [&] { ComponentsReporter(nullptr, &s.sample.manager, &s.components, &s.settings).put(out); },
            "ComponentsReporter: --show-options with --enable-xml-output is not implemented.", 3, 1, 1, 3);
        // An empty stream shows that the error came before the first write. The next check depends
        // on it too, since it reuses the stream and compares the whole text.
        EXPECT_EQ(out.str(), "");
        // No selected release: the document without settings.
        for (const auto& r : s.sample.manager.releases) r->selected = false;
        // The same three options are still in force. With every release deselected no component is
        // reached, so the call that failed above now completes.
        ComponentsReporter(nullptr, &s.sample.manager, &s.components, &s.settings).put(out);
        EXPECT_EQ(out.str(), "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>"
                             "<velocamp status=\"ok\"><releases /></velocamp>\n");
    });
    answers::with_options({"--show-components", "--show-options"}, [] {
        answers::on_debian();
        LoadedSample s;
        s.load("torvi-10.1", true, VcComponent::status_install);
        // A boolean holding neither "true" nor "false": the lines before stay.
        s.addSettings("web", "<settings><setting id='odd' type='boolean' default-value='maybe'>"
                             "<description>Odd</description></setting></settings>");
        std::ostringstream out;
        ComponentsReporter reporter(nullptr, &s.sample.manager, &s.components, &s.settings);
        EXPECT_THROW(reporter.put(out), error);
        // Nothing sets a value for odd, so its default "maybe" is what the reporter meets. core
        // has no settings here and its line is finished; web gets as far as the heading of the
        // option before the throw.
        EXPECT_EQ(out.str(), "  core              [install] - Torvi core\n"
                             "  web               [install] - Torvi web interface\n"
                             "    Option: odd - Odd\n");
        // Without a settings tree nothing is written.
        std::ostringstream none;
        // A second stream is needed because out already holds three lines. The null that matters
        // is the settings argument: the calls above also passed a null repository and got past it.
        testsupport::expect_error([&] { ComponentsReporter(nullptr, &s.sample.manager, &s.components, nullptr).put(none); },
                                  "Try of use NULL pointer: ../common/checked_pointer:27", 3, 1, 0, 3);
        EXPECT_EQ(none.str(), "");
    });
}

TEST(InstallationTypesReporter, ProductsInstalledAnew) {
    SKIP_UNLESS_ISOLATED();
    for (const bool xml : {false, true}) {
        // Both arms name the vector type because a conditional expression cannot take bare braces
        // as an operand.
        answers::with_options(xml ? std::vector<std::string>{"--show-installation-types", "--enable-xml-output"}
                                  : std::vector<std::string>{"--show-installation-types"},
                              [&] {
                                  answers::on_debian();
                                  LoadedSample s;
                                  s.load("torvi-10.1", true, VcComponent::status_install);
                                  // For a release whose install_state() is state_install, load
                                  // adds the build's own types, then Full and Custom. Bare is
                                  // therefore added after those, to the same front() build that
                                  // load used.
                                  s.load("loomsmith-5.0", true, VcComponent::status_install);
                                  // A type without a description.
                                  s.components.instTypes().add(
                                      *s.sample.release("loomsmith-5.0")->builds.front(),
                                      InstTypesData::InstType{"Bare", "", InstTypesData::InstType::kind_build, {}});
                                  const answers::Answer a = answers::capture(InstallationTypesReporter(&s.components));
                                  answers::expect_answer(xml ? "installation_types.xml" : "installation_types.txt",
                                                         a.out);
                                  EXPECT_EQ(a.err, "");
                              });
    }
}

TEST(InstallationTypesReporter, NothingToInstallAnew) {
    SKIP_UNLESS_ISOLATED();
    answers::with_options({"--show-installation-types"}, [] {
        answers::on_debian();
        LoadedSample s("10.0");
        // The status passed here only marks components; whether load adds types depends on the
        // release's install_state(). With Torvi 10.0 given as installed, there is no type for the
        // reporter to show.
        s.load("torvi-10.0", true, VcComponent::status_up2date);
        std::ostringstream out;
        testsupport::expect_error([&] { InstallationTypesReporter(&s.components).put(out); },
                                  "Installation types may be showed only for no yet installed products.\n", 2, 1, 1, 1);
        testsupport::expect_error([&] { InstallationTypesReporter(nullptr).put(out); },
                                  "Try of use NULL pointer: ../common/checked_pointer:23", 3, 1, 0, 3);
        // One stream serves both calls, so this shows that neither wrote before failing.
        EXPECT_EQ(out.str(), "");
    });
}

} // namespace

}  // namespace components_reporter_test
}  // namespace
