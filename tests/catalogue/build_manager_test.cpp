/*
 * Builds small XML catalogues in a temporary directory, has BuildManager read them through a
 * FileFetcher, and checks the releases, add-ons, errors and log lines that come out. The file
 * helpers at the top write the XML, the CatalogueFiles fixture stores it and loads a manager, and
 * CatalogueStatus adds a standard set of four products. Tests that depend on installed packages or
 * on the system run their body through run_in_child, with the system overridden and a Repository
 * filled from text. There the order matters: load, calculate the status, then remove, query,
 * select or walk. Log::pending and Log::file_level are shared by the whole process, so the fixture
 * resets them around a test.
 */
#include "catalogue/build_manager.h"

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "catalogue/addon.h"
#include "catalogue/build.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "catalogue/releases_compatibility_checker.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/repository.h"
#include "sources/file_fetcher.h"
#include "system/opsys.h"
#include "tests/sources/servers.h"
#include "tests/support/test_support.h"

namespace {
namespace build_manager_test {

namespace {

using testsupport::expect_error;
using testsupport::formatted;

// The build matches the system that with_installed sets up, so a release holding it survives
// removeNotActualReleases there. Its config name is what WalkOrder sees as "B:b.inf3".
const char* const debian_build =
    "<build os_name=\"Linux\" os_vendor=\"Debian\" os_version=\"12\" os_arch=\"x86_64\" config=\"b.inf3\"/>";

// The name is "N " plus the id, which is how messages such as "N a1 works better with" come about.
// Since upgrade_allowed_from is fixed at 1.0, an installed version below that, like 0.5, matches
// no release. The extra text lands inside the start tag, so it must begin with a space; inner
// becomes the element's children, and an empty inner makes a release without builds.
std::string release_xml(const std::string& id, const std::string& version, const std::string& inner = debian_build,
                        const std::string& extra = "") {
    return "<release id=\"" + id + "\" name=\"N " + id + "\" version=\"" + version +
           "\" upgrade_allowed_from=\"1.0\"" + extra + ">" + inner + "</release>";
}

// An empty keypackages argument stands for the default section with the package "core". To get a
// product with no such section, pass a blank instead, as the "no key packages" case does. The id
// "p" in the file matters little when a root entry refers to it, because the entry's id is the one
// used.
std::string product_xml(const std::string& body, const std::string& keypackages = "") {
    return "<product id=\"p\">" +
           (keypackages.empty() ? std::string("<keypackages><keypackage>core</keypackage></keypackages>")
                                : keypackages) +
           body + "</product>";
}

// The default for extra lets an entry be written with two values, as in {"p", "p.inf3"}. An empty
// file gives an empty reference attribute, not a missing one.
struct ProductEntry {
    std::string id;
    std::string file;
    std::string extra = "";  // children of the entry element
};

// The product name is the id plus " name", so product a appears in messages as "a name". The more
// text goes after the products but inside the same element, which is where add-on entries belong.
std::string vendors_xml(const std::vector<ProductEntry>& products, const std::string& more = "") {
    std::string text = "<vendors><vendor><products>";
    for (const ProductEntry& p : products)
        text += "<product id=\"" + p.id + "\" name=\"" + p.id + " name\" reference=\"" + p.file + "\">" + p.extra +
                "</product>";
    return text + more + "</products></vendor></vendors>";
}

// The src directory plays the update source and target receives what the fetcher stores. Both lie
// below a temporary directory owned by the fixture object, and gtest makes a new object for each
// test, so files of one test are not seen by another.
class CatalogueFiles : public ::testing::Test {
protected:
    void SetUp() override {
        src = root.path() + "/src";
        target = root.path() + "/target";
        ::mkdir(src.c_str(), 0755);
        ::mkdir(target.c_str(), 0755);
        // The result is dropped. The call stands before the log buffer is emptied, so whatever it
        // might log cannot show up in a test that compares the log.
        Messages::get("err_read_prodsinfo");
        Log::pending.str("");
        // The level is a static that outlives the test, so it is kept here and put back in
        // TearDown. Several tests search the log for DEBUG lines and rely on the level set next.
        saved_level = Log::file_level;
        Log::file_level = 3;
    }
    void TearDown() override { Log::file_level = saved_level; }

