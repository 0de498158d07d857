// The update-server sources of a build and the source manager, over a small
// update source served from a directory and over loopback HTTP.
#include "catalogue/source_manager.h"

#include <gtest/gtest.h>

#include <sstream>

#include "catalogue/build.h"
#include "catalogue/build_inf_file.h"
#include "catalogue/source_torvi.h"
#include "common/error.h"
#include "common/log.h"
#include "common/tinybind.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "sources/file_fetcher.h"
#include "sources/source_directory.h"
#include "sources/source_repodata.h"
#include "sources/source_sys_deb.h"
#include "sources/source_sys_pkg.h"
#include "sources/source_sys_cache.h"
#include "sources/source_sys_rpm.h"
#include "system/opsys.h"
#include "system/utils.h"
#include "tests/sources/fixture.h"
#include "tests/sources/system_sources.h"
#include "tests/support/test_support.h"

namespace {
namespace source_manager_test {

namespace {

// The MD5 of the three bytes "abc", which is what the served alpha package holds.
const char* const md5_of_abc = "900150983cd24fb0d6963f7d28e17f72";

// One package record of a headers file. The F field is built as name-1.0-1.noarch.rpm, so a test
// that serves the package must store it under that name. The closing X line ends the record, so
// records can be joined directly or with blank lines between them.
std::string record(const std::string& name, const std::string& size, const std::string& md5) {
    return "F:" + name + "-1.0-1.noarch.rpm\nN:" + name + "\nV:1.0\nL:1\nA:noarch\nf:1\ns:" + size +
           "\nB:1\nM:" + md5 + "\nX:\n";
}

// `call` throws the internal error (3, 1, 1, 3) that names `place` (a file
// and line, "SourceManager, line 145").
template <typename F>
void expect_internal(F call, const std::string& place) {
    try {
        call();
        ADD_FAILURE() << "no error for " << place;
    } catch (const error& e) {
        EXPECT_EQ(e.message().find("An internal error occured in velocamp, rev."), 0u) << e.message();
        // An empty place accepts the error from any line, for callers that check just the kind of
        // error.
        if (!place.empty()) {
            EXPECT_NE(e.message().find(" " + place + "."), std::string::npos) << e.message();
        }
        // The four fields are packed into one decimal number, so that a single comparison covers
        // them: 3 * 1000 + 1 * 100 + 1 * 10 + 3 = 3113.
        EXPECT_EQ(e.e_class * 1000 + e.e_rep * 100 + e.e_sys * 10 + e.e_supp, 3113) << e.message();
    }
}

// `path` holds `text` gzip-compressed, under its own name.
void write_gz(const std::string& path, const std::string& text) {
    // The plain text stays beside the archive with .txt added. Both paths are quoted for the
    // shell, since one test uses a name with spaces, a quote and a command substitution; -n keeps
    // the name and time out of the gzip header.
    testsupport::write_file(path + ".txt", text);
    int status = 0;
    testsupport::shell("gzip -n -c " + shell_quote(path + ".txt") + " > " + shell_quote(path), &status);
    // A failure here returns from this helper alone; the calling test carries on.
    ASSERT_EQ(status, 0);
}

// Sets up one small update source with a build, an updates and a third-party directory, each with
// a headers file called hdr. The tests load a description through build(), then make sources from
// that build and a fetcher, either directly or through a SourceManager. The same tree can be read
// as a directory or through the HTTP server below files/.
class SourceTorviTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        testsupport::shell("mkdir -p " + shell_quote(served + "/tvx/10/dist") + " " +
                           shell_quote(served + "/tvx/10/upd") + " " + shell_quote(served + "/tvx/10/3rd"));
        // alpha has a package file behind it; zero has size 0 and no file, which matters for the
        // download test.
        write_gz(served + "/tvx/10/dist/hdr", record("alpha", "3", md5_of_abc) + "\n\n" + record("zero", "0", md5_of_abc));
        write_gz(served + "/tvx/10/upd/hdr", "  \n\t\n");
        write_gz(served + "/tvx/10/3rd/hdr", record("third", "3", md5_of_abc));
        testsupport::write_file(served + "/tvx/10/dist/alpha-1.0-1.noarch.rpm", "abc");
    }

