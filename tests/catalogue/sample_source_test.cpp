// The sample update source that the build writes, read as a local
// directory and over loopback HTTP, and hostile catalogue references.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <set>

#include "catalogue/addon.h"
#include "catalogue/build.h"
#include "catalogue/build_inf_file.h"
#include "catalogue/build_manager.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "catalogue/releases_compatibility_checker.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "sources/download_url.h"
#include "sources/file_fetcher.h"
#include "system/opsys.h"
#include "tests/sources/fixture.h"
#include "tests/support/tree_paths.h"

namespace {
namespace sample_source_test {

namespace {

// Set by the build, and used without a trailing slash: list_files() returns paths that begin with
// one, and the source URLs add their own.
const std::string sample = QV_SAMPLE_SOURCE_DIR;

// Makes a path one shell word, with spaces and wildcards taken literally. The path itself must not
// contain a single quote.
std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

// Every file below `dir`, relative to it.
void list_files(const std::string& dir, const std::string& rel, std::set<std::string>& out) {
    // `rel` is empty or starts with a slash, so results look like "/torvi/torvi.inf3". Directories
    // are walked but not listed, and one that cannot be opened adds nothing, so callers that need
    // files must check that some were found.
    DIR* d = ::opendir((dir + rel).c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // Without this the walk would enter the same directory again and again.
        if (name == "." || name == "..") continue;
        struct stat st;
        const std::string path = rel + "/" + name;
        // stat follows symbolic links, so a link to a directory is walked like a directory.
        // Entries that cannot be examined are left out.
        if (::stat((dir + path).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            list_files(dir, path, out);
        else
            out.insert(path);
    }
    ::closedir(d);
}

// Runs one set of catalogue checks through any fetcher, so the directory and the HTTP source are
// held to the same expectations. The server, the served directory and the download target come
// from the NetTest fixture.
class SampleSource : public NetTest {
protected:
    void check_catalogue(FileFetcher& fetcher) {
        BuildManager m(&fetcher, "");
        // The ids are joined in catalogue order, and the checks below index releases[0] and
        // releases[2] on the strength of it. Reordering the sample's products breaks them as well
        // as this text.
        std::string ids;
        for (const auto& r : m.releases) ids += r->id + " ";
        EXPECT_EQ(ids, "torvi-10.0 torvi-10.1 loomsmith-5.0 dorvel-2.0 ");
        // ASSERT and not EXPECT, because the next lines index both entries.
        ASSERT_EQ(m.addons.size(), 2u);
        EXPECT_EQ(m.addons[0]->id, "torvi-extras-1.0");
        EXPECT_FALSE(m.addons[0]->lazy);
        EXPECT_EQ(m.addons[1]->id, "torvi-ondemand-1.0");
        EXPECT_TRUE(m.addons[1]->lazy);
        EXPECT_EQ(m.releases[0]->prod()->incompatible_with, std::vector<std::string>{"dorvel"});
        EXPECT_EQ(m.releases[2]->best_with.count("torvi"), 1u);
        // Each product's icons lie beside its product file, as PNG images.
        const std::string base = fetcher.getSources().front();
        EXPECT_EQ(m.releases[0]->prod()->active_icon, base + "torvi/icons/torvi-active.png");
        for (const auto& r : m.releases) {
            const Product& p = *r->prod();
            for (const std::string* icon : {&p.active_icon, &p.disabled_icon}) {
                SCOPED_TRACE(*icon);
                // rfind with position 0 matches at the start only, so this is a prefix test: for
                // product torvi the icon must begin with the source's base followed by
                // "torvi/icons/torvi-".
                ASSERT_EQ(icon->rfind(base + p.id + "/icons/" + p.id + "-", 0), 0u);
                std::string bytes;
                // The icon location is already complete: a file path for a local source, otherwise
                // an address that is downloaded directly and not through the fetcher.
                if (fetcher.getMainSource().isLocal()) {
                    bytes = testsupport::read_file(*icon);
                } else {
                    const DownloadUrl got(*icon);
                    EXPECT_EQ(got.status, 200);
                    bytes.assign(got.begin(), got.end());
                }
                // These eight bytes are the PNG signature. An empty or short file gives a shorter
                // substring and so fails the comparison.
                EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
            }
        }

        // Every build description of the catalogue reads, with its packages.
        std::vector<boost::shared_ptr<Build>> builds;
        // Gathers the builds of releases and addons in one list, so that both kinds go through the
        // same file checks.
        for (const auto& r : m.releases) builds.insert(builds.end(), r->builds.begin(), r->builds.end());
        for (const auto& a : m.addons) builds.insert(builds.end(), a->builds.begin(), a->builds.end());
        EXPECT_EQ(builds.size(), 14u);
        // Every system the catalogue format knows has a build of Torvi.
        std::set<std::string> systems;
        // The set folds repeated systems into one entry, so several builds for one system do not
        // disturb the comparison.
        for (const auto& b : m.releases[0]->builds) systems.insert(b->os_vendor + " " + b->os_version);
        EXPECT_EQ(systems, (std::set<std::string>{"CentOS 7", "Debian 12", "FreeBSD 7", "RedHat el4", "SuSE 15"}));
        for (const auto& b : builds) {
            SCOPED_TRACE(b->config);
            // The file's own system must agree with the one the catalogue gives for it. Names
            // inside the description are relative to its directory, so the lookups below keep
            // `config` up to its last slash: "a/b.inf3" gives "a/", and a name without a slash
            // gives an empty base.
            BuildInfFile d(fetcher.getFile(b->config, ""), b->config);
            EXPECT_EQ(d.os.os_vendor, b->os_vendor);
            EXPECT_EQ(d.os.os_version, b->os_version);
            EXPECT_FALSE(d.components.empty());
            for (const auto& patches : b->patches)
                EXPECT_EQ(testsupport::read_file(fetcher.getFile(patches, "")).find("<patches/>") != std::string::npos,
                          true);
            // Each package a component names is in its directory with that digest.
            const std::string base = b->config.substr(0, b->config.rfind('/') + 1);
            // A port names its origin: the ports archives hold it.
            for (const auto& c : d.components)
                for (const Package* p : c->packages)
                    if (!dynamic_cast<const PkgPackage*>(p))
                        fetcher.getFile(base + d.build.dir + "/" + p->getFileName(), p->getMD5String());
            for (const std::string& archive : d.ports_archives) {
                // The listing has one path per line. The patterns searched in it end in a newline,
                // so they match the end of a path and not a longer name that merely begins alike.
                const std::string listing =
                    testsupport::shell("tar tzf " + quoted(fetcher.getFile(base + d.build.dir + "/" + archive, "")));
                for (const auto& c : d.components)
                    for (const Package* p : c->packages)
                        EXPECT_NE(listing.find("/ports/" + p->getFileName() + "/Makefile\n"), std::string::npos)
                            << p->getFileName();
                EXPECT_NE(listing.find("/local/etc/supfile.templ\n"), std::string::npos) << listing;
            }
            // A ports build brings the system's ports collection too.
            if (!d.ports_archives.empty()) {
                const std::string listing = testsupport::shell(
                    "tar tzf " + quoted(fetcher.getFile(base + d.updates.dir + "/ports.tgz", "")));
                // The archive must start with the ports/ directory itself; the next check finds
                // the top Makefile as a whole line, not one of a deeper directory.
                EXPECT_EQ(listing.rfind("ports/", 0), 0u) << listing;
                EXPECT_NE(listing.find("\nports/Makefile\n"), std::string::npos) << listing;
            }
            // The headers name every package of the directory.
            for (const BuildInfFile::dir_t* dir : {&d.build, &d.updates, &d.thirdparty}) {
                // A ports build's directories hold its ports archives only.
                if (dir->dir.empty() || (!d.ports_archives.empty() && dir->headers_file.empty())) continue;
                const std::string headers = fetcher.getFile(base + dir->dir + "/" + dir->headers_file, "");
                std::string text = testsupport::shell("gzip -dc " + quoted(headers));
                // The stream reads from the buffer of `text`, which must stay alive and unchanged
                // until fclose below.
                FILE* f = fmemopen(&text[0], text.size(), "r");
                int line = 0;
                int records = 0;
                // Blank space between records is skipped here. The first other character is pushed
                // back, so that createFromCache() sees the record from its beginning; at the end
                // of the text the loop stops without asking for one more record.
                for (int c; (c = std::fgetc(f)) != EOF;) {
                    if (std::isspace(c)) continue;
                    std::ungetc(c, f);
                    std::unique_ptr<Package> p(Package::createFromCache(f, &line));
                    // Passing the record's MD5 ties the headers to the package files: the fetch
                    // needs both the file and a matching digest.
                    fetcher.getFile(base + dir->dir + "/" + p->getFileName(), p->getMD5String());
                    ++records;
                }
                std::fclose(f);
                // A headers file that unpacks to nothing would skip the loop and pass unnoticed.
                EXPECT_GT(records, 0) << headers;
            }
            // Comes last, because the loops above reach the packages through plain pointers held
            // by the components of `d`.
            deleteHandedOn(d);
        }
    }
};

TEST_F(SampleSource, AsDirectoryAndOverHttp) {
    FileFetcher local(SourceUrl(sample + "/"), target);
    check_catalogue(local);

    // The same tree served over loopback HTTP, downloaded into the target.
    ::rmdir(served.c_str());
    // The symbolic link takes the place of the fixture's served directory. rmdir removes only an
    // empty directory, so nothing may be served before this point; otherwise the name is still
    // taken and symlink fails.
    ASSERT_EQ(::symlink(sample.c_str(), served.c_str()), 0);
    FileFetcher network(SourceUrl(http().base() + "files/"), target);
    check_catalogue(network);
    // A single request per file shows that the catalogue is downloaded once, however often it is
    // used during the checks.
    EXPECT_EQ(requests("/files/products.inf3"), 1);
    EXPECT_EQ(requests("/files/torvi/torvi.inf3"), 1);
    EXPECT_EQ(testsupport::read_file(target + "/addons/ondemand.inf3"),
              testsupport::read_file(sample + "/addons/ondemand.inf3"));
}

TEST_F(SampleSource, CompatibilityOfTheSampleProducts) {
    const int status = testsupport::run_in_child([&] {
        Opsys::override_os_name = "Linux";
        Opsys::override_os_vendor = "Debian";
        Opsys::override_os_version = "12";
        Opsys::override_os_arch = "x86_64";
        FileFetcher local(SourceUrl(sample + "/"), target);
        BuildManager m(&local, "");
        Repository repository;
        // The repository is empty, so nothing is installed and a release stays if it has a build
        // for Debian 12. The status must be calculated before the removal, since a release queried
        // earlier raises an error. All four releases remain.
        m.calculateReleasesStatus(&repository);
        m.removeNotActualReleases();
        CHILD_ASSERT(m.releases.size() == 4);
        CHILD_ASSERT(m.getLatestReleaseId("torvi") == "torvi-10.1");
        // Torvi 10.1 is chosen and not 10.0, because Loomsmith is best with 10.0: that yields the
        // warning. Dorvel is on Torvi's list of incompatible products, which yields the error.
        m.selectRelease("torvi", "torvi-10.1");
        m.selectRelease("loomsmith", "loomsmith-5.0");
        m.selectRelease("dorvel", "dorvel-2.0");
        ReleasesCompatibilityChecker checker(&m, &repository);
        m.accept(checker);
        EXPECT_EQ(checker.getErrors(), testsupport::formatted("err_incompatible_products", "Torvi", "Dorvel"));
        EXPECT_EQ(checker.getWarnings(), "\nLoomsmith 5.0 works better with Torvi 10.0, but Torvi 10.1 was selected");
        CHILD_ASSERT(checker.getBestWithInfo().size() == 1);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(SampleSource, PackagesAndSignedRepository) {
    // Every package installs below the sample directory only. rpm opens
    // (and makes) the database in the home even to list a package file:
    // the listings get a home of their own, not the machine's.
    testsupport::TempDir rpmHome;
    std::set<std::string> files;
    list_files(sample, "", files);
    int packages = 0;
    for (const std::string& f : files) {
        std::string listing;
        int status = 0;
        // The size test comes first because size() - 4 would wrap around for a shorter name. Files
        // of neither kind are skipped and not counted.
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".deb") == 0)
            listing = testsupport::shell("dpkg-deb --fsys-tarfile " + quoted(sample + f) + " | tar -t", &status);
        else if (f.size() > 4 && f.compare(f.size() - 4, 4, ".rpm") == 0)
            listing = testsupport::shell("HOME=" + quoted(rpmHome.path()) + " rpm -qlp " + quoted(sample + f) +
                                             " 2>/dev/null",
                                         &status);
        else
            continue;
        ++packages;
        EXPECT_EQ(status, 0) << f;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            // tar prints "./opt/..." where rpm prints "/opt/...". Dropping the dot gives both the
            // same form, and "./" becomes "/", which the next line lets through as a parent
            // directory.
            if (line.compare(0, 2, "./") == 0) line.erase(0, 1);
            if (line == "/" || line == "/opt/" || line == "/opt") continue;
            EXPECT_EQ(line.rfind("/opt/quorvance-sample", 0), 0u) << f << ": " << line;
        }
    }
    // Keeps the test from passing on a missing or nearly empty sample tree, where the loop would
    // have nothing to check.
    EXPECT_GT(packages, 30);

    // The apt repository's release file is signed by the key published beside it.
    testsupport::TempDir keyring;
    const std::string repo = sample + "/debian/quorvance-bookworm/";
    int status = 0;
    // gpgv wants a binary keyring, so the published key is converted first. The steps are joined
    // with &&, so status 0 needs all of them: the conversion, the inline signature of InRelease
    // and the detached Release.gpg over Release.
    testsupport::shell("gpg --dearmor < " + quoted(repo + "quorvance-sample-archive.asc") + " > " +
                           quoted(keyring.file("k.gpg")) + " && gpgv --keyring " + quoted(keyring.file("k.gpg")) +
                           " " + quoted(repo + "InRelease") + " 2>/dev/null && gpgv --keyring " +
                           quoted(keyring.file("k.gpg")) + " " + quoted(repo + "Release.gpg") + " " +
                           quoted(repo + "Release") + " 2>/dev/null",
                       &status);
    EXPECT_EQ(status, 0);
    const std::string release = testsupport::read_file(repo + "Release");
    EXPECT_NE(release.find(" Packages.gz\n"), std::string::npos);
    EXPECT_EQ(release.find("Trusted"), std::string::npos);
}

// Catalogue references are names below the source: a hostile one is
// refused by the fetcher and writes nothing outside the target directory.
TEST_F(SampleSource, HostileReferencesWriteNothingOutside) {
    // The target is a subdirectory of its own, so that a file written one level above it would
    // still lie below `root`, where the listing at the end finds it.
    const std::string inner = root.path() + "/inner";
    ::mkdir(inner.c_str(), 0755);
    // The file really exists and could be served, so the failure expected below comes from
    // refusing the name and not from a missing file.
    serve("outside.inf3", "<product id=\"x\"/>");
    ::mkdir((served + "/cat").c_str(), 0755);
    // The forms are a direct step up, an absolute path and a path that goes down before it climbs.
    // From cat/, "a/../../outside.inf3" ends at the same file as "../outside.inf3".
    for (const char* reference : {"../outside.inf3", "/etc/passwd", "a/../../outside.inf3"}) {
        SCOPED_TRACE(reference);
        serve("cat/products.inf3", "<vendors><vendor><products><product id=\"x\" reference=\"" + std::string(reference) +
                                       "\"/></products></vendor></vendors>");
        FileFetcher fetcher(SourceUrl(http().base() + "files/cat/"), inner);
        try {
            // The constructor reads the catalogue and follows its references, so the error must
            // come from here. ADD_FAILURE throws nothing by default, so the catch below does not
            // hide it.
            BuildManager m(&fetcher, "");
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.message(), testsupport::formatted("err_fetch_name", reference) + "\n");
        }
        std::set<std::string> written;
        list_files(root.path(), "", written);
        for (const std::string& f : written)
            EXPECT_TRUE(f.compare(0, 7, "/inner/") == 0 || f.compare(0, 8, "/served/") == 0) << f;
        // The name is refused before anything is sent: the server has seen no request for the
        // outer file.
        EXPECT_EQ(requests("/files/outside.inf3"), 0);
    }
}

}  // namespace

}  // namespace sample_source_test
}  // namespace
