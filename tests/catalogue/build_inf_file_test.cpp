// The build description reader over small descriptions: each row gives the
// members read, or the exact failure with its classification, and whether
// the failure names the file as a section failure.
#include "catalogue/build_inf_file.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/saved_args.h"
#include "common/error.h"
#include "common/log.h"
#include "packages/package.h"
#include "tests/support/test_support.h"
#include "tests/system/options_fixture.h"
#include "tests/support/tree_paths.h"
#include "updates/self_upgrade.h"

namespace {
namespace build_inf_file_test {

namespace {

typedef BuildInfFile R;
typedef std::vector<std::string> strings;
const std::string config = "torvi/builds/debian-12.inf3";

// How constructing the record ends: a normal return, an error, a tinybind::err, or
// NeedSelfUpgrade. run_row has one branch for each.
enum outcome_t { ok, fails, tinybind_fails, needs_upgrade };

// One table row. The members are filled by position, also through the FAILS and TB_FAILS macros,
// so their order here must match both macros.
struct Row {
    const char* file;  // under the data directory; empty for an empty path
    outcome_t outcome;
    // The failure's message; "<path>" and "<config>" stand for the two
    // names, and a '*' for any text (the line of an internal error).
    std::string text;
    // In the order e_class, e_rep, e_sys, e_supp. Compared for the outcome "fails" alone.
    int cls[4];
    // Called when the record was read and "ok" was expected; it may be empty. Its second argument
    // is the log text written while this record was read.
    std::function<void(const R&, const std::string& log)> check;
};

std::string data(const std::string& name) {
    return std::string(QV_TEST_DATA_DIR) + "/" + name;
}

// Each loop searches from the start again after a replacement, so a path that itself held "<path>"
// would keep it running forever. The path goes in first, which means a "<config>" inside it would
// be replaced as well.
std::string fill(std::string text, const std::string& path) {
    for (size_t at; (at = text.find("<path>")) != std::string::npos;) text.replace(at, 6, path);
    for (size_t at; (at = text.find("<config>")) != std::string::npos;) text.replace(at, 8, config);
    return text;
}

// The first '*' is the wildcard and a later one counts as a plain character. Without a star the
// texts must be equal.
bool matches(const std::string& actual, const std::string& expected) {
    const size_t star = expected.find('*');
    if (star == std::string::npos) return actual == expected;
    const std::string head = expected.substr(0, star), tail = expected.substr(star + 1);
    // The length test keeps head and tail from sharing characters: for "ab*bc" the text "abc" has
    // 3 characters against the 4 needed, so it fails although it starts with "ab" and ends with
    // "bc".
    return actual.size() >= head.size() + tail.size() && actual.compare(0, head.size(), head) == 0 &&
           actual.compare(actual.size() - tail.size(), tail.size(), tail) == 0;
}

// A failure of that row as text, or empty when the row behaved. Runs in
// this process or in an isolated child.
std::string run_row(const Row& row, const std::string& path) {
    // The pending log grows from row to row within one process. Its length before the read marks
    // where this row's own lines start.
    const size_t logged = Log::pending.str().size();
    try {
        // The constructor does the whole reading, so the failures handled below come out of this
        // line.
        R record(path, config);
        const std::string log = Log::pending.str().substr(logged);
        std::string problem;
        // Reaching this point means nothing was thrown, which is wrong for a row that expects a
        // failure; its check is then skipped.
        if (row.outcome != ok)
            problem = "read without failure";
        else if (row.check)
            row.check(record, log);
        // The check reads packages through raw pointers held by the record, so it has to run
        // before this call.
        deleteHandedOn(record);
        return problem;
    } catch (const error& e) {
        if (row.outcome != fails) return "unexpected error: " + e.message();
        // Error messages end with a newline that the table leaves out. It is added before
        // matching, so after a '*' the tail includes it too.
        const std::string expected = fill(row.text, path) + "\n";
        if (!matches(e.message(), expected)) return "error text\n  got:  " + e.message() + "  want: " + expected;
        // On a mismatch the four numbers are returned as one run of digits, for example "1113" for
        // 1, 1, 1, 3.
        if (e.e_class != row.cls[0] || e.e_rep != row.cls[1] || e.e_sys != row.cls[2] || e.e_supp != row.cls[3])
            return "classification " + std::to_string(e.e_class) + std::to_string(e.e_rep) +
                   std::to_string(e.e_sys) + std::to_string(e.e_supp);
    } catch (const tinybind::err& e) {
        if (row.outcome != tinybind_fails) return "unexpected tinybind::err: " + e.text;
        // This text is compared exactly, with no added newline and no wildcard, and the code must
        // be 1.
        if (e.code != 1 || e.text != fill(row.text, path)) return "tinybind text\n  got:  " + e.text;
    } catch (const SelfUpgrade::NeedSelfUpgrade&) {
        if (row.outcome != needs_upgrade) return "unexpected NeedSelfUpgrade";
    }
    // Reached when the expected exception came with the expected details. An empty string is the
    // sign of success for both callers.
    return "";
}

// Supplies the Row members after the file name. The nullptr becomes an empty std::function, as
// there is no record to check after a failure.
#define FAILS(text, a, b, c, d) fails, text, {a, b, c, d}, nullptr
// The zeros merely fill the place of cls, since run_row does not compare a classification for this
// outcome.
#define TB_FAILS(text) tinybind_fails, text, {0, 0, 0, 0}, nullptr

// Ends the message of failures raised inside the section readers. Rows without it expect a failure
// from before or after that step, so moving a check across that border changes the expected text.
const std::string suffix = ". Error while parse <path>";
// The star stands for the line number, so edits to the reader do not break the rows. With the
// suffix added, the text after the number is still compared.
const std::string internal = "An internal error occured in velocamp, rev.300417 BuildInfFile, line *";

// Gives the line back when it is found and a "missing" text otherwise. Comparing the result with
// the line therefore names the absent line in the test output, where a plain true or false would
// not.
std::string logline(const std::string& log, const std::string& line) {
    return log.find(line) != std::string::npos ? line : "missing from the log: " + line;
}

// Compares the record read from full.xml section by section. The ASSERT lines guard the indexing
// and pointers after them and leave this function at once, so later sections go unchecked when one
// of them fails.
void check_full(const R& r, const std::string& log) {
    EXPECT_EQ(r.config_name, config);
    EXPECT_EQ(r.os.os_name, "Linux");
    EXPECT_EQ(r.os.os_vendor, "Debian");
    EXPECT_EQ(r.os.os_version, "12");
    EXPECT_EQ(r.os.os_release_name, "bookworm");
    EXPECT_EQ(r.os.os_arch, "x86_64");
    EXPECT_EQ(r.os.environment, "");
    EXPECT_EQ(r.os.jx_template_prefix, "pre-");
    EXPECT_EQ(r.os.jx_template_suffix, "-suf");
    EXPECT_EQ(r.os.apt_repository, "http://deb.example/");
    EXPECT_EQ(r.os.apt_source, "main");
    EXPECT_TRUE(r.os.repodata);
    EXPECT_EQ(r.os.deprecated, "soon");
    EXPECT_EQ(r.os.yum_source, "http://yum.example/");
    EXPECT_EQ(r.os.yum_minimal_version, "3.2");
    EXPECT_EQ(r.build.dir, "torvi/dist");
    EXPECT_EQ(r.build.headers_file, "hdr.cache");

    EXPECT_EQ(r.product.id, "torvi");
    // A key package section without names stays as an empty inner list and is not dropped, so the
    // positions of the sections are preserved.
    EXPECT_EQ(r.product.keypackages, (std::vector<strings>{{"torvi-core", "torvi-web"}, {}}));
    EXPECT_EQ(r.product.upgrade_codes, (strings{"U1", "U2"}));
    EXPECT_EQ(r.product.product_codes, (strings{"P1", "P2"}));
    EXPECT_EQ(r.product.release_id, "r10");
    EXPECT_EQ(r.product.release_name, "Torvi 10");
    EXPECT_EQ(r.product.release_version, "10.0");
    EXPECT_EQ(r.product.upgrade_allowed_from, "9.0");
    EXPECT_EQ(r.product.parameters_file, "params.xml");

    // Components in document order, the include in its place; boot-only is
    // dropped, the second "core" kept.
    strings names;
    // Names are compared as one list, which pins order and duplicates together. The indexes used
    // below follow from it: 0 is the first "core", 1 the include, 2 "web", 3 "ports", 4 the second
    // "core".
    for (const auto& c : r.components) names.push_back(c->name);
    EXPECT_EQ(names, (strings{"core", "dummy_component_name_for_include", "web", "ports", "core"}));
    ASSERT_EQ(r.components.size(), 5u);
    const R::component_t& core = *r.components[0];
    EXPECT_EQ(core.description, "core (description empty)");
    EXPECT_EQ(core.environment, "dedicated");
    EXPECT_FALSE(core.legacy);
    EXPECT_FALSE(core.is_component_1);
    // Each entry splits its names into positive and negative ones, and either side may be empty:
    // the second entry has nothing but the negative "legacy-core".
    ASSERT_EQ(core.keypackages.size(), 2u);
    EXPECT_EQ(core.keypackages[0].positive, strings{"core"});
    EXPECT_EQ(core.keypackages[0].negative, strings{"old-core"});
    EXPECT_EQ(core.keypackages[1].positive, strings{});
    EXPECT_EQ(core.keypackages[1].negative, strings{"legacy-core"});
    // An empty name is kept as an entry, so code that walks this list has to expect one.
    EXPECT_EQ(core.expackages, (strings{"ex1", ""}));
    EXPECT_EQ(core.rmpackages, strings{"rm1"});
    EXPECT_EQ(core.jx_templates, strings{"tpl"});
    EXPECT_EQ(core.hardwired_with, strings{"web"});
    // "radio1" is the name of the first group checked below, so a requirement may name a group as
    // well as a component.
    EXPECT_EQ(core.requires, (strings{"db", "radio1"}));
    // The outer key is the port and the inner map goes from option to value.
    EXPECT_EQ(core.ports_options, (R::options_map_t{{"www/a", {{"X", "on"}}}}));
    ASSERT_EQ(core.bootstrapper_packages.size(), 2u);
    EXPECT_EQ(core.bootstrapper_packages[1]->getFileName(), "boot2-1.0-1.deb");
    // Bootstrapper packages carry the same type as the component's ordinary ones, 'b'. Update
    // packages get 'u' and third-party ones 't'.
    EXPECT_EQ(core.bootstrapper_packages[1]->getType(), 'b');
    // This points into the parsed XML and is used after the constructor has returned, so the
    // document must live as long as the record.
    ASSERT_NE(core.bootstrapper, nullptr);
    EXPECT_EQ(core.bootstrapper->ValueStr(), "bootstrapper");
    EXPECT_NE(core.bootstrapper->FirstChildElement("action"), nullptr);
    ASSERT_EQ(core.packages.size(), 2u);
    EXPECT_EQ(core.packages[0]->getFileName(), "core-1.0-1.x86_64.rpm");
    EXPECT_EQ(core.packages[0]->getType(), 'b');
    ASSERT_NE(core.settings, nullptr);
    EXPECT_EQ(tinybind::getAttribute(core.settings, "id"), "second");

    const R::component_t& include = *r.components[1];
    // For an include entry the description holds the name of the included config, not a text for
    // the user.
    EXPECT_EQ(include.description, "more.inf3");
    const R::component_t& web = *r.components[2];
    EXPECT_TRUE(web.is_component_1);
    EXPECT_TRUE(web.legacy);
    EXPECT_EQ(web.jx_templates, strings{"web-tpl"});
    EXPECT_EQ(web.bootstrapper, nullptr);
    // Missing names do not fail here: the entry appears under an empty port with an empty option
    // and value.
    EXPECT_EQ(r.components[3]->ports_options, (R::options_map_t{{"www/b", {{"Y", "off"}}}, {"", {{"", ""}}}}));
    // The second "core" is a separate entry with its own description and is not merged into the
    // first, so a lookup by name can meet two.
    EXPECT_EQ(r.components[4]->description, "Core again");

    ASSERT_EQ(r.installation_types.size(), 2u);
    EXPECT_EQ(r.installation_types[0].name, "Typical");
    EXPECT_EQ(r.installation_types[0].description, "Typical set");
    EXPECT_EQ(r.installation_types[0].component_names, (strings{"core", "web"}));
    // An installation type may have an empty name, and its components are still recorded.
    EXPECT_EQ(r.installation_types[1].name, "");
    EXPECT_EQ(r.installation_types[1].component_names, strings{"ports"});

    ASSERT_EQ(r.groups.size(), 3u);
    const R::group_t& radio = r.groups[0];
    EXPECT_TRUE(radio.radio);
    EXPECT_EQ(radio.name, "radio1");
    EXPECT_EQ(radio.description, "Choose one");
    EXPECT_EQ(radio.default_member, "web");
    EXPECT_EQ(radio.members, (strings{"core", "web", "ports"}));
    // Separate from the list of rules, because an empty list has two meanings: the second group
    // has the flag set with no rules, the third has no flag.
    EXPECT_TRUE(radio.has_switch_rules);
    // Pairs keep their order, and the second half may be empty, as for "web".
    EXPECT_EQ(radio.switch_rules,
              (std::vector<std::pair<std::string, std::string>>{{"core", "web"}, {"web", ""}}));
    const R::group_t& plain = r.groups[1];
    EXPECT_FALSE(plain.radio);
    EXPECT_TRUE(plain.has_switch_rules);
    EXPECT_TRUE(plain.switch_rules.empty());
    // Groups nest to any depth checked here through subgroups: the second group holds one, which
    // in turn holds "level3". Each level is asserted before it is indexed.
    ASSERT_EQ(plain.subgroups.size(), 1u);
    ASSERT_EQ(plain.subgroups[0].subgroups.size(), 1u);
    EXPECT_EQ(plain.subgroups[0].subgroups[0].name, "level3");
    EXPECT_EQ(plain.subgroups[0].subgroups[0].members, strings{"deep"});
    EXPECT_FALSE(r.groups[2].has_switch_rules);
    EXPECT_TRUE(r.groups[2].members.empty());

    // KiB in 64 bits: 2 TiB and the largest figure that fits.
    EXPECT_EQ(r.diskspace, (std::map<std::string, std::int64_t>{{"/usr", 5120},
                                                                {"/var", 20480},
                                                                {"/big", 2147483648LL},
                                                                {"/top", 9223372036854774784LL},
                                                                {"/tmp", 512000},
                                                                {"/none", 0},
                                                                {"/neg", -3072}}));

    EXPECT_EQ(r.updates.dir, "updates");
    EXPECT_EQ(r.updates.headers_file, "u.cache");
    ASSERT_EQ(r.update_packages.size(), 1u);
    EXPECT_EQ(r.update_packages[0]->getFileName(), "up-2.0-1.deb");
    EXPECT_EQ(r.update_packages[0]->getType(), 'u');
    EXPECT_EQ(r.package_options,
              (R::options_map_t{{"www/port", {{"A", "2"}}}, {"www/twice", {{"new", "2"}}}}));
    EXPECT_EQ(r.thirdparty.dir, "3rd");
    EXPECT_EQ(r.thirdparty.headers_file, "");
    ASSERT_EQ(r.thirdparty_packages.size(), 1u);
    EXPECT_EQ(r.thirdparty_packages[0]->getType(), 't');
    // A plain list, not a set: the repeated "r1" stays twice.
    EXPECT_EQ(r.removable_packages, (strings{"r1", "r1"}));
    EXPECT_EQ(r.force_remove_packages, (strings{"f1", ""}));
    EXPECT_EQ(r.preferred_packages, strings{"p1"});
    // Not a FreeBSD build: the ports section is not read.
    EXPECT_TRUE(r.ports_archives.empty());
    EXPECT_EQ(r.ports_date, "");

    EXPECT_EQ(logline(log, "Warning: component boot-only have no build or keypackages, ignore.\n"),
              "Warning: component boot-only have no build or keypackages, ignore.\n");
    // The newline in front pins the number to the start of its line, so "12 build packages added"
    // would not pass for 2.
    EXPECT_EQ(logline(log, "\n2 build packages added\n"), "\n2 build packages added\n");
    // A debug line, which is why Descriptions raises Log::file_level before it runs the rows.
    EXPECT_EQ(logline(log, "DEBUG: release r10 have facilities for install/update and use yum.\n"),
              "DEBUG: release r10 have facilities for install/update and use yum.\n");
    // This warning tells of a product section that was cut short. Its absence shows the section
    // was read to the end.
    EXPECT_EQ(log.find("Warning: There is some error"), std::string::npos);
}

// A description with one component and hardly anything else. Missing optional sections must leave
// empty members and a log line, not an exception.
void check_minimal(const R& r, const std::string& log) {
    EXPECT_EQ(r.os.environment, "qz");
    EXPECT_FALSE(r.os.repodata);
    EXPECT_EQ(r.product.id, "");
    EXPECT_TRUE(r.product.keypackages.empty());
    EXPECT_EQ(r.product.release_id, "");
    EXPECT_TRUE(r.groups.empty());
    EXPECT_TRUE(r.installation_types.empty());
    EXPECT_TRUE(r.diskspace.empty());
    EXPECT_TRUE(r.update_packages.empty());
    EXPECT_TRUE(r.ports_archives.empty());  // "freebsd" is not "FreeBSD"
    ASSERT_EQ(r.components.size(), 1u);
    EXPECT_EQ(r.components[0]->packages.size(), 1u);
    // The texts must match to the letter, including that some end with a full stop and others do
    // not.
    for (const char* line :
         {"Warning: There is some error during read optional config section 'product': There is no child "
          "element 'product' in tag 'build'\n",
          "Warning: no 'diskspace' section in config\n", "No updates section in this build\n",
          "No thirdparty section in this build\n", "No removers section in this build.\n",
          "No force remove packages list in this build.\n", "No preferrers section in this build.\n"})
        EXPECT_EQ(logline(log, line), line);
}

// Built on each call, so the table can use suffix and internal, which are set before the tests
// run. Rows follow the order of the reader's steps, from opening the file to the ports archives.
std::vector<Row> rows() {
    return {
        {"full.xml", ok, "", {}, check_full},
        {"minimal.xml", ok, "", {}, check_minimal},
        // Steps 2 to 10: no file name appended.
        {"", FAILS("The 'config' build attribute is empty.", 1, 1, 1, 3)},
        {"missing.xml", FAILS("Syntax error in file <path>:\nFile <path> not exists", 1, 1, 1, 3)},
        {"broken.xml", FAILS("Syntax error in file <path>:\nError reading end tag.", 1, 1, 1, 3)},
        {"comment_only.xml", FAILS("An XML root element was not found in the file <path>", 1, 1, 1, 3)},
        {"builds_root.xml", FAILS("The root element is named incorrectly in the file <path>", 1, 1, 1, 3)},
        {"no_os_arch.xml", FAILS("The attribute os_arch was not found.", 1, 1, 1, 3)},
        {"no_build_dir.xml", FAILS("The attribute build_dir was not found.", 1, 1, 1, 3)},
        {"yum_no_minimal.xml", FAILS("The attribute minimal_version was not found.", 1, 1, 1, 3)},
        // The product section is optional: warnings only, what was read stays.
        {"no_product.xml", ok, "", {},
         [](const R& r, const std::string&) { EXPECT_FALSE(r.os.repodata); }},
        {"product_no_release.xml", ok, "", {},
         [](const R& r, const std::string& log) {
             EXPECT_FALSE(r.os.repodata);
             EXPECT_EQ(r.product.id, "torvi");
             // What came before the missing release stays in the record, including the empty
             // second section. The release fields keep their empty defaults.
             EXPECT_EQ(r.product.keypackages, (std::vector<strings>{{"k1"}, {}}));
             EXPECT_EQ(r.product.release_id, "");
             const std::string line = "Warning: There is some error during read optional config section "
                                      "'product': There is no child element 'release' in tag 'product'\n";
             EXPECT_EQ(logline(log, line), line);
         }},
        {"product_empty_keypackage.xml", ok, "", {},
         [](const R& r, const std::string& log) {
             EXPECT_EQ(r.product.id, "torvi");
             // Unlike the row above, the key packages are empty: an error inside the list discards
             // it, while the id read earlier stays.
             EXPECT_TRUE(r.product.keypackages.empty());
             EXPECT_EQ(r.product.release_id, "");
             // The text stops after the row number, so the column is left open; logline looks for
             // a part of the log and does not need the whole line.
             const std::string line = "section 'product': Text node not found in element 'keypackage' (row:1 ";
             EXPECT_EQ(logline(log, line), line);
         }},
        // Section readers (step 11): the file name is appended.
        {"all_dropped.xml", FAILS("The list of product components was not found in the file <config>" + suffix, 1, 1,
                                  1, 3)},
        {"include_only.xml", ok, "", {},
         [](const R& r, const std::string&) {
             // An include alone counts as a component list, although it brings no packages itself.
             // all_dropped.xml, left with no entry, fails instead.
             ASSERT_EQ(r.components.size(), 1u);
             EXPECT_EQ(r.components[0]->description, "next.inf3");
         }},
        {"include_no_config.xml", FAILS("The attribute config was not found." + suffix, 1, 1, 1, 3)},
        {"no_description.xml", FAILS("The attribute description was not found." + suffix, 1, 1, 1, 3)},
        {"empty_keypackages.xml",
         FAILS("The list of key packages of the component acomp is empty." + suffix, 1, 1, 1, 3)},
        {"keypackage_no_name.xml", FAILS("The attribute name was not found." + suffix, 1, 1, 1, 3)},
        {"jxtemplate_no_name.xml", FAILS("The attribute name was not found." + suffix, 1, 1, 1, 3)},
        {"bad_package.xml", FAILS("Unable to create package object from file b.tar" + suffix, 0, 0, 0, 0)},
        {"diskspace_no_value.xml", FAILS("The attribute value was not found." + suffix, 1, 1, 1, 3)},
        {"diskspace_over_kib.xml",
         FAILS("Syntax error in file <path>:\ndirectory_use '/usr': the value '9007199254740992M' is out of range" +
                   suffix,
               1, 1, 1, 3)},
        {"diskspace_over_int64.xml",
         FAILS("Syntax error in file <path>:\ndirectory_use '/var': the value '-99999999999999999999' is out of "
               "range" + suffix,
               1, 1, 1, 3)},
        {"updates_no_name.xml", FAILS("The attribute name was not found." + suffix, 1, 1, 1, 3)},
        {"updates_no_dir.xml", FAILS("The attribute updates_dir was not found." + suffix, 1, 1, 1, 3)},
        {"updates_empty_file.xml", FAILS("Unable to create package object from file " + suffix, 0, 0, 0, 0)},
        {"option_no_value.xml", FAILS("The attribute value was not found." + suffix, 1, 1, 1, 3)},
        {"thirdparty_no_file.xml",
         FAILS("There is an error in Quorvance Products Installer's configuration file." + suffix, 1, 1, 1, 3)},
        {"removable_no_name.xml", FAILS("The attribute name was not found." + suffix, 1, 1, 1, 3)},
        {"preferred_no_name.xml", FAILS("The attribute name was not found." + suffix, 1, 1, 1, 3)},
        {"type_no_component.xml", FAILS(internal + suffix, 3, 1, 1, 3)},
        {"type_cdata_empty.xml", FAILS(internal + suffix, 3, 1, 1, 3)},
        {"type_empty_component.xml", TB_FAILS("Text node not found in element 'component' (row:3 col:3)")},
        {"type_mixed_component.xml", TB_FAILS("There is not only text node in element 'component' (row:1 col:310)")},
        {"group_member_no_name.xml", TB_FAILS("There is no attribute 'name' in element component (row:4 col:3)")},
        // FreeBSD ports: read after the sections, so no file name appended.
        {"freebsd_ports_file.xml", ok, "", {},
         [](const R& r, const std::string& log) {
             // The deprecated attribute still fills the archive list, with one entry and no date.
             // The reader warns about it and goes on.
             EXPECT_EQ(r.ports_archives, strings{"ports-old.tgz"});
             EXPECT_EQ(r.ports_date, "");
             const std::string line = "Warning: deprecated attribute in build tag: 'ports_file'\n";
             EXPECT_EQ(logline(log, line), line);
         }},
        {"freebsd_no_archive.xml", FAILS("The list of ports archives was not found in file <config>", 1, 1, 1, 3)},
        {"freebsd_empty_filename.xml", ok, "", {},
         [](const R& r, const std::string&) {
             // An archive with an empty file name is accepted and counts as one entry. It differs
             // from having no archive, which fails in the row above.
             EXPECT_EQ(r.ports_archives, strings{""});
             EXPECT_EQ(r.ports_date, "2011-02-03");
         }},
        // Packages of a ports build are port origins, built by the ports
        // back-end from that directory of the ports tree.
        {"freebsd_port_origins.xml", ok, "", {},
         [](const R& r, const std::string&) {
             ASSERT_EQ(r.components.size(), 1u);
             const std::vector<Package*>& packages = r.components[0]->packages;
             ASSERT_EQ(packages.size(), 2u);
             // The two arrays run in parallel with the packages, so a new port needs an entry in
             // both and a higher loop bound.
             const char* const files[] = {"kestro/torvi", "www/p5-torvi+ssl"};
             const char* const versions[] = {"10.0-1", "1.2"};
             for (size_t i = 0; i < 2; ++i) {
                 // The cast proves which back-end built the object; the base class pointer alone
                 // would not show it.
                 EXPECT_NE(dynamic_cast<PkgPackage*>(packages[i]), nullptr) << files[i];
                 EXPECT_EQ(packages[i]->getFileName(), files[i]);
                 EXPECT_EQ(packages[i]->getVersion()->toString(), versions[i]);
                 EXPECT_EQ(packages[i]->getType(), 'b');
             }
             // The name is "torvi" while the file name remains the whole origin, "kestro/torvi".
             // Code that needs the directory must therefore use the file name.
             EXPECT_STREQ(packages[0]->getName().c_str(), "torvi");
             EXPECT_EQ(r.ports_archives, strings{"torvi-ports.tgz"});
         }},
        {"freebsd_bad_origin.xml", FAILS("Unable to create package object from file kestro/../../etc" + suffix, 0, 0,
                                         0, 0)},
        {"freebsd_no_ports.xml", ok, "", {},
         [](const R& r, const std::string&) { EXPECT_TRUE(r.ports_archives.empty()); }},
    };
}

} // namespace

// Runs the whole table in this process, so rows share the log and other static state. run_row cuts
// out its own part of the log for that reason.
TEST(BuildInfFile, Descriptions) {
    // The level is global to the process and is put back after the loop, so other tests do not
    // inherit the debug output.
    const int saved_level = Log::file_level;
    Log::file_level = 3;  // the debug lines are checked too
    for (const Row& row : rows()) {
        // The row without a file must pass a truly empty path. Sent through data() it would become
        // the data directory followed by a slash, and another error would be tested.
        const std::string path = *row.file ? data(row.file) : std::string();
        // The checks report their own failures directly, and the trace adds the row's file to
        // them.
        SCOPED_TRACE(row.file);
        EXPECT_EQ(run_row(row, path), "") << row.file;
    }
    Log::file_level = saved_level;

    // The self-upgrade check saw the wrongly named root before it failed.
    EXPECT_EQ(SelfUpgrade::required_binary_name, "seen");
}

// Rows whose outcome depends on the options, each in an isolated child
// with an empty home; the fixture is copied into the child's private /tmp.
TEST(BuildInfFile, InstallerRequirement) {
    // The cases below write to /tmp and change the saved arguments, which is meant to happen in a
    // child and not in this process.
    SKIP_UNLESS_ISOLATED();
    struct Case {
        const char* file;
        std::vector<std::string> args;
        outcome_t outcome;
    } cases[] = {
        {"required_newer.xml", {}, needs_upgrade},
        {"required_newer.xml", {"--disable-self-upgrade"}, ok},
        {"required_equal.xml", {}, ok},
        {"required_equal.xml", {"--disable-self-upgrade"}, ok},
        // The check runs before the root's name is checked.
        {"builds_root_newer.xml", {}, needs_upgrade},
    };
    for (const Case& c : cases) {
        // Read in the parent; the child gets the text through the capture and writes its own copy.
        const std::string text = testsupport::read_file(data(c.file));
        int status = optest::run_with_home([&] {
            optest::Args args(c.args);
            // Must come before run_row: the record's constructor makes the self-upgrade check, and
            // --disable-self-upgrade turns required_newer.xml from needs_upgrade to ok.
            save_arguments(args.argc(), args.argv());
            const std::string path = std::string("/tmp/") + c.file;
            testsupport::write_file(path, text);
            // The text and classification stay empty because no case here expects an error. The
            // check is used by the "ok" cases.
            Row row{c.file, c.outcome, "", {}, [](const R& r, const std::string&) {
                        EXPECT_EQ(r.components.size(), 1u);
                    }};
            const std::string problem = run_row(row, path);
            // The reason is reported first, since CHILD_ASSERT on the next line tests merely that
            // there is none.
            if (!problem.empty()) ADD_FAILURE() << problem;
            CHILD_ASSERT(problem.empty());
        });
        // The parent judges the child by this status, and the message names the file and the
        // number of options to tell apart cases that share a file.
        EXPECT_EQ(status, 0) << c.file << " with " << c.args.size() << " options";
    }
}

}  // namespace build_inf_file_test
}  // namespace
#undef FAILS
#undef TB_FAILS