    // A build whose description is `build_attrs` plus `body`, located at
    // `location` below the source.
    boost::shared_ptr<Build> build(const std::string& build_attrs, const std::string& body,
                                   const std::string& location = "tvx/10/build.inf3") {
        // The directory part of location becomes part of the offset of the sources made from the
        // build: tvx/10/build.inf3 puts them below tvx/10/, build.inf3 at the root of the source.
        // Calls with the same location write the same file, so the later description replaces the
        // earlier one on disk.
        const std::string path = served + "/" + location;
        testsupport::write_file(path, "<build os_name=\"FreeBSD\" os_vendor=\"FreeBSD\" os_version=\"7\" os_arch=\"i386\" environment=\"qz\" " +
                                          build_attrs + "><product id=\"torvi\"><release id=\"r10\"/></product>"
                                          "<component name=\"c\" description=\"C\"><keypackages><keypackage name=\"c\"/></keypackages></component>" +
                                          body + "</build>");
        // The build has no parent release; the release id r10 that the tests see comes from the
        // description.
        boost::shared_ptr<Build> b(new Build(boost::shared_ptr<Release>(), "FreeBSD", "FreeBSD", "7", "i386", "", "",
                                             location, ""));
        // Comes back as baseUrl in the references that getAptRepositories returns.
        b->base_dir = "http://base.example/";
        try {
            // The error text is recorded before the exception goes on, and the rethrow keeps a
            // build without its description from reaching the test.
            b->build_inf.reset(new BuildInfFile(path, location));
        } catch (const tinybind::err& e) {
            ADD_FAILURE() << "build description: " << e.text;
            throw;
        } catch (const error& e) {
            ADD_FAILURE() << "build description: " << e.message();
            throw;
        }
        return b;
    }
    // The complete case: all three kinds of source, the apt attributes and two ports archives.
    // Tests that need something to be absent call build() with less.
    boost::shared_ptr<Build> full_build() {
        return build("build_dir=\"dist\" headers_file=\"hdr\" apt_repository=\"ar\" apt_source=\"as\" os_release_name=\"el\"",
                     "<updates updates_dir=\"upd\" headers_file=\"hdr\"/><thirdparty thirdparty_dir=\"3rd\" headers_file=\"hdr\"/>"
                     "<ports><archive filename=\"a.tgz\"/><archive filename=\"b.tgz\"/></ports>");
    }
    // Gives a new fetcher on every call, so a subdirectory added to one does not show in the next.
    FileFetcher fetcher() { return FileFetcher(SourceUrl(served), target); }

