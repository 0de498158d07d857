// The build loader over the sample update source (as a directory and over
// loopback HTTP) and over small catalogues written for one rule each.

#include <csignal>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/addon.h"
#include "catalogue/build.h"
#include "catalogue/build_inf_file.h"
#include "catalogue/build_manager.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "catalogue/source_manager.h"
#include "catalogue/source_torvi.h"
#include "common/stop.h"
#include "components/component_manager.h"
#include "components/param_manager.h"
#include "components/vc_group.h"
#include "components/system_specific_configurator.h"
#include "installers/build_loader.h"
#include "installers/lazy_addon_processor.h"
#include "installers/micro_update_manager.h"
#include "packages/pkg_manager.h"
#include "packages/repository.h"
#include "sources/file_fetcher.h"
#include "system/opsys.h"
#include "system/progress.h"
#include "tests/components/component_fixture.h"
#include "tests/sources/fixture.h"
#include "tests/support/tree_paths.h"

namespace {
namespace build_loader_test {

namespace {

const std::string sample = QV_SAMPLE_SOURCE_DIR;

// Sets process-wide overrides, so it is called in the child process of a test, before the pass is
// built; the catalogue is then matched against Debian 12 on x86_64 whatever machine runs the
// tests. An empty environment stands for a dedicated server.
void debian12(const std::string& environment = "") {
    Opsys::override_os_name = "Linux";
    Opsys::override_os_vendor = "Debian";
    Opsys::override_os_version = "12";
    Opsys::override_os_arch = "x86_64";
    Opsys::override_environment = environment;
}

// Everything one catalogue pass needs, in the order the drivers make it.
struct Pass {
    explicit Pass(const std::string& source, const std::string& target)
        : sources(&repository), fetcher(SourceUrl(source), target), mu(&fetcher, &components) {}

    // Statuses are worked out against the packages in repository, so a test that wants something
    // installed must load its record before open(). With dropNotActual false, releases that do not
    // fit this system stay in the catalogue and can still be selected.
    void open(bool dropNotActual = true) {
        catalogue.reset(new BuildManager(&fetcher, ""));
        catalogue->calculateReleasesStatus(&repository);
        if (dropNotActual) catalogue->removeNotActualReleases();
    }
    // Walks and commits; the list of guards stays with the pass.
    void load(bool loomsmith = false) {
        // The loader is local but writes its guards into the member, so they outlive it. If
        // accept() throws, commit() is not reached and the loader ends uncommitted: the component
        // tree stays empty and a warning is logged.
        BuildLoader loader(&repository, &components, &fetcher, &sources, &params, &mu, &guards);
        // The flag decides whether torvi's own component named loomsmith is dropped, so it has to
        // be set before the walk.
        loader.loomsmithSelected = loomsmith;
        catalogue->accept(loader);
        loader.commit();
    }

    // The top level of the tree: components by name, groups as
    // "name[member member]", radio groups as "name(member member)".
    static std::string shape(const ComponentManager::nodes_t& nodes) {
        // The node's type is found by dynamic_cast, and groups recurse. For a group outer holding
        // a and a group inner with b, the text is outer[a inner[b]].
        std::string text;
        for (const auto& node : nodes) {
            if (!text.empty()) text += " ";
            if (const VcComponent* c = dynamic_cast<const VcComponent*>(node.get())) {
                text += c->name;
            } else if (const VcSubGroup* g = dynamic_cast<const VcSubGroup*>(node.get())) {
                text += g->name + "[" + shape(g->members) + "]";
            } else if (const VcRadioGroup* r = dynamic_cast<const VcRadioGroup*>(node.get())) {
                ComponentManager::nodes_t members(r->members.begin(), r->members.end());
                text += r->name + "(" + shape(members) + ")";
            }
        }
        return text;
    }
    std::string shape() const { return shape(components.nodes()); }

    VcComponent* find(const std::string& name) const {
        // Walks the tree and keeps the first component of that name. A component that sits in two
        // groups may be visited twice, which the check on found makes harmless. The result is null
        // if there is none, and the pointer belongs to the tree.
        struct Finder : ComponentManager::Visitor {
            std::string name;
            VcComponent* found = nullptr;
            void visit(VcComponent* c) override {
                if (c->name == name && !found) found = c;
            }
        } finder;
        finder.name = name;
        components.accept(finder);
        return finder.found;
    }
    std::vector<std::string> distSources() const {
        std::vector<std::string> ids;
        // Lists release ids in order of registration and passes over sources of other kinds. The
        // build behind a listed source must still have its build_inf, since it is read without a
        // check.
        for (const auto& s : sources.getSources())
            if (const SourceDistTorvi* d = dynamic_cast<const SourceDistTorvi*>(s.get()))
                ids.push_back(d->build->build_inf->product.release_id);
        return ids;
    }

