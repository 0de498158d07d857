// RPM package files read through librpm: real packages built with rpmbuild.

#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>
#include <rpm/rpmmacro.h>

#include "common/error.h"
#include "messages/messages.h"
#include "packages/dependency.h"
#include "packages/dependency_file.h"
#include "packages/package.h"
#include "tests/packages/tools/log_capture.h"
#include "tests/packages/tools/package_builders.h"
#include "tests/support/test_support.h"

namespace {
namespace rpm_package_test {

namespace {

using testsupport::TempDir;
using testtools::LogCapture;
using testtools::RpmSpec;

// Most checks below compare dependencies through this printed form, so a change in how a
// dependency prints shows up in many of the tests.
std::string printed(const Dependency* d) {
    std::ostringstream s;
    d->print(s);
    return s.str();
}

// Calls get with 0, 1, 2 and so on until it returns null, so a getter passed here must accept the
// index one past its last entry. The order of the package's list is kept.
template <typename Get>
std::vector<std::string> texts(Get get) {
    std::vector<std::string> out;
    for (unsigned i = 0; const Dependency* d = get(i); ++i) out.push_back(printed(d));
    return out;
}

// The digest comes from the md5sum tool, independent of the code under test. The resize drops a
// trailing newline. If the command yields less, the text is padded with NUL characters and matches
// no real digest.
std::string md5_of(const std::string& path) {
    std::string out = testsupport::shell("md5sum < " + shell_quote(path) + " | cut -c1-32");
    out.resize(32);
    return out;
}

class RpmPackageFile : public ::testing::Test {
protected:
    void SetUp() override {
        Messages::setLocale("en_US");
        // The library's own database is never opened on the machine's path.
        RPMPackage::initRpmLibrary();
        // Pushed on top of any earlier definition, so each SetUp needs the one pop in TearDown to
        // bring the former path back for later tests.
        rpmPushMacro(nullptr, "_dbpath", nullptr, (dir.path() + "/rpmdb").c_str(), RMIL_CMDLINE);
    }
    void TearDown() override { rpmPopMacro(nullptr, "_dbpath"); }

    // The name and version given here are placeholders that readInfo must replace from the header.
    // A failure comes out as an exception, and the unique_ptr then frees the package.
    std::unique_ptr<Package> read(const std::string& file) {
        std::unique_ptr<Package> p(Package::create("placeholder", "0.1", file));
        p->readInfo();
        return p;
    }
    // ASSERT macros need a function returning void, so a failed build is only recorded here and an
    // empty path returned. Callers must stop on that empty path themselves.
    std::string build(const RpmSpec& spec) {
        std::string log;
        std::string file = testtools::build_rpm(dir.path(), spec, &log);
        EXPECT_FALSE(file.empty()) << log;
        return file;
    }