    // A member of the fixture, so that it outlives the sources and managers that tests create as
    // locals and hand its address to.
    Repository repository;
};

TEST_F(SourceTorviTest, KindsReadTheirHeadersWithTheirType) {
    const boost::shared_ptr<Build> b = full_build();
    // The build directory has a class of its own, while updates and third-party share SourceTorvi
    // and are told apart by the letter 'u' or 't'.
    SourceDistTorvi dist(&repository, fetcher(), b);
    SourceTorvi updates(&repository, fetcher(), b, 'u');
    SourceTorvi third(&repository, fetcher(), b, 't');
    EXPECT_EQ(dist.fetcher.getSubdirs(), "tvx/10/dist/");
    EXPECT_EQ(updates.fetcher.getSubdirs(), "tvx/10/upd/");
    EXPECT_EQ(third.fetcher.getSubdirs(), "tvx/10/3rd/");
    EXPECT_EQ(third.directoryUrl(), served + "/tvx/10/3rd/");
    // Archive paths are put together like the offset: tvx/10/ from the location, dist/ from
    // build_dir, then the file name.
    EXPECT_EQ(dist.portsArchives, (std::vector<std::string>{"tvx/10/dist/a.tgz", "tvx/10/dist/b.tgz"}));
    std::ostringstream id;
    updates.putId(id);
    // The id joins the kind letter and the release id, so 'u' and r10 give TorviSource_u_r10. The
    // log line for a dropped source uses the same text.
    EXPECT_EQ(id.str(), "TorviSource_u_r10");
    EXPECT_TRUE(dist.needDownload());

    // Nothing in the brief phase; a headers file of white space gives nothing.
    repository.getBrief();
    EXPECT_TRUE(repository.pkgList.empty());
    repository.getFull();
    // The type shows which source a package came from: 'b' for the build directory, 't' for
    // third-party. Keying by name makes the comparison independent of the order in pkgList.
    std::map<std::string, char> types;
    for (Package* p : repository.pkgList) types[p->getName().str()] = p->getType();
    EXPECT_EQ(types, (std::map<std::string, char>{{"alpha", 'b'}, {"zero", 'b'}, {"third", 't'}}));
}

TEST_F(SourceTorviTest, DownloadsCheckTheRecordsMd5AndSkipSizeZero) {
    const boost::shared_ptr<Build> b = full_build();
    SourceDistTorvi dist(&repository, fetcher(), b);
    dist.getFull();
    Package* alpha = repository.findNewestByName("alpha");
    Package* zero = repository.findNewestByName("zero");
    ASSERT_TRUE(alpha && zero);
    // Size 0 ends the download early, so the absent file is no error and the package keeps its
    // bare file name.
    dist.downloadPackage(zero);
    EXPECT_EQ(zero->getFileName(), "zero-1.0-1.noarch.rpm");
    EXPECT_NE(Log::pending.str().find("getFileSize is 0 for zero, skip from downloading!"), std::string::npos);
    dist.downloadPackage(alpha);
    // From a directory source the name ends up pointing at the served file itself, not at a path
    // below target.
    EXPECT_EQ(alpha->getFileName(), served + "/tvx/10/dist/alpha-1.0-1.noarch.rpm");

    // Neither an RPM nor a standard package, or none at all: nothing to do.
    Package plain("plain", "1.0-1");
    // This file does exist in the source, so a download that went ahead would show as a changed
    // name.
    plain.setFileName("alpha-1.0-1.noarch.rpm");
    dist.downloadPackage(&plain);
    dist.downloadPackage(nullptr);
    EXPECT_EQ(plain.getFileName(), "alpha-1.0-1.noarch.rpm");

    // A changed file no longer matches the record.
    Package* again = repository.findNewestByName("alpha");
    // The download above replaced the bare name with a full path; it is put back so that the next
    // download starts from the same state as the first.
    again->setFileName("alpha-1.0-1.noarch.rpm");
    // "abd" is as long as "abc", so the size still agrees and the MD5 has to reveal the change.
    testsupport::write_file(served + "/tvx/10/dist/alpha-1.0-1.noarch.rpm", "abd");
    EXPECT_THROW(dist.downloadPackage(again), error);
}

TEST_F(SourceTorviTest, OffsetsAddToTheFetchersAndFollowTheLocation) {
    // A description at the root of the source: the directory alone.
    const boost::shared_ptr<Build> top = build("build_dir=\"dist\"", "<ports><archive filename=\"a.tgz\"/></ports>",
                                               "build.inf3");
    SourceDistTorvi atRoot(&repository, fetcher(), top);
    EXPECT_EQ(atRoot.fetcher.getSubdirs(), "dist/");
    EXPECT_EQ(atRoot.portsArchives, std::vector<std::string>{"dist/a.tgz"});

    // The fetcher's own offset comes first.
    FileFetcher mirrored = fetcher();
    // Must come before the source is constructed, as the source extends the offset it finds at
    // that point: mirror/, then tvx/10/, then dist/.
    mirrored.addSubdir("mirror");
    SourceDistTorvi below(&repository, mirrored, full_build());
    EXPECT_EQ(below.fetcher.getSubdirs(), "mirror/tvx/10/dist/");
    EXPECT_EQ(below.directoryUrl(), served + "/mirror/tvx/10/dist/");
    // The newline in the searched text ends the match at the directory, so a longer address would
    // not pass.
    EXPECT_NE(Log::pending.str().find("Use package source " + served + "/mirror/tvx/10/dist/\n"), std::string::npos);
}

TEST_F(SourceTorviTest, DownloadOverHttp) {
    const boost::shared_ptr<Build> b = full_build();
    // The server offers the served directory below files/, hence the extra path element in the
    // addresses and in the request counts.
    SourceDistTorvi dist(&repository, FileFetcher(SourceUrl(http().base() + "files/"), target), b);
    EXPECT_EQ(dist.directoryUrl(), http().base() + "files/tvx/10/dist/");
    dist.getFull();
    Package* alpha = repository.findNewestByName("alpha");
    ASSERT_TRUE(alpha);
    dist.downloadPackage(alpha);
    // Over HTTP the file name leads to a local file that can be read, unlike the bare name in the
    // record.
    EXPECT_EQ(testsupport::read_file(alpha->getFileName()), "abc");
    // One request each: getFull fetches the headers file and downloadPackage the package, and
    // neither is asked for twice.
    EXPECT_EQ(requests("/files/tvx/10/dist/hdr"), 1);
    EXPECT_EQ(requests("/files/tvx/10/dist/alpha-1.0-1.noarch.rpm"), 1);

    // The served file changed: the download no longer matches the record.
    Package* beta = nullptr;
    // Replaces the headers file written by SetUp, so it has to happen before third reads it. The
    // record promises the MD5 of "abc" while the file served next holds "abd", of equal length.
    write_gz(served + "/tvx/10/3rd/hdr", record("beta", "3", md5_of_abc));
    serve("tvx/10/3rd/beta-1.0-1.noarch.rpm", "abd");
    SourceTorvi third(&repository, FileFetcher(SourceUrl(http().base() + "files/"), target), b, 't');
    third.getFull();
    beta = repository.findNewestByName("beta");
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->getType(), 't');
    EXPECT_THROW(third.downloadPackage(beta), error);
    // After a failed check the name is unchanged, so it does not lead to the rejected file.
    EXPECT_EQ(beta->getFileName(), "beta-1.0-1.noarch.rpm");
}