    // Declaration order counts: members are built from top to bottom and destroyed in reverse.
    // repository comes before sources, and fetcher and components before mu, which receive their
    // addresses; catalogue and then guards are destroyed first, while the rest still exists.
    Repository repository;
    ComponentManager components;
    SourceManager sources;
    ParamManager params;
    FileFetcher fetcher;
    MicroUpdateManager mu;
    BuildLoader::guards_t guards;
    std::unique_ptr<BuildManager> catalogue;
};

// Writes small catalogues into the served directory and runs passes over them. The usual path is
// write() in the parent, then inChild() with localPass(), load() and checks on the tree, the
// sources and the log. State made in the child, such as the overrides, ends with it; the files
// stay for the next child.
class LoaderTest : public NetTest {
protected:
    // A small catalogue: products "torvi" and "loomsmith" with the given
    // releases, and add-ons; each build description under its own name.
    struct Rel {
        std::string product;
        std::string id;
        std::string version;
        std::string body;            // inside <build>, after <product>
        std::string attrs;           // more attributes of <build>
        std::string vendor;
        // The defaults let a brace list stop after the body. The vendor also selects the OS
        // version, 10.1 for SuSE and 12 for others.
        Rel(const std::string& product, const std::string& id, const std::string& version, const std::string& body,
            const std::string& attrs = "", const std::string& vendor = "Debian")
            : product(product), id(id), version(version), body(body), attrs(attrs), vendor(vendor) {}
    };
    struct Add {
        std::string id;
        bool lazy;
        std::string body;
        std::string attrs;
        Add(const std::string& id, bool lazy, const std::string& body, const std::string& attrs = "")
            : id(id), lazy(lazy), body(body), attrs(attrs) {}
    };

    static std::string description(const std::string& product, const std::string& id, const std::string& version,
                                   const std::string& body, const std::string& attrs,
                                   const std::string& vendor = "Debian") {
        // The key package is the product's name plus -core: an installed record such as
        // loomsmith-core 0.5 therefore counts as that product, and since upgrades are allowed from
        // 0.1 it makes release 1.0 an upgrade.
        return "<build os_name=\"Linux\" os_vendor=\"" + vendor +
               "\" os_version=\"" + (vendor == "SuSE" ? "10.1" : "12") +
               "\" os_arch=\"x86_64\" environment=\"\" build_dir=\"dist\" " + attrs +
               "><product id=\"" + product + "\"><keypackages><keypackage>" + product +
               "-core</keypackage></keypackages><release id=\"" + id + "\" name=\"\" version=\"" + version +
               "\" upgrade_allowed_from=\"0.1\"/></product>" + body + "</build>";
    }

    // Produces three levels of files. For torvi release t1 these are products.inf3, which refers
    // to torvi.inf3, which refers to torvi-t1.inf3 and t1-patches.xml. A second call replaces the
    // list, so products it does not name drop out of the catalogue.
    void write(const std::vector<Rel>& releases, const std::vector<Add>& addons = {}) {
        std::vector<std::pair<std::string, std::string>> products;  // in the order given
        for (const Rel& r : releases) {
            // Releases are grouped by product in a vector, not a map, to keep the order of first
            // appearance; several tests depend on which product is loaded first.
            auto at = std::find_if(products.begin(), products.end(),
                                   [&](const std::pair<std::string, std::string>& p) { return p.first == r.product; });
            if (at == products.end()) at = products.insert(products.end(), std::make_pair(r.product, std::string()));
            const std::string file = r.id + ".inf3";
            serve(r.product + "-" + file, description(r.product, r.id, r.version, r.body, r.attrs, r.vendor));
            at->second += "<release id=\"" + r.id + "\" name=\"\" version=\"" + r.version +
                                   "\" upgrade_allowed_from=\"0.1\"><build os_name=\"Linux\" os_vendor=\"" +
                                   r.vendor + "\" os_version=\"" + (r.vendor == "SuSE" ? "10.1" : "12") + "\" os_arch=\"x86_64\" config=\"" + r.product +
                                   "-" + file + "\" patches=\"" + r.id + "-patches.xml\"/></release>";
            serve(r.id + "-patches.xml", "<patches/>");
        }
        std::string list;
        for (const auto& p : products) {
            serve(p.first + ".inf3", "<product id=\"" + p.first + "\"><keypackages><keypackage>" + p.first +
                                         "-core</keypackage></keypackages>" + p.second + "</product>");
            list += "<product id=\"" + p.first + "\" name=\"" + p.first + "\" reference=\"" + p.first + ".inf3\"/>";
        }
        for (const Add& a : addons) {
            // An add-on fits torvi from 1.0 to 9.9, so it attaches to a torvi release of version
            // 1.0 and not to loomsmith. Its build has no patches attribute, unlike a release's.
            serve(a.id + ".inf3", "<addon><release id=\"" + a.id + "\" name=\"" + a.id +
                                      "\" version=\"1.0\"><compatibility_info><compatible product_id=\"torvi\" "
                                      "from_version=\"1.0\" to_version=\"9.9\"/></compatibility_info>"
                                      "<build os_name=\"Linux\" os_vendor=\"Debian\" os_version=\"12\" "
                                      "os_arch=\"x86_64\" config=\"" +
                                      a.id + "-build.inf3\"/></release></addon>");
            // The id serves as product id and release id at once, which is why distSources()
            // reports an add-on as od1 or od2.
            serve(a.id + "-build.inf3", description(a.id, a.id, "1.0", a.body, a.attrs));
            list += std::string("<") + (a.lazy ? "lazy_addon" : "addon") + " id=\"" + a.id + "\" name=\"" + a.id +
                    "\" reference=\"" + a.id + ".inf3\"/>";
        }
        serve("products.inf3", "<vendors><vendor><products>" + list + "</products></vendor></vendors>");
    }

