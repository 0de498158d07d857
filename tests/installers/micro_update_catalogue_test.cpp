// The patch catalogue reader: which patches a catalogue registers, how its
// items and permissions are read, and what a faulty catalogue does.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tinybind.h"
#include "tests/installers/micro_update_fixture.h"

namespace {
namespace micro_update_catalogue_test {

namespace {

using mutest::Env;
using mufix::catalogue;

// Each row feeds patch catalogues to a real MicroUpdateManager and states what must be left
// registered. The texts are served under numbered names, the same names are listed in the build's
// patches, and addBuild fetches and parses them in that order. The result is rendered by
// mufix::registry and compared as a whole string, so an extra patch or a lost item fails the row.
// A faulty catalogue shows in two places: in what the registry still holds and in the log text.
struct CatalogueCase {
    const char* what;
    std::vector<std::string> texts;  // served as cat/p1.xml, cat/p2.xml, ...
    std::string registry;
    std::string logged;  // a fragment of the log; empty: none asked for
};

// The arguments are pasted in unescaped, so an id or version must not hold a double quote, an
// ampersand or a less-than sign. An empty version still writes the attribute, which is how the
// "empty product version" row gets its input.
std::string product(const std::string& id, const std::string& version, const std::string& patches) {
    return "<product id=\"" + id + "\" version=\"" + version + "\">" + patches + "</product>";
}
std::string patch(const std::string& version, const std::string& items, const std::string& stamp = "ts") {
    return "<patch version=\"" + version + "\" timestamp=\"" + stamp + "\"><package>" + items + "</package></patch>";
}
// It registers as "C:touch /x". These rows only call addBuild, so they check the command as text.
const std::string shell = "<shell cmd=\"touch /x\"/>";

TEST(MicroUpdateCatalogue, Rows) {
    // Equals the id of the tree built for each row below; a product element is taken when both its
    // id and its version, 10.0, agree with that tree.
    const std::string fits = "torvi";
    // The name is relative to the catalogue's directory: listed in cat/p1.xml, f.conf registers as
    // cat/f.conf.
    const std::string file = "<file md5=\"0123456789abcdef0123456789abcdef\" name=\"f.conf\" target=\"/etc/f.conf\"/>";
    // Pruning to the highest patch version comes after a catalogue was read to its end. Patches 1
    // and 2 therefore leave 2, but both stay when a later product element stops the reading. A
    // fault likewise keeps what was registered before it: with <copy/> in patch 2, patch 1 remains
    // and patch 2 is dropped. For names, cat/../x still lies inside the source, while cat/../../x
    // climbs one level above it.
    const std::vector<CatalogueCase> cases = {
        {"first product incompatible: the second is not read",
         {catalogue(product("other", "10.0", patch("1", shell)) + product(fits, "10.0", patch("1", shell)))},
         "",
         "Skipping the patch cat/p1.xml because it is incompatible with build for Linux CentOS 5 x86_64 "
         "(b/torvi.inf3)\n"},
        {"second product incompatible: the first stays, no pruning",
         {catalogue(product(fits, "10.0", patch("1", shell) + patch("2", "")) + product(fits, "9.0", ""))},
         "torvi-10.0{1(ts)[C:touch /x] 2(ts)[]}",
         "Skipping the patch"},
        {"another version of the product", {catalogue(product(fits, "10.1", patch("1", shell)))}, "", "incompatible"},
        {"the highest patch stays", {catalogue(product(fits, "10.0", patch("1", "") + patch("2", "")))},
         "torvi-10.0{2(ts)[]}", ""},
        {"in either order", {catalogue(product(fits, "10.0", patch("2", "") + patch("1", "")))},
         "torvi-10.0{2(ts)[]}", ""},
        {"equal versions: the first stays",
         {catalogue(product(fits, "10.0", patch("2", "", "first") + patch("2", "", "second")))},
         "torvi-10.0{2(first)[]}", ""},
        {"pruning spans catalogues",
         {catalogue(product(fits, "10.0", patch("1", ""))), catalogue(product(fits, "10.0", patch("3", "")))},
         "torvi-10.0{3(ts)[]}", ""},
        {"equal versions written apart make two entries",
         {catalogue(product(fits, "10.0", patch("1", "")) + product(fits, "10.00", patch("1", "")))},
         "torvi-10.0{1(ts)[]}torvi-10.00{1(ts)[]}", ""},
        {"an empty package", {catalogue(product(fits, "10.0", patch("1", "")))}, "torvi-10.0{1(ts)[]}", ""},
        {"comments, text and both items",
         {catalogue(product(fits, "10.0", patch("1", "<!-- c -->text" + file + "<shell cmd=\"\"/>")))},
         "torvi-10.0{1(ts)[F:cat/f.conf>/etc/f.conf,C:]}", "DEBUG: parse_file_entity: f.conf\n"},
        {"create_new exactly true",
         {catalogue(product(
             fits, "10.0",
             patch("1", "<file md5=\"m\" name=\"a\" target=\"/a\" create_new=\"true\"/>"
                        "<file md5=\"m\" name=\"b\" target=\"/b\" create_new=\"TRUE\"/>")))},
         "torvi-10.0{1(ts)[F:cat/a>/a+,F:cat/b>/b]}", ""},
        {"an unsupported item with its position",
         {catalogue(product(fits, "10.0", patch("1", "") + patch("2", shell + "\n<copy/>")))},
         "torvi-10.0{1(ts)[]}",
         "Unable to process patch config: cat/p1.xml: Failed to parse the patch file at  (line 3 column 1)\n"
         "Unsupported item type: copy  (line 3 column 1)\n\n"},
        {"an empty md5",
         {catalogue(product(fits, "10.0", patch("1", "<file md5=\"\" name=\"a\" target=\"/a\"/>")))}, "",
         "parse error: attribute 'md5' is empty at  (line 2 column "},
        {"no package",
         {catalogue(product(fits, "10.0", "<patch version=\"1\"/>"))}, "",
         "An internal error occured in velocamp, rev.300417 MicroUpdateManager, line 177."},
        {"an empty patch version", {catalogue(product(fits, "10.0", patch("", "")))}, "",
         "Version is not specified."},
        {"an empty product version", {catalogue(product(fits, "", patch("1", "")))}, "",
         "Version is not specified."},
        {"a relative target",
         {catalogue(product(fits, "10.0", patch("1", "<file md5=\"m\" name=\"a\" target=\"etc/a\"/>")))}, "",
         "parse error: target 'etc/a' is not an absolute path free of '.' and '..' at  (line 2 column "},
        {"a '..' segment in the target",
         {catalogue(product(fits, "10.0", patch("1", "<file md5=\"m\" name=\"a\" target=\"/etc/../root/x\"/>")))},
         "", "parse error: target '/etc/../root/x' is not"},
        {"a '.' segment in the target",
         {catalogue(product(fits, "10.0", patch("1", "<file md5=\"m\" name=\"a\" target=\"/etc/./x\"/>")))}, "",
         "parse error: target '/etc/./x' is not"},
        {"a name that leaves the update source",
         {catalogue(product(fits, "10.0", patch("1", "<file md5=\"m\" name=\"../../x\" target=\"/x\"/>")))}, "",
         "parse error: file name 'cat/../../x' leaves the update source at  (line 2 column "},
        {"a name that stays below the source",
         {catalogue(product(fits, "10.0", patch("1", "<file md5=\"m\" name=\"../x\" target=\"/x\"/>")))},
         "torvi-10.0{1(ts)[F:cat/../x>/x]}", ""},
    };
    // The rows share one environment. Each serves its own cat/p1.xml anew, and a cat/p2.xml left
    // by an earlier row does no harm, since a build reads just the names listed in its patches.
    mutest::run([&](Env& env) {
        for (const CatalogueCase& c : cases) {
            SCOPED_TRACE(c.what);
            // The tree starts without catalogues; their names are added to the build in the loop
            // below, which must be finished before addBuild reads the list.
            mufix::ProductTree tree("torvi", "10.0", {});
            for (size_t i = 0; i < c.texts.size(); ++i) {
                // Names count from 1, so the first text becomes cat/p1.xml, the name that the
                // expected log fragments contain.
                const std::string name = "cat/p" + std::to_string(i + 1) + ".xml";
                env.serve(name, c.texts[i]);
                tree.build->patches.push_back(name);
            }
            ComponentManager components;
            const FileFetcher fetcher = env.fetcher();
            // The manager is given the addresses of the fetcher and the component tree, so both
            // are declared before it and outlive it.
            MicroUpdateManager manager(&fetcher, &components);
            // The log keeps growing from row to row. Without this mark, "Skipping the patch"
            // logged by the first row would satisfy the second one too.
            const size_t start = Log::pending.str().size();
            // No row expects an exception: these faults are logged and reading ends there, unlike
            // the document faults tested further down.
            manager.addBuild(tree.build);
            EXPECT_EQ(mufix::registry(manager), c.registry);
            const std::string log = Log::pending.str().substr(start);
            if (!c.logged.empty()) { EXPECT_NE(log.find(c.logged), std::string::npos) << log; }
            // Guards the rows that expect an empty registry, which would otherwise also pass if
            // the catalogue had not been read at all.
            EXPECT_NE(log.find("MicroUpdateManager::parseUrl: cat/p1.xml\n"), std::string::npos);
        }
    });
}

// With no directory part in the catalogue's name, the item keeps its bare name: a.conf, with
// neither a prefix nor a leading slash.
TEST(MicroUpdateCatalogue, CatalogueAtTheTopOfTheSource) {
    mutest::run([](Env& env) {
        mufix::ProductTree tree("torvi", "10.0", {"top.xml"});
        env.serve("top.xml", catalogue(product("torvi", "10.0",
                                                patch("1", "<file md5=\"m\" name=\"a.conf\" target=\"/a\"/>"))));
        ComponentManager components;
        const FileFetcher fetcher = env.fetcher();
        MicroUpdateManager manager(&fetcher, &components);
        manager.addBuild(tree.build);
        EXPECT_EQ(mufix::registry(manager), "torvi-10.0{1(ts)[F:a.conf>/a]}");
    });
}

TEST(MicroUpdateCatalogue, DocumentFaultsPassToTheCaller) {
    // The parse flag selects which exception type must arrive, and the error text is compared only
    // for the type that is not a parse error.
    struct Row {
        const char* what;
        std::string text;
        // The exact message, or empty where the message contains the served path and just a part
        // of it is compared.
        std::string error;
        bool parse;
    };
    // The last text breaks off inside the XML declaration. It is expected as a document without
    // elements, not as a parse error.
    const std::vector<Row> rows = {
        {"not well-formed", "<patches><product>", "", true},
        {"another root", "<other/>", "Root element name not match", false},
        {"cut before its first element", "<?xml version=\"1.0\" encodi", "", false},
    };
    mutest::run([&](Env& env) {
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            // The good catalogue has to come first: the check after the exception is about what
            // was registered before the bad one was reached.
            mufix::ProductTree tree("torvi", "10.0", {"cat/good.xml", "cat/bad.xml"});
            env.serve("cat/good.xml", catalogue(product("torvi", "10.0", patch("1", "") + patch("2", ""))));
            env.serve("cat/bad.xml", r.text);
            ComponentManager components;
            const FileFetcher fetcher = env.fetcher();
            MicroUpdateManager manager(&fetcher, &components);
            try {
                manager.addBuild(tree.build);
                // Reached only if addBuild returns normally. The failure does not end the row, so
                // the registry is still compared.
                ADD_FAILURE() << "no exception";
            } catch (const tinybind::parse_err&) {
                EXPECT_TRUE(r.parse);
            } catch (const tinybind::err& e) {
                // Handlers are tried in order, so a parse_err has already been taken above and
                // this one sees the remaining tinybind errors.
                EXPECT_FALSE(r.parse);
                if (r.error.empty())
                    EXPECT_TRUE(e.text.find("/cat/bad.xml holds no element: it is empty or ends before its first "
                                            "element.") != std::string::npos)
                        << e.text;
                else
                    EXPECT_EQ(e.text, r.error);
            }
            // Patch 1 is gone although the second catalogue threw, so pruning was done for the
            // good catalogue before the bad one was read.
            EXPECT_EQ(mufix::registry(manager), "torvi-10.0{2(ts)[]}");
        }
        // A catalogue that cannot be fetched is logged and given up.
        mufix::ProductTree tree("torvi", "10.0", {"cat/missing.xml"});
        ComponentManager components;
        const FileFetcher fetcher = env.fetcher();
        MicroUpdateManager manager(&fetcher, &components);
        // There is no try block here because a failed fetch must not throw: it leaves a log line
        // and an empty registry.
        manager.addBuild(tree.build);
        EXPECT_NE(mutest::logged().find("Unable to process patch config: cat/missing.xml: "), std::string::npos);
        EXPECT_EQ(mufix::registry(manager), "");
    });
}

// A row combines a permissions element with the state of the target file, because an empty element
// takes owner and mode from an existing target.
struct PermissionCase {
    const char* what;
    std::string permissions;  // the element, or "" for none
    bool target;              // an existing target 0600 owned by 1234:1235
    std::string item;         // the item in the registry's form
    std::string logged;
};

// Users and groups come from the namespace's own files.
TEST(MicroUpdateCatalogue, Permissions) {
    // A mode starts from 0644 when there is no target. In the "all bits" row, sticky and both suid
    // flags give 07000, user read and exec 0500, group write and exec 030, others write and exec
    // 03: together 07533. Only lower-case "true" and "false" change a bit, so "yes", "1" or "TRUE"
    // leave 0644. An owner that is not named stays -1. The mode 0100600 read from a target
    // includes the regular-file type bits.
    const std::vector<PermissionCase> cases = {
        {"none", "", true, "F:cat/n>T", ""},
        {"empty, from the target", "<permissions/>", true, "F:cat/n>T:1234:1235:0100600",
         "DEBUG: parse_unix_permissions: mode=0100600\n"},
        {"empty, no target", "<permissions/>", false, "F:cat/n>T:-1:-1:0644",
         "DEBUG: parse_unix_permissions: mode=0644\n"},
        {"all bits named",
         "<permissions sticky=\"true\"><user name=\"patchuser\" read=\"true\" write=\"false\" exec=\"true\" "
         "suid=\"true\"/><group name=\"patchgroup\" read=\"false\" write=\"true\" exec=\"true\" suid=\"true\"/>"
         "<others read=\"false\" write=\"true\" exec=\"true\"/></permissions>",
         false, "F:cat/n>T:4321:4322:07533", ""},
        {"other flag values leave the bits",
         "<permissions sticky=\"TRUE\"><user name=\"patchuser\" read=\"False\" write=\"yes\"/>"
         "<others read=\"1\"/></permissions>",
         false, "F:cat/n>T:4321:-1:0644", ""},
        {"the first of each element counts",
         "<permissions><group name=\"patchgroup\"/><group name=\"absent\"/><others write=\"true\"/>"
         "<others write=\"false\"/></permissions>",
         false, "F:cat/n>T:-1:4322:0646", ""},
        {"a user without a name", "<permissions><user/></permissions>", false, "",
         "Failed to parse the patch file at  (line 1 column "},
        {"an unknown user", "<permissions><user name=\"nobody-here\"/></permissions>", false, "",
         "User named 'nobody-here' is not exists in this system.\n"},
        {"an unknown group", "<permissions><group name=\"nogroup-here\"/></permissions>", false, "",
         "Group named 'nogroup-here' is not exists on this system.\n"},
    };
    mutest::run([&](Env& env) {
        // The uid 4321, the gid 4322 and the target's owner 1234:1235 all differ, so a mix-up
        // between them shows in the registry text.
        testsupport::write_file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                                               "patchuser:x:4321:4321::/nonexistent:/bin/false\n");
        testsupport::write_file("/etc/group", "root:x:0:\npatchgroup:x:4322:\n");
        // Checks the lookups alone first, so that a failure here is not mistaken for a fault in
        // reading the permissions element.
        EXPECT_EQ(MicroUpdateManager::getUserId("patchuser"), 4321);
        EXPECT_EQ(MicroUpdateManager::getGroupId("patchgroup"), 4322);
        int n = 0;
        for (const PermissionCase& c : cases) {
            SCOPED_TRACE(c.what);
            // Each row gets a path of its own, t0, t1 and so on. With a shared path, a file left
            // by an earlier row would turn a "no target" row into one with a target.
            const std::string target = env.tree + "/t" + std::to_string(n++);
            if (c.target) {
                testsupport::write_file(target, "old");
                ::chmod(target.c_str(), 0600);
                // The second row expects 1234:1235 from this call, so it cannot be judged if the
                // change of owner fails.
                CHILD_ASSERT(::chown(target.c_str(), 1234, 1235) == 0);
            }
            mufix::ProductTree tree("torvi", "10.0", {"cat/perm.xml"});
            env.serve("cat/perm.xml", "<patches><product id=\"torvi\" version=\"10.0\"><patch version=\"1\"><package>"
                                      "<file md5=\"m\" name=\"n\" target=\"" + target + "\">" + c.permissions +
                                          "</file></package></patch></product></patches>");
            ComponentManager components;
            const FileFetcher fetcher = env.fetcher();
            MicroUpdateManager manager(&fetcher, &components);
            const size_t start = Log::pending.str().size();
            manager.addBuild(tree.build);
            std::string item = c.item;
            // The T stands for the target path, which is known only at run time. It is the first
            // capital T in the expected text, so replacing the first match is enough.
            if (item.find('T') != std::string::npos) item.replace(item.find('T'), 1, target);
            // An empty item means that the failed permissions element took the patch and its
            // product entry with it.
            EXPECT_EQ(mufix::registry(manager), item.empty() ? "" : "torvi-10.0{1()[" + item + "]}");
            if (!c.logged.empty()) {
                EXPECT_NE(Log::pending.str().find(c.logged, start), std::string::npos) << Log::pending.str().substr(start);
            }
        }
    });
}

} // namespace

}  // namespace micro_update_catalogue_test
}  // namespace