TEST_F(SourceTorviTest, HeadersFileNameReachesGunzipAsOneWord) {
    // If the shell saw this name without quoting, the apostrophe and spaces would split or break
    // the command and the substitution would run touch. The description needs the apostrophe as an
    // XML entity, because the name stands in an attribute there.
    const std::string name = "it's a $(touch mark) hdr";
    write_gz(served + "/tvx/10/dist/" + name, record("alpha", "3", md5_of_abc));
    SourceDistTorvi dist(&repository, fetcher(),
                         build("build_dir=\"dist\" headers_file=\"it&apos;s a $(touch mark) hdr\"", ""));
    dist.getFull();
    EXPECT_TRUE(repository.findNewestByName("alpha"));
    // A relative name would be created in the working directory of the command, so both likely
    // places are checked: that of the test and the directory of the headers file.
    EXPECT_FALSE(systest::exists("mark"));
    EXPECT_FALSE(systest::exists(served + "/tvx/10/dist/mark"));
}

TEST_F(SourceTorviTest, HeadersFileThatIsNoGzipFails) {
    // The record itself is well formed; just the compression is missing, so the failure must come
    // from unpacking and not from parsing.
    testsupport::write_file(served + "/tvx/10/dist/hdr", record("alpha", "3", md5_of_abc));
    SourceDistTorvi dist(&repository, fetcher(), full_build());
    EXPECT_THROW(dist.getFull(), error);
    EXPECT_TRUE(repository.pkgList.empty());
    // A failed read leaves the source marked as not loaded.
    EXPECT_FALSE(dist.isFullLoaded());
}

TEST_F(SourceTorviTest, BadRecordInMidFileKeepsTheRecordsBefore) {
    // Three records: a complete one, one that cannot be processed, and another complete one.
    // Reading stops at the second, when alpha has already been added and the third has not been
    // reached.
    write_gz(served + "/tvx/10/dist/hdr", record("alpha", "3", md5_of_abc) + "N:broken\nV:1\nM:abc\nX:\n" +
                                             record("never", "3", md5_of_abc));
    const boost::shared_ptr<Build> b = full_build();
    SourceDistTorvi dist(&repository, fetcher(), b);
    testsupport::expect_error([&] { dist.getFull(); }, Messages::get("err_prodpkg_read"), 1, 1, 1, 3);
    EXPECT_TRUE(repository.findNewestByName("alpha"));
    EXPECT_FALSE(repository.findNewestByName("never"));
    EXPECT_NE(Log::pending.str().find("Error: Unable to process " + served + "/tvx/10/dist/hdr"), std::string::npos);
}

TEST_F(SourceTorviTest, MissingDirectoryOrKindIsInternal) {
    const boost::shared_ptr<Build> b = build("build_dir=\"dist\"", "");
    // Two causes lead to the same error: 'u' and 't' are kinds whose directory this description
    // does not give, and 'x' and 'B' are letters that match no directory at all.
    for (char kind : {'u', 't', 'x', 'B'}) {
        SCOPED_TRACE(kind);
        expect_internal([&] { SourceTorvi(&repository, fetcher(), b, kind); }, "");
    }
    // A constructor that throws must leave no entry in the repository, which would otherwise refer
    // to a source that never came to exist.
    EXPECT_TRUE(repository.sources.empty());
    // No headers file: nothing fetched, nothing added.
    SourceDistTorvi dist(&repository, fetcher(), b);
    dist.getFull();
    EXPECT_TRUE(repository.pkgList.empty());
}

// ---------------------------------------------------------------- manager