    // Writes a file below src, replacing an earlier one of that name, which lets a loop reuse one
    // name for many cases. Directories in rel are made on the way.
    void put(const std::string& rel, const std::string& text) {
        const std::string path = src + "/" + rel;
        // The search starts behind the slash that follows src, because src exists already. For
        // "dir1/dir2/a.inf3" the loop makes dir1 and then dir1/dir2. A directory left from an
        // earlier call makes mkdir fail, which is harmless, so the result is not looked at.
        for (size_t slash = path.find('/', src.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            ::mkdir(path.substr(0, slash).c_str(), 0755);
        testsupport::write_file(path, text);
    }
    // Fetching and parsing happen in the BuildManager constructor, so catalogue errors are thrown
    // out of load itself. The fetcher is a local and is gone once load returns; the manager must
    // not need it later. An empty name makes the manager try its default root names.
    std::unique_ptr<BuildManager> load(const std::string& name = "") {
        FileFetcher fetcher{SourceUrl(src + "/"), target};
        return std::unique_ptr<BuildManager>(new BuildManager(&fetcher, name));
    }
    // Holds what was logged since the buffer was last emptied, not just the lines of the latest
    // load. A test that compares the log exactly, or repeats loads in a loop, has to empty it
    // first.
    std::string loaded_log() const { return Log::pending.str(); }
    testsupport::TempDir root;
    std::string src;
    std::string target;
    int saved_level = 2;
};

// ---------------------------------------------------------------------------
// The root file: fallback names, kinds, parse errors.

// A catalogue file is bounded by a few MiB: an endless answer to the root
// file is stopped there and nothing of it is kept. The file is there, only
// refused: the other name is not tried.
TEST_F(CatalogueFiles, EndlessRootFileStopsAtItsBound) {
    servers::Server http("http", src);
    FileFetcher fetcher{SourceUrl(http.base() + "endless/"), target};
    try {
        BuildManager manager(&fetcher, "");
        ADD_FAILURE() << "an endless catalogue was read";
    } catch (const error& e) {
        // The limit is taken from FileFetcher, so the test follows a change of it. The text is
        // searched for within the message, because the message also carries the heading for the
        // root file.
        const std::string stopped =
            formatted("err_pkg_dwnld", http.base() + "endless/products.inf3",
                      "the file is larger than " + std::to_string(FileFetcher::catalogue_max_size) + " bytes");
        EXPECT_NE(e.message().find(stopped), std::string::npos) << e.message();
        EXPECT_EQ(e.message().find("versions.inf3"), std::string::npos) << e.message();
    }
    // Both outcomes count as nothing kept: no file at all, or a file of zero bytes.
    struct stat st;
    EXPECT_TRUE(::stat((target + "/products.inf3").c_str(), &st) != 0 || st.st_size == 0);
    // The whole request log is compared, which rules out a second attempt at the same file as well
    // as a request for versions.inf3.
    EXPECT_EQ(servers::request_log(http.port()), "/endless/products.inf3\n");
}

TEST_F(CatalogueFiles, RootFallbacks) {
    put("p.inf3", product_xml(release_xml("r1", "1.0")));
    // These texts contain the full path on the source, while the line around them names the bare
    // file. Both parts appear in the messages expected below.
    const std::string misfile_products = formatted("err_misfile", src + "/products.inf3");
    const std::string misfile_versions = formatted("err_misfile", src + "/versions.inf3");
    const std::string misfile_named = formatted("err_misfile", src + "/named.inf3");
    const std::string head = Messages::get("err_read_prodsinfo");

    // A given name is the only candidate.
    put("products.inf3", vendors_xml({{"p", "p.inf3"}}));
    // The default file products.inf3 exists at this point, so the failure shows that a given name
    // has no fallback.
    expect_error([&] { load("named.inf3"); },
                 head + "named.inf3:\nCan't process named.inf3: " + misfile_named + "\n\n", 1, 1, 1, 2);

    // Both default names missing: two paragraphs, products.inf3 first.
    ::unlink((src + "/products.inf3").c_str());
    expect_error([&] { load(); },
                 head + "products.inf3 or versions.inf3:\nCan't process products.inf3: " + misfile_products + "\n\n" +
                     "Can't process versions.inf3: " + misfile_versions + "\n\n",
                 1, 1, 1, 2);

    // versions.inf3 alone, here a product root: its one product.
    put("versions.inf3", "<product id=\"vid\" name=\"V\"><keypackages><keypackage>k</keypackage></keypackages>" +
                             release_xml("v1", "2.0") + "</product>");
    // No name is given and products.inf3 was unlinked above, so the manager falls back to
    // versions.inf3. As the root is a product and no entry describes it, the id and the name come
    // from the file's own attributes.
    std::unique_ptr<BuildManager> m = load();
    ASSERT_EQ(m->releases.size(), 1u);
    EXPECT_EQ(m->releases[0]->id, "v1");
    EXPECT_EQ(m->releases[0]->prod()->id, "vid");
    EXPECT_EQ(m->releases[0]->prod()->name, "V");

    // A directory under the name is no file to the fetcher either.
    ::mkdir((src + "/products.inf3").c_str(), 0755);
    // The file versions.inf3 is still there from the step before. Getting its single release shows
    // that the directory was passed over and the second name tried.
    m = load();
    EXPECT_EQ(m->releases.size(), 1u);
}

TEST_F(CatalogueFiles, RootKinds) {
    put("p.inf3", product_xml(release_xml("r1", "1.0")));
    put("dir/p.inf3", product_xml(release_xml("r2", "1.0")));
    // The root element decides how a file is read: vendors lists entries that point to product
    // files, product is a product file by itself, and build describes a single build. The files
    // below cover these three, one unknown root, and two texts that do not parse.
    put("vendors.inf3", vendors_xml({{"p", "p.inf3"}}));
    put("product.inf3", "<product id=\"pid\" name=\"Named\"><keypackages><keypackage>k</keypackage></keypackages>" +
                            release_xml("r3", "3.0") + "</product>");
    put("other.inf3", "<catalogue><vendor/></catalogue>");
    put("broken.inf3", "<vendors><vendor>");
    put("empty.inf3", "");
    put("build.inf3",
        "<build os_name=\"Linux\" os_vendor=\"Debian\" os_version=\"12\" os_arch=\"x86_64\" environment=\"\""
        " os_release_name=\"bookworm\" deprecated=\"true\" build_dir=\"d\"><product id=\"torvi\"><keypackages>"
        "<keypackage>torvi-core</keypackage><upgrade_code>U</upgrade_code></keypackages><release id=\"b1\""
        " name=\"B\" version=\"10.1\" upgrade_allowed_from=\"9.0\"/></product><component name=\"c\""
        " description=\"C\"><jxtemplate name=\"t\"/></component></build>");

    std::unique_ptr<BuildManager> m = load("vendors.inf3");
    ASSERT_EQ(m->releases.size(), 1u);
    EXPECT_EQ(m->releases[0]->prod()->name, "p name");

    // A product root is fetched again under its file name.
    m = load("product.inf3");
    ASSERT_EQ(m->releases.size(), 1u);
    EXPECT_EQ(m->releases[0]->prod()->id, "pid");
    EXPECT_EQ(m->releases[0]->prod()->name, "Named");
    EXPECT_TRUE(m->addons.empty());

    // A build description: one product, one release, one build.
    m = load("build.inf3");
    ASSERT_EQ(m->releases.size(), 1u);
    const Release& r = *m->releases[0];
    EXPECT_EQ(r.prod()->id, "torvi");
    // The product element inside a build description carries no name here, so the name is made
    // from the id. SingleBuildDescriptionNames goes through the cases.
    EXPECT_EQ(r.prod()->name, "Torvi");
    EXPECT_EQ(r.prod()->upgrade_codes, std::vector<std::string>{"U"});
    EXPECT_EQ(r.id, "b1");
    EXPECT_EQ(r.version.version, "10.1");
    ASSERT_EQ(r.builds.size(), 1u);
    // The description is itself the configuration of the build, so config is the name of the root
    // file and not a value read from it.
    EXPECT_EQ(r.builds[0]->config, "build.inf3");
    EXPECT_EQ(r.builds[0]->os_release_name, "bookworm");
    EXPECT_TRUE(r.builds[0]->deprecated);
    EXPECT_EQ(r.builds[0]->parent.get(), &r);

    // The text is well-formed XML, so this is not a parse error: the root element is one the
    // manager has no reader for. The two files in the loop below fail earlier, in the parser.
    expect_error([&] { load("other.inf3"); }, "Unsupported config file", 1, 1, 1, 3);
    for (const char* bad : {"broken.inf3", "empty.inf3"}) {
        try {
            load(bad);
            ADD_FAILURE() << bad;
        } catch (const error& e) {
            // Just the start of the message is compared, since the rest is the parser's own
            // wording. The path in it is the one on the source, not the copy under target.
            const std::string prefix = "Can't parse " + src + "/" + bad + ": ";
            EXPECT_EQ(e.message().compare(0, prefix.size(), prefix), 0) << e.message();
            EXPECT_EQ(e.lines.size(), 1u);
            EXPECT_EQ(e.e_class, 1);
            EXPECT_EQ(e.e_supp, 2);
        }
    }
}

TEST_F(CatalogueFiles, SingleBuildDescriptionNames) {
    // Pairs a product id with the name shown for it. The ids torvi, loomsmith and dorvel gain a
    // capital first letter, "other" stays as it is, and so does "TORVI", so the match on the id
    // respects case.
    struct Case {
        const char* id;
        const char* name;
    } cases[] = {{"torvi", "Torvi"}, {"loomsmith", "Loomsmith"}, {"dorvel", "Dorvel"}, {"TORVI", "TORVI"},
                 {"other", "other"}};
    for (const Case& c : cases) {
        put("b.inf3", std::string("<build os_name=\"Linux\" os_vendor=\"CentOS\" os_version=\"7\" os_arch=\"i386\""
                                  " environment=\"qz\" build_dir=\"d\"><product id=\"") +
                          c.id + "\"><keypackages><keypackage>k</keypackage></keypackages><release id=\"x\""
                                 " name=\"X\" version=\"1.0\" upgrade_allowed_from=\"1.0\"/></product>"
                                 "<component name=\"c\" description=\"C\"><jxtemplate name=\"t\"/></component></build>");
        // The old text of b.inf3 is overwritten before each load, and the new manager reads the
        // new one.
        std::unique_ptr<BuildManager> m = load("b.inf3");
        ASSERT_EQ(m->releases.size(), 1u);
        EXPECT_EQ(m->releases[0]->prod()->name, c.name) << c.id;
        const Build& b = *m->releases[0]->builds[0];
        EXPECT_EQ(b.os_vendor + " " + b.os_version + " " + b.os_arch + " " + b.environment, "CentOS 7 i386 qz");
        // The description has no deprecated attribute, and a missing one counts as false.
        EXPECT_FALSE(b.deprecated);
    }

    // Without a key package the product could never be recognised.
    const std::string head = "<build os_name=\"Linux\" os_vendor=\"Debian\" os_version=\"12\" os_arch=\"x86_64\""
                             " environment=\"\" build_dir=\"d\">";
    const std::string tail = "<component name=\"c\" description=\"C\"><jxtemplate name=\"t\"/></component></build>";
    const std::string rel = "<release id=\"x\" name=\"X\" version=\"1.0\" upgrade_allowed_from=\"1.0\"/>";
    // The first text has no keypackages section. The second has a key package, but in its second
    // section, while the first holds just an upgrade code. Both fail alike, so it is the first
    // section that must name a key package.
    for (const std::string& product :
         {"<product id=\"torvi\">" + rel + "</product>",
          "<product id=\"torvi\"><keypackages><upgrade_code>U</upgrade_code></keypackages>"
          "<keypackages><keypackage>k</keypackage></keypackages>" + rel + "</product>"}) {
        put("b.inf3", head + product + tail);
        expect_error([&] { load("b.inf3"); }, formatted("err_prod_keypkg", src + "/b.inf3"), 1, 1, 1, 3);
    }
    // Without a product element there is no key package either.
    put("b.inf3", head + tail);
    expect_error([&] { load("b.inf3"); }, formatted("err_prod_keypkg", src + "/b.inf3"), 1, 1, 1, 3);
    // Key packages but no release: the release has no version.
    put("b.inf3", head + "<product id=\"torvi\"><keypackages><keypackage>k</keypackage></keypackages></product>" + tail);
    try {
        load("b.inf3");
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        // The message ends with a newline that the catalogue text does not have, hence the one
        // added here.
        EXPECT_EQ(e.message(), Messages::get("err_empty_version") + "\n");
    }
}

// ---------------------------------------------------------------------------
// The root file's entries.

TEST_F(CatalogueFiles, RootEntries) {
    // Several rules meet in this text. The element foo is unknown and is skipped, and entries of
    // both vendors are collected. The second vendor has two products sections, of which the first
    // alone is read, so the product "never" must not appear in the result.
    put("root.inf3", "<vendors>\n<vendor><products><product id=\"a\" name=\"A\" reference=\"x/a.inf3\">"
                     "<incompatible_with prod_id=\"b\"/><incompatible_with prod_id=\"\"/></product>"
                     "<foo id=\"f\"/><lazy_addon id=\"l\" name=\"L\" reference=\"l.inf3\">"
                     "<incompatible_with/></lazy_addon></products></vendor>\n"
                     "<vendor><products><addon id=\"d\"/><product id=\"c\"/></products><products>"
                     "<product id=\"never\"/></products></vendor></vendors>");
    put("empty.inf3", "<vendors/>");
    // An empty vendors list is valid and gives a manager with no releases. It is loaded to have an
    // object on which parseProductsList can be called directly.
    std::unique_ptr<BuildManager> m = load("empty.inf3");
    // The document is read straight from src, without the fetcher. The files its entries refer to
    // do not exist, which is fine, as parseProductsList collects the entries and does not open
    // them.
    tinybind::Document doc(src + "/root.inf3");
    std::vector<CatalogueEntry> addons;
    // Products are returned, while add-ons of both kinds are put into the second argument. Within
    // each list the order is that of the file, across vendors.
    std::vector<CatalogueEntry> products = m->parseProductsList(doc, addons);
    ASSERT_EQ(products.size(), 2u);
    EXPECT_EQ(products[0].id, "a");
    EXPECT_EQ(products[0].name, "A");
    EXPECT_EQ(products[0].reference, "x/a.inf3");
    // An empty prod_id is kept as an empty string. A missing prod_id is an error, as the second
    // case below shows.
    EXPECT_EQ(products[0].incompatible_with, (std::vector<std::string>{"b", ""}));
    EXPECT_FALSE(products[0].lazy);
    EXPECT_EQ(products[1].id, "c");
    // A missing reference attribute gives an empty string and no error at this stage.
    EXPECT_EQ(products[1].reference, "");
    ASSERT_EQ(addons.size(), 2u);
    EXPECT_EQ(addons[0].id, "l");
    EXPECT_TRUE(addons[0].lazy);
    // The add-on entry has an incompatible_with element without prod_id, which would fail in a
    // product entry. Here it passes, because that element is not read for add-ons.
    EXPECT_TRUE(addons[0].incompatible_with.empty());
    EXPECT_EQ(addons[1].id, "d");
    EXPECT_FALSE(addons[1].lazy);

    // Both texts are well-formed but break the expected structure. In the first, one good vendor
    // does not make up for the second one lacking products. In the second, the position is that of
    // the opening bracket: two blanks and the 16 characters of the product tag come before it on
    // row 2, which gives column 19.
    struct Case {
        const char* what;
        std::string root;
        std::string text;  // after "Can't parse <path>: "
    } cases[] = {
        {"vendor without products", "<vendors><vendor><products/></vendor>\n<vendor/></vendors>",
         "There is no child element 'products' in tag 'vendor'"},
        {"incompatible_with without prod_id",
         "<vendors><vendor><products>\n  <product id=\"a\"><incompatible_with/></product></products></vendor></vendors>",
         "There is no attribute 'prod_id' in element incompatible_with (row:2 col:19)"},
    };
    for (const Case& c : cases) {
        put("bad.inf3", c.root);
        expect_error([&] { load("bad.inf3"); }, "Can't parse " + src + "/bad.inf3: " + c.text, 1, 1, 1, 2);
    }
    tinybind::Document other(src + "/empty.inf3");
    // The root is renamed in memory because a load would choose the reader by the root's name
    // first. This way the name check inside parseProductsList is reached.
    other.RootElement()->SetValue("products");
    try {
        m->parseProductsList(other, addons);
        ADD_FAILURE();
    } catch (const tinybind::err& e) {
        EXPECT_EQ(e.text, "Root element name not match");
    }
}

// ---------------------------------------------------------------------------
// Product files.

TEST_F(CatalogueFiles, ProductFileErrors) {
    const std::string path = src + "/p.inf3";
    // The leading newline moves the release to row 2, column 1, the form of position that many of
    // the expected messages contain.
    const std::string rel = "\n" + release_xml("r", "1.0");
    // One broken product file per entry. The checks of a release run in the order id, name,
    // version, upgrade_allowed_from: with name and version both missing, the name is reported. A
    // name that is present but empty passes, so the next case gets as far as the version.
    // Positions follow the text, so two newlines and two blanks before the release give row 3,
    // column 3.
    struct Case {
        const char* what;
        std::string text;
        std::string message;  // empty: checked by prefix below
        // The expected e_class, or -1 where the class is not checked. A value of 0 also means that
        // e_supp must be 0; otherwise e_supp must be 3.
        int e_class;
    } cases[] = {
        {"root of another name", "<products id=\"p\"/>", formatted("err_inf3_nonprod", path), 1},
        {"empty id", "<product id=\"\">" + rel + "</product>", formatted("err_inf3_noid", path), 1},
        {"no id", "<product>" + rel + "</product>", formatted("err_inf3_noid", path), 1},
        {"comment only", "<!-- nothing -->", formatted("err_inf3_root", path), 1},
        {"no key packages", product_xml(rel, " "), formatted("err_prod_keypkg", path), 1},
        {"first section has codes only",
         product_xml(rel, "<keypackages><upgrade_code>U</upgrade_code></keypackages>"
                          "<keypackages><keypackage>k</keypackage></keypackages>"),
         formatted("err_prod_keypkg", path), 1},
        {"no release", product_xml(""), formatted("err_inf3_norel", path), 1},
        {"release without id", product_xml("\n<release name=\"n\" version=\"1\" upgrade_allowed_from=\"1\"/>"),
         formatted("err_inf3_relid", path, " (row 2, col 1)"), 1},
        {"release without name and version", product_xml("\n<release id=\"i\" upgrade_allowed_from=\"1\"/>"),
         formatted("err_inf3_relname", path, " (row 2, col 1)"), 1},
        {"release without version", product_xml("\n\n  <release id=\"i\" name=\"\" upgrade_allowed_from=\"1\"/>"),
         formatted("err_inf3_relver", path, " (row 3, col 3)"), 1},
        {"release without upgrade_allowed_from", product_xml("\n<release id=\"i\" name=\"n\" version=\"1\"/>"),
         formatted("err_inf3_upgalw", path, " (row 2, col 1)"), 1},
        {"empty version", product_xml("<release id=\"i\" name=\"n\" version=\"\" upgrade_allowed_from=\"1\"/>"),
         Messages::get("err_empty_version"), -1},
        {"build without os_name",
         product_xml(release_xml("r", "1.0", "\n<build os_vendor=\"D\" os_version=\"1\" os_arch=\"a\" config=\"c\"/>")),
         formatted("err_inf3_osname", path, " (" + path + ": row 2, col 1)"), 1},
        {"build without os_vendor",
         product_xml(release_xml("r", "1.0", "\n<build os_name=\"L\" os_version=\"1\" os_arch=\"a\" config=\"c\"/>")),
         formatted("err_inf3_vndr", path, " (" + path + ": row 2, col 1)"), 1},
        {"build without os_version",
         product_xml(release_xml("r", "1.0", "\n<build os_name=\"L\" os_vendor=\"D\" os_arch=\"a\" config=\"c\"/>")),
         formatted("err_inf3_osver", path, " (" + path + ": row 2, col 1)"), 1},
        {"build without os_arch",
         product_xml(release_xml("r", "1.0", "\n<build os_name=\"L\" os_vendor=\"D\" os_version=\"1\" config=\"c\"/>")),
         formatted("err_inf3_osarch", path, " (" + path + ": row 2, col 1)"), 1},
        {"build without config",
         product_xml(release_xml("r", "1.0", "\n<build os_name=\"L\" os_vendor=\"D\" os_version=\"1\" os_arch=\"a\"/>")),
         formatted("err_inf3_bcfg", path, " (" + path + ": row 2, col 1)"), 1},
        {"best_with without product_id",
         product_xml(release_xml("r", "1.0", std::string(debian_build) +
                                                 "<compatibility_info><best_with><version>1</version></best_with>"
                                                 "</compatibility_info>")),
         "Empty prod_id in best_with", 0},
        {"best_with with an empty version",
         product_xml(release_xml("r", "1.0", std::string(debian_build) +
                                                 "<compatibility_info><best_with product_id=\"q\"><version><![CDATA[]]>"
                                                 "</version></best_with></compatibility_info>")),
         "Empty version in prod_id=q in best_with", 0},
        {"not XML", "<product id=\"p\">", "", 1},
        {"nested too deep", "", "", 1},
    };
    // The deep document: 300 nested elements.
    std::string deep = "<product id=\"p\">";
    for (int i = 0; i < 300; ++i) deep += "<a>";
    // The text is put into the last element of the array, so the "nested too deep" case has to
    // remain last. A case added behind it would lose its own text to this one.
    cases[sizeof cases / sizeof cases[0] - 1].text = deep;

    // The root file stays the same for the whole loop; just p.inf3 behind it changes.
    put("root.inf3", vendors_xml({{"p", "p.inf3"}}));
    for (const Case& c : cases) {
        // Adds the name of the case to failures reported in this round, since the checks are the
        // same lines for all cases.
        SCOPED_TRACE(c.what);
        put("p.inf3", c.text);
        try {
            load("root.inf3");
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            if (c.message.empty()) {
                // The parser's text is the last part of this message. Formatting with an empty one
                // gives the fixed beginning, which is then compared as a prefix.
                const std::string prefix = formatted("err_inf3_parse", path, "");
                EXPECT_EQ(e.message().compare(0, prefix.size(), prefix), 0) << e.message();
            } else {
                EXPECT_EQ(e.message(), c.message + "\n");
            }
            if (c.e_class >= 0) {
                EXPECT_EQ(e.e_class, c.e_class);
                EXPECT_EQ(e.e_supp, c.e_class ? 3 : 0);
            }
        }
    }
    // A missing text node is the XML helpers' error, reported for the root.
    put("p.inf3", product_xml(release_xml("r", "1.0"), "<keypackages><keypackage/></keypackages>"));
    try {
        load("root.inf3");
        ADD_FAILURE();
    } catch (const error& e) {
        // The position counts within p.inf3: the product tag takes 16 characters and the
        // keypackages tag 13, so the empty keypackage starts at column 30 of row 1.
        EXPECT_EQ(e.message(), "Can't parse " + src + "/root.inf3: Text node not found in element 'keypackage' (row:1 "
                               "col:30)\n");
    }
}

TEST_F(CatalogueFiles, ProductFileContents) {
    // The entry for a carries an incompatible_with of its own, and b is listed twice on purpose,
    // to see whether entries sharing a file also share a product.
    put("root.inf3", vendors_xml({{"a", "dir1/dir2/a.inf3", "<incompatible_with prod_id=\"z\"/>"},
                                  {"b", "b.inf3"},
                                  {"b", "b.inf3"}}));
    // This file repeats elements that may be thought unique. Its id "ignored" must give way to the
    // entry's id. The sections of key packages include an empty one, there are two active icons
    // and two compatibility_info elements, and the deprecated attribute appears once as "true" and
    // once as "TRUE".
    put("dir1/dir2/a.inf3",
        "<product id=\"ignored\"><keypackages><keypackage>a1</keypackage><keypackage>a2</keypackage>"
        "<upgrade_code>U1</upgrade_code><product_code>P1</product_code></keypackages><keypackages/>"
        "<keypackages><keypackage>a3</keypackage><upgrade_code>U2</upgrade_code></keypackages>"
        "<active_icon src=\"first.png\"/><active_icon src=\"second.png\"/><disabled_icon/>"
        "<product_site src=\"https://site\"/>" +
            release_xml("r1", "1:2.0-3",
                        "<build os_name=\"L\" os_vendor=\"V\" os_version=\"1\" os_arch=\"a\" environment=\"qz\""
                        " config=\"build.inf3\" patches=\"patches.xml\" deprecated=\"true\"/>"
                        "<build os_name=\"L\" os_vendor=\"V\" os_version=\"2\" os_arch=\"a\" config=\"c2\""
                        " deprecated=\"TRUE\"/>"
                        "<compatibility_info><best_with product_id=\"q\"><version>1.0</version><version>2.0</version>"
                        "</best_with><best_with product_id=\"p\"><version>3</version></best_with><best_with"
                        " product_id=\"q\"/></compatibility_info><compatibility_info><best_with product_id=\"x\">"
                        "<version>9</version></best_with></compatibility_info>",
                        " details_url=\"https://details\"") +
            release_xml("no-builds", "1.0", "") + release_xml("r1", "2.5") + "</product>");
    put("b.inf3", product_xml("<active_icon src=\"../b.png\"/><disabled_icon src=\"icons/b-off.png\"/>" +
                              release_xml("rb", "1.0",
                                          "<build os_name=\"L\" os_vendor=\"V\" os_version=\"1\" os_arch=\"a\""
                                          " config=\"c\" patches=\"p.xml\" deprecated=\"yes\"/>"
                                          "<build os_name=\"L\" os_vendor=\"V\" os_version=\"1\" os_arch=\"a\""
                                          " config=\"c\" deprecated=\"1\"/>")));
    std::unique_ptr<BuildManager> m = load("root.inf3");
    // The file for a gives two releases, r1 in version 2.0 and r1 in version 2.5, after no-builds
    // is dropped. The file for b is read for each of its two entries and gives one release each
    // time, which makes four.
    ASSERT_EQ(m->releases.size(), 4u);
    const Release& r1 = *m->releases[0];
    const Product& a = *r1.prod();
    EXPECT_EQ(a.id, "a");
    EXPECT_EQ(a.name, "a name");
    // Key packages keep their grouping by section, and the empty second section stays as an empty
    // group. Upgrade and product codes, in contrast, are joined into one flat list over the
    // sections.
    EXPECT_EQ(a.keypackages(), (Product::keypackages_t{{"a1", "a2"}, {}, {"a3"}}));
    EXPECT_EQ(a.upgrade_codes, (std::vector<std::string>{"U1", "U2"}));
    EXPECT_EQ(a.product_codes, (std::vector<std::string>{"P1"}));
    // The icons are found beside the product file on the source.
    EXPECT_EQ(a.active_icon, src + "/dir1/dir2/first.png");
    EXPECT_EQ(a.disabled_icon, "");
    EXPECT_EQ(a.product_site, "https://site");
    // This comes from the root file's entry, not from the product file.
    EXPECT_EQ(a.incompatible_with, std::vector<std::string>{"z"});
    EXPECT_EQ(r1.raw_details_url(), "https://details");
    EXPECT_EQ(r1.version.toString(), "1:2.0-3");
    ASSERT_EQ(r1.builds.size(), 2u);
    // Names in a build are relative to the product file, so its directory is put in front:
    // "dir1/dir2" and "build.inf3" give "dir1/dir2/build.inf3". The patches name is treated the
    // same way. For a product file at the top of the source base_dir is empty and the names stay
    // unchanged, as with b.inf3 below.
    EXPECT_EQ(r1.builds[0]->config, "dir1/dir2/build.inf3");
    EXPECT_EQ(r1.builds[0]->base_dir, "dir1/dir2");
    EXPECT_EQ(r1.builds[0]->patches, std::vector<std::string>{"dir1/dir2/patches.xml"});
    EXPECT_EQ(r1.builds[0]->environment, "qz");
    EXPECT_TRUE(r1.builds[0]->deprecated);
    // The value is compared exactly: "TRUE" here, and "yes" and "1" in b.inf3, count as not
    // deprecated.
    EXPECT_FALSE(r1.builds[1]->deprecated);
    EXPECT_TRUE(r1.builds[1]->patches.empty());
    EXPECT_EQ(r1.builds[0]->parent.get(), &r1);
    // Copied into a vector so that it can be compared with a literal. The pairs come out ordered
    // by product id, so p precedes q although the file names q first, and the two versions for q
    // keep their order. The second q element has no version and adds nothing, and x is absent
    // because it stands in the second compatibility_info.
    const std::vector<std::pair<std::string, std::string>> best(r1.best_with.begin(), r1.best_with.end());
    EXPECT_EQ(best, (std::vector<std::pair<std::string, std::string>>{{"p", "3"}, {"q", "1.0"}, {"q", "2.0"}}));

    // The release without builds is dropped with its warning; ids are not unique.
    EXPECT_EQ(m->releases[1]->id, "r1");
    EXPECT_EQ(m->releases[1]->version.version, "2.5");
    EXPECT_NE(loaded_log().find("In release no-builds no builds\n"), std::string::npos);

    // Two entries naming one file give two releases.
    ASSERT_EQ(m->releases[2]->id, "rb");
    ASSERT_EQ(m->releases[3]->id, "rb");
    // The pointers are compared, not the contents: each entry gets a Product of its own, even when
    // the file is the same.
    EXPECT_NE(m->releases[2]->prod(), m->releases[3]->prod());
    for (const auto& b : m->releases[2]->builds) {
        EXPECT_FALSE(b->deprecated);
        EXPECT_EQ(b->config, "c");
        EXPECT_EQ(b->base_dir, "");
    }
    EXPECT_EQ(m->releases[2]->builds[0]->patches, std::vector<std::string>{"p.xml"});
    // An icon above the source is not used, and the log says so.
    EXPECT_EQ(m->releases[2]->prod()->active_icon, "");
    EXPECT_EQ(m->releases[2]->prod()->disabled_icon, src + "/icons/b-off.png");
    EXPECT_NE(loaded_log().find("The icon address ../b.png of b.inf3 is not used"), std::string::npos)
        << loaded_log();
}

// Icon addresses of a product file, made whole against the file's place on
// the source as a browser resolves a relative link; what would leave the
// source, or fetch by another scheme, is not used.
TEST(IconAddresses, ResolvedAgainstTheProductFile) {
    // The two kinds of source differ in how a name is treated. The blank in this local path must
    // come through untouched, whereas names added to the web address are percent-encoded. Both end
    // in a slash, as the expected values are built by appending to them.
    const std::string local = "/srv/update source/";
    const std::string web = "http://127.0.0.1:8080/updates/";
    // An empty expected value means that the icon is not used.
    struct Case {
        std::string source, file, src, expected;
    };
    // The starting point is the directory of the product file. For "a/b/p.inf3" the address
    // "../icons/i.png" goes up one level and gives "a/icons/i.png", while "../../../i.png" goes up
    // three levels from a depth of two and is refused. Depth is followed step by step, so
    // "x/../../../i.png" from "a/" goes in once, up three times, and is refused too. An address
    // that ends in a directory gives nothing either.
    const Case cases[] = {
        {local, "torvi/torvi.inf3", "icons/torvi-active.png", local + "torvi/icons/torvi-active.png"},
        {web, "torvi/torvi.inf3", "icons/torvi-active.png", web + "torvi/icons/torvi-active.png"},
        {local, "torvi.inf3", "torvi.png", local + "torvi.png"},
        // Nested directories on both sides.
        {local, "a/b/p.inf3", "x/y/z.png", local + "a/b/x/y/z.png"},
        {web, "a/b/p.inf3", "./x//y/./z.png", web + "a/b/x/y/z.png"},
        // ".." below the source is worked out; above it is refused.
        {local, "a/b/p.inf3", "../icons/i.png", local + "a/icons/i.png"},
        {web, "a/b/p.inf3", "../../i.png", web + "i.png"},
        {local, "a/b/p.inf3", "../../../i.png", ""},
        {web, "p.inf3", "../i.png", ""},
        {web, "a/p.inf3", "x/../../../i.png", ""},
        {local, "a/p.inf3", "..", ""},
        {local, "a/p.inf3", ".", ""},
        {web, "a/p.inf3", "icons/", ""},
        {web, "a/p.inf3", "icons/..", ""},
        // A file name, not a piece of URL: encoded for the web only.
        {web, "t/p.inf3", "icon 1?v=2#x.png", web + "t/icon%201%3Fv=2%23x.png"},
        {local, "t/p.inf3", "icon 1?.png", local + "t/icon 1?.png"},
        // Web addresses stay as they are, on either kind of source.
        {local, "a/p.inf3", "http://cdn.example/i.png", "http://cdn.example/i.png"},
        {web, "a/p.inf3", "HTTPS://cdn.example/a/../i.png", "HTTPS://cdn.example/a/../i.png"},
        {web, "a/p.inf3", "ftp://files.example/i.png", "ftp://files.example/i.png"},
        // Absolute paths and other schemes are not used.
        {local, "a/p.inf3", "/etc/shadow", ""},
        {web, "a/p.inf3", "/icons/i.png", ""},
        {web, "a/p.inf3", "//other.example/i.png", ""},
        {local, "a/p.inf3", "file:///etc/shadow", ""},
        {local, "a/p.inf3", "javascript:alert(1)", ""},
        {web, "a/p.inf3", "data:image/png;base64,iVBORw0K", ""},
        {local, "a/p.inf3", "c:icon.png", ""},
        {web, "a/p.inf3", "", ""},
        // A colon after the first "/" is part of a name.
        {local, "a/p.inf3", "icons/a:b.png", local + "a/icons/a:b.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " " + c.file + " " + c.src);
        EXPECT_EQ(BuildManager::resolveIcon(c.source, c.file, c.src), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Add-on files.

TEST_F(CatalogueFiles, AddonFiles) {
    // An add-on release must state which versions of a product it fits; this range for p has both
    // bounds. Product p itself is written below in version 1.5.
    const std::string window = "<compatibility_info><compatible product_id=\"p\" from_version=\"1.0\""
                               " to_version=\"2.0\"/></compatibility_info>";
    const std::string build = "<build os_name=\"L\" os_vendor=\"V\" os_version=\"1\" os_arch=\"a\" config=\"b.inf3\"/>";
    put("p.inf3", product_xml(release_xml("r", "1.5")));
    // A release in an add-on file becomes one add-on. A faulty file does not fail the load: the
    // error is logged and what was read before it stays. The compatibility information is read
    // before the add-on is listed, the builds after it. So a release with a bad range leaves
    // nothing, while a1 with a broken second build stays with its first build, and the a2 behind
    // it is not reached.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> ids;     // add-ons read
        std::vector<size_t> builds;       // their builds
        std::string logged;               // a line of the log
        bool failed;                      // "Error in parse " logged
    } cases[] = {
        {"two releases", "<addon><release id=\"a1\" name=\"A\" version=\"1\">" + window + build + build +
                             "</release><release id=\"a2\">" + window + build + "</release></addon>",
         {"a1", "a2"}, {2, 1}, "Addon add build build for L V 1 a (addons/b.inf3)\n", false},
        {"no attributes", "<addon><release>" + window + build + "</release></addon>", {""}, {1}, "", false},
        {"second release without compatibility_info",
         "<addon><release id=\"a1\">" + window + build + "</release><release id=\"a2\">" + build +
             "</release><release id=\"a3\">" + window + "</release></addon>",
         {"a1"}, {1}, "Absent compatibility_info in addon\n", true},
        {"compatibility_info without compatible",
         "<addon><release id=\"a1\"><compatibility_info><other/></compatibility_info>" + build + "</release></addon>",
         {}, {}, "Absent compatible info in addon a1\n", true},
        {"empty bound",
         "<addon><release id=\"a1\"><compatibility_info><compatible product_id=\"p\" from_version=\"1\"/>"
         "</compatibility_info></release></addon>",
         {}, {}, "Wrong addon's compat info: p  from 1 to \n", true},
        {"no builds", "<addon><release id=\"a1\">" + window + "</release></addon>", {"a1"}, {0},
         "In Addon a1 no builds\n", false},
        {"second build without os_arch",
         "<addon><release id=\"a1\">" + window + build +
             "<build os_name=\"L\" os_vendor=\"V\" os_version=\"1\" config=\"c\"/></release>"
             "<release id=\"a2\">" + window + "</release></addon>",
         {"a1"}, {1}, "The 'os_arch' build attribute", true},
        {"root of another name", "<product/>", {}, {}, "Root element name not match", true},
        {"not XML", "<addon><release>", {}, {}, "Error in parse ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("root.inf3", vendors_xml({{"p", "p.inf3"}}, "<lazy_addon id=\"x\" reference=\"addons/x.inf3\"/>"));
        put("addons/x.inf3", c.text);
        // The buffer grows with each load, so without this a line from an earlier case could
        // satisfy, or spoil, the searches below.
        Log::pending.str("");
        std::unique_ptr<BuildManager> m = load("root.inf3");
        // The product next to the add-on must load whatever state the add-on file is in.
        EXPECT_EQ(m->releases.size(), 1u);
        // ASSERT is needed here and for the builds below, because the loops index both lists by
        // the expected sizes.
        ASSERT_EQ(m->addons.size(), c.ids.size());
        for (size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(m->addons[i]->id, c.ids[i]);
            // Laziness comes from the lazy_addon element in the root file; the add-on file does
            // not state it.
            EXPECT_TRUE(m->addons[i]->lazy);
            ASSERT_EQ(m->addons[i]->builds.size(), c.builds[i]);
            for (const auto& b : m->addons[i]->builds) {
                // A build of a product release points back to that release, but a build of an
                // add-on has no parent. Its config still gets the directory of the add-on file in
                // front.
                EXPECT_FALSE(b->parent);
                EXPECT_EQ(b->config, "addons/b.inf3");
            }
        }
        if (!c.logged.empty()) {
            EXPECT_NE(loaded_log().find(c.logged), std::string::npos) << loaded_log();
        }
        // Compared both ways, so a case marked false also proves that no parse error was logged
        // for the file.
        const bool failed = loaded_log().find("Error in parse " + src + "/addons/x.inf3: ") != std::string::npos;
        EXPECT_EQ(failed, c.failed);
    }

    // A path that names no file: logged, not thrown.
    put("root.inf3", vendors_xml({}));
    std::unique_ptr<BuildManager> m = load("root.inf3");
    Log::pending.str("");
    CatalogueEntry entry;
    // Called directly with a path, so no fetch comes before it. The log is compared as a whole,
    // which is why the buffer was emptied after the load.
    m->parseAddon(entry, src + "/none.inf3");
    EXPECT_EQ(loaded_log(), "DEBUG: BuildManager::parseAddon: " + src + "/none.inf3\nError in parse " + src +
                                "/none.inf3: File " + src + "/none.inf3 not exists\n");
    // A fetch failure is the manager's: the construction fails.
    put("root.inf3", vendors_xml({}, "<addon id=\"x\" reference=\"missing.inf3\"/>"));
    expect_error([&] { load("root.inf3"); }, formatted("err_misfile", src + "/missing.inf3"), 4, 2, 1, 1);
}

// ---------------------------------------------------------------------------
// Status, removal, selection and queries, on a Debian 12 system.

std::string installed(const std::string& name, const std::string& version) {
    // One package record in the text form that with_installed passes to addFromCache. Records are
    // simply joined with +, so the text must end with a newline. The version goes into both the F
    // and the V line: for a-core 1.0 these are "a-core-1.0-1.deb" and "1.0".
    return "F:" + name + "-" + version + "-1.deb\nN:" + name + "\nV:" + version + "\nL:1\nA:x86_64\nX:\n";
}

// Runs body with a repository of the given records, as on Debian 12. The overrides are static
// members, so they are set inside run_in_child and not in the test itself, and the test then
// checks the status that comes back.
void with_installed(const std::string& records, const std::function<void(Repository&)>& body) {
    const int status = testsupport::run_in_child([&] {
        Opsys::override_os_name = "Linux";
        Opsys::override_os_vendor = "Debian";
        Opsys::override_os_version = "12";
        Opsys::override_os_arch = "x86_64";
        Repository repository;
        // With no records the repository is left empty. Opening a buffer of zero size is skipped,
        // as fmemopen may refuse it.
        if (!records.empty()) {
            // A copy is needed because fmemopen takes a writable buffer and records is const. The
            // copy has to live until the stream is closed, which happens at the end of the same
            // block.
            std::string text = records;
            FILE* f = fmemopen(&text[0], text.size(), "r");
            repository.addFromCache(f, 's', Repository::dups_append, nullptr);
            std::fclose(f);
        }
        body(repository);
    });
    EXPECT_EQ(status, 0);
}

// Ids in list order, separated by blanks, so comparing the text checks the order of the releases
// as well as their presence.
std::string ids(const BuildManager& m) {
    std::string text;
    for (const auto& r : m.releases) text += (text.empty() ? "" : " ") + r->id;
    return text;
}

// Supplies a catalogue whose products cover the cases for status and choice: older and newer
// releases, equal versions, a release for another system, and versions of "0". The two arguments
// of catalogue() are children for the root entries of a and b, normally an incompatible_with or
// nothing.
class CatalogueStatus : public CatalogueFiles {
protected:
    // Products a, b, c, d: each "<x>-core" is its key package.
    void catalogue(const std::string& a_incompatible, const std::string& b_incompatible) {
        auto product = [](const std::string& p, const std::string& releases) {
            return "<product id=\"" + p + "\"><keypackages><keypackage>" + p + "-core</keypackage></keypackages>" +
                   releases + "</product>";
        };
        // The release a0 has version "0" and comes last, so neither position nor file order can
        // pass for the version comparison.
        put("a.inf3", product("a", release_xml("a1", "1.0") + release_xml("a2", "2.0") + release_xml("a0", "0")));
        // The releases b2 and b3 share version 2.0, which settles what happens on a tie. In
        // addition b3 has an empty name, which is allowed.
        put("b.inf3", product("b", release_xml("b1", "1.0") + release_xml("b2", "2.0", debian_build,
                                                                           "") +
                                       "<release id=\"b3\" name=\"\" version=\"2.0\" upgrade_allowed_from=\"1.0\">" +
                                       debian_build + "</release>"));
        // The release c-centos is the higher version of c but has a build for CentOS alone, so on
        // Debian it has to go and c1 remains.
        put("c.inf3", product("c", release_xml("c1", "1.0") +
                                       release_xml("c-centos", "1.5",
                                                   "<build os_name=\"Linux\" os_vendor=\"CentOS\" os_version=\"7\""
                                                   " os_arch=\"x86_64\" config=\"c\"/>")));
        // With both versions at "0", product d has releases but no latest one.
        put("d.inf3", product("d", release_xml("d0", "0") + release_xml("d00", "0")));
        // This is the first default root name, so load() finds it without an argument.
        put("products.inf3", vendors_xml({{"a", "a.inf3", a_incompatible},
                                          {"b", "b.inf3", b_incompatible},
                                          {"c", "c.inf3"},
                                          {"d", "d.inf3"}}));
    }
};

TEST_F(CatalogueStatus, RemovalOfReleases) {
    const std::string incompatible_b = "<incompatible_with prod_id=\"b\"/>";
    const std::string incompatible_a = "<incompatible_with prod_id=\"a\"/>";
    // With a-core 2.0 and b-core 1.5 installed, a1, a0 and b1 are older and go, while a2 stays
    // because an equal version is kept. A conflict works in both directions: whichever side
    // declares it, the product that is not installed loses its releases. If both are installed,
    // both lose theirs. With neither installed the declaration has no effect. In all cases
    // c-centos goes, as it has no build for this system.
    struct Case {
        const char* what;
        std::string a_incompatible;
        std::string b_incompatible;
        std::string installed;
        std::string kept;
    } cases[] = {
        {"nothing installed, not actual ones go", "", "", "", "a1 a2 a0 b1 b2 b3 c1 d0 d00"},
        {"installed versions drop older releases", "", "", installed("a-core", "2.0") + installed("b-core", "1.5"),
         "a2 b2 b3 c1 d0 d00"},
        {"both installed and incompatible both ways", incompatible_b, incompatible_a,
         installed("a-core", "1.0") + installed("b-core", "1.0"), "c1 d0 d00"},
        {"both installed, one declares", incompatible_b, "",
         installed("a-core", "1.0") + installed("b-core", "1.0"), "c1 d0 d00"},
        {"A installed, B not installed declares A", "", incompatible_a, installed("a-core", "1.0"),
         "a1 a2 c1 d0 d00"},
        {"A not installed, B installed: A's releases go", incompatible_b, "", installed("b-core", "1.0"),
         "b1 b2 b3 c1 d0 d00"},
        {"a product not installed never drops", incompatible_b, incompatible_a, "", "a1 a2 a0 b1 b2 b3 c1 d0 d00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        catalogue(c.a_incompatible, c.b_incompatible);
        with_installed(c.installed, [&](Repository& repository) {
            std::unique_ptr<BuildManager> m = load();
            // Weak references are taken before anything is removed, so dropped releases are
            // followed too without being kept alive by the test.
            const std::vector<boost::weak_ptr<Release>> all(m->releases.begin(), m->releases.end());
            // The status has to be calculated first, since removal decides by it.
            m->calculateReleasesStatus(&repository);
            m->removeNotActualReleases();
            EXPECT_EQ(ids(*m), c.kept);
            // Kept or dropped, no release outlives the manager.
            m.reset();
            for (const boost::weak_ptr<Release>& r : all) EXPECT_TRUE(r.expired());
        });
    }
    // The drop is logged once per release.
    catalogue(incompatible_b, "");
    // Here a is both the installed product and the one that declares the conflict, and b is
    // dropped for it. The log names the dropped release, the version installed and the product it
    // conflicts with.
    with_installed(installed("a-core", "1.0"), [&](Repository& repository) {
        Log::pending.str("");
        std::unique_ptr<BuildManager> m = load();
        m->calculateReleasesStatus(&repository);
        m->removeNotActualReleases();
        const std::string log = loaded_log();
        EXPECT_NE(log.find("DEBUG: drop b1 because version 1.0 of conflicting product 'a' is allready installed.\n"),
                  std::string::npos);
        EXPECT_NE(log.find("DEBUG: Removing not actual releases: done"), std::string::npos);
    });
}

// A product whose releases are all for other systems exists: selecting it
// says so and names this system, and an id no product has is told as such.
TEST_F(CatalogueStatus, ProductOfOtherSystemsIsNamedSo) {
    catalogue("", "");
    // The system must differ from the one with_installed sets, so this test does its own setup. No
    // build in the catalogue is for it, and the repository stays empty.
    const int status = testsupport::run_in_child([&] {
        Opsys::override_os_name = "Plan9";
        Opsys::override_os_vendor = "Bell";
        Opsys::override_os_version = "4";
        Opsys::override_os_arch = "x86_64";
        Repository repository;
        std::unique_ptr<BuildManager> m = load();
        m->calculateReleasesStatus(&repository);
        m->removeNotActualReleases();
        // The system's name is produced by the same stream output inside the override, so the
        // expected message need not repeat how it is put together.
        std::ostringstream system;
        system << Opsys();
        // Removal has taken away c1 and c-centos, yet the manager still tells a known product
        // without releases from an id that no product has, which is checked next.
        expect_error([&] { m->selectRelease("c", "c1"); }, formatted("err_product_not_for_os", "c", system.str()), 2,
                     1, 1, 2);
        expect_error([&] { m->selectRelease("zz", "c1"); }, "There is no product with ID zz", 2, 1, 1, 2);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(CatalogueStatus, QueriesAndSelection) {
    catalogue("", "");
    // Product a is installed in the version of a1. Product b is at 0.5, below the 1.0 from which
    // its releases allow an upgrade.
    with_installed(installed("a-core", "1.0") + installed("b-core", "0.5"), [&](Repository& repository) {
        std::unique_ptr<BuildManager> m = load();
        // Before the status is known, asking fails with the release's error.
        expect_error([&] { m->getInstalledVersion("a"); }, "release N a1 installation state not checked yet", 3, 1,
                     1, 3);
        // An unknown product has no release whose state could be asked for, so the result is empty
        // even before the status is known.
        EXPECT_EQ(m->getInstalledVersion("zz"), "");

        m->calculateReleasesStatus(&repository);
        EXPECT_EQ(m->getInstalledVersion("a"), "1.0");
        EXPECT_EQ(m->getInstalledVersion("b"), "");  // below upgrade_allowed_from: no actual release
        // The installed version 1.0 equals that of a1, so this is the release reported, although
        // a2 is newer.
        EXPECT_EQ(m->getInstalledReleaseId("a"), "a1");
        EXPECT_EQ(m->getInstalledReleaseVersion("a"), "1.0");
        EXPECT_EQ(m->getInstalledReleaseId("c"), "");
        EXPECT_EQ(m->getInstalledReleaseVersion("c"), "");
        EXPECT_EQ(m->getLatestReleaseId("a"), "a2");
        EXPECT_EQ(m->getLatestReleaseId("b"), "b2");  // equal versions: the earlier one
        EXPECT_EQ(m->getLatestReleaseId("d"), "");    // nothing above "0"
        EXPECT_EQ(m->getLatestReleaseId("zz"), "");
        EXPECT_EQ(m->findRelease("c1")->prod()->id, "c");
        EXPECT_FALSE(m->findRelease("zz"));
        EXPECT_EQ(m->findProduct("b")->id, "b");
        EXPECT_FALSE(m->findProduct("zz"));

        m->selectRelease("a", "a2");
        m->selectRelease("b", "b1");
        // Selecting in one product leaves the choice in another alone. The ids come in the order
        // of the release list.
        EXPECT_EQ(m->getSelectedReleaseIds(), (std::vector<std::string>{"a2", "b1"}));
        EXPECT_TRUE(m->isProductSelected("a"));
        expect_error([&] { m->selectRelease("zz", "a1"); }, "There is no product with ID zz", 2, 1, 1, 2);
        // An unknown product is detected before anything is changed, so the selection is as it
        // was.
        EXPECT_EQ(m->getSelectedReleaseIds(), (std::vector<std::string>{"a2", "b1"}));
        expect_error([&] { m->selectRelease("a", "b1"); }, "There is no release with ID b1 in a", 2, 1, 1, 2);
        // Here the product is known but has no such release. The selection within a is cleared
        // before the search, so a2 is lost although the call fails, while b1 in the other product
        // stays.
        EXPECT_EQ(m->getSelectedReleaseIds(), std::vector<std::string>{"b1"});
        EXPECT_FALSE(m->isProductSelected("a"));
        m->deselectProduct("b");
        EXPECT_TRUE(m->getSelectedReleaseIds().empty());

        // An empty product id: every product takes part.
        m->releases[3]->id = "a1";  // b's second release now shares a1's id
        // Without a product id the search covers the whole list and does not stop at the first
        // match: a1 and the release renamed above are both selected.
        m->selectRelease("", "a1");
        EXPECT_EQ(m->getSelectedReleaseIds(), (std::vector<std::string>{"a1", "a1"}));
        m->deselectAll();
        EXPECT_TRUE(m->getSelectedReleaseIds().empty());
        expect_error([&] { m->selectRelease("", "none"); }, "There is no release with ID none in ", 2, 1, 1, 2);

        // Removing by reference.
        boost::shared_ptr<Release> c1 = m->findRelease("c1");
        // The shared pointer c1 keeps the release alive after it leaves the list. The second call
        // therefore passes a live reference that the list no longer holds, which is a different
        // case from the expired one below.
        m->removeRelease(c1);
        EXPECT_FALSE(m->findRelease("c1"));
        const size_t left = m->releases.size();
        m->removeRelease(c1);  // no longer listed
        EXPECT_EQ(m->releases.size(), left);
        boost::weak_ptr<Release> expired;
        {
            // The block ends the life of the release at once, so the weak reference taken from it
            // is expired by the time it is passed on.
            boost::shared_ptr<Release> gone(new Release(m->releases[0]->prod(), "g", "g", "1", "1"));
            expired = gone;
        }
        m->removeRelease(expired);  // an expired reference changes nothing
        EXPECT_EQ(m->releases.size(), left);
    });
}

// Records every call of a walk.
class Recorder : public BuildManager::Visitor {
public:
    // An entry is a letter, the id or config, and a blank: R and L for entering and leaving a
    // release, A for an add-on, B for a build. One string thus records both the calls and their
    // order.
    void visitRelease(boost::shared_ptr<Release> r) override { calls += "R:" + r->id + " "; }
    void leaveRelease(boost::shared_ptr<Release> r) override { calls += "L:" + r->id + " "; }
    void visitAddon(const Addon* a) override { calls += "A:" + a->id + " "; }
    void visitBuild(const Build* b) override { calls += "B:" + b->config + " "; }
    std::string calls;
};

TEST_F(CatalogueFiles, WalkOrder) {
    put("empty.inf3", "<vendors/>");
    Recorder nothing;
    // With nothing in the catalogue, no method of the visitor is called. The temporary manager
    // lives until the walk is over.
    load("empty.inf3")->accept(nothing);
    EXPECT_EQ(nothing.calls, "");

    put("p.inf3", product_xml(release_xml("r1", "1.0",
                                          "<build os_name=\"L\" os_vendor=\"V\" os_version=\"1\" os_arch=\"a\""
                                          " config=\"x\"/><build os_name=\"L\" os_vendor=\"V\" os_version=\"1\""
                                          " os_arch=\"a\" config=\"y\"/>") +
                              release_xml("r2", "2.0")));
    put("ad.inf3", "<addon><release id=\"ad\"><compatibility_info><compatible product_id=\"p\" from_version=\"1\""
                   " to_version=\"2\"/></compatibility_info></release></addon>");
    put("root.inf3", vendors_xml({{"p", "p.inf3"}}, "<addon id=\"ad\" reference=\"ad.inf3\"/>"));
    std::unique_ptr<BuildManager> m = load("root.inf3");
    Recorder r;
    // No status is calculated before the walk, so a visitor must not count on it. The builds for
    // "L" are visited as well: the walk does not filter by system.
    m->accept(r);
    // The builds come between entering and leaving their release, in file order, and add-ons
    // follow after the last release.
    EXPECT_EQ(r.calls, "R:r1 B:x B:y L:r1 R:r2 B:b.inf3 L:r2 A:ad ");
}

// ---------------------------------------------------------------------------
// The compatibility check.

TEST_F(CatalogueStatus, CompatibilityCheck) {
    auto product = [](const std::string& p, const std::string& releases) {
        return "<product id=\"" + p + "\"><keypackages><keypackage>" + p + "-core</keypackage></keypackages>" +
               releases + "</product>";
    };
    // The ordinary build is kept in front because a release without builds is dropped on loading,
    // and the recommendation with it.
    auto best = [](const std::string& records) {
        return std::string(debian_build) + "<compatibility_info>" + records + "</compatibility_info>";
    };
    // Several versions may be recommended for one product, and selecting one of them is enough to
    // avoid a notice.
    auto with = [](const std::string& p, const std::vector<std::string>& versions) {
        std::string text = "<best_with product_id=\"" + p + "\">";
        for (const auto& v : versions) text += "<version>" + v + "</version>";
        return text + "</best_with>";
    };
    // The select list is applied in order after the status is calculated. The last three texts are
    // compared in full, so an empty one means that nothing may be reported.
    struct Case {
        const char* what;
        std::string a_releases;  // product A ("Alpha")
        std::string b_releases;  // product B ("Beta")
        std::string a_incompatible, b_incompatible;
        std::string installed;
        std::vector<std::pair<std::string, std::string>> select;
        std::string errors;
        std::string warnings;
        std::string info;  // "product version: [other recommended selected]..."
    };
    // The product that declares the conflict is named first, so a conflict declared on both sides
    // gives two different lines.
    const std::string err_ab = formatted("err_incompatible_products", "a name", "b name");
    const std::string err_ba = formatted("err_incompatible_products", "b name", "a name");
    // Of the versions 1.5, 1:0.5 and 2.0-3 the greatest is 1:0.5, as the epoch before the colon
    // outweighs the rest. The warning shows it in full, the record as 0.5. A recommendation of 0.0
    // gives no notice, nor does one that stands in a release not selected. A selected release that
    // is already installed takes no part, so the conflict declared against a1 is not reported.
    const Case cases[] = {
        {"nothing selected", release_xml("a1", "1.0"), release_xml("b1", "1.0"), "<incompatible_with prod_id=\"b\"/>",
         "", "", {}, "", "", ""},
        {"A declares B", release_xml("a1", "1.0"), release_xml("b1", "1.0"), "<incompatible_with prod_id=\"b\"/>", "",
         "", {{"a", "a1"}, {"b", "b1"}}, err_ab, "", ""},
        {"both declare", release_xml("a1", "1.0"), release_xml("b1", "1.0"), "<incompatible_with prod_id=\"b\"/>",
         "<incompatible_with prod_id=\"a\"/>", "", {{"a", "a1"}, {"b", "b1"}}, err_ab + "\n" + err_ba, "", ""},
        {"installed release takes no part", release_xml("a1", "1.0"), release_xml("b1", "1.0"), "",
         "<incompatible_with prod_id=\"a\"/>", installed("a-core", "1.0"), {{"a", "a1"}, {"b", "b1"}}, "", "", ""},
        {"recommended version selected", release_xml("a1", "1.0", best(with("b", {"2.0", "1.0"}))),
         release_xml("b1", "1.0"), "", "", "", {{"a", "a1"}, {"b", "b1"}}, "", "", ""},
        {"greatest recommendation named", release_xml("a1", "1.0", best(with("b", {"1.5", "1:0.5", "2.0-3"}))),
         release_xml("b1", "1.0"), "", "", "", {{"a", "a1"}, {"b", "b1"}}, "",
         "\nN a1 works better with b name 1:0.5, but N b1 was selected", "a 1.0: [b b name 0.5 1.0]"},
        {"only 0.0 recommended", release_xml("a1", "1.0", best(with("b", {"0.0"}))), release_xml("b1", "1.0"), "", "",
         "", {{"a", "a1"}, {"b", "b1"}}, "", "", ""},
        {"link on another release of A only", release_xml("a1", "1.0") + release_xml("a2", "2.0", best(with("b", {"3"}))),
         release_xml("b1", "1.0"), "", "", "", {{"a", "a1"}, {"b", "b1"}}, "", "", ""},
        {"two notices, one record per product",
         release_xml("a1", "1.0", best(with("b", {"3.0"}) + with("c", {"4.0"}))), release_xml("b1", "1.0"), "", "",
         "", {{"a", "a1"}, {"b", "b1"}, {"c", "c1"}}, "",
         "\nN a1 works better with b name 3.0, but N b1 was selected\nN a1 works better with c name 4.0, but N c1 was "
         "selected",
         "a 1.0: [b b name 3.0 1.0] [c c name 4.0 1.0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("a.inf3", product("a", c.a_releases));
        put("b.inf3", product("b", c.b_releases));
        put("c.inf3", product("c", release_xml("c1", "1.0")));
        put("products.inf3",
            vendors_xml({{"a", "a.inf3", c.a_incompatible}, {"b", "b.inf3", c.b_incompatible}, {"c", "c.inf3"}}));
        with_installed(c.installed, [&](Repository& repository) {
            std::unique_ptr<BuildManager> m = load();
            m->calculateReleasesStatus(&repository);
            for (const auto& s : c.select) m->selectRelease(s.first, s.second);
            // The checker gets plain pointers to the manager and the repository. Being declared
            // after them, it is destroyed first.
            ReleasesCompatibilityChecker checker(m.get(), &repository);
            m->accept(checker);
            // Errors are joined by newlines without one in front, whereas the warnings text begins
            // with a newline.
            EXPECT_EQ(checker.getErrors(), c.errors);
            EXPECT_EQ(checker.isError(), !c.errors.empty());
            EXPECT_EQ(checker.getWarnings(), c.warnings);
            EXPECT_EQ(checker.isWarning(), !c.warnings.empty());
            // Flattens the records to one line of text for the comparison: the product and version
            // that recommend, then a bracket for each recommended product with its id, name,
            // recommended version and selected version.
            std::string info;
            for (const BestWithInfo& i : checker.getBestWithInfo()) {
                info += i.product_id + " " + i.version + ":";
                for (const auto& item : i.items)
                    info += " [" + item.product_id + " " + item.product_name + " " + item.recommended_version + " " +
                            item.selected_version + "]";
            }
            EXPECT_EQ(info, c.info);
            // Two releases of one product are never compared.
            EXPECT_THROW(checker.isBestWith(*m->releases[0], *m->releases[0]), error);
        });
    }
}

}  // namespace

}  // namespace build_manager_test
}  // namespace