    static std::string component(const std::string& name, const std::string& extra = "",
                                 const std::string& attrs = "") {
        // The key package has the component's own name. extra follows it inside the element and
        // takes packages or a template; attrs goes into the opening tag, for instance an
        // environment.
        return "<component name=\"" + name + "\" description=\"" + name + "\" " + attrs + "><keypackages><keypackage name=\"" +
               name + "\"/></keypackages>" + extra + "</component>";
    }
    static std::string package(const std::string& name) {
        return "<package name=\"" + name + "\" file=\"" + name +
               "-1.0-1.sh\" version=\"1.0\" release=\"1\" arch=\"noarch\" md5=\"\" buildtime=\"1\" size=\"2\"/>";
    }

    // Opens a local pass over the served directory with these releases
    // selected.
    std::unique_ptr<Pass> localPass(const std::vector<std::string>& selected, bool dropNotActual = true) {
        // Uses CHILD_ASSERT, so it belongs inside inChild(). The releases are marked after open(),
        // because open() makes the catalogue that holds them; an unknown id fails the assertion
        // instead of being passed over.
        std::unique_ptr<Pass> pass(new Pass(served + "/", target));
        pass->open(dropNotActual);
        for (const std::string& id : selected) {
            const auto r = pass->catalogue->findRelease(id);
            CHILD_ASSERT(r != nullptr);
            r->selected = true;
        }
        return pass;
    }

    void SetUp() override {
        NetTest::SetUp();
        // GTEST_SKIP returns from this function alone: a derived SetUp goes on after the call,
        // though the test body is not run.
        if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    }

    // A committed pass saves the component settings in root's home
    // (".velocamp/options.ini") and reads what is there first: each pass
    // runs in a child whose /root is a fresh file system of its own, never
    // the machine's home, which passes running beside it would share.
    static int inOwnHome(const std::function<void()>& body) {
        return testsupport::run_isolated([&] {
            CHILD_ASSERT(testsupport::mount_tmpfs("/root", "mode=0700"));
            body();
        });
    }