TEST_F(SourceTorviTest, ManagerGettersWithoutTheirSourcesAreInternalErrors) {
    SourceManager manager(&repository);
    // With a directory source present the manager is not empty, yet none of the getters below can
    // use that source.
    std::vector<Options::additional_source_t> entries(1);
    entries[0].type = "directory";
    entries[0].url = served;
    manager.addAdditionalSources(entries, target);
    // The getters return different types; a lambda that drops the result lets one table hold them
    // all.
    const struct {
        std::function<void()> call;
        const char* place;
    } cases[] = {
        {[&] { manager.getAptRepositories(); }, "SourceManager, line 198"},
        {[&] { manager.getDistDirectories(); }, "SourceManager, line 171"},
        {[&] { manager.getUpdatesSourceUrls(); }, "SourceManager, line 145"},
        {[&] { manager.getBuildSourceUrls(); }, "SourceManager, line 129"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        // The place contains the line number reported in the error, so the table has to follow if
        // that number changes.
        expect_internal(c.call, c.place);
    }
    // A build without ports archives still leaves the list empty.
    manager.addBuildSources(fetcher(), build("build_dir=\"dist\"", ""));
    // The two getters now part ways: the build source exists and has a URL, but without archives
    // there is still no directory to return.
    expect_internal([&] { manager.getDistDirectories(); }, "SourceManager, line 171");
    EXPECT_EQ(manager.getBuildSourceUrls(), std::vector<std::string>{served + "/tvx/10/dist/"});
}

TEST_F(SourceTorviTest, ManagerBuildSourcesGettersAndDrop) {
    SourceManager manager(&repository);

    const boost::shared_ptr<Build> b = full_build();
    const boost::shared_ptr<Build> only3rd =
        build("build_dir=\"dist\"", "<updates updates_dir=\"\"/><thirdparty thirdparty_dir=\"3rd\" headers_file=\"hdr\"/>"
                                    "<ports><archive filename=\"a.tgz\"/></ports>");
    manager.addBuildSources(fetcher(), b);
    manager.addBuildSources(fetcher(), only3rd);
    // Three sources come from b and two from only3rd, whose empty updates_dir gives no updates
    // source.
    EXPECT_EQ(manager.getSources().size(), 5u);
    // Both builds list dist/a.tgz, but it appears once in the result. The build URLs below are not
    // reduced in this way: the same address is returned for each build.
    EXPECT_EQ(manager.getDistDirectories(), (std::vector<std::string>{"tvx/10/dist/a.tgz", "tvx/10/dist/b.tgz"}));
    EXPECT_EQ(manager.getBuildSourceUrls(), (std::vector<std::string>{served + "/tvx/10/dist/", served + "/tvx/10/dist/"}));
    EXPECT_EQ(manager.getUpdatesSourceUrls(), (std::vector<std::string>{served + "/tvx/10/upd/"}));
    const std::vector<AptRepositoryRef> apt = manager.getAptRepositories();
    // Each build gives one reference, even only3rd, whose description has no apt attributes; that
    // of b comes first because b was added first.
    ASSERT_EQ(apt.size(), 2u);
    EXPECT_EQ(apt[0].aptRepository + "|" + apt[0].aptSource + "|" + apt[0].osReleaseName + "|" + apt[0].baseUrl,
              "ar|as|el|http://base.example/");

    repository.getFull();
    // alpha, zero and third come from b, and third comes once more from only3rd, which reads the
    // same headers file: 3 + 1 = 4.
    EXPECT_EQ(repository.pkgList.size(), 4u);  // the second build's build directory has no headers file
    // Taken before the drop, so the check below measures just the three sources of b that have to
    // leave the repository as well as the manager.
    const size_t registered = repository.sources.size();
    manager.dropBuildSources(b);
    EXPECT_EQ(manager.getSources().size(), 2u);
    EXPECT_EQ(repository.sources.size(), registered - 3);
    // The dropped sources took their packages with them.
    EXPECT_EQ(repository.pkgList.size(), 1u);
    for (Package* p : repository.pkgList) {
        const SourceTorvi* origin = dynamic_cast<const SourceTorvi*>(p->getSource());
        // The remaining package is called third in either build, so its name proves nothing; its
        // source has to belong to only3rd.
        EXPECT_TRUE(origin && origin->build == only3rd) << p->getName().str();
    }
    EXPECT_NE(Log::pending.str().find("DEBUG: drop TorviSource_u_r10"), std::string::npos);
    // only3rd has no updates source, so after the drop the getter is back to having nothing to
    // return.
    EXPECT_THROW(manager.getUpdatesSourceUrls(), error);
    // The log still holds the lines of the first drop, so it is emptied before checking that the
    // second finds nothing to drop.
    Log::pending.str("");
    manager.dropBuildSources(b);
    EXPECT_EQ(Log::pending.str().find("DEBUG: drop"), std::string::npos);
}

// A component tree of one component of neither installed product.
class OneComponent : public SourceSysStd::ComponentTree {
public:
    void forEachComponent(const component_fn& fn) const override {
        // Counts the walks, so that a test can tell whether a source really consulted the tree.
        ++walks;
        fn("other", std::vector<Package*>());
    }
    // Mutable because the overridden method is const.
    mutable int walks = 0;
};

TEST_F(SourceTorviTest, ManagerInstalledProductsSource) {
    SourceManager manager(&repository);
    OneComponent tree;
    manager.addSysStdSource(&tree);
    // A null tree is accepted here; the error is raised when the source is read, as the last check
    // shows.
    manager.addSysStdSource(nullptr);
    ASSERT_EQ(manager.getSources().size(), 2u);
    // Sources are kept in the order they were added, so the front one has the tree and the back
    // one has none.
    Source* walking = manager.getSources().front().get();
    Source* without = manager.getSources().back().get();
    ASSERT_TRUE(dynamic_cast<SourceSysStd*>(walking) && dynamic_cast<SourceSysStd*>(without));
    walking->getBrief();
    EXPECT_EQ(tree.walks, 1);
    testsupport::expect_error([&] { without->getBrief(); }, Messages::get("err_no_cm"), 3, 1, 1, 3);
}

TEST_F(SourceTorviTest, ManagerUpdatesOptionTurnsTheUpdatesSourceOff) {
    // The option matters while the sources are being added, so it can be set back right
    // afterwards. It has to be, because the options object is shared by the whole process.
    Options::instance().useTorviUpdates = false;
    SourceManager manager(&repository);
    manager.addBuildSources(fetcher(), full_build());
    Options::instance().useTorviUpdates = true;
    // The complete build would give three sources; without updates, two are left.
    EXPECT_EQ(manager.getSources().size(), 2u);
    EXPECT_THROW(manager.getUpdatesSourceUrls(), error);
}

TEST_F(SourceTorviTest, ManagerAdditionalSources) {
    testsupport::shell("mkdir -p " + shell_quote(served + "/repo/repodata") + " " + shell_quote(root.file("rpms")));
    // An index without entries is enough here, as the test looks at the kind of source and the
    // requests, not at packages.
    serve("repo/repodata/repomd.xml", "<?xml version=\"1.0\"?>\n<repomd>\n</repomd>\n");
    const std::string repo = http().base() + "files/repo";
    // The repository gets a directory of its own below target, named after its address with ':',
    // '/' and '.' each turned into '_'. The "://" therefore becomes "___", and port 8080 would
    // give a name ending in "_8080_files_repo".
    const std::string local = target + "/http___127_0_0_1_" + std::to_string(http().port()) + "_files_repo";

    // "repodata" and "repomd" are two names for the same kind of source, so both rows expect a
    // SourceRepodata.
    const struct {
        const char* type;
        std::string url;
        bool repodata;
    } cases[] = {
        {"repodata", repo, true},
        {"repomd", repo, true},
        {"directory", root.file("rpms"), false},
        {"directory", root.file("rpms"), false},  // the same path twice: two sources
    };
    SourceManager manager(&repository);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Log::pending.str("");
        Options::additional_source_t entry;
        entry.type = c.type;
        entry.url = c.url;
        entry.priority = 7;
        manager.addAdditionalSources({entry}, target);
        const Source* added = manager.getSources().back().get();
        EXPECT_EQ(dynamic_cast<const SourceRepodata*>(added) != nullptr, c.repodata);
        EXPECT_EQ(dynamic_cast<const SourceDirectory*>(added) != nullptr, !c.repodata);
        // The 7 set in the entry does not show in the source: both kinds report 500.
        EXPECT_EQ(added->getPriority(), 500);
        if (c.repodata) {
            EXPECT_NE(Log::pending.str().find("target_dir=" + local + "\n"), std::string::npos) << Log::pending.str();
        }
    }
    EXPECT_EQ(manager.getSources().size(), 4u);
    // One for each of the two entries with this address, so the second source fetches the index
    // again.
    EXPECT_EQ(requests("/files/repo/repodata/repomd.xml"), 2);

    // Types are compared exactly; the entries before a bad one stay.
    std::vector<Options::additional_source_t> entries(3);
    entries[0].type = entries[2].type = "directory";
    entries[0].url = entries[2].url = root.file("rpms");
    entries[1].type = "Repodata";
    entries[1].url = repo;
    Log::summary.str("");
    testsupport::expect_error([&] { manager.addAdditionalSources(entries, target); }, Messages::get("err_malfrm_src"), 2,
                              1, 1, 2);
    // Four sources from the table plus the first entry here. The capital R stops the second entry,
    // and the third, though valid, is not reached.
    EXPECT_EQ(manager.getSources().size(), 5u);
    EXPECT_NE(Log::summary.str().find("Incorrect additional source type: Repodata\n"), std::string::npos);
}

