// What runs code from the update source as root refuses a source that is
// not authenticated, unless one was accepted. The other tests of this
// program run such code as a run from a local directory only root may
// change does.
#include <string>
#include <vector>

#include "installers/bootstrapper.h"
#include "sources/source_trust.h"
#include "system/options.h"
#include "tests/installers/installer_fixture.h"
#include "tests/sources/trusted_source.h"

namespace {
namespace source_trust_test {

namespace {

const bool trustedSource = TrustedSourceEnvironment::add();

// Restores the program-wide trusted source when the test ends.
struct Untrusted {
    explicit Untrusted(const std::string& source) {
        Options::instance().allowUnauthenticated = false;
        if (source.empty()) {
            SourceTrust::forget();
        } else {
            SourceTrust::establish(SourceUrl(source), dir.path());
        }
    }
    ~Untrusted() {
        Options::instance().allowUnauthenticated = false;
        SourceTrust::establish(SourceUrl(dir.path() + "/"), dir.path());
    }
    testsupport::TempDir dir;
};

} // namespace

TEST(SourceTrustOfActions, BuildDescriptionCommandsNeedAnAuthenticatedSource) {
    ASSERT_TRUE(trustedSource);
    using fixture::action;
    testsupport::TempDir shared;
    ::chmod(shared.path().c_str(), 0777);
    struct Case {
        const char* what;
        std::string source;  // empty: none looked at
        bool accept;
        std::string why;     // empty: the commands run
    };
    const std::vector<Case> cases = {
        {"no source looked at", "", false, "The update source is not authenticated (was not checked)"},
        {"a directory others may change", shared.path() + "/", false,
         "(the directory is writable by group or others), so the commands of build descriptions from it will not "
         "run as root."},
        {"accepted", shared.path() + "/", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const std::string marker = dir.file("marker");
        fixture::Tree tree;
        tree.add("a", action(marker, "ran", "sequence='prep'") + action(marker, "commit", "sequence='prep' stage='commit'"));
        Untrusted untrusted(c.source);
        Options::instance().allowUnauthenticated = c.accept;
        try {
            EXPECT_TRUE(Bootstrapper::performStageActions(tree.manager, "prep"));
            EXPECT_TRUE(c.why.empty()) << "ran, expected: " << c.why;
            EXPECT_EQ(testsupport::read_file(marker), "ran\ncommit\n");
            EXPECT_NE(Log::summary.str().find("Warning: The update source"), std::string::npos) << Log::summary.str();
        } catch (const error& e) {
            EXPECT_NE(e.message().find(c.why), std::string::npos) << e.message();
            EXPECT_FALSE(c.why.empty()) << e.message();
            EXPECT_FALSE(testsupport::present(marker));
        }
    }
}

}  // namespace source_trust_test
}  // namespace