    static void inChild(const std::function<void()>& body, const std::string& environment = "") {
        // The overrides are set inside the child, so each call starts from its own system and
        // nothing is left for the next one. The comparison with 0 turns a failed child into a
        // failed test.
        EXPECT_EQ(inOwnHome([&] {
                      debian12(environment);
                      body();
                  }),
                  0);
    }
};

// ------------------------------------------------------------ the sample

void checkSamplePass(Pass& pass) {
    pass.open();
    pass.catalogue->selectRelease("torvi", "torvi-10.1");
    pass.catalogue->selectRelease("loomsmith", "loomsmith-5.0");
    pass.load(pass.catalogue->isProductSelected("loomsmith"));

    // Ungrouped components in loading order, then the non-empty groups;
    // the "qz" component is not for a dedicated server.
    EXPECT_EQ(pass.shape(),
              "core loomsmith torvi-extras torvi-ondemand main[web tools] themes(theme-classic theme-modern)");
    EXPECT_EQ(pass.find("qz-agent"), nullptr);

    // Package sources: every build but the lazy add-on's.
    EXPECT_EQ(pass.distSources(), (std::vector<std::string>{"torvi-10.1", "loomsmith-5.0", "torvi-extras-1.0"}));
    VcComponent* lazy = pass.find("torvi-ondemand");
    ASSERT_NE(lazy, nullptr);
    // The link to the build is what tells a lazy add-on's component apart; on the ordinary
    // add-on's component it reads as expired.
    EXPECT_FALSE(lazy->lazyAddonBuild.expired());
    EXPECT_TRUE(pass.find("torvi-extras")->lazyAddonBuild.expired());
    EXPECT_EQ(pass.find("torvi-extras")->getProductName(), "torvi");  // attached to the release

    // Templates: the record's own, else prefix and name.
    EXPECT_EQ(pass.find("web")->jx_templates, std::vector<std::string>{"web"});
    EXPECT_EQ(pass.find("core")->jx_templates, std::vector<std::string>{"torvi--core"});
    EXPECT_EQ(pass.find("loomsmith")->jx_templates, std::vector<std::string>{"torvi8-loomsmith"});
    EXPECT_EQ(pass.sources.getOsTemplateName(), "-debian-12");

    // Radio group with its default and switch rules.
    const auto* themes = dynamic_cast<const VcRadioGroup*>(pass.components.nodes().back().get());
    ASSERT_NE(themes, nullptr);
    EXPECT_EQ(themes->defaultName, "theme-classic");
    EXPECT_TRUE(themes->hasSwitchRules);
    EXPECT_EQ(themes->switchRules.size(), 2u);
    EXPECT_EQ(pass.find("theme-modern")->getRadioGroup(), themes);

    // Package-manager data.
    EXPECT_EQ(PkgManager::preferredNames.count("torvi-core"), 1u);
    EXPECT_EQ(pass.sources.getSettings().forceRemovePackages, std::vector<std::string>{"torvi-obsolete"});
    EXPECT_NE(pass.repository.findNewestByName("torvi-theme-modern"), nullptr);

    // Installation types of the releases installed anew.
    const auto& torvi = pass.components.instTypes().getProductTypes("torvi");
    std::string types;
    for (const auto& t : torvi.types) types += t.name + ":" + std::to_string(t.kind) + " ";
    EXPECT_EQ(types, "Typical:0 Complete:0 Full:1 Custom:2 ");

    // Disk space adds up over the loaded builds.
    std::map<std::string, std::int64_t> needs;
    pass.components.collectDiskSpaceNeeds(needs);
    std::int64_t expected = 0;
    // Builds that were not loaded have no build_inf and are left out, so the sum covers what the
    // pass read and not the whole catalogue.
    for (const auto& r : pass.catalogue->releases)
        for (const auto& b : r->builds)
            if (b->build_inf && b->build_inf->diskspace.count("/opt")) expected += b->build_inf->diskspace.at("/opt");
    for (const auto& a : pass.catalogue->addons)
        for (const auto& b : a->builds)
            if (b->build_inf && b->build_inf->diskspace.count("/opt")) expected += b->build_inf->diskspace.at("/opt");
    EXPECT_EQ(needs["/opt"], expected);

    // Micro-update catalogues of the release builds only; one guard per
    // loaded description.
    std::string read;
    // The catalogues read are taken from the log: 30 is the length of the prefix up to and
    // including its space, and the rest of the line is the path.
    std::istringstream lines(Log::pending.str());
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 30, "MicroUpdateManager::parseUrl: ") == 0) read += line.substr(30) + " ";
    EXPECT_EQ(read, "torvi/10.1/patches.xml loomsmith/5.0/patches.xml ");
    // Two releases and two add-ons. The lazy add-on has a guard too, although its source is not
    // registered.
    EXPECT_EQ(pass.guards.size(), 4u);
}

TEST_F(LoaderTest, SampleSourceAsDirectoryAndOverHttp) {
    inChild([&] {
        Pass local(sample + "/", target);
        checkSamplePass(local);
        CHILD_ASSERT(logged().find("BuildLoader: 2 releases processed") != std::string::npos);
        CHILD_ASSERT(logged().find("Attach addon torvi-ondemand-1.0 to release Torvi 10.1") != std::string::npos);
    });
    ::rmdir(served.c_str());
    // The empty directory is swapped for a link to the sample, so the same files are served over
    // HTTP; rmdir works as long as this test writes nothing into served before.
    ASSERT_EQ(::symlink(sample.c_str(), served.c_str()), 0);
    const std::string base = http().base() + "files/";
    inChild([&] {
        Pass remote(base, target);
        checkSamplePass(remote);
    });
    // Each description once: a pass that ends well checks nothing again.
    EXPECT_EQ(requests("/files/torvi/10.1/debian-12-x86_64.inf3"), 1);
    EXPECT_EQ(requests("/files/addons/ondemand/1.0/debian-12-x86_64.inf3"), 1);
}

// ------------------------------------------------------ component rules

TEST_F(LoaderTest, SameNameSkipAndAddonOverwrite) {
    // mail exists in both products, and web in both torvi and the add-on. The first product's mail
    // wins over loomsmith's, whereas the add-on's web wins over the release's; the release's web
    // has no package, so one package proves the add-on's record.
    write({{"torvi", "t1", "1.0", component("mail", package("mail-a")) + component("web")},
           {"loomsmith", "l1", "1.0", component("mail", package("mail-b")) + component("site")}},
          {{"extras", false, component("web", package("web-x"))}});
    inChild([&] {
        auto pass = localPass({"t1", "l1"});
        pass->load();
        // The release's web is replaced in place by the add-on's.
        EXPECT_EQ(pass->shape(), "mail web site");
        EXPECT_EQ(pass->find("mail")->getProductName(), "torvi");
        EXPECT_EQ(pass->find("web")->packages.size(), 1u);
        EXPECT_EQ(pass->find("web")->getBuild()->config, "extras-build.inf3");
        const std::string log = logged();
        CHILD_ASSERT(log.find("Skip component mail - it is already come from <include> product\n") != std::string::npos);
        CHILD_ASSERT(log.find("Overwrite component web with component from <include>\n") != std::string::npos);
        // The skipped record's packages never reach the repository.
        EXPECT_EQ(pass->repository.findNewestByName("mail-b"), nullptr);
        EXPECT_NE(pass->repository.findNewestByName("mail-a"), nullptr);
    });
}

TEST_F(LoaderTest, LoomsmithComponentLeftToTheSiteBuilder) {
    write({{"torvi", "t1", "1.0", component("loomsmith") + component("core")},
           {"loomsmith", "l1", "1.0", component("loomsmith-core")}});
    // Release l1 is not selected in either round, so the flag alone decides whether torvi's
    // loomsmith component is kept.
    for (bool selected : {true, false}) {
        SCOPED_TRACE(selected);
        inChild([&] {
            auto pass = localPass({"t1"});
            pass->load(selected);
            EXPECT_EQ(pass->shape(), selected ? "core" : "loomsmith core");
        });
    }
}

TEST_F(LoaderTest, EnvironmentFilter) {
    write({{"torvi", "t1", "1.0",
            component("plain") + component("ded", "", "environment=\"dedicated\"") +
                component("qz", "", "environment=\"qz\"") + component("pelko", "", "environment=\"pelko\"")}});
    // Components without an environment appear in every row. An empty environment takes those
    // marked dedicated, while qz and pelko each take their own and not ded.
    const std::map<std::string, std::string> expected = {
        {"", "plain ded"}, {"qz", "plain qz"}, {"pelko", "plain pelko"}};
    for (const auto& row : expected) {
        SCOPED_TRACE(row.first);
        inChild(
            [&] {
                auto pass = localPass({"t1"});
                pass->load();
                EXPECT_EQ(pass->shape(), row.second);
            },
            row.first);
    }
}

TEST_F(LoaderTest, TemplateNames) {
    // Covers the naming rules in turn: base gets the prefix alone, web gets prefix and name,
    // p9-web, and lm-publish keeps the template it declares. The loomsmith build sets no prefix,
    // so base2 falls back to torvi8.
    const std::string body = component("base") + component("web") + component("lm-publish", "<jxtemplate name=\"own\"/>");
    write({{"torvi", "t1", "1.0", body, "jx-template-prefix=\"p9\""},
           {"loomsmith", "l1", "1.0", component("base2") }});
    inChild([&] {
        auto pass = localPass({"t1", "l1"});
        pass->load();
        EXPECT_EQ(pass->find("base")->jx_templates, std::vector<std::string>{"p9"});
        EXPECT_EQ(pass->find("web")->jx_templates, std::vector<std::string>{"p9-web"});
        EXPECT_EQ(pass->find("lm-publish")->jx_templates, std::vector<std::string>{"own"});
        EXPECT_EQ(pass->find("base2")->jx_templates, std::vector<std::string>{"torvi8-base2"});
    });
    // SuSE 10: one template after the installed PHP module.
    for (const char* php5 : {"", "apache2-mod_php5"}) {
        SCOPED_TRACE(php5);
        write({{"torvi", "t1", "1.0", body, "jx-template-prefix=\"p9\"", "SuSE"}});
        // inChild() would leave Debian set, so the child is prepared by hand; 10.1 matches the
        // version written for the vendor SuSE. The PHP record is loaded for the second round, and
        // without it the template name falls back to php4. Here the rule also overrides the
        // template lm-publish declares, while web is unaffected.
        EXPECT_EQ(inOwnHome([&] {
                      debian12();
                      Opsys::override_os_vendor = "SuSE";
                      Opsys::override_os_version = "10.1";
                      auto pass = std::unique_ptr<Pass>(new Pass(served + "/", target));
                      if (*php5) fixture::load(pass->repository, fixture::record(php5, "5.0", "1"), 's');
                      pass->open();
                      pass->catalogue->findRelease("t1")->selected = true;
                      pass->load();
                      EXPECT_EQ(pass->find("lm-publish")->jx_templates,
                                std::vector<std::string>{*php5 ? "p9-php5-lm-publish" : "p9-php4-lm-publish"});
                      EXPECT_EQ(pass->find("web")->jx_templates, std::vector<std::string>{"p9-web"});
                  }),
                  0);
    }
}

TEST_F(LoaderTest, GroupsAndRadioGroups) {
    // The odd cases have an element each: a and b are grouped at two depths, missing and gone name
    // no component, ignored is a group nested in a radio group, foreign names another product's
    // component, and twice repeats a.
    const std::string groups =
        "<component_groups>"
        "<group name=\"outer\" description=\"O\"><component name=\"a\"/><component name=\"missing\"/>"
        "<group name=\"inner\"><component name=\"b\"/></group></group>"
        "<group name=\"pick\" type=\"radio\"><component name=\"c\" default=\"true\"/><component name=\"gone\"/>"
        "<group name=\"ignored\"><component name=\"d\"/></group></group>"
        "<group name=\"foreign\"><component name=\"site\"/></group>"
        "<group name=\"twice\"><component name=\"a\"/></group>"
        "</component_groups>";
    write({{"torvi", "t1", "1.0", component("a") + component("b") + component("c") + component("d") + groups},
           {"loomsmith", "l1", "1.0", component("site")}});
    inChild([&] {
        auto pass = localPass({"t1", "l1"});
        pass->load();
        // The foreign group finds nothing (another product) and stays out;
        // "a" sits in two groups as one object.
        EXPECT_EQ(pass->shape(), "d site outer[a inner[b]] pick(c) twice[a]");
        // d stays at the top level because the group inside the radio group is not read, while a,
        // b and c leave it. The nodes are then 0 d, 1 site, 2 outer, 3 pick and 4 twice, which
        // gives the indexes below.
        const auto& nodes = pass->components.nodes();
        const auto* outer = dynamic_cast<const VcSubGroup*>(nodes[2].get());
        const auto* twice = dynamic_cast<const VcSubGroup*>(nodes[4].get());
        ASSERT_TRUE(outer && twice);
        EXPECT_EQ(outer->members[0].get(), twice->members[0].get());
        const std::string log = logged();
        CHILD_ASSERT(log.find("Components grouping warning: unable to find component with name missing for group 'outer'\n") !=
                     std::string::npos);
        CHILD_ASSERT(log.find("components group warning: unable to find specified component gone for group pick, ignore\n") !=
                     std::string::npos);
    });
}

TEST_F(LoaderTest, InstallationTypesOnlyForNewInstallations) {
    const std::string types =
        "<installation_types><type name=\"first\" description=\"F\"><component>a</component></type>"
        "<type name=\"second\" description=\"S\"><component>a</component></type></installation_types>";
    write({{"torvi", "t1", "1.0", component("a") + types}, {"loomsmith", "l1", "1.0", component("site") + types}},
          {{"extras", false, component("x") + types}});
    inChild([&] {
        Pass pass(served + "/", target);
        // The pass is built by hand because the record must be in repository before open() works
        // out the statuses; localPass() opens at once.
        fixture::load(pass.repository, fixture::record("loomsmith-core", "0.5", "1"), 's');  // installed: an upgrade at most
        pass.open();
        for (const auto& r : pass.catalogue->releases) r->selected = true;
        pass.load();
        std::string text;
        for (const auto& product : pass.components.instTypes().products()) {
            text += product.product_id + ":";
            for (const auto& t : product.types) text += " " + t.name + "/" + std::to_string(t.kind);
            text += ";";
        }
        // Full and Custom are not in the XML; loading adds them after the declared types, with
        // kinds 1 and 2. Neither the upgraded loomsmith nor the add-on extras contributes types of
        // its own.
        EXPECT_EQ(text, "torvi: first/0 second/0 Full/1 Custom/2;");
    });
}

TEST_F(LoaderTest, PackageManagerDataOverBuilds) {
    // The version is also part of the address, so the address tells which build's source was kept:
    // 1.0 gives way to 2.0, and the add-on's equal 2.0 does not replace it.
    auto yum = [](const std::string& v) {
        return "<yum source=\"http://yum.example/" + v + "/\" minimal_version=\"" + v + "\"/>";
    };
    // 2097152 MiB are 2 TiB, or 2^31 KiB, one more than a signed 32-bit number holds. Three of the
    // four builds state it, so the sum is 6442450944 KiB.
    const std::string big = "<diskspace><directory_use path=\"/opt\" value=\"2097152M\"/></diskspace>";
    write({{"torvi", "t1", "1.0",
            yum("1.0") + component("a") + big +
                "<updates updates_dir=\"up\"><package name=\"www/a\"><option name=\"X\" value=\"on\"/></package>"
                "</updates>",
            "jx-template-suffix=\"-s\""},
           {"loomsmith", "l1", "1.0", yum("2.0") + component("b") + big, "jx-template-suffix=\"-s\""}},
          {{"extras", false,
            "<yum source=\"http://other.example/\" minimal_version=\"2.0\"/>" + component("c") + big}, {"second", false, component("d")}});
    inChild([&] {
        auto pass = localPass({"t1", "l1"});
        pass->load();
        // The second build's yum source stays on an equal version.
        EXPECT_EQ(pass->sources.yumSource, "http://yum.example/2.0/");
        EXPECT_EQ(pass->sources.yumMinimalVersion, "2.0");
        EXPECT_TRUE(pass->sources.nativePackageManagers);
        EXPECT_EQ(pass->sources.getSettings().portOptions.count("www/a"), 1u);
        // 3 x 2 TiB in KiB, summed in 64 bits.
        std::map<std::string, std::int64_t> needs;
        pass->components.collectDiskSpaceNeeds(needs);
        EXPECT_EQ(needs["/opt"], 3 * (std::int64_t(2) << 30));
        // The add-on sets no suffix, which is logged and does not fail the load. Two releases that
        // set the same suffix are accepted as well.
        CHILD_ASSERT(logged().find("Warning: jx_template_suffix is NOT defined in  extras-build.inf3\n") !=
                     std::string::npos);
    });
}

// ------------------------------------------------------------ failures

TEST_F(LoaderTest, FailuresNameTheRelease) {
    // One failing load per row. message leaves out the newline that the check adds, and cls holds
    // e_class, e_rep, e_sys and e_supp in the order in which they are compared.
    struct Row {
        const char* name;
        std::vector<Rel> releases;
        std::vector<Add> addons;
        std::string failing;  // the release named
        std::string message;
        int cls[4];
    };
    serve("more.inf3", "<build/>");
    // more.inf3 is served and nowhere.inf3 is not, so the first two rows tell a refused include
    // from an unreadable one. CentOS leaves t1 without a build for Debian. In the last row the
    // fault lies in the add-on, but the error names t1, the release it is attached to.
    const std::vector<Row> rows = {
        {"include", {{"torvi", "t1", "1.0", component("a") + "<include config=\"more.inf3\"/>"}}, {}, "t1",
         "  included components inside .build.inf3 temporary not supported", {0, 0, 0, 0}},
        {"include missing", {{"torvi", "t1", "1.0", "<include config=\"nowhere.inf3\"/>"}}, {}, "t1",
         testsupport::formatted("err_misfile", served + "/nowhere.inf3"), {4, 2, 1, 1}},
        {"no build", {{"torvi", "t1", "1.0", component("a"), "", "CentOS"}}, {}, "t1",
         Messages::get("err_rel_notsupp"), {2, 1, 1, 2}},
        {"second template", {{"torvi", "t1", "1.0", component("a"), "jx-template-suffix=\"-x\""},
                             {"loomsmith", "l1", "1.0", component("b"), "jx-template-suffix=\"-y\""}},
         {}, "l1", "OS template name is already defined as -x (try set name -y)", {1, 1, 1, 2}},
        {"add-on", {{"torvi", "t1", "1.0", component("a")}}, {{"extras", false, "<include config=\"more.inf3\"/>"}},
         "t1", "  included components inside .build.inf3 temporary not supported", {0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the descriptions of the previous row, more.inf3 among them, which is why it is
        // served again. The star stands outside the quotes so that the shell expands it.
        testsupport::shell("rm -f '" + served + "'/*.inf3");
        serve("more.inf3", "<build/>");
        write(row.releases, row.addons);
        inChild([&] {
            // A release without a build for this system is not actual:
            // selected here all the same.
            auto pass = localPass({"t1", row.releases.size() > 1 ? row.releases[1].id : "t1"}, false);
            try {
                pass->load();
                ADD_FAILURE() << "no error";
            } catch (const BuildLoader::ErrLoadRelease& e) {
                EXPECT_EQ(e.message(), row.message + "\n");
                EXPECT_EQ(std::vector<int>({e.e_class, e.e_rep, e.e_sys, e.e_supp}),
                          std::vector<int>(row.cls, row.cls + 4));
                // The error refers to the release weakly. pass is declared outside the try, so the
                // catalogue that holds the release still exists here.
                const auto release = e.release.lock();
                CHILD_ASSERT(release != nullptr);
                EXPECT_EQ(release->id, row.failing);
                // A failed walk leaves the tree as it was; what was registered
                // up to the failing step stays.
                EXPECT_EQ(pass->components.nodes().size(), 0u);
                // The suffix clash is found after l1's source has been registered, so both sources
                // remain.
                if (row.failing == "l1") {
                    EXPECT_EQ(pass->distSources(), (std::vector<std::string>{"t1", "l1"}));
                }
            }
            CHILD_ASSERT(logged().find("Warning: BuildLoader finish with unsuccess.\n") != std::string::npos);
        });
    }
    // The broken description: a reader error for the release.
    serve("torvi-t1.inf3", "<build os_name=\"Linux\"");
    inChild([&] {
        auto pass = localPass({"t1"});
        try {
            pass->load();
            ADD_FAILURE() << "no error";
        } catch (const BuildLoader::ErrLoadRelease& e) {
            EXPECT_EQ(e.e_class, 1);
            EXPECT_EQ(e.release.lock()->id, "t1");
            EXPECT_NE(e.message().find("torvi-t1.inf3"), std::string::npos);
        }
    });
}

// A patch catalogue that is no such document is no load error: it passes
// unchanged, after the visit's debug line.
TEST_F(LoaderTest, OtherExceptionsPassUnchanged) {
    write({{"torvi", "t1", "1.0", component("a")}});
    // Has to follow write(), which serves an empty patch list under this name.
    serve("t1-patches.xml", "<other/>");
    inChild([&] {
        auto pass = localPass({"t1"});
        try {
            pass->load();
            ADD_FAILURE() << "no exception";
        } catch (const BuildLoader::ErrLoadRelease&) {
            ADD_FAILURE() << "wrapped";
        } catch (const tinybind::err& e) {
            EXPECT_EQ(e.text, "Root element name not match");
        }
        CHILD_ASSERT(logged().find("DEBUG: BuildLoader: release visit failed (throwing an exception).\n") !=
                     std::string::npos);
    });
}

TEST_F(LoaderTest, NoReleaseSelected) {
    write({{"torvi", "t1", "1.0", component("a")}});
    inChild([&] {
        auto pass = localPass({});
        // An empty selection is not an error: the walk commits an empty tree, and no guard or
        // source is left behind.
        pass->load();
        EXPECT_EQ(pass->shape(), "");
        EXPECT_TRUE(pass->guards.empty());
        EXPECT_TRUE(pass->sources.getSources().empty());
        const std::string log = logged();
        CHILD_ASSERT(log.find("Warning: no any release selected!\nBuildLoader: 0 releases processed\n") !=
                     std::string::npos);
    });
}

// ------------------------------------------------------- lazy add-ons

class CountingConfigurator : public SystemSpecificConfigurator {
public:
    // calls goes up before fail or stop takes effect, so a failed or stopped attempt is counted
    // too. fail has priority if both are set.
    void reconfigure() override {
        ++calls;
        if (fail) throw error(class_system, rep_none, sys_stable, supp_none) << "reconfigure failed";
        if (stop) {
            // A stop that comes while the package tool is reconfigured.
            requestTermination(SIGTERM);
            checkTermination();
        }
    }
    Installer* createInstaller(checked_pointer<ComponentManager>) override { return nullptr; }
    int calls = 0;
    bool fail = false;
    bool stop = false;

protected:
    Package* queryPackage(const std::string&) override { return nullptr; }
    void doConfigure() override {}
    void doRestore() override {}
};

// Adds two lazy add-ons: od1 with the plain components x1 and x2, od2 with y1 inside a radio
// group. load() puts their components in the tree without registering their sources; the processor
// registers or drops those later, according to what is checked.
class LazyTest : public LoaderTest {
protected:
    void SetUp() override {
        LoaderTest::SetUp();
        write({{"torvi", "t1", "1.0", component("core")}},
              {{"od1", true, component("x1") + component("x2")},
               {"od2", true, component("y1") + "<component_groups><group name=\"g\" type=\"radio\">"
                                              "<component name=\"y1\"/></group></component_groups>"}});
    }
    static void check(Pass& p, const std::string& name, bool value) {
        VcComponent* c = p.find(name);
        CHILD_ASSERT(c != nullptr);
        // The status is install for both values, so the check alone separates a wanted component
        // from an unwanted one.
        c->setStatus(VcComponent::status_install);
        c->setChecked(value);
    }
    // One selection pass; the number of Info lines it wrote.
    static int pass(Pass& p, SystemSpecificConfigurator* configurator) {
        // Counts what this pass alone has logged, by remembering the length of the log. accept()
        // walks the components and finish() carries out the change; a null configurator is
        // allowed.
        const size_t before = logged().size();
        LazyAddonProcessor processor(&p.repository, &p.fetcher, &p.sources, configurator);
        p.components.accept(processor);
        processor.finish();
        const std::string added = logged().substr(before);
        int n = 0;
        for (size_t at = 0; (at = added.find("Info: dynamic components selection was changed", at)) != std::string::npos;
             ++at)
            ++n;
        return n;
    }
};

TEST_F(LazyTest, RegisterDropAndReconfigureOnce) {
    inChild([&] {
        auto p = localPass({"t1"});
        p->load();
        EXPECT_EQ(p->shape(), "core x1 x2 g(y1)");
        EXPECT_EQ(p->distSources(), std::vector<std::string>{"t1"});
        CountingConfigurator configurator;

        // Nothing checked, nothing registered: nothing to do.
        check(*p, "core", true);
        EXPECT_EQ(pass(*p, &configurator), 0);
        EXPECT_EQ(configurator.calls, 0);

        // One of two components checked wants the whole build.
        check(*p, "x2", true);
        EXPECT_EQ(pass(*p, &configurator), 1);
        EXPECT_EQ(configurator.calls, 1);
        EXPECT_EQ(p->distSources(), (std::vector<std::string>{"t1", "od1"}));
        EXPECT_EQ(pass(*p, &configurator), 0);  // an unchanged selection changes nothing
        EXPECT_EQ(configurator.calls, 1);

        // One build to drop and one (through its radio group) to register.
        check(*p, "x2", false);
        check(*p, "y1", true);
        EXPECT_EQ(pass(*p, &configurator), 1);
        EXPECT_EQ(configurator.calls, 2);
        EXPECT_EQ(p->distSources(), (std::vector<std::string>{"t1", "od2"}));

        // Without a configurator the change is still made, silently.
        check(*p, "x1", true);
        // y1 is still checked, so od2 stays and od1 is added behind it: the list follows the order
        // of registration, not that of the tree. The 0 means that no Info line was written.
        EXPECT_EQ(pass(*p, nullptr), 0);
        EXPECT_EQ(p->distSources(), (std::vector<std::string>{"t1", "od2", "od1"}));
    });
}

TEST_F(LazyTest, FailuresReachTheCaller) {
    inChild([&] {
        auto p = localPass({"t1"});
        p->load();
        CountingConfigurator configurator;
        check(*p, "x1", true);
        check(*p, "y1", true);
        // The second add-on's build can no longer make its sources.
        const auto saved = p->find("y1")->getBuild()->build_inf;
        p->find("y1")->getBuild()->build_inf.reset();
        {
            LazyAddonProcessor processor(&p->repository, &p->fetcher, &p->sources, &configurator);
            p->components.accept(processor);
            EXPECT_THROW(processor.finish(), error);
        }  // finished once: the end does not try again
        EXPECT_EQ(configurator.calls, 0);
        for (const std::string& id : p->distSources()) EXPECT_NE(id, "od2");

        // Ended without finish(): the end finishes and logs a failure.
        configurator.fail = true;
        p->find("y1")->getBuild()->build_inf = saved;
        {
            LazyAddonProcessor processor(&p->repository, &p->fetcher, &p->sources, &configurator);
            p->components.accept(processor);
        }
        EXPECT_EQ(configurator.calls, 1);
        CHILD_ASSERT(logged().find("ERROR: the sources of the chosen add-ons could not be brought up to date: "
                                   "reconfigure failed\n") != std::string::npos);
    });
}

// A stop while the chosen add-ons' sources are brought up to date is the
// run's stop: finish() passes it on, and the end of a processor that was not
// finished, which cannot throw, leaves it to the run's next check point
// instead of logging it as a failure.
TEST_F(LazyTest, AStopWhileTheSourcesChangeIsPassedOn) {
    struct Case {
        const char* what;
        bool finished;  // finish() called, or left to the end
    };
    for (const Case& c : {Case{"finished", true}, Case{"ended", false}}) {
        SCOPED_TRACE(c.what);
        inChild([&] {
            auto p = localPass({"t1"});
            p->load();
            CountingConfigurator configurator;
            configurator.stop = true;
            check(*p, "x1", true);
            const size_t before = logged().size();
            bool thrown = false;
            // The processor lives inside the try, so that whatever its end might throw is caught
            // here too. In the finished case it is destroyed while run_stop is on its way out, and
            // the single call to the configurator shows that the end did not start again.
            try {
                LazyAddonProcessor processor(&p->repository, &p->fetcher, &p->sources, &configurator);
                p->components.accept(processor);
                if (c.finished) processor.finish();
            } catch (const run_stop& stop) {
                thrown = true;
                EXPECT_EQ(stop.signo(), SIGTERM);
            }
            EXPECT_EQ(configurator.calls, 1);
            EXPECT_EQ(thrown, c.finished);
            EXPECT_EQ(logged().find("could not be brought up to date", before), std::string::npos);
            if (c.finished) {
                // Carried out once: the run does not stop twice.
                EXPECT_TRUE(isTerminated());
                EXPECT_NO_THROW(checkTermination());
            } else {
                // The run_stop raised during the destructor did not get out, yet the request is
                // still open, so the next checkTermination() has to raise it again with the same
                // signal.
                EXPECT_FALSE(isTerminated());
                try {
                    checkTermination();
                    ADD_FAILURE() << "the stop was lost";
                } catch (const run_stop& stop) {
                    EXPECT_EQ(stop.signo(), SIGTERM);
                    EXPECT_EQ(stop.answer().lines.front(), terminationText(SIGTERM));
                }
            }
        });
    }
}

}  // namespace

}  // namespace build_loader_test
}  // namespace