TEST(SourceManagerSettings, PortsDatesOptionsAndTemplateNames) {
    Repository repository;
    SourceManager manager(&repository);
    struct Step { const char* url; const char* date; const char* keptUrl; };
    // Dates are compared as text, and an equal date replaces the stored address, as the step from
    // "a" to "c" shows. "10" sorts before "2010-01-01" because '1' < '2', so "c" stays; "9" sorts
    // after it, so "e" wins.
    for (const Step& s : std::vector<Step>{{"a", "2010-01-01", "a"}, {"b", "2009-12-31", "a"}, {"c", "2010-01-01", "c"},
                                           {"d", "10", "c"}, {"e", "9", "e"}}) {
        manager.setPortsArchive(s.url, s.date);
        EXPECT_EQ(manager.portsArchiveUrl, s.keptUrl) << s.url;
    }

    manager.addForceRemovePackage("x");
    manager.addForceRemovePackage("y");
    manager.addForceRemovePackage("x");
    // The repeated "x" is dropped, and the names keep the order in which they were first added.
    EXPECT_EQ(manager.getSettings().forceRemovePackages, (std::vector<std::string>{"x", "y"}));

    Log::summary.str("");
    manager.mergePortOptions(PortOptions{"www/p", {}});
    manager.mergePortOptions(PortOptions{"www/p", {{"A", "1"}}});
    EXPECT_NE(Log::summary.str().find("Warning: Options for port is differ: \"www/p\":(empty) from previous config and "
                                      "\"www/p\":(A=1) try set now."),
              std::string::npos)
        << Log::summary.str();
    // Differing options for one port are not combined: the first set stays, here the empty one,
    // and the second call leads to nothing but the warning.
    EXPECT_TRUE(manager.getSettings().portOptions.at("www/p").options.empty());

    Log::summary.str("");
    manager.setOsTemplateName("centos-5-x86");
    // Repeating the stored name is accepted; a different one is an error that leaves the first in
    // place.
    manager.setOsTemplateName("centos-5-x86");
    EXPECT_EQ(manager.getOsTemplateName(), "centos-5-x86");
    // A stored name is returned without the warning that goes with a generated one.
    EXPECT_EQ(Log::summary.str().find("JX template"), std::string::npos);
    testsupport::expect_error([&] { manager.setOsTemplateName("centos-5-x86_64"); },
                              "OS template name is already defined as centos-5-x86 (try set name centos-5-x86_64)", 1, 1,
                              1, 2);
    EXPECT_EQ(manager.getOsTemplateName(), "centos-5-x86");
}

