// The yum metadata source: repositories made by createrepo_c from real
// packages, served over loopback HTTP and read from a directory; hand-made
// metadata for the shapes createrepo_c never writes; the checks of every
// file taken from the repository.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tinybind.h"
#include "packages/dependency.h"
#include "packages/dependency_file.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "sources/source_repodata.h"
#include "system/opsys.h"
#include "system/utils.h"
#include "tests/packages/tools/package_builders.h"
#include "tests/sources/fixture.h"

namespace {
namespace source_repodata_test {

namespace {

using testsupport::formatted;

std::string sha256(const std::string& path) {
    std::string out = testsupport::shell("sha256sum " + shell_quote(path));
    return out.substr(0, 64);
}

std::string printed(const Dependency* d) {
    std::ostringstream out;
    d->print(out);
    return out.str();
}

std::vector<std::string> provides_of(const Package* p) {
    std::vector<std::string> out;
    for (unsigned i = 0; p->getProvide(i); ++i) out.push_back(printed(p->getProvide(i)));
    return out;
}

std::vector<std::string> requires_of(const Package* p) {
    std::vector<std::string> out;
    for (unsigned i = 0; p->getRequire(i); ++i) out.push_back(printed(p->getRequire(i)));
    return out;
}

const Package* find(const Repository& r, const std::string& name) {
    for (const Package* p : r.pkgList)
        if (p->getName().str() == name) return p;
    return nullptr;
}

// Two packages built once for every test: alpha depends on beta and owns a
// directory, a file and a link; beta has an epoch.
class Built {
public:
    static Built& get() {
        static Built built;
        return built;
    }
    std::string alpha, beta;
    std::string log;

private:
    Built() {
        testtools::RpmSpec a;
        a.name = "alpha";
        a.version = "1.0";
        a.release = "1";
        a.requires_ = {"beta >= 2.0"};
        a.provides = {"alpha-cap = 1.0"};
        a.conflicts = {"gamma < 1"};
        a.obsoletes = {"oldalpha"};
        a.dirs = {"/usr/share/alpha"};
        a.files = {{"/usr/share/alpha/data.txt", "alpha data\n"}};
        a.links = {{"/usr/share/alpha/link", "data.txt"}};
        alpha = testtools::build_rpm(dir.path(), a, &log);
        testtools::RpmSpec b;
        b.name = "beta";
        b.version = "2.1";
        b.release = "3";
        b.epoch = "2";
        b.files = {{"/usr/share/beta/readme", "beta\n"}};
        beta = testtools::build_rpm(dir.path(), b, &log);
    }
    testsupport::TempDir dir;
};

class Repodata : public NetTest {
protected:
    // A createrepo_c repository of both packages below served/<name>.
    std::string make_repository(const std::string& name) {
        Built& built = Built::get();
        if (built.alpha.empty() || built.beta.empty()) return "";
        const std::string repo = served + "/" + name;
        testsupport::shell("mkdir -p " + shell_quote(repo + "/Packages") + " && cp " + shell_quote(built.alpha) + " " +
                           shell_quote(built.beta) + " " + shell_quote(repo + "/Packages/"));
        int status = 0;
        const std::string out = testsupport::shell("createrepo_c --quiet " + shell_quote(repo) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        return repo;
    }
    // The file of the repository whose name contains `part`.
    static std::string metadata_file(const std::string& repo, const std::string& part) {
        std::string out = testsupport::shell("ls " + shell_quote(repo + "/repodata") + " | grep -- " + shell_quote(part));
        return repo + "/repodata/" + trim(out);
    }
    std::unique_ptr<SourceRepodata> open(const std::string& url) {
        return std::unique_ptr<SourceRepodata>(new SourceRepodata(&repository, url, "", "", target));
    }

    void check_loaded(SourceRepodata& source) {
        source.getFull();
        ASSERT_EQ(repository.pkgList.size(), 2u);
        const Package* alpha = find(repository, "alpha");
        const Package* beta = find(repository, "beta");
        ASSERT_TRUE(alpha && beta);
        EXPECT_EQ(alpha->getType(), 'u');
        EXPECT_NE(dynamic_cast<const RPMPackage*>(alpha), nullptr);
        EXPECT_EQ(alpha->getSource(), &source);
        EXPECT_EQ(alpha->getVersion()->toString(), "1.0-1");
        EXPECT_EQ(beta->getVersion()->toString(), "2:2.1-3");
        EXPECT_EQ(alpha->getArch().str(), "noarch");
        EXPECT_GT(alpha->getSize(), 0);
        EXPECT_GT(alpha->getBuildTime(), 0);
        EXPECT_GT(alpha->getFileTime(), 0);
        EXPECT_EQ(alpha->getFileName().compare(0, 9, "Packages/"), 0) << alpha->getFileName();
        // Entries keep the epoch the metadata gives, 0 included.
        EXPECT_EQ(requires_of(alpha), std::vector<std::string>{"beta >= 0:2.0"});
        EXPECT_EQ(printed(alpha->getConflict(0)), "gamma < 0:1");
        EXPECT_EQ(printed(alpha->getObsolete(0)), "oldalpha");

        // Provides of the brief load, then the file list of the full load.
        const std::vector<std::string> provides = provides_of(alpha);
        EXPECT_NE(std::find(provides.begin(), provides.end(), "alpha-cap = 0:1.0"), provides.end());
        int dirs = 0, files = 0;
        for (unsigned i = 0; alpha->getProvide(i); ++i) {
            const DependencyFile* f = dynamic_cast<const DependencyFile*>(alpha->getProvide(i));
            if (!f) continue;
            EXPECT_EQ(f->md5, nullptr);
            EXPECT_EQ(f->getMd5OrLink(), "");
            const std::string path = printed(f);
            if (path == "/usr/share/alpha") {
                EXPECT_TRUE(f->isDirectory());
                ++dirs;
            }
            files += path == "/usr/share/alpha/data.txt" || path == "/usr/share/alpha/link";
        }
        EXPECT_EQ(dirs, 1);
        EXPECT_EQ(files, 2);
    }

    Repository repository;
};

TEST_F(Repodata, LoadsCreaterepoRepositoryOverHttpAndDownloadsCheckedPackages) {
    const std::string repo = make_repository("repo");
    ASSERT_FALSE(repo.empty()) << Built::get().log;
    auto source = open(http().base() + "files/repo/");
    EXPECT_TRUE(source->needDownload());
    check_loaded(*source);
    EXPECT_EQ(requests("/files/repo/repodata/repomd.xml"), 1);

    Package* alpha = const_cast<Package*>(find(repository, "alpha"));
    const std::string href = alpha->getFileName();
    source->downloadPackage(alpha);
    EXPECT_EQ(alpha->getFileName(), target + "/" + href);
    EXPECT_EQ(testsupport::read_file(alpha->getFileName()), testsupport::read_file(repo + "/" + href));

    // A package file that differs from its checksum is refused by name.
    Package* beta = const_cast<Package*>(find(repository, "beta"));
    const std::string beta_href = beta->getFileName();
    testsupport::write_file(repo + "/" + beta_href, "not the package\n");
    testsupport::expect_error([&] { source->downloadPackage(beta); },
                              formatted("err_repodata_checksum", "sha256", http().base() + "files/repo/" + beta_href),
                              1, 1, 1, 2);
    EXPECT_EQ(beta->getFileName(), beta_href);
}

TEST_F(Repodata, LoadsCreaterepoRepositoryFromDirectory) {
    const std::string repo = make_repository("local repo");
    ASSERT_FALSE(repo.empty()) << Built::get().log;
    auto source = open(repo);
    check_loaded(*source);
    Package* beta = const_cast<Package*>(find(repository, "beta"));
    const std::string href = beta->getFileName();
    source->downloadPackage(beta);
    EXPECT_EQ(beta->getFileName(), repo + "/" + href);
    // The packages go with their source.
    source.reset();
    EXPECT_TRUE(repository.pkgList.empty());
}

// Metadata files are checked against the index before they are read.
TEST_F(Repodata, MetadataMustMatchTheIndex) {
    struct Case {
        const char* what;
        const char* file;
        bool fix_index;  // the index is brought in line with the damaged file
        bool full;       // the failure shows in the full load
    };
    const Case cases[] = {
        {"corrupted primary, index unchanged", "primary.xml.gz", false, false},
        {"corrupted filelists, index unchanged", "filelists.xml.gz", false, true},
        {"corrupted primary, index matching", "primary.xml.gz", true, false},
        {"corrupted filelists, index matching", "filelists.xml.gz", true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string repo = make_repository("repo" + std::to_string(n++));
        ASSERT_FALSE(repo.empty()) << Built::get().log;
        const std::string file = metadata_file(repo, c.file);
        const std::string old_sum = sha256(file);
        std::string bytes = testsupport::read_file(file);
        bytes.resize(bytes.size() / 2);  // cut inside the compressed stream
        testsupport::write_file(file, bytes);
        if (c.fix_index) {
            const std::string index = repo + "/repodata/repomd.xml";
            std::string text = testsupport::read_file(index);
            text.replace(text.find(old_sum), 64, sha256(file));
            testsupport::write_file(index, text);
        }
        Repository r;
        SourceRepodata source(&r, repo, "", "", target);
        if (c.full) source.getBrief();
        const std::string href = "repodata/" + file.substr(file.rfind('/') + 1);
        try {
            source.getFull();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            if (!c.fix_index) {
                EXPECT_EQ(e.message(), formatted("err_repodata_checksum", "sha256", repo + "/" + href) + "\n");
                EXPECT_EQ(e.e_class, 1);
            } else {
                ASSERT_EQ(e.lines.size(), 2u) << e.message();
                const char* key = c.full ? "err_ungzip_repodata_filelist" : "err_ungzip_repodata_primary";
                EXPECT_EQ(e.lines.back(), formatted(key, file));
                EXPECT_EQ(e.lines.front().compare(0, 27, "The compressed data is dama"), 0) << e.lines.front();
                EXPECT_EQ(e.e_class, c.full ? 1 : 4);
            }
        } catch (const tinybind::err& e) {
            ADD_FAILURE() << "XML error " << e.text;
        }
        EXPECT_EQ(source.isBriefLoaded(), c.full);
        EXPECT_FALSE(source.isFullLoaded());
    }
}

// The user and password reach the server, never the log.
TEST_F(Repodata, CredentialsAreUsedButNotLogged) {
    const std::string repo = make_repository("repo");
    ASSERT_FALSE(repo.empty()) << Built::get().log;
    const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(http().port()) + "/auth/repo/";
    SourceRepodata source(&repository, url, "user", "secret", target);
    source.getBrief();
    EXPECT_EQ(repository.pkgList.size(), 2u);
    EXPECT_NE(logged().find("Use additional source: http://127.0.0.1:" + std::to_string(http().port()) + "/auth/repo/"),
              std::string::npos)
        << logged();
    EXPECT_EQ(logged().find("secret"), std::string::npos) << logged();
}

// ------------------------------------------------------ hand-made metadata

class HandMade : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        repo = root.path() + "/hand repo";
        testsupport::shell("mkdir -p " + shell_quote(repo + "/repodata"));
    }
    // Writes the two metadata files (uncompressed) and an index naming
    // them with their sha256 sums; `extra` goes into the index as it is.
    void write(const std::string& packages, const std::string& filelists, const std::string& extra = "",
               bool with_primary = true, bool with_filelists = true) {
        testsupport::write_file(repo + "/repodata/primary.xml",
                                !primary_text.empty()
                                    ? primary_text
                                    : "<?xml version=\"1.0\"?>\n<metadata xmlns=\"http://linux.duke.edu/metadata/common\" "
                                      "xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\">\n" +
                                          packages + "</metadata>\n");
        testsupport::write_file(repo + "/repodata/filelists.xml",
                                "<?xml version=\"1.0\"?>\n<filelists>\n" + filelists + "</filelists>\n");
        std::string index = "<?xml version=\"1.0\"?>\n<repomd>\n";
        if (with_primary)
            index += data("primary", "repodata/primary.xml", "sha256", sha256(repo + "/repodata/primary.xml"));
        if (with_filelists)
            index += data("filelists", "repodata/filelists.xml", "sha256", sha256(repo + "/repodata/filelists.xml"));
        testsupport::write_file(repo + "/repodata/repomd.xml", index + extra + "</repomd>\n");
    }
    static std::string data(const std::string& type, const std::string& href, const std::string& sum_type,
                            const std::string& sum) {
        return "<data type=\"" + type + "\"><checksum type=\"" + sum_type + "\">" + sum +
               "</checksum><location href=\"" + href + "\"/></data>\n";
    }
    // One primary record; `format` is the text of its format element
    // (no element at all when it is "-").
    static std::string package(const std::string& name, const std::string& pkgid, const std::string& format = "",
                               const std::string& version = "<version epoch=\"0\" ver=\"1.0\" rel=\"1\"/>",
                               const std::string& size = "10") {
        return "<package type=\"rpm\"><name>" + name + "</name><arch>x86_64</arch>" + version +
               "<checksum type=\"sha256\" pkgid=\"YES\">" + pkgid + "</checksum><summary>s</summary>" +
               "<time file=\"100\" build=\"200\"/><size package=\"" + size + "\" installed=\"1\" archive=\"1\"/>" +
               "<location href=\"Packages/" + name + ".rpm\"/>" +
               (format == "-" ? std::string() : "<format>" + format + "</format>") + "</package>\n";
    }
    std::unique_ptr<SourceRepodata> open() {
        return std::unique_ptr<SourceRepodata>(new SourceRepodata(&repository, repo, "", "", target));
    }

