/*
 * Resolves and installs templates through the agent-backed installer, with a scripted agent in
 * place of a real one. The first test fills a component tree and compares the resolved records as
 * text, so that order, version and type are checked at once. The second lets checkTemplates do its
 * exchange with the scripted agent and then compares the one further request that install adds.
 * The settings are statics, so they are set inside the isolated body before an installer is built.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "catalogue/source_manager.h"
#include "components/component_manager.h"
#include "configurators/qzagent/qz_agent_client.h"
#include "installers/install_qz_agent.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "packages/version.h"
#include "system/opsys.h"
#include "tests/components/component_fixture.h"
#include "tests/configurators/qzagent/fake_agent.h"
#include "tests/support/test_support.h"

namespace {
namespace install_qz_agent_test {

using namespace fakeagent;

namespace {

struct Tree {
    boost::shared_ptr<VcComponent> add(const std::string& name, std::vector<std::string> templates, bool checked) {
        auto c = catalogue.component(name);
        c->jx_templates = std::move(templates);
        c->setStatus(VcComponent::status_install);
        // An unchecked component keeps its install status and stays in the tree, so the missing
        // mark alone must keep its templates out of the list.
        if (checked) c->setRequired();
        manager.nodes().push_back(c);
        return c;
    }
    fixture::Catalogue catalogue;
    ComponentManager manager;
};

void isolated(const std::function<void()>& body) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    EXPECT_EQ(testsupport::run_isolated(body), 0);
}

std::string names(const cpkgs_t& list) {
    std::string out;
    for (const Package* p : list)
        out += p->getName().str() + "/" + p->getVersion()->toString() + "/" + char(p->getType()) + " ";
    return out;
}

} // namespace

// ta is listed by both checked components yet appears once, the names come out sorted although
// base lists tb before ta, and tz stays out with its unchecked component.
TEST(InstallQZAgent, ResolvedListHoldsOneBuildRecordPerTemplate) {
    isolated([] {
        Opsys::override_environment = "pelko";  // no agent needed to resolve
        Tree tree;
        tree.add("base", {"tb", "ta"}, true);
        tree.add("web", {"ta", "tw"}, true);
        tree.add("off", {"tz"}, false);
        Repository repository;
        InstallQZAgent installer(&repository, &tree.manager, nullptr);
        EXPECT_EQ(names(installer.resolveAll()), "ta/1.0/b tb/1.0/b tw/1.0/b ");
        // A second call appends to the same list without clearing it, so three records become six.
        EXPECT_EQ(names(installer.resolveAll()), "ta/1.0/b tb/1.0/b tw/1.0/b ta/1.0/b tb/1.0/b tw/1.0/b ");
        EXPECT_NE(QZAgentClient::instance, nullptr);

        Tree empty;
        empty.add("plain", {}, true);
        InstallQZAgent none(&repository, &empty.manager, nullptr);
        EXPECT_TRUE(none.resolveAll().empty());
    });
}

TEST(InstallQZAgent, InstallSendsOneRequestThroughTheClient) {
    const char* os = "centos-5-x86_64";
    testsupport::TempDir dir;
    isolated([&] {
        Opsys::override_environment = "qz";
        Log::file_level = 3;
        Log::open_file(dir.file("log"), true);
        QZAgentClient::gateFactory = &Agent::factory;
        QZAgentClient::veinfoPath = dir.file("veinfo");
        testsupport::write_file(dir.file("veinfo"), "77\n");
        // The answers are used in order: the version, tb and one empty reply serve checkTemplates,
        // and the last empty reply is left for install.
        Agent agent({greeting(okGreeting), reply(versionAnswer()), reply(pkgmAnswer(packageXml(".tb", "rpm", os))),
                     reply(pkgmAnswer("")), reply(pkgmAnswer(""))},
                    dir.file("requests"));
        Agent::current() = &agent;
        Tree tree;
        tree.add("base", {"tb"}, true);
        Repository repository;
        SourceManager sources(&repository);
        sources.setOsTemplateName(os);
        ASSERT_TRUE(QZAgentClient::get().checkTemplates(&repository, &tree.manager, &sources));

        // A missing component manager fails before anything is sent.
        {
            InstallQZAgent broken(&repository, nullptr, nullptr);
            EXPECT_THROW(broken.install(false), error);
        }
        EXPECT_EQ(agent.requests().size(), 3u);

        InstallQZAgent installer(&repository, &tree.manager, nullptr);
        installer.resolveAll();
        installer.install(true);
        std::vector<std::string> r = agent.requests();
        ASSERT_EQ(r.size(), 4u);
        // The id goes on from the client's three earlier requests, and 77 comes from the veinfo
        // file.
        EXPECT_EQ(r[3], "<packet id=\"3\" version=\"3.0.3\"><target>pkgm</target><data><pkgm><install>"
                        "<veid>77</veid><package><name>tb</name><type>qztemplate</type></package></install>"
                        "</pkgm></data></packet>\n");
    });
}

}  // namespace install_qz_agent_test
}  // namespace
