/*
 * Drives QZAgentConfigurator against a scripted agent and checks its connection, its effect on
 * component states and its errors. Each test gives inProcess a list of steps and a body; inProcess
 * starts an isolated child, directs QZAgentClient to the Agent and runs the body, which makes a
 * Fixture and a configurator on it. The agent plays its steps strictly in order, so the list must
 * match the requests sent, with the greeting first. The client is a process-wide instance, which
 * is why each scenario has its own child.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "catalogue/source_manager.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "configurators/qz_agent_configurator.h"
#include "configurators/qzagent/qz_agent_client.h"
#include "installers/install_qz_agent.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "system/opsys.h"
#include "tests/components/component_fixture.h"
#include "tests/configurators/qzagent/fake_agent.h"
#include "tests/support/test_support.h"

namespace {
namespace qz_agent_configurator_test {

using namespace fakeagent;

namespace {

const char* const os = "centos-5-x86_64";

// Two required components marked for installation, each with one template. The agent's answers
// decide which template is found, and the tests then compare the two states.
struct Fixture {
    Fixture() {
        base = add("base", {"torvi-base"});
        web = add("web", {"torvi-web"});
        sources.setOsTemplateName(os);
    }
    boost::shared_ptr<VcComponent> add(const std::string& name, std::vector<std::string> templates) {
        auto c = catalogue.component(name);
        c->jx_templates = std::move(templates);
        c->setStatus(VcComponent::status_install);
        c->setRequired();
        // The manager and the caller share the same object, so a status set through the manager
        // shows in base and web.
        manager.nodes().push_back(c);
        return c;
    }
    fixture::Catalogue catalogue;
    ComponentManager manager;
    Repository repository;
    SourceManager sources{&repository};
    boost::shared_ptr<VcComponent> base, web;
};

// The body runs in an isolated child with a stand-in agent behind the link.
void inProcess(const std::vector<Step>& steps, const std::function<void(Agent&, testsupport::TempDir&)>& body,
               const std::string& environment = "qz") {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::TempDir dir;
    int status = testsupport::run_isolated([&] {
        Opsys::override_environment = environment;
        Log::file_level = 3;
        Log::open_file(dir.file("log"), true);
        // The factory finds its agent through Agent::current(), so both must be set before the
        // body makes the client connect.
        QZAgentClient::gateFactory = &Agent::factory;
        QZAgentClient::veinfoPath = dir.file("veinfo");
        Agent agent(steps, dir.file("requests"));
        Agent::current() = &agent;
        body(agent, dir);
    });
    // The body ran in the child, so this status is how its outcome reaches the parent.
    EXPECT_EQ(status, 0);
}

// Reduces path, size, modification time and mode of everything in /etc to one checksum. The sort
// is needed because find promises no order.
std::string etcSnapshot() {
    return testsupport::shell("find /etc -xdev -printf '%p %s %T@ %m\\n' 2>/dev/null | sort | md5sum");
}

} // namespace

TEST(QZAgentConfigurator, OneClientServesEveryCallAndNoFileIsWritten) {
    // Both lists hold the base template, first as an rpm with a leading dot, then under its bare
    // name as a jxtemplate. Neither holds torvi-web.
    std::string node = pkgmAnswer(packageXml(".torvi-base", "rpm", os));
    std::string vps = pkgmAnswer(packageXml("torvi-base", "jxtemplate", os));
    std::string info = pkgmAnswer(packageXml("mc", "rpm", os, "4.6-2"));
    inProcess({greeting(okGreeting), reply(versionAnswer()), reply(node), reply(vps), reply(info)},
              [&](Agent& agent, testsupport::TempDir&) {
                  std::string before = etcSnapshot();
                  Fixture f;
                  QZAgentConfigurator configurator(&f.repository, &f.manager, &f.sources);
                  EXPECT_EQ(QZAgentClient::instance, nullptr);  // the constructor does not connect
                  EXPECT_TRUE(configurator.isUsable());
                  // Kept to be compared at the end: the same pointer shows that no later call
                  // replaced the client.
                  QZAgentClient* client = QZAgentClient::instance;
                  ASSERT_NE(client, nullptr);
                  // The two components started alike; they differ now because only the template of
                  // base was in the answers.
                  EXPECT_EQ(f.web->getStatus(), 4);
                  EXPECT_EQ(f.base->getStatus(), 1);

                  // Only the answer for "mc" is left in the scenario. A request sent by configure
                  // or reconfigure would use it up, and the lookup below would find the agent
                  // gone.
                  configurator.configure();
                  configurator.reconfigure();
                  configurator.reconfigure();
                  std::unique_ptr<Package> p(configurator.findSystemPackage("mc"));
                  ASSERT_NE(p, nullptr);
                  EXPECT_EQ(p->getVersion()->toString(), "4.6-2");
                  std::unique_ptr<Installer> installer(configurator.createInstaller(&f.manager));
                  EXPECT_NE(dynamic_cast<InstallQZAgent*>(installer.get()), nullptr);
                  configurator.restore();

                  EXPECT_EQ(QZAgentClient::instance, client);
                  EXPECT_EQ(agent.requests().size(), 4u);  // version, two lists, one query: one connection
                  EXPECT_EQ(etcSnapshot(), before);
              });
}

TEST(QZAgentConfigurator, NotUsableOutsideAContainerOrWithoutTheBaseTemplate) {
    inProcess({}, [](Agent& agent, testsupport::TempDir&) {
        Fixture f;
        QZAgentConfigurator configurator(&f.repository, &f.manager, &f.sources);
        EXPECT_FALSE(configurator.isUsable());
        // The factory sets number when a link is made, so -1 shows that the agent was never
        // contacted.
        EXPECT_EQ(agent.number, -1);
    }, "pelko");
    // The agent is reached here but lists no packages. The configurator must refuse and leave the
    // status of web as it was.
    inProcess({greeting(okGreeting), reply(versionAnswer()), reply(pkgmAnswer(""))},
              [](Agent&, testsupport::TempDir&) {
                  Fixture f;
                  QZAgentConfigurator configurator(&f.repository, &f.manager, &f.sources);
                  EXPECT_FALSE(configurator.isUsable());
                  EXPECT_EQ(f.web->getStatus(), 1);
              });
}

TEST(QZAgentConfigurator, NullSourceManagerIsTheCheckedPointerError) {
    inProcess({greeting(okGreeting), reply(versionAnswer())}, [](Agent&, testsupport::TempDir&) {
        Fixture f;
        // Stands outside the try block: the constructor must accept the null pointer, and the
        // error comes at its first use in isUsable.
        QZAgentConfigurator configurator(&f.repository, &f.manager, nullptr);
        try {
            configurator.isUsable();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_NE(e.message().find("Try of use NULL pointer: "), std::string::npos);
            EXPECT_EQ(e.e_class, 3);
        }
        // The client exists although isUsable threw, so the connection was made before the null
        // pointer was used.
        EXPECT_NE(QZAgentClient::instance, nullptr);
    });
}

}  // namespace qz_agent_configurator_test
}  // namespace