    std::string repo;
    std::string primary_text;  // when set, the whole primary file
    Repository repository;
};

TEST_F(HandMade, EntriesSectionsAndFileModes) {
    write(package("one", "id1",
                  "<rpm:provides><rpm:entry name=\"one\" flags=\"EQ\" epoch=\"0\" ver=\"1.0\" rel=\"1\"/>"
                  "<rpm:entry name=\"libc.so.6\" flags=\"GE\" epoch=\"0\" ver=\"2.3\" rel=\"4\"/>"
                  "<rpm:entry name=\"norel\" flags=\"LT\" ver=\"2.3\"/><rpm:entry name=\"plain\"/>"
                  "<rpm:entry name=\"le\" flags=\"LE\" epoch=\"3\" ver=\"1\" rel=\"2\"/>"
                  "<rpm:entry name=\"gt\" flags=\"GT\" ver=\"1\" rel=\"2\" pre=\"1\"/></rpm:provides>"
                  "<rpm:requires><rpm:entry name=\"rpmlib(PayloadIsXz)\" flags=\"LE\" ver=\"5.2\" rel=\"1\"/>"
                  "<rpm:entry name=\"/bin/sh\"/></rpm:requires>"
                  "<file>/usr/bin/one</file>") +
              package("two", "id2", "", "<version ver=\"2\" rel=\"\"/>"),
          "<package pkgid=\"id1\" name=\"one\" arch=\"x86_64\"><version epoch=\"0\" ver=\"1.0\" rel=\"1\"/>"
          "<file type=\"dir\">/usr/share/one</file><file type=\"ghost\">/var/log/one.log</file>"
          "<file>/usr/bin/one</file></package>\n");
    auto source = open();
    source->getBrief();
    ASSERT_EQ(repository.pkgList.size(), 2u);
    const Package* one = find(repository, "one");
    const Package* two = find(repository, "two");
    EXPECT_EQ(provides_of(one), (std::vector<std::string>{"one = 0:1.0-1", "libc.so.6 >= 0:2.3-4", "norel < 2.3",
                                                          "plain", "le <= 3:1-2", "gt > 1-2"}));
    EXPECT_EQ(requires_of(one), std::vector<std::string>{"/bin/sh"});
    EXPECT_EQ(one->getVersion()->toString(), "1.0-1");  // epoch 0 dropped
    EXPECT_EQ(two->getVersion()->getVersionString(), "2");
    EXPECT_EQ(one->getFileTime(), 100);
    EXPECT_EQ(one->getBuildTime(), 200);
    EXPECT_EQ(one->getSize(), 10);
    EXPECT_EQ(two->getConflict(0), nullptr);

    source->getFull();
    std::vector<std::pair<std::string, int>> files;
    for (unsigned i = 6; one->getProvide(i); ++i) {
        const DependencyFile* f = dynamic_cast<const DependencyFile*>(one->getProvide(i));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->md5, nullptr);
            EXPECT_EQ(f->getMd5OrLink(), "");
        files.emplace_back(printed(f), f->mode);
    }
    EXPECT_EQ(files, (std::vector<std::pair<std::string, int>>{
                         {"/usr/share/one", 040000}, {"/var/log/one.log", 0120000}, {"/usr/bin/one", 0}}));
    EXPECT_EQ(provides_of(two).size(), 0u);  // no file list entry: brief provides only
}

TEST_F(HandMade, RefusedRecords) {
    const std::string where = repo + "/";
    struct Case {
        const char* what;
        std::string packages;
        std::string filelists;
        std::string message;  // of an error; empty: a tinybind error
        std::string xml_text;
        bool full;
    };
    const std::string one = package("one", "id1");
    const Case cases[] = {
        {"lower-case flags", package("one", "id1", "<rpm:requires><rpm:entry name=\"x\" flags=\"le\" ver=\"1\"/></rpm:requires>"),
         "", formatted("err_repodata_badcond", where, "le"), "", false},
        {"entry without a name", package("one", "id1", "<rpm:conflicts><rpm:entry flags=\"EQ\" ver=\"1\"/></rpm:conflicts>"),
         "", formatted("err_repodata_depname", where), "", false},
        {"package without format", package("one", "id1", "-"), "", "",
         "There is no child element 'format' in tag 'package'", false},
        {"version without its element", "<package><name>x</name><arch>a</arch></package>", "", "",
         "There is no child element 'version' in tag 'package'", false},
        {"pkgid unknown to the primary", one, "<package pkgid=\"other\" name=\"one\"/>",
         formatted("err_repodata_sync", "repodata/primary.xml", "repodata/filelists.xml"), "", true},
        {"name out of sync", one, "<package pkgid=\"id1\" name=\"two\"/>",
         formatted("err_repodata_sync2", "repodata/primary.xml", "repodata/filelists.xml"), "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.packages, c.filelists);
        Repository r;
        SourceRepodata source(&r, repo, "", "", target);
        if (c.full) source.getBrief();
        try {
            source.getFull();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.message(), c.message + "\n");
            EXPECT_EQ(e.e_class, 1);
        } catch (const tinybind::notfound& e) {
            EXPECT_EQ(e.text, c.xml_text);
            EXPECT_EQ(e.code, 1);
        }
    }
}

// The primary file is read as a stream of records: texts are trimmed and
// condensed as the XML helpers read them, entities and CDATA sections are
// decoded, and a document that is not well-formed is a parse error with
// its place.
TEST_F(HandMade, RecordTextsAndMalformedDocuments) {
    write("<!-- a comment --><package><name>\n  two  words\n</name><arch><![CDATA[x&<86]]></arch>"
          "<version ver=\"1&amp;2\" rel=\"&#49;\"/><checksum>id1</checksum><time file=\"1\" build=\"2\"/>"
          "<size package=\"3\"/><location href=\"a b.rpm\"/><format/></package>\n",
          "");
    auto source = open();
    source->getBrief();
    ASSERT_EQ(repository.pkgList.size(), 1u);
    const Package* p = repository.pkgList[0];
    EXPECT_EQ(p->getName().str(), "two words");
    EXPECT_EQ(p->getArch().str(), "x&<86");
    EXPECT_EQ(p->getVersion()->toString(), "1&2-1");
    EXPECT_EQ(p->getFileName(), "a b.rpm");

    struct Case {
        const char* what;
        std::string packages;
        std::string text;  // of the XML error
        int row;           // of a parse error; 0: another XML error
    };
    const Case cases[] = {
        {"cut document", "<package><name>x</name>", "", 3},
        {"mismatched tag", "<package><name>x</arch></package>", "mismatched tag", 3},
        {"text split by a comment", "<package><name>a<!-- c -->b</name></package>",
         "There is not only text node in element 'name' (row:3 col:10)", 0},
        {"empty name", "<package><name/></package>", "Text node not found in element 'name' (row:3 col:10)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.packages, "");
        Repository r;
        SourceRepodata source(&r, repo, "", "", target);
        try {
            source.getBrief();
            ADD_FAILURE() << "no error";
        } catch (const tinybind::parse_err& e) {
            EXPECT_EQ(e.row, c.row);
            if (!c.text.empty()) {
                EXPECT_EQ(e.text, c.text);
            }
        } catch (const tinybind::err& e) {
            EXPECT_EQ(c.row, 0);
            EXPECT_EQ(e.text, c.text);
        }
    }
    // The wrong root element.
    primary_text = "<other><package/></other>";
    write("", "");
    try {
        open()->getBrief();
        ADD_FAILURE() << "no error";
    } catch (const tinybind::err& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.text, "Root element name not match");
    }
}

// A size or time that is no number: the position and the reader's own text.
TEST_F(HandMade, BadNumbersNameTheirPlace) {
    const std::string file = repo + "/repodata/primary.xml";
    write(package("one", "id1", "", "<version ver=\"1\" rel=\"1\"/>", "12a"), "");
    try {
        open()->getBrief();
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        ASSERT_EQ(e.lines.size(), 2u);
        EXPECT_EQ(e.lines.back(), formatted("err_repodata_badnumber", file, " (line 3 column 1)"));
        EXPECT_EQ(e.lines.front(), formatted("err_non_digit", ""));
        EXPECT_EQ(e.e_class, 1);
    }
}

TEST_F(HandMade, IndexShapes) {
    // A data element of any type needs a location.
    write("", "", "<data type=\"other\"><checksum type=\"sha256\">x</checksum></data>\n");
    try {
        open();
        ADD_FAILURE() << "no error";
    } catch (const tinybind::notfound& e) {
        EXPECT_EQ(e.text, "There is no child element 'location' in tag 'data'");
    }

    // Missing locations fail the load that needs them.
    write(package("one", "id1"), "", "", false, true);
    testsupport::expect_error([&] { open()->getBrief(); },
                              formatted("err_repodata_nolocation", repo + "/repodata/repomd.xml", "primary"), 1, 1, 1,
                              2);
    write(package("one", "id1"), "", "", true, false);
    {
        Repository r;
        SourceRepodata source(&r, repo, "", "", target);
        source.getBrief();
        testsupport::expect_error([&] { source.getFull(); },
                                  formatted("err_repodata_nolocation", repo + "/repodata/repomd.xml", "filelists"), 1,
                                  1, 1, 2);
    }

    // Checksums of every type named, in either case; an unknown type or
    // none at all is refused.
    const std::string primary = repo + "/repodata/primary.xml";
    struct Sum {
        const char* type;
        const char* tool;
        bool ok;
    };
    for (const Sum& s : {Sum{"sha", "sha1sum", true}, Sum{"sha1", "sha1sum", true}, Sum{"md5", "md5sum", true},
                         Sum{"sha512", "sha512sum", true}, Sum{"crc32", "md5sum", false}, Sum{"", "md5sum", false}}) {
        SCOPED_TRACE(s.type);
        write(package("one", "id1"), "", "", false, true);
        std::string sum = testsupport::shell(std::string(s.tool) + " " + shell_quote(primary));
        sum = sum.substr(0, sum.find(' '));
        for (char& ch : sum) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        std::string index = testsupport::read_file(repo + "/repodata/repomd.xml");
        index.insert(index.find("</repomd>"), data("primary", "repodata/primary.xml", s.type, sum));
        testsupport::write_file(repo + "/repodata/repomd.xml", index);
        Repository r;
        SourceRepodata source(&r, repo, "", "", target);
        if (s.ok) {
            source.getBrief();
            EXPECT_EQ(r.pkgList.size(), 1u);
        } else {
            testsupport::expect_error([&] { source.getBrief(); },
                                      formatted("err_repodata_nochecksum", repo + "/repodata/primary.xml"), 1, 1, 1, 2);
        }
    }
}

// An href of the index or of the package list names a file of the
// repository: one that leaves it (an absolute path or URL, a ".." segment,
// a location with a base of its own) is refused, naming the file that holds
// it; ".." inside a name and "." segments stay inside.
TEST_F(HandMade, HrefsThatLeaveTheRepositoryAreRefused) {
    struct Case {
        std::string location;  // the attributes of the location element
        std::string href;      // what the refusal names; empty: taken
    };
    const std::vector<Case> cases = {
        {"href=\"../10.0/x.rpm\"", "../10.0/x.rpm"},
        {"href=\"Packages/../../x.rpm\"", "Packages/../../x.rpm"},
        {"href=\"..\"", ".."},
        {"href=\"/srv/x.rpm\"", "/srv/x.rpm"},
        {"href=\"http://127.0.0.1:9/x.rpm\"", "http://127.0.0.1:9/x.rpm"},
        {"href=\"file:/srv/x.rpm\"", "file:/srv/x.rpm"},
        {"xml:base=\"http://127.0.0.1:9/\" href=\"x.rpm\"", "x.rpm"},
        {"href=\"Packages/x..y.rpm\"", ""},
        {"href=\"./Packages/x.rpm\"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        const bool refused = !c.href.empty();
        // In the package list.
        std::string record = package("one", "id1");
        const std::string original = "href=\"Packages/one.rpm\"";
        record.replace(record.find(original), original.size(), c.location);
        write(record, "");
        {
            Repository r;
            SourceRepodata source(&r, repo, "", "", target);
            if (refused)
                testsupport::expect_error([&] { source.getBrief(); },
                                          formatted("err_repodata_href", repo + "/repodata/primary.xml", c.href), 1,
                                          1, 1, 2);
            else
                EXPECT_NO_THROW(source.getBrief());
        }
        // In the index.
        write(package("one", "id1"), "",
              "<data type=\"other\"><checksum type=\"sha256\">00</checksum><location " + c.location +
                  "/></data>\n");
        if (refused)
            testsupport::expect_error([&] { open(); },
                                      formatted("err_repodata_href", repo + "/repodata/repomd.xml", c.href), 1, 1, 1,
                                      2);
        else
            EXPECT_NO_THROW(open());
    }
}

// CentOS 3, 4 and 5 compare some packages with epoch 0 whatever their
// metadata says. The running system is detected once per process, so each
// system is tried in a fresh process of its own (a death test re-runs the
// program with only this test).
class CentOSEpochs : public HandMade {};

TEST_F(CentOSEpochs, ListedPackagesGetEpochZero) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    write(package("tomcat5", "a", "", "<version ver=\"5.5\" rel=\"1\"/>") +
              package("firefox", "b", "", "<version epoch=\"0\" ver=\"3\" rel=\"1\"/>") +
              package("samba", "c", "", "<version epoch=\"1\" ver=\"3\" rel=\"1\"/>") +
              package("other", "d", "", "<version epoch=\"0\" ver=\"1\" rel=\"1\"/>"),
          "");
    struct Case {
        const char* vendor;
        const char* version;
        const char* expected;  // tomcat5 firefox samba other
    };
    const Case cases[] = {
        {"CentOS", "5.4", "0:5.5-1 3-1 0:3-1 1-1"},
        {"CentOS", "4.8", "5.5-1 0:3-1 0:3-1 1-1"},
        {"CentOS", "3.9", "5.5-1 3-1 0:3-1 1-1"},
        {"CentOS", "6.0", "5.5-1 3-1 1:3-1 1-1"},
        {"RedHat", "5.4", "5.5-1 3-1 1:3-1 1-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + " " + c.version);
        EXPECT_EXIT(
            {
                Opsys::override_os_vendor = c.vendor;
                Opsys::override_os_version = c.version;
                Repository r;
                SourceRepodata source(&r, repo, "", "", target);
                source.getBrief();
                std::string got;
                for (const char* name : {"tomcat5", "firefox", "samba", "other"})
                    got += (got.empty() ? "" : " ") + find(r, name)->getVersion()->toString();
                std::fprintf(stderr, "versions: %s\n", got.c_str());
                // The re-run program made a fixture of its own, which exit
                // would leave behind.
                testsupport::shell("rm -rf " + shell_quote(root.path()));
                std::exit(got == c.expected ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

} // namespace

}  // namespace source_repodata_test
}  // namespace