// Without a stored name, the name comes from the running system, warned
// about on every call; each case describes the system by overrides in a
// child of its own.
TEST(SourceManagerSettings, GeneratedTemplateNames) {
    // The vendor becomes lower case, and FedoraCore is also split into fedora-core, whereas RedHat
    // becomes redhat. The version is taken as it is. Of the architectures here just the exact text
    // x86_64 is kept; i686, amd64 and X86_64 all give x86.
    const struct {
        const char* vendor;
        const char* version;
        const char* arch;
        const char* name;
    } cases[] = {
        {"CentOS", "5", "i686", "centos-5-x86"},
        {"FedoraCore", "4", "x86_64", "fedora-core-4-x86_64"},
        {"Debian", "12", "amd64", "debian-12-x86"},
        {"RedHat", "el5.5", "X86_64", "redhat-el5.5-x86"},
    };
    for (const auto& c : cases) {
        const int status = testsupport::run_in_child([&] {
            Opsys::override_os_name = "Linux";
            Opsys::override_os_vendor = c.vendor;
            Opsys::override_os_version = c.version;
            Opsys::override_os_arch = c.arch;
            Repository repository;
            SourceManager manager(&repository);
            Log::summary.str("");
            CHILD_ASSERT(manager.getOsTemplateName() == c.name);
            CHILD_ASSERT(manager.getOsTemplateName() == c.name);
            const std::string warning = "Warning: name of JX template was generated and may not match with reality\n";
            CHILD_ASSERT(Log::summary.str() == warning + warning);
            // Asking for the name does not store it, which is why the second call generated it and
            // warned again.
            CHILD_ASSERT(manager.getSettings().osTemplateName.empty());
        });
        EXPECT_EQ(status, 0) << c.name;
    }
}

