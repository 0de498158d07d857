#include <cstdio>
#include <csignal>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "catalogue/source_manager.h"
#include "common/log.h"
#include "common/stop.h"
#include "components/component_manager.h"
#include "configurators/qzagent/qz_agent_client.h"
#include "messages/messages.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "packages/version.h"
#include "system/opsys.h"
#include "system/progress.h"
#include "tests/components/component_fixture.h"
#include "tests/configurators/qzagent/fake_agent.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace qz_agent_client_test {

using namespace fakeagent;

namespace {

// The system name given to each SourceManager here. Template entries for another system, such as
// debian-4, do not count.
const char* const os = "centos-5-x86_64";

// One client of one process, against a stand-in agent playing `steps`. The
// body runs in an isolated child (the client, its counter and the status
// record are process-wide); the log goes to a file of the run.
struct ClientRun {
    // Holds the files log, stdout, veinfo and requests of one run.
    testsupport::TempDir dir;
    std::string log() const {
        try {
            return testsupport::read_file(dir.file("log"));
        } catch (...) {
            // An unreadable file counts as empty, so a search for expected text fails as an
            // ordinary expectation and no exception leaves the body.
            return std::string();
        }
    }
    // Has text only after captureStdout, and only what was flushed: call std::fflush(stdout)
    // before reading it.
    std::string out() const {
        try {
            return testsupport::read_file(dir.file("stdout"));
        } catch (...) {
            return std::string();
        }
    }
};

// With environment "qz" the client takes itself to be inside a container and connects; "pelko" is
// used for the case outside one.
void inClient(const std::vector<Step>& steps, const std::function<void(ClientRun&, Agent&)>& body,
              const std::string& environment = "qz") {
    // GTEST_SKIP returns from this function only. The calling test goes on, so a test that loops
    // over cases comes back here for each of them.
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    ClientRun run;
    // The settings below are static members, so they are changed in the child alone and the next
    // run starts from the parent's values. The parent judges the run by the exit status.
    int status = testsupport::run_isolated([&] {
        Opsys::override_environment = environment;
        Log::file_level = 3;
        Log::open_file(run.dir.file("log"), true);
        QZAgentClient::gateFactory = &Agent::factory;
        // In milliseconds and generous, so that a slow machine does not look like a silent agent.
        // A body may lower it before it makes its client.
        QZAgentClient::greetingTimeoutMs = testsupport::patience_seconds * 1000;
        QZAgentClient::veinfoPath = run.dir.file("veinfo");
        Agent agent(steps, run.dir.file("requests"));
        // Must be set before the body runs: the client connects in its constructor, and the gate
        // factory is a plain function that is handed no agent. The agent is a local declared
        // outside the body, so it outlives the clients made there.
        Agent::current() = &agent;
        body(run, agent);
        std::fflush(stdout);
    });
    EXPECT_EQ(status, 0);
}

// Sends standard output of the child to a file of the run.
void captureStdout(const ClientRun& run) {
    // Text printed earlier and still buffered belongs to the old output; without this flush it
    // would end up in the file.
    std::fflush(stdout);
    // Descriptor 1 is replaced for the rest of the child's life and not restored, so call this
    // just before the output of interest.
    int fd = ::open(run.dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 1);
    ::close(fd);
}

// Puts the two steps that the constructor uses up before `more`, so the first step of `more`
// answers the request with packet id 1.
std::vector<Step> connected(std::vector<Step> more) {
    std::vector<Step> steps{greeting(okGreeting), reply(versionAnswer())};
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

// Start of the first request after connecting. Its id is 1 because the version query took 0;
// unlike that query, it names a target.
const std::string head1 = "<packet id=\"1\" version=\"3.0.3\"><target>pkgm</target><data><pkgm>";

// base (torvi-base), web (torvi-web, torvi-extra), mail (no template).
struct Tree {
    // With `checked` false the three components are in the manager but not selected, and install
    // then finds nothing to ask for.
    explicit Tree(bool checked = true) {
        base = add("base", {"torvi-base"}, checked);
        web = add("web", {"torvi-web", "torvi-extra"}, checked);
        mail = add("mail", {}, checked);
    }
    // Registers the component with the manager and returns it, so that a test can attach packages
    // or read the status later. The status is set to install in either case; `checked` decides
    // only whether it is also required.
    boost::shared_ptr<VcComponent> add(const std::string& name, std::vector<std::string> templates,
                                       bool checked = true) {
        auto c = catalogue.component(name);
        c->jx_templates = std::move(templates);
        c->setStatus(VcComponent::status_install);
        if (checked) c->setRequired();
        manager.nodes().push_back(c);
        return c;
    }
    // Declared first and so destroyed last, after the manager and the component pointers have let
    // go of what it made.
    fixture::Catalogue catalogue;
    ComponentManager manager;
    boost::shared_ptr<VcComponent> base, web, mail;
};

} // namespace

// Compares whole request texts, so spacing, element order and packet ids all count. Ids rise by
// one per request: 0 for the version, 1 for the node's list, 2 for the container's list, 3 for the
// package query.
TEST(QZAgentClient, RequestsAreWrittenByteForByte) {
    // A leading dot marks a template although the type says rpm: ".torvi-base" is later logged as
    // torvi-base:jxtemplate. The second entry is for debian-4 and must be dropped.
    std::string node = pkgmAnswer(packageXml(".torvi-base", "rpm", os) + packageXml(".torvi-base", "rpm", "debian-4"));
    // The dot stands before the system name here, and must not prevent the match with the plain
    // name.
    std::string vps = pkgmAnswer(packageXml("torvi-base", "jxtemplate", "." + std::string(os)));
    std::string info = pkgmAnswer(packageXml("mc", "rpm", os, "4.6-2"));
    inClient(connected({reply(node), reply(vps), reply(info)}), [](ClientRun& run, Agent& agent) {
        // Only the first word is the container id: 101 turns up as the veid of the second list
        // request, the rest of the line nowhere.
        testsupport::write_file(run.dir.file("veinfo"), "101 some more\n");
        QZAgentClient client;
        EXPECT_TRUE(client.isReady());
        EXPECT_EQ(agent.number, 10);
        Tree tree;
        Repository repository;
        SourceManager sources(&repository);
        sources.setOsTemplateName(os);
        EXPECT_TRUE(client.checkTemplates(&repository, &tree.manager, &sources));
        // The caller owns the package that getInfo returns.
        std::unique_ptr<Package> p(client.getInfo("mc", os));
        ASSERT_TRUE(p != nullptr);
        EXPECT_EQ(p->getName().str(), "mc");
        EXPECT_EQ(p->getVersion()->toString(), "4.6-2");
        EXPECT_EQ(p->getType(), 'u');
        // A fixed marker, since this package comes from an answer and not from a file.
        EXPECT_EQ(p->getFileName(), "package_from_QZAgent_get_info");

        std::vector<std::string> r = agent.requests();
        // Must stop the body on a mismatch, because the lines below index up to r[3].
        ASSERT_EQ(r.size(), 4u);
        EXPECT_EQ(r[0], "<packet id=\"0\" version=\"3.0.3\"><data><system><get_version /></system></data></packet>\n");
        EXPECT_EQ(r[1], head1 + "<list><options><type>apps</type></options></list></pkgm></data></packet>\n");
        EXPECT_EQ(r[2], "<packet id=\"2\" version=\"3.0.3\"><target>pkgm</target><data><pkgm><list><veid>101</veid>"
                        "<options><type>apps</type></options></list></pkgm></data></packet>\n");
        EXPECT_EQ(r[3], "<packet id=\"3\" version=\"3.0.3\"><target>pkgm</target><data><pkgm><get_info><package>"
                        "<name>mc</name><type>rpm</type><distributive>centos-5-x86_64</distributive></package>"
                        "</get_info></pkgm></data></packet>\n");
        // Only this system's templates stay on the node list.
        ASSERT_EQ(client.nodeTemplates().size(), 1u);
        EXPECT_EQ(client.nodeTemplates()[0].logForm(), "torvi-base:jxtemplate:x86_64:centos-5-x86_64");
        std::string log = run.log();
        EXPECT_NE(log.find("sending package: '''" + r[0] + "'''"), std::string::npos);
        EXPECT_NE(log.find("QZAgent version: 4.1\n"), std::string::npos);
        EXPECT_NE(log.find("Use agent protocol version: 3.0.3\n"), std::string::npos);
    });
}

// A connection ends in one of three ways: the client is ready, the constructor throws the message
// of `key`, or, with no greeting in time, the constructor returns normally and the client is not
// ready. The last is the combination of `ready` false and a null key.
TEST(QZAgentClient, GreetingDecidesTheConnection) {
    Step split = greeting(okGreeting);
    // Sizes of the separate writes. The client has to go on reading until the message is complete,
    // even when the first read brings a single byte.
    split.chunks = {1, 7, 100, 3};
    Step both;  // greeting and version answer in one write
    // The agent sends at once, without waiting for a request, and `raw` sends the text as it is,
    // which is why the zero bytes that end each message are added by hand below. The client must
    // keep what it read beyond the first zero byte, as the version answer is already in there; the
    // swallow() step then takes the version request and answers nothing.
    both.awaitRequest = false;
    both.raw = true;
    both.answer = std::string(okGreeting) + '\0' + versionAnswer("5") + '\0';
    // Long after the client's greeting time below; the agent is stopped at
    // the end.
    Step late = greeting(okGreeting);
    // Two minutes, against the five seconds the client waits in this test.
    late.delayMs = 120000;
    // Raw with no text: the agent stays connected to its script but not a byte of greeting is
    // sent.
    Step nothing;
    nothing.awaitRequest = false;
    nothing.raw = true;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool ready;
        const char* key;  // error thrown, or null
    } cases[] = {
        {"accepting", {greeting(okGreeting), reply(versionAnswer())}, true, nullptr},
        {"in small pieces", {split, reply(versionAnswer())}, true, nullptr},
        {"with the version answer", {both, swallow()}, true, nullptr},
        {"refusing",
         {greeting("<packet><data><hello><error><code>7</code><message>no</message></error></hello></data></packet>")},
         false, "err_qzag_error"},
        {"empty data", {greeting("<packet><data>text only</data></packet>")}, false, "err_qzag_emptydta"},
        {"not XML", {greeting("<packet><data>")}, false, "err_qzag_parseans"},
        {"late", {late}, false, nullptr},
        {"missing", {nothing}, false, nullptr},
        {"version without system", {greeting(okGreeting), reply("<packet><data /></packet>")}, false,
         "err_qzag_emptysys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inClient(c.steps, [&](ClientRun& run, Agent&) {
            // Time enough for a greeting sent at once on a busy machine.
            QZAgentClient::greetingTimeoutMs = 5000;
            try {
                QZAgentClient client;
                EXPECT_EQ(client.isReady(), c.ready);
                // Reached only if the constructor did not throw, so a case that names an error
                // fails here.
                EXPECT_EQ(c.key, nullptr);
                if (!c.ready) {
                    Tree tree;
                    // A client without a connection answers false even with neither repository nor
                    // sources to work on.
                    EXPECT_FALSE(client.checkTemplates(nullptr, &tree.manager, nullptr));
                    EXPECT_NE(run.log().find("Error during connect to QZAgent:: "), std::string::npos);
                }
            } catch (const error& e) {
                // An unexpected error shows its own text here, and the comparisons below are not
                // tried with a null key.
                ASSERT_NE(c.key, nullptr) << e.message();
                EXPECT_EQ(e.message(), Messages::get(c.key) + "\n");
                EXPECT_EQ(e.e_class, 4);
                EXPECT_EQ(e.e_supp, 3);
            }
        });
    }
}