    TempDir dir;
};

TEST_F(RpmPackageFile, HeaderDependenciesAndFiles) {
    RpmSpec spec;
    spec.name = "qvfull";
    spec.version = "1.2";
    spec.release = "3";
    spec.epoch = "2";
    // One requirement of each shape: lower bound, file path, bare name, upper bound, and a name
    // with parentheses.
    spec.requires_ = {"bash >= 4.0", "/bin/sh", "coreutils", "glibc < 9", "perl(strict) > 1.0"};
    spec.provides = {"qvfull-virtual = 1.2", "webserver"};
    spec.conflicts = {"oldthing < 2.0", "/usr/bin/clash"};
    spec.obsoletes = {"qvold <= 1.0", "qvolder"};
    spec.files = {{"/usr/share/qvfull/data.txt", "hello\n"}, {"/usr/share/qvfull/empty", ""}};
    spec.dirs = {"/usr/share/qvfull"};
    spec.links = {{"/usr/bin/qvlink", "../share/qvfull/data.txt"}};
    std::string file = build(spec);
    ASSERT_FALSE(file.empty());

    std::unique_ptr<Package> p = read(file);
    EXPECT_STREQ(p->getName().c_str(), "qvfull");
    EXPECT_EQ(p->getVersion()->toString(), "2:1.2-3");
    EXPECT_TRUE(p->getVersion()->hasEpoch);
    EXPECT_STREQ(p->getArch().c_str(), "noarch");
    // Only a lower bound, since the build time differs from run to run; a field left at zero would
    // fail.
    EXPECT_GT(p->getBuildTime(), 1600000000);

    // rpmlib( requirements are left out; flags without a version give the bare name
    std::vector<std::string> requires_ = texts([&](unsigned i) { return p->getRequire(i); });
    for (const auto& r : requires_) EXPECT_EQ(r.find("rpmlib("), std::string::npos) << r;
    // Searched one by one instead of comparing whole lists, because rpmbuild sorts the
    // requirements and may add its own.
    for (const char* want : {"bash >= 4.0", "/bin/sh", "coreutils", "glibc < 9", "perl(strict) > 1.0"})
        EXPECT_NE(std::find(requires_.begin(), requires_.end(), want), requires_.end()) << want;
    // Compares two booleans, so it fails both when the path is not a file dependency and when some
    // other requirement is.
    for (unsigned i = 0; const Dependency* d = p->getRequire(i); ++i)
        EXPECT_EQ(dynamic_cast<const DependencyFile*>(d) != nullptr, printed(d) == "/bin/sh") << printed(d);

    // (rpmbuild sorts each group; the header's order is kept)
    EXPECT_EQ(texts([&](unsigned i) { return p->getConflict(i); }),
              (std::vector<std::string>{"/usr/bin/clash", "oldthing < 2.0"}));
    EXPECT_NE(dynamic_cast<const DependencyFile*>(p->getConflict(0)), nullptr);
    EXPECT_NE(dynamic_cast<const DependencyLogical*>(p->getConflict(1)), nullptr);
    EXPECT_EQ(texts([&](unsigned i) { return p->getObsolete(i); }),
              (std::vector<std::string>{"qvold <= 1.0", "qvolder"}));

    // named provides first (the package's own included), then one per file
    std::vector<std::string> provides = texts([&](unsigned i) { return p->getProvide(i); });
    // Three named provides (the package itself, qvfull-virtual, webserver) and four paths (two
    // files, one link, one directory). Fatal, because the fixed indexes below would otherwise run
    // past the end.
    ASSERT_EQ(provides.size(), 3u + 4u);
    EXPECT_EQ(provides[0], "qvfull = 2:1.2-3");
    EXPECT_EQ(provides[1], "qvfull-virtual = 1.2");
    EXPECT_EQ(provides[2], "webserver");
    // Keyed by path so that the checks do not depend on the order of the files in the header.
    std::map<std::string, const DependencyFile*> files;
    for (unsigned i = 3; i < provides.size(); ++i) {
        auto* f = dynamic_cast<const DependencyFile*>(p->getProvide(i));
        ASSERT_NE(f, nullptr) << provides[i];
        files[provides[i]] = f;
    }
    // Indexing a map with an absent key inserts a null pointer, so presence is checked before the
    // entry is dereferenced.
    ASSERT_EQ(files.count("/usr/share/qvfull/data.txt"), 1u);
    const DependencyFile* data = files["/usr/share/qvfull/data.txt"];
    // The mask 0170000 keeps only the file type bits of the mode: 0100000 is a regular file,
    // 0120000 a symbolic link. Permission bits are not compared.
    EXPECT_EQ(data->mode & 0170000, 0100000);
    EXPECT_EQ(data->getMd5OrLink(), "b1946ac92492d2347c6235b4d2611184");  // MD5 of "hello\n"
    EXPECT_EQ(files["/usr/share/qvfull/empty"]->getMd5OrLink(), "d41d8cd98f00b204e9800998ecf8427e");
    const DependencyFile* link = files["/usr/bin/qvlink"];
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->mode & 0170000, 0120000);
    // For a link the same field holds the target exactly as packaged, still relative, instead of a
    // digest.
    EXPECT_EQ(link->getMd5OrLink(), "../share/qvfull/data.txt");
    const DependencyFile* d = files["/usr/share/qvfull"];
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isDirectory());
    EXPECT_EQ(d->getMd5OrLink(), "");
    for (const auto& f : files) EXPECT_EQ(f.second->master, p.get());