// The system sources in the repository: the manager reloads the first
// FreeBSD or RPM one and leaves every other alone.
class SourceManagerReloadTest : public systest::SystemSourceTest {
protected:
    // An RPM database of its own (through HOME) and a stand-in pkg_info,
    // first on PATH, printing the file "pkg_info.out".
    static void setUpSystem(const testsupport::TempDir& dir) {
        ::mkdir(dir.file("bin").c_str(), 0755);
        int status = 0;
        testsupport::use_private_rpm_database(dir, &status);
        CHILD_ASSERT(status == 0);
        // The script prints the file anew on each run, so a test changes the installed ports by
        // rewriting pkg_info.out.
        systest::write_script(dir.file("bin/pkg_info"), "cat \"" + dir.file("pkg_info.out") + "\"\n");
        systest::prepend_path(dir.file("bin"));
    }
    // Builds an empty noarch package and enters it into the database.
    static void installRpm(const testsupport::TempDir& dir, const std::string& name) {
        const std::string spec = dir.file(name + ".spec");
        testsupport::write_file(spec, "Name: " + name + "\nVersion: 1.0\nRelease: 1\nSummary: t\nLicense: MIT\n"
                                      "BuildArch: noarch\n%description\nt\n%files\n");
        int status = 0;
        // Setting _topdir keeps the build tree inside the temporary directory, where the install
        // command below looks for the package.
        testsupport::shell("rpmbuild -bb --quiet --define " + shell_quote("_topdir " + dir.file("top")) +
                               " --define '_build_id_links none' " + shell_quote(spec) + " >/dev/null 2>&1",
                           &status);
        CHILD_ASSERT(status == 0);
        // --justdb enters the package in the database without unpacking files, and --nodeps skips
        // dependencies that the private database could not satisfy.
        testsupport::shell("rpm -i --justdb --nodeps " +
                               shell_quote(dir.file("top/RPMS/noarch/" + name + "-1.0-1.noarch.rpm")) + " 2>&1",
                           &status);
        CHILD_ASSERT(status == 0);
    }
    // Lists one source's packages alone, so that each source can be checked for a reload
    // separately.
    static std::vector<std::string> names(Repository& r, const RepositorySource* source) {
        std::vector<std::string> out;
        for (Package* p : systest::packages_of(r, source)) out.push_back(p->getName().str());
        return out;
    }
};

TEST_F(SourceManagerReloadTest, FirstPkgOrRpmSourceOnly) {
    isolated([] {
        testsupport::TempDir dir;
        // Changes HOME and PATH for the process, which is why the whole test body runs inside
        // isolated.
        setUpSystem(dir);
        testsupport::write_file(dir.file("pkg_info.out"), "old-1.0 a port\n");
        testsupport::write_file(dir.file("cache"), "N:cached\nV:1.0\nX:\n");

        // No system source, then only the Debian and the package-cache
        // ones: nothing happens.
        Repository repository;
        SourceManager manager(&repository);
        manager.reloadSystemSource();
        SourceSysDeb deb(&repository);
        SourceSysCache cache(&repository, dir.file("cache"));
        cache.getBrief();
        // The file changes after it has been read, so a reload of this source would show as the
        // name "changed".
        testsupport::write_file(dir.file("cache"), "N:changed\nV:1.0\nX:\n");
        manager.reloadSystemSource();
        CHILD_ASSERT(!deb.isBriefLoaded());
        CHILD_ASSERT(names(repository, &cache) == std::vector<std::string>{"cached"});

        // The RPM source comes first in the repository's set: it alone is
        // read again.
        SourceSysRPM rpm(&repository);
        SourceSysPkg pkg(&repository);
        rpm.getBrief();
        pkg.getBrief();
        CHILD_ASSERT(names(repository, &rpm).empty());
        CHILD_ASSERT(names(repository, &pkg) == std::vector<std::string>{"old"});
        // Both systems change before the reload, so the old list of pkg shows that its source was
        // not read again.
        installRpm(dir, "gamma");
        testsupport::write_file(dir.file("pkg_info.out"), "new-2.0 a port\n");
        manager.reloadSystemSource();
        CHILD_ASSERT(names(repository, &rpm) == std::vector<std::string>{"gamma"});
        CHILD_ASSERT(names(repository, &pkg) == std::vector<std::string>{"old"});
        CHILD_ASSERT(names(repository, &cache) == std::vector<std::string>{"cached"});

        // With the FreeBSD source first, that one.
        Repository other;
        SourceManager second(&other);
        // The declarations are in the opposite order to the first half, and now the FreeBSD source
        // is the one reloaded.
        SourceSysPkg pkg2(&other);
        SourceSysRPM rpm2(&other);
        pkg2.getBrief();
        rpm2.getBrief();
        // The database is the one from the first half, so rpm2 has already read gamma; delta
        // arrives later and must stay unseen.
        installRpm(dir, "delta");
        second.reloadSystemSource();
        // pkg_info.out is the same as when pkg2 first read it. A single "new" shows that a reload
        // replaces the packages of the source instead of adding them again.
        CHILD_ASSERT(names(other, &pkg2) == std::vector<std::string>{"new"});
        CHILD_ASSERT(names(other, &rpm2) == std::vector<std::string>{"gamma"});
    });
}

}  // namespace

}  // namespace source_manager_test
}  // namespace