TEST(QZAgentClient, OutsideAContainerNothingIsOpened) {
    // The script is empty because no message may be exchanged. The number stays at -1, where a
    // connected client has 10.
    inClient({}, [](ClientRun& run, Agent& agent) {
        QZAgentClient client;
        EXPECT_FALSE(client.isReady());
        EXPECT_EQ(agent.number, -1);
        Tree tree;
        EXPECT_FALSE(client.checkTemplates(nullptr, &tree.manager, nullptr));
        EXPECT_NE(run.log().find("QZAgentClient(): You are not under Orbiscale.\n"), std::string::npos);
    }, "pelko");
}

// checkTemplates returns false for an unusable set of templates and logs the reason; it does not
// throw, not even when the agent refuses a list.
TEST(QZAgentClient, TemplateListsDecideUsability) {
    // Holds the templates of base and web's first one. torvi-extra is left out on purpose for the
    // check of absent components below.
    std::string nodeOk = pkgmAnswer(packageXml(".torvi-base", "rpm", os) + packageXml("torvi-web", "jxtemplate", os));
    struct Case {
        const char* name;
        // An empty `vps` means that the node's list already settles the case and no second list is
        // asked for.
        std::string node, vps;
        bool usable;
        const char* logged;
    } cases[] = {
        {"usable", nodeOk, pkgmAnswer(packageXml("torvi-base", "jxtemplate", os)), true, nullptr},
        {"base only for another OS", pkgmAnswer(packageXml(".torvi-base", "rpm", "debian-4")), "", false, "no_base_jx"},
        {"base not a template", pkgmAnswer(packageXml("torvi-base", "rpm", os)), "", false, "no_base_jx"},
        {"node list refused", pkgmError("3", "busy"), "", false, "err_read_node_jxlist"},
        {"standard inside", nodeOk, pkgmAnswer(packageXml("centos", "standard", os)), false, "std_tmpl_detected"},
        {"incompatible standard", nodeOk,
         pkgmError("12", "VE 101 has incompatible OS template type (standard)"), false, "std_tmpl_detected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At most two list answers are scripted, so the repeated checkTemplates at the end would
        // find no answer if it asked again.
        std::vector<Step> steps{reply(c.node)};
        if (!c.vps.empty()) steps.push_back(reply(c.vps));
        inClient(connected(steps), [&](ClientRun& run, Agent&) {
            QZAgentClient client;
            Tree tree;
            Repository repository;
            SourceManager sources(&repository);
            sources.setOsTemplateName(os);
            EXPECT_EQ(client.checkTemplates(&repository, &tree.manager, &sources), c.usable);
            if (c.logged) {
                EXPECT_NE(run.log().find(Messages::get(c.logged)), std::string::npos);
            }
            if (!c.usable) return;
            // web's second template is missing on the node.
            client.markAbsentComponents(&tree.manager, &repository);
            // One missing template is enough to change the status: web has torvi-web but lacks
            // torvi-extra and goes to 4. base has its only template and mail needs none, so both
            // keep 1.
            EXPECT_EQ(tree.base->getStatus(), 1);
            EXPECT_EQ(tree.web->getStatus(), 4);
            EXPECT_EQ(tree.mail->getStatus(), 1);
            EXPECT_NE(run.log().find("Warning: Template for component 'web'  with name 'torvi-extra' not found\n"),
                      std::string::npos);
            // Filled lists are not asked for again.
            EXPECT_TRUE(client.checkTemplates(&repository, &tree.manager, &sources));
        });
    }
}

// The answers fail at successive points: no pkgm element, an agent error, no package, a package
// without type and version, and a version that is just "-". getInfo gives null for each of them
// and does not throw. It needs only the connection, no template lists.
TEST(QZAgentClient, PackageQueryFailuresGiveNull) {
    const std::string cases[] = {
        "<packet><data><other /></data></packet>",
        pkgmError("5", "no such package"),
        pkgmAnswer(""),
        pkgmAnswer("<package><name>mc</name></package>"),
        pkgmAnswer(packageXml("mc", "rpm", os, "-")),
    };
    for (const std::string& answer : cases) {
        SCOPED_TRACE(answer);
        inClient(connected({reply(answer)}), [&](ClientRun&, Agent&) {
            QZAgentClient client;
            EXPECT_EQ(client.getInfo("mc", os), nullptr);
        });
    }
}

// Templates the container already has go into the update part, the others into the install part,
// followed by packages that the repository does not know. Here torvi-base and torvi-web are
// updates and torvi-extra is new.
TEST(QZAgentClient, InstallRequestSplitsUpdatesAndNewPackages) {
    std::string node = pkgmAnswer(packageXml(".torvi-base", "rpm", os) + packageXml(".torvi-web", "rpm", os) +
                                  packageXml(".torvi-extra", "rpm", os));
    // An entry of type "app" counts as a present template just as "jxtemplate" does.
    std::string vps = pkgmAnswer(packageXml("torvi-base", "jxtemplate", os) + packageXml("torvi-web", "app", os));
    std::string done = pkgmAnswer(packageXml(".torvi-extra", "rpm", os));
    inClient(connected({reply(node), reply(vps), reply(done)}), [&](ClientRun& run, Agent& agent) {
        QZAgentClient client;
        Tree tree;
        Repository repository;
        // Makes base-installed 1.0-1 known as installed, so of base's two packages only base-new
        // is requested.
        fixture::load(repository, fixture::record("base-installed", "1.0", "1"), 's');
        fixture::Packages packages;
        tree.base->packages = {packages.add("base-installed", "1.0-1"), packages.add("base-new", "2.0-3")};
        // A Debian package is written as name=version with its epoch kept, deb-new=1:1.2-4,
        // whereas an RPM becomes name-version, base-new-2.0-3. The component gets a bare pointer;
        // `deb` remains the owner.
        std::unique_ptr<Package> deb(new DebPackage("deb-new", new DebVersion("1:1.2-4")));
        tree.mail->packages = {deb.get()};
        // Its templates fall into both parts, torvi-web to update and torvi-extra to install, and
        // web-new then stays out of the request. base is only updated, yet base-new is sent.
        tree.web->packages = {packages.add("web-new", "1.0-1")};  // web is upgraded only in part
        // Not selected, so torvi-off appears in neither part.
        tree.add("off", {"torvi-off"}, false);
        SourceManager sources(&repository);
        sources.setOsTemplateName(os);
        ASSERT_TRUE(client.checkTemplates(&repository, &tree.manager, &sources));

        client.install(&repository, &tree.manager);
        std::vector<std::string> r = agent.requests();
        ASSERT_EQ(r.size(), 4u);
        // The veid elements are empty because this run writes no veinfo file.
        EXPECT_EQ(r[3], "<packet id=\"3\" version=\"3.0.3\"><target>pkgm</target><data><pkgm>"
                        "<update><veid></veid>"
                        "<package><name>torvi-base</name><type>qztemplate</type></package>"
                        "<package><name>torvi-web</name><type>qztemplate</type></package></update>"
                        "<install><veid></veid>"
                        "<package><name>torvi-extra</name><type>qztemplate</type></package>"
                        "<package><name>base-new-2.0-3</name><type>rpm</type></package>"
                        "<package><name>deb-new=1:1.2-4</name><type>rpm</type></package></install>"
                        "</pkgm></data></packet>\n");
        std::string log = run.log();
        EXPECT_NE(log.find(Messages::get("jxlist_to_upgrade") + " 'torvi-base' 'torvi-web'\n"), std::string::npos);
        EXPECT_NE(log.find(Messages::get("jxlist_to_install") + " 'torvi-extra'\n"), std::string::npos);
        EXPECT_NE(log.find(Messages::get("qzagent_new_packages") + " 'base-new' 'deb-new'\n"), std::string::npos);
        // The entries of the agent's answer are logged too, after the dot has been read:
        // ".torvi-extra" of type rpm shows as a jxtemplate.
        EXPECT_NE(log.find("  torvi-extra:jxtemplate:x86_64:" + std::string(os) + "\n"), std::string::npos);
        EXPECT_NE(log.find(Messages::get("qzagent_succeed")), std::string::npos);
    });
}

// With no component selected the pkgm element has neither an update nor an install part, but the
// request still goes out and its answer is read, hence the third reply. An empty list for the
// container is only a warning and leaves checkTemplates true.
TEST(QZAgentClient, NothingSelectedStillSendsAnEmptyRequest) {
    std::string node = pkgmAnswer(packageXml(".torvi-base", "rpm", os));
    inClient(connected({reply(node), reply(pkgmAnswer("")), reply(pkgmAnswer(""))}), [&](ClientRun& run, Agent& agent) {
        QZAgentClient client;
        Tree tree(false);
        Repository repository;
        SourceManager sources(&repository);
        sources.setOsTemplateName(os);
        ASSERT_TRUE(client.checkTemplates(&repository, &tree.manager, &sources));
        EXPECT_NE(run.log().find("Warning: Template list in this VPS is empty\n"), std::string::npos);
        client.install(&repository, &tree.manager);
        EXPECT_EQ(agent.requests().back(),
                  "<packet id=\"3\" version=\"3.0.3\"><target>pkgm</target><data><pkgm /></data></packet>\n");
        // The heading is logged even with no names to follow it.
        EXPECT_NE(run.log().find(Messages::get("qzagent_new_packages") + "\n"), std::string::npos);
    });
}

// In each case install both prints the failure and throws: standard output gets the heading and
// the message, and the caller gets the same message as an error.
TEST(QZAgentClient, InstallFailuresAreReported) {
    std::string node = pkgmAnswer(packageXml(".torvi-base", "rpm", os));
    // The entity and the line break must reach the output and the log as the agent wrote them, so
    // "&amp;" may not turn into "&".
    std::string refusal = pkgmError("17", "disk &amp; quota\nexceeded");
    struct Case {
        const char* name;
        std::vector<Step> answer;  // after the two lists
        std::string thrown;
        const char* shown;  // on standard output besides the heading
    } cases[] = {
        {"refused", {reply(refusal)}, Messages::get("err_qzag_error"), "disk &amp; quota\nexceeded"},
        {"link ends", {swallow()},
         testsupport::formatted("err_qzag_recvans", std::string("read: ") + std::strerror(EPIPE)), nullptr},
        {"no pkgm", {reply("<packet><data /></packet>")}, Messages::get("err_qzagent_resp"), nullptr},
        {"not XML", {reply("<<<")}, Messages::get("err_qzag_parseans"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> steps{reply(node), reply(pkgmAnswer(""))};
        // The lists are answered properly in each case, so the failure can only come from the
        // answer to install.
        steps.insert(steps.end(), c.answer.begin(), c.answer.end());
        inClient(connected(steps), [&](ClientRun& run, Agent&) {
            QZAgentClient client;
            Tree tree;
            Repository repository;
            SourceManager sources(&repository);
            sources.setOsTemplateName(os);
            ASSERT_TRUE(client.checkTemplates(&repository, &tree.manager, &sources));
            // Comes after checkTemplates, so the file holds what install prints and nothing from
            // the steps before.
            captureStdout(run);
            testsupport::expect_error([&] { client.install(&repository, &tree.manager); }, c.thrown, 4, 1, 1, 3);
            // The heading may still be in the stdio buffer, where out() would not see it.
            std::fflush(stdout);
            std::string out = run.out();
            EXPECT_NE(out.find("QZAgent failed to install packages:\nError: " + c.thrown + "\n"), std::string::npos)
                << out;
            if (c.shown) {
                EXPECT_NE(out.find(c.shown), std::string::npos) << out;
                EXPECT_NE(run.log().find(c.shown), std::string::npos);
            }
        });
    }
}

// One call gives each template name once and in sorted order, though torvi-web belongs to both web
// and "again": five names become four. The list is appended to and not cleared, so a second call
// brings it to eight entries.
TEST(QZAgentClient, TemplatePackagesAreBuildRecords) {
    Tree tree;
    tree.add("again", {"torvi-web", "torvi-a"});
    inClient({}, [&](ClientRun&, Agent&) {
        QZAgentClient client;  // not inside a container: no request needed
        cpkgs_t list;
        client.getTemplatePackages(list, nullptr, &tree.manager);
        client.getTemplatePackages(list, nullptr, &tree.manager);
        std::vector<std::string> names;
        for (const Package* p : list) {
            names.push_back(p->getName().str());
            EXPECT_EQ(p->getType(), 'b');
            // The version is the same for every template, since components give only names.
            EXPECT_EQ(p->getVersion()->toString(), "1.0");
        }
        std::vector<std::string> once{"torvi-a", "torvi-base", "torvi-extra", "torvi-web"};
        std::vector<std::string> twice = once;
        twice.insert(twice.end(), once.begin(), once.end());
        EXPECT_EQ(names, twice);
    }, "pelko");
}

// A termination request has to break off install while it waits for an answer that is two minutes
// away, and it must come out as an error.
TEST(QZAgentClient, TerminationEndsTheWaitForAnAnswer) {
    std::string node = pkgmAnswer(packageXml(".torvi-base", "rpm", os));
    Step slow = reply(pkgmAnswer(""));
    slow.delayMs = 120000;  // never comes in time; the agent is stopped at the end
    inClient(connected({reply(node), reply(pkgmAnswer("")), slow}), [&](ClientRun& run, Agent&) {
        QZAgentClient client;
        Tree tree;
        Repository repository;
        SourceManager sources(&repository);
        sources.setOsTemplateName(os);
        // Checked before the thread starts: a failed assertion returns from the body, and
        // destroying a thread that was not joined would end the process.
        ASSERT_TRUE(client.checkTemplates(&repository, &tree.manager, &sources));
        captureStdout(run);
        // The pause gives install time to send its request and begin waiting, so that the stop
        // arrives during the wait.
        std::thread stopper([] {
            ::usleep(200 * 1000);
            requestTermination(SIGINT);
        });
        bool thrown = false;
        try {
            stop_answered([&] { client.install(&repository, &tree.manager); });
        } catch (const error&) {
            thrown = true;
        }
        // Must come before the checks, so that the request has been made in full when isTerminated
        // is read.
        stopper.join();
        EXPECT_TRUE(thrown);
        EXPECT_TRUE(isTerminated());
        std::fflush(stdout);
        // A stopped run shows no failure heading.
        EXPECT_EQ(run.out().find("QZAgent failed to install packages:"), std::string::npos);
    });
}

}  // namespace qz_agent_client_test
}  // namespace
