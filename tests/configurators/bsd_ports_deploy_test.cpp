// Deployment of ports archives into the ports tree, with real tar and find
// and archives built by the tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include "common/log.h"
#include "configurators/bsd_ports_configurator.h"
#include "messages/messages.h"
#include "system/options.h"
#include "system/utils.h"
#include "tests/configurators/ports_fixture.h"
#include "tests/sources/servers.h"
#include "tests/support/test_support.h"

namespace {
namespace bsd_ports_deploy_test {

using ports::Objects;
using ports::PortsTree;
using ports::Standins;

namespace {

using testsupport::contains;

using testsupport::present;

using testsupport::mkdirs;

// A gzip tar archive of the files given (path -> content) at `archive`.
void make_archive(const std::string& archive, const std::map<std::string, std::string>& files) {
    // Writes the files below a temporary directory and packs that directory with tar, so the map's
    // keys become paths relative to the archive's root. A key such as "tvx/ports/Makefile" puts
    // the ports directory one level below the top.
    testsupport::TempDir src;
    for (const auto& f : files) {
        const std::string path = src.file(f.first);
        // The text before the last slash is the parent directory, which has to exist before the
        // file can be written.
        mkdirs(path.substr(0, path.rfind('/')));
        testsupport::write_file(path, f.second);
    }
    int status = 0;
    testsupport::shell("tar czf " + shell_quote(archive) + " -C " + shell_quote(src.path()) + " .", &status);
    // ASSERT_EQ returns from this helper only. The calling test records the failure but goes on
    // with whatever tar left at the archive path.
    ASSERT_EQ(status, 0);
}

// The extraction directories left in the tree.
std::vector<std::string> extract_dirs(const std::string& dir) {
    // Cuts the output of ls into lines and keeps the names that begin with the 18 characters of
    // the prefix. The -a option matters only for hidden names, and the entries "." and ".." drop
    // out at the comparison.
    std::vector<std::string> found;
    const std::string out = testsupport::shell("ls -a " + shell_quote(dir));
    std::string::size_type start = 0;
    while (start < out.size()) {
        const std::string::size_type end = out.find('\n', start);
        // On a last line without a newline, end is npos. The count is then larger than what is
        // left, and substr stops at the end of the text.
        const std::string name = out.substr(start, end - start);
        if (name.compare(0, 18, "tmp_extract_ports_") == 0) found.push_back(name);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return found;
}

// Adds a place for the test archives to the common fixture. gtest builds a new fixture object for
// each test, so names such as broken.tgz can be used again without meeting the file of another
// test.
class PortsDeploy : public ports::ConfiguratorTest {
protected:
    testsupport::TempDir archives;
};

} // namespace

// The search for the ports directory looks at the archive's top and inside the directories there,
// no deeper: "ports" and "tvx/ports" are found, while "a/b/ports" lies two levels down and gives
// an error.
TEST_F(PortsDeploy, FindsThePortsDirectoryAtTheTopOrOneLevelBelow) {
    struct Case {
        const char* prefix;
        bool found;
    } const cases[] = {{"ports", true}, {"tvx/ports", true}, {"a/b/ports", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        // Each case gets its own tree. With a shared one, the Makefile merged by the first case
        // could satisfy the checks of the second even if nothing had been extracted.
        PortsTree fresh(standins, false);
        configurator->portsdir = fresh.dir;
        // The flag becomes "1" or "0", so both successful cases use p1.tgz. tar czf writes the
        // file anew, so the second case doesn't see the content of the first.
        const std::string archive = archives.file(std::string("p") + std::to_string(c.found) + ".tgz");
        make_archive(archive, {{std::string(c.prefix) + "/Makefile", "new\n"},
                               {std::string(c.prefix) + "/www/a/Makefile", "a\n"}});
        std::string tmpdir;
        if (c.found) {
            configurator->extractPortsArchive(archive, tmpdir);
            EXPECT_EQ(testsupport::read_file(fresh.path("Makefile")), "new\n");
            EXPECT_EQ(testsupport::read_file(fresh.path("www/a/Makefile")), "a\n");
            const std::string log = ports::takeLog();
            EXPECT_TRUE(contains(log, "Extracting of " + archive + " takes ")) << log;
            EXPECT_TRUE(contains(log, "Total time of extracting and moving is ")) << log;
        } else {
            // The archive itself unpacks well here, and the failure comes from the search
            // afterwards. That is why the extraction directory exists although the call throws.
            testsupport::expect_error([&] { configurator->extractPortsArchive(archive, tmpdir); },
                                      testsupport::formatted("err_unpack_noports", archive), 1, 1, 1, 3);
            EXPECT_TRUE(contains(ports::takeLog(), "Can't find ports directory in extracted archive: "));
        }
        // The directory is known to the caller either way and stays.
        EXPECT_EQ(tmpdir.compare(0, fresh.dir.size() + 19, fresh.dir + "/tmp_extract_ports_"), 0) << tmpdir;
        EXPECT_TRUE(present(tmpdir));
    }
}

// Three rules of merging are checked together. A category is merged, so kestro/old survives. A
// port is replaced as a unit, so kestro/torvi loses files the archive doesn't have. A top file is
// overwritten only if the archive brings one, so INDEX-7 changes and UPDATING doesn't.
TEST_F(PortsDeploy, MergesCategoriesReplacesPortsAndTopFiles) {
    tree.port("kestro/old");
    tree.port("kestro/torvi");
    testsupport::write_file(tree.path("kestro/torvi/pkg-plist"), "old plist\n");
    tree.port("www/apache");
    testsupport::write_file(tree.path("INDEX-7"), "old index\n");
    testsupport::write_file(tree.path("UPDATING"), "old updating\n");

    const std::string archive = archives.file("kestro.tgz");
    // The ports directory sits beside tvx/local here. Only what is below ports may reach the tree,
    // and make.conf has to remain in the extraction directory.
    make_archive(archive, {{"tvx/ports/Makefile", "SUBDIR += kestro www\n"},
                           {"tvx/ports/INDEX-7", "new index\n"},
                           {"tvx/ports/kestro/torvi/Makefile", "PORTNAME= torvi\n"},
                           {"tvx/ports/kestro/new/Makefile", "PORTNAME= new\n"},
                           {"tvx/local/etc/make.conf", "# template\n"}});
    std::string tmpdir;
    configurator->extractPortsArchive(archive, tmpdir);

    EXPECT_EQ(testsupport::read_file(tree.path("Makefile")), "SUBDIR += kestro www\n");
    EXPECT_EQ(testsupport::read_file(tree.path("INDEX-7")), "new index\n");
    EXPECT_EQ(testsupport::read_file(tree.path("UPDATING")), "old updating\n");
    EXPECT_TRUE(present(tree.path("kestro/old/Makefile")));
    EXPECT_TRUE(present(tree.path("www/apache/Makefile")));
    EXPECT_EQ(testsupport::read_file(tree.path("kestro/torvi/Makefile")), "PORTNAME= torvi\n");
    // The old pkg-plist is absent from the archive. If the new port were copied over the old one,
    // this file would survive and mix two versions of the port.
    EXPECT_FALSE(present(tree.path("kestro/torvi/pkg-plist")));
    EXPECT_TRUE(present(tree.path("kestro/new/Makefile")));
    // What remains of the archive stays for the templates.
    EXPECT_EQ(testsupport::read_file(tmpdir + "/tvx/local/etc/make.conf"), "# template\n");
    // One directory is expected, the one reported in tmpdir. A second would mean that the call had
    // left another behind.
    EXPECT_EQ(extract_dirs(tree.dir).size(), 1u);
}

// Errors come at three stages: before anything is unpacked (missing or empty file), during
// unpacking (broken file), and after the move into the tree (no top Makefile). The stage decides
// whether an extraction directory and moved files remain.
TEST_F(PortsDeploy, ExtractionErrors) {
    const std::string missing = archives.file("missing.tgz");
    const std::string empty = archives.file("empty.tgz");
    const std::string broken = archives.file("broken.tgz");
    const std::string bare = archives.file("bare.tgz");
    testsupport::write_file(empty, "");
    testsupport::write_file(broken, "this is no archive");
    make_archive(bare, {{"ports/www/a/Makefile", "a\n"}});
    std::string tmpdir;
    testsupport::expect_error([&] { configurator->extractPortsArchive(missing, tmpdir); },
                              testsupport::formatted("err_no_portbal", missing), 4, 2, 1, 2);
    testsupport::expect_error([&] { configurator->extractPortsArchive(empty, tmpdir); },
                              testsupport::formatted("err_empty_portbal", empty), 4, 1, 1, 2);
    // A missing and an empty archive are rejected before the extraction directory is made, so the
    // out parameter is still untouched and the tree has nothing to clean up.
    EXPECT_TRUE(tmpdir.empty());
    EXPECT_TRUE(extract_dirs(tree.dir).empty());
    // The error text goes on after the formatted line, so it can't be compared as a whole, and the
    // fields are checked by hand.
    try {
        configurator->extractPortsArchive(broken, tmpdir);
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // message begins with this text. Any other message gives npos.
        EXPECT_EQ(e.message().rfind(testsupport::formatted("err_unpack_ports", broken) + "\n", 0), 0u) << e.message();
        EXPECT_EQ(e.e_class, 4);
    }
    // Here the directory was made before tar failed. The caller gets its name in spite of the
    // exception and is the one who can remove it.
    EXPECT_FALSE(tmpdir.empty());
    EXPECT_TRUE(present(tmpdir));

    // A tree without its Makefile afterwards.
    PortsTree bareTree(standins, false);
    configurator->portsdir = bareTree.dir;
    testsupport::expect_error([&] { configurator->extractPortsArchive(bare, tmpdir); },
                              testsupport::formatted("err_ports_makefile", bareTree.dir), 1, 1, 1, 3);
    // The Makefile is looked for after the move, and the move isn't undone: the port from the
    // archive is already in the tree when the error is thrown.
    EXPECT_TRUE(present(bareTree.path("www/a/Makefile")));
}

// Covers the merge into the fixture's tree and the date line appended to UPDATING. The mark is
// written only when the installed archive is the one named in build_ports_tarball.
TEST_F(PortsDeploy, SystemArchiveMergedWithDateMarks) {
    // An empty archive name means there is nothing to install. The call returns without an error
    // and without a single log line.
    configurator->installSystemPorts("");
    EXPECT_EQ(ports::takeLog(), "");

    const std::string archive = archives.file("ports.tgz");
    make_archive(archive, {{"ports/Makefile", "new\n"}, {"ports/UPDATING", "fresh\n"}});
    configurator->build_ports_tarball = archive;
    run.sources.portsDate = "2026.01.01";
    configurator->installSystemPorts(archive);
    // After a merge the extraction directory is kept and its name is stored in this field. When
    // the tree is replaced as a whole, the field stays empty.
    EXPECT_TRUE(present(configurator->system_ports_tmpdir));
    EXPECT_EQ(testsupport::read_file(tree.path("UPDATING")), "fresh\n\nVC_EXTRACTED_PORTS_DATE: 2026.01.01\n");
    const std::string log = ports::takeLog();
    EXPECT_TRUE(contains(log, "Extract system ports archive from file " + archive + "\n"));
    EXPECT_TRUE(contains(log, Messages::get("deploying_sysports") + "\n"));
    EXPECT_TRUE(contains(log, Messages::get("process_done") + "\n"));
    // A local archive is never removed.
    EXPECT_TRUE(present(archive));

    // An archive without UPDATING keeps the tree's: the marks collect and
    // the last one counts.
    make_archive(archive, {{"ports/Makefile", "new\n"}});
    // The configurator already exists when the date changes, and the new date still shows up in
    // the next mark. It therefore can't have been fixed when the configurator was made.
    run.sources.portsDate = "2026.02.02";
    configurator->installSystemPorts(archive);
    EXPECT_EQ(testsupport::read_file(tree.path("UPDATING")),
              "fresh\n\nVC_EXTRACTED_PORTS_DATE: 2026.01.01\n\nVC_EXTRACTED_PORTS_DATE: 2026.02.02\n");
    // UPDATING now holds two marks, 2026.01.01 and 2026.02.02, and readFileValue returns the one
    // written last.
    EXPECT_EQ(configurator->readFileValue(), "2026.02.02");

    // Another archive leaves no mark.
    const std::string other = archives.file("other.tgz");
    make_archive(other, {{"ports/Makefile", "other\n"}});
    // This path differs from build_ports_tarball, so the tree gets the new Makefile but no third
    // mark, and the value read back is still that of the archive before.
    configurator->installSystemPorts(other);
    EXPECT_EQ(configurator->readFileValue(), "2026.02.02");
    EXPECT_EQ(testsupport::read_file(tree.path("Makefile")), "other\n");
}

// A tree whose directory is named "ports" takes another path: the archive replaces it completely
// instead of being merged. In return, each failure tried here must leave the old tree untouched.
TEST_F(PortsDeploy, SystemArchiveReplacesATreeNamedPortsWholeOrNotAtAll) {
    testsupport::TempDir root;
    // The space in the name checks that paths are quoted in the shell commands run on this
    // directory.
    const std::string usr = root.file("usr dir");
    const std::string portsdir = usr + "/ports";
    // This empty directory marks the old tree. It must survive each failed install and be gone
    // after the successful one.
    mkdirs(portsdir + "/www/old");
    testsupport::write_file(portsdir + "/Makefile", "old\n");
    configurator->portsdir = portsdir;

    // Broken, empty, without a tree or without its Makefile: the old tree
    // stays as it was and nothing is left beside it.
    const std::string broken = archives.file("broken.tgz");
    const std::string empty = archives.file("empty.tgz");
    const std::string noports = archives.file("noports.tgz");
    const std::string nomakefile = archives.file("nomakefile.tgz");
    testsupport::write_file(broken, "garbage");
    testsupport::write_file(empty, "");
    make_archive(noports, {{"other/Makefile", "x\n"}});
    make_archive(nomakefile, {{"ports/www/new/Makefile", "x\n"}});
    // The list covers a failure at each stage: the file is absent, empty or unreadable for tar,
    // the archive has no ports directory, or its ports directory has no Makefile. The last one
    // differs from the merge, where the files are already moved when the Makefile is missed.
    for (const std::string& bad : {broken, empty, noports, nomakefile, archives.file("absent.tgz")}) {
        SCOPED_TRACE(bad);
        try {
            configurator->installSystemPorts(bad);
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_TRUE(contains(e.message(), Messages::get("err_sysports_install") + "\n")) << e.message();
        }
        EXPECT_EQ(testsupport::read_file(portsdir + "/Makefile"), "old\n");
        EXPECT_TRUE(present(portsdir + "/www/old"));
        // With -A hidden names are listed too, so a temporary directory left beside the tree would
        // show up whatever its name.
        EXPECT_EQ(testsupport::shell("ls -A " + shell_quote(usr)), "ports\n");
    }

    const std::string good = archives.file("good.tgz");
    make_archive(good, {{"ports/Makefile", "new\n"}, {"ports/www/new/Makefile", "x\n"}});
    // Drops the lines logged by the failed installs, so that the checks below see only the
    // successful one.
    ports::takeLog();
    configurator->installSystemPorts(good);
    EXPECT_EQ(testsupport::read_file(portsdir + "/Makefile"), "new\n");
    EXPECT_TRUE(present(portsdir + "/www/new/Makefile"));
    // Replacement isn't a merge: an old category that the archive doesn't have disappears.
    EXPECT_FALSE(present(portsdir + "/www/old"));
    EXPECT_EQ(testsupport::shell("ls -A " + shell_quote(usr)), "ports\n");
    EXPECT_TRUE(configurator->system_ports_tmpdir.empty());
    const std::string log = ports::takeLog();
    EXPECT_TRUE(contains(log, "Ports dir is " + portsdir + ", exract ports archive to it directly\n")) << log;
    EXPECT_TRUE(contains(log, "Removing of " + portsdir + " takes ")) << log;
    EXPECT_TRUE(contains(log, " sec. total.\n")) << log;
}

// A system archive may also be given as a URL. It is downloaded first and then merged into the
// fixture's tree like a local file.
TEST_F(PortsDeploy, SystemArchiveFromAUrl) {
    testsupport::TempDir served;
    mkdirs(served.file("pub/ports"));
    make_archive(served.file("pub/ports/ports.tar.gz"), {{"ports/Makefile", "served\n"}});
    servers::Server server("http", served.path());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/files/pub/ports/ports.tar.gz";

    const int status = testsupport::run_isolated([&] {
      // The outer handlers turn an unexpected exception into a recorded failure that shows its
      // message, instead of letting it leave the lambda.
      try {
        // None of the three yields a usable file name with a host to fetch it from: the first has
        // no scheme, the second ends in a slash, and the last segment of the third is "..".
        for (const std::string& bad : {std::string("ports.tar.gz"), std::string("http://127.0.0.1/pub/"),
                                       std::string("http://127.0.0.1/pub/..")}) {
            SCOPED_TRACE(bad);
            try {
                configurator->installSystemPorts(bad);
                ADD_FAILURE() << "no error";
            } catch (const error& e) {
                // The whole text is compared, so the rejection must come from the check of the
                // URL. A failed download would add or show another message.
                EXPECT_EQ(e.message(),
                          Messages::get("err_sysports_install") + "\n" + Messages::get("err_bad_ports_url") + "\n");
                EXPECT_EQ(e.e_class, 2);
                EXPECT_EQ(e.e_supp, 1);
            }
        }
        configurator->installSystemPorts(url);
        EXPECT_EQ(testsupport::read_file(tree.path("Makefile")), "served\n");
        EXPECT_TRUE(contains(ports::takeLog(), Messages::get("download_file") + url + ": "));
        // The download went to a directory of its own, removed afterwards.
        EXPECT_EQ(testsupport::shell("ls -A /tmp | grep -c ports_download_"), "0\n");
        // The file isn't saved under its own name directly in /tmp, where it could meet a file of
        // another run.
        EXPECT_FALSE(present("/tmp/ports.tar.gz"));
      } catch (const error& e) {
        ADD_FAILURE() << e.message();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
    EXPECT_EQ(status, 0);
}

// Product archives are deployed again only if the list of names differs from the last one or the
// stamp is more than an hour old. The two are kept in files, the list in the current directory, so
// the rule holds between separate configurators.
TEST(PortsDeployProducts, OneHourRuleAndTheListOfArchives) {
    Standins standins;
    PortsTree tree(standins);
    // The configurators are made inside deploy, where portsdir isn't set by hand, so the
    // environment has to name the tree before the first one is made.
    setenv("PORTSDIR", tree.dir.c_str(), 1);
    Options::instance().workMode = Options::wm_command;
    testsupport::TempDir source;
    mkdirs(source.file("dist"));
    make_archive(source.file("dist/a.tgz"), {{"a/ports/kestro/torvi/Makefile", "torvi\n"},
                                             {"a/ports/Makefile", "SUBDIR += kestro\n"},
                                             {"a/local/etc/make.conf", "# a\n"}});
    // This archive brings no top Makefile. It is accepted because the tree has one by the time it
    // is checked.
    make_archive(source.file("dist/b.tgz"), {{"b/ports/kestro/sb/Makefile", "sb\n"}});
    make_archive(source.file("dist/c.tgz"), {{"ports/Makefile", "c\n"}});
    testsupport::write_file(source.file("dist/broken.tgz"), "garbage");

    const int status = testsupport::run_isolated([&] {
        testsupport::TempDir cwd;
        // The list of deployed archives is written to the current directory, so the test moves to
        // a directory of its own.
        ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
        // Makes a new configurator for each call, as a new run of the program would. It returns
        // the number of archives extracted and the log of that run; a count of 0 means the
        // deployment was skipped.
        auto deploy = [&](const std::string& names) {
            Objects run(source.path() + "/", "<ports freebsd-ports-date=\"d\">" + names + "</ports>");
            auto configurator = run.make();
            ports::takeLog();
            configurator->deployProductPorts();
            return std::make_pair(configurator->extracted_product.size(), ports::takeLog());
        };
      try {
        const std::string ab = "<archive filename=\"a.tgz\"/><archive filename=\"b.tgz\"/>";
        auto first = deploy(ab);
        EXPECT_EQ(first.first, 2u);
        EXPECT_TRUE(contains(first.second, Messages::get("deploying_prodports") + "\n"));
        EXPECT_EQ(testsupport::read_file(tree.path("kestro/torvi/Makefile")), "torvi\n");
        EXPECT_EQ(testsupport::read_file(tree.path("kestro/sb/Makefile")), "sb\n");
        // The list holds paths relative to the source, one per line in the order of deployment.
        // Order is part of the comparison, so b before a counts as another list.
        EXPECT_EQ(testsupport::read_file(cwd.file("LAST_PRODUCT_PORTS_URLS_FILE")), "dist/a.tgz\ndist/b.tgz\n");

        // Within the hour the same list is skipped.
        auto second = deploy(ab);
        EXPECT_EQ(second.first, 0u);
        EXPECT_TRUE(contains(second.second, "skip extract products ports- it was done less than 60 minutes ago\n"));

        // Another order, fewer or more archives deploy again.
        for (const std::string& names : {std::string("<archive filename=\"b.tgz\"/><archive filename=\"a.tgz\"/>"),
                                         std::string("<archive filename=\"a.tgz\"/>"),
                                         ab + "<archive filename=\"c.tgz\"/>"}) {
            SCOPED_TRACE(names);
            auto again = deploy(names);
            EXPECT_GT(again.first, 0u);
            EXPECT_FALSE(contains(again.second, "skip extract")) << again.second;
        }

        // After the hour the same list deploys again.
        struct timespec old_times[2] = {{std::time(nullptr) - 3601, 0}, {std::time(nullptr) - 3601, 0}};
        const std::string stamp = BSDPortsConfigurator::stampPath("deployProductPorts");
        ASSERT_EQ(::utimensat(AT_FDCWD, stamp.c_str(), old_times, 0), 0);
        // The list equals the stored one, so only the age of the stamp can cause this deployment.
        // With a fresh stamp the count would be 0 instead of 3.
        EXPECT_EQ(deploy(ab + "<archive filename=\"c.tgz\"/>").first, 3u);

        // A broken archive: the error names the product ports, the list
        // and the stamp stay as they were, so the next run deploys again.
        const std::string list_before = testsupport::read_file(cwd.file("LAST_PRODUCT_PORTS_URLS_FILE"));
        try {
            // This list differs from the stored one, so the hour rule doesn't skip it and the
            // broken archive is really reached.
            deploy("<archive filename=\"a.tgz\"/><archive filename=\"broken.tgz\"/>");
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.message().rfind(Messages::get("err_prodports_install") + "\n", 0), 0u) << e.message();
        }
        EXPECT_EQ(testsupport::read_file(cwd.file("LAST_PRODUCT_PORTS_URLS_FILE")), list_before);
        // A missing archive passes the fetcher's error unchanged.
        try {
            deploy("<archive filename=\"none.tgz\"/>");
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_FALSE(contains(e.message(), Messages::get("err_prodports_install"))) << e.message();
        }
      } catch (const error& e) {
        ADD_FAILURE() << e.message();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
        // Leaves the temporary directory before cwd goes out of scope at the end of the lambda.
        ASSERT_EQ(::chdir("/"), 0);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace bsd_ports_deploy_test
}  // namespace