    // file facts of the package file itself
    struct stat st;
    // These values describe the package file on disk, not the header, so they are compared with
    // stat and with a digest of the whole file.
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(p->getSize(), st.st_size);
    EXPECT_EQ(p->getFileTime(), static_cast<int32_t>(st.st_mtime));
    EXPECT_EQ(p->getMD5String(), md5_of(file));
}

TEST_F(RpmPackageFile, EpochsArchitecturesAndPackagesWithoutFiles) {
    struct Case {
        const char* epoch;
        const char* arch;
        const char* shown;
        bool has_epoch;
    };
    // An absent epoch and an explicit epoch of 0 must stay distinct: the first prints "1.0-1", the
    // second "0:1.0-1" with hasEpoch set.
    const Case cases[] = {
        {"", "noarch", "1.0-1", false},
        {"0", "noarch", "0:1.0-1", true},
        {"7", "x86_64", "7:1.0-1", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        RpmSpec spec;
        // The three builds share one directory, so each gets its own name, qvepoch0 to qvepoch2.
        spec.name = "qvepoch" + std::to_string(n++);
        spec.version = "1.0";
        spec.release = "1";
        spec.epoch = c.epoch;
        spec.arch = c.arch;
        std::string file = build(spec);
        ASSERT_FALSE(file.empty());
        std::unique_ptr<Package> p = read(file);
        EXPECT_EQ(p->getVersion()->toString(), c.shown);
        EXPECT_EQ(p->getVersion()->hasEpoch, c.has_epoch);
        EXPECT_STREQ(p->getArch().c_str(), c.arch);
        // no files: only the named provides
        for (unsigned i = 0; const Dependency* d = p->getProvide(i); ++i)
            EXPECT_EQ(dynamic_cast<const DependencyFile*>(d), nullptr) << printed(d);
    }
}

TEST_F(RpmPackageFile, SignedWithAKeyNotInTheDatabase) {
    RpmSpec spec;
    spec.name = "qvsigned";
    spec.requires_ = {"bash"};
    std::string file = build(spec);
    ASSERT_FALSE(file.empty());
    std::string log;
    // Signing changes the file in place and its key is never imported into the test database.
    // Reading must still succeed and give the same header data.
    ASSERT_TRUE(testtools::sign_rpm(dir.path(), file, &log)) << log;
    LogCapture capture;
    testing::internal::CaptureStderr();  // the library reports the unknown key
    std::unique_ptr<Package> p = read(file);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(p->getName().c_str(), "qvsigned");
    EXPECT_EQ(p->getVersion()->toString(), "1.2-3");
    EXPECT_EQ(printed(p->getRequire(0)), "bash");
}

TEST_F(RpmPackageFile, LongDependencyTextsAreCut) {
    RpmSpec spec;
    spec.name = "qvlong";
    std::string long_name = "qv-" + std::string(200, 'n');
    spec.requires_ = {long_name + " >= 1.0"};
    std::string file = build(spec);
    ASSERT_FALSE(file.empty());
    std::unique_ptr<Package> p = read(file);
    bool found = false;
    for (unsigned i = 0; const Dependency* d = p->getRequire(i); ++i) {
        std::string t = printed(d);
        if (t.rfind("qv-", 0) == 0) {
            found = true;
            // The name has 203 characters and the full text 210, so the 127 kept are "qv-" and 124
            // times "n"; the operator and version are lost.
            EXPECT_EQ(t, (long_name + " >= 1.0").substr(0, 127));
        }
    }
    // Without this flag the test would pass even if the long requirement were missing altogether.
    EXPECT_TRUE(found);
}

TEST_F(RpmPackageFile, UnreadableFilesFailNamingTheFile) {
    RpmSpec spec;
    spec.name = "qvgood";
    spec.files = {{"/usr/share/qvgood/data", std::string(50000, 'g')}};
    std::string good = build(spec);
    ASSERT_FALSE(good.empty());
    std::string content = testsupport::read_file(good);

    std::string truncated = dir.file("truncated.rpm");
    // The start of a real package: 200 bytes cover the 96-byte lead but end inside the signature
    // header that follows.
    testsupport::write_file(truncated, content.substr(0, 200));
    std::string text = dir.file("text.rpm");
    testsupport::write_file(text, "this is not an RPM package\n");
    std::string empty = dir.file("empty.rpm");
    testsupport::write_file(empty, "");
    std::string missing = dir.file("missing.rpm");
    std::string directory = dir.file("directory.rpm");
    mkdir(directory.c_str(), 0755);

    for (const std::string& file : {truncated, text, empty, missing, directory}) {
        SCOPED_TRACE(file);
        LogCapture log;
        std::unique_ptr<Package> p(Package::create("placeholder", "0.1", file));
        try {
            // Googletest allows one stderr capture at a time, so both the normal path and the
            // handler must end it before the next file starts another.
            testing::internal::CaptureStderr();  // the library's own log line
            p->readInfo();
            testing::internal::GetCapturedStderr();
            ADD_FAILURE() << "accepted";
        } catch (const error& e) {
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(e.message(), (boost::format(Messages::get("err_pkgread")) % file).str() + "\n");
            EXPECT_EQ(e.e_class, 4);
            EXPECT_EQ(e.e_rep, 1);
            EXPECT_EQ(e.e_sys, 1);
            EXPECT_EQ(e.e_supp, 2);
        }
    }

    LogCapture log;
    std::unique_ptr<Package> nameless(Package::create("placeholder", "0.1", "x.rpm"));
    // The name is cleared after creation so that readInfo itself meets the empty name. This gives
    // error class 3, unlike the class 4 of unreadable files above.
    nameless->setFileName("");
    // an empty file name is a caller's fault
    try {
        nameless->readInfo();
        ADD_FAILURE() << "accepted";
    } catch (const error& e) {
        EXPECT_EQ(e.e_class, 3);
    }
}

TEST_F(RpmPackageFile, CacheRecordWrittenFromAPackageFileReadsBackTheSame) {
    RpmSpec spec;
    spec.name = "qvcache";
    spec.epoch = "1";
    spec.requires_ = {"bash >= 4.0", "/bin/sh"};
    spec.conflicts = {"other"};
    spec.obsoletes = {"older < 1"};
    spec.files = {{"/usr/share/qvcache/a", "a\n"}};
    spec.links = {{"/usr/share/qvcache/l", "a"}};
    spec.dirs = {"/usr/share/qvcache"};
    std::string file = build(spec);
    ASSERT_FALSE(file.empty());
    std::unique_ptr<Package> p = read(file);
    // Both packages get the same type before their dumps, so the type cannot cause a difference
    // between the two texts.
    p->setType('u');

    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    p->dumpToCache(out);
    // The buffer and size of open_memstream are only valid after a flush or close, so the stream
    // is closed before the copy. The caller must free the buffer.
    fclose(out);
    std::string first(buffer, size);
    free(buffer);

    // The stream reads directly from the string's storage, so the string must outlive it; mode "r"
    // never writes there, which makes the const_cast harmless.
    FILE* in = fmemopen(const_cast<char*>(first.data()), first.size(), "r");
    int counter = 0;
    std::unique_ptr<Package> again(Package::createFromCache(in, &counter));
    fclose(in);
    again->setType('u');
    out = open_memstream(&buffer, &size);
    again->dumpToCache(out);
    fclose(out);
    std::string second(buffer, size);
    free(buffer);
    // Equal dumps show that nothing written is lost or altered by reading it back. A field missing
    // from both dumps would go unnoticed, so the next check looks at one record's content.
    EXPECT_EQ(second, first);
    // The mode is written in decimal: 41471 is octal 0120777, a symbolic link with full
    // permissions, and the line after it carries the link target "a".
    EXPECT_NE(first.find("\nP:/usr/share/qvcache/l\nm:41471\n5:a\n"), std::string::npos) << first;
}

} // namespace

}  // namespace rpm_package_test
}  // namespace
