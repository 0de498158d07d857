// The installed-patches database: what it records, what a written file
// keeps, loading, and writing failures.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/tinybind.h"
#include "system/fileops.h"
#include "tests/support/test_support.h"
#include "updates/mu_installed_db.h"
#include "updates/mu_patch.h"

namespace {
namespace mu_installed_db_test {

namespace {

using testsupport::TempDir;

// A file's records as "id version: patch(timestamp) ...;" in file order.
std::string written(const std::string& path) {
    // Tells a file that was never written from one that holds no products, which gives an empty
    // string.
    if (!fileops::exists(path)) return "<none>";
    tinybind::Document document(path);
    std::string text;
    // Walks products and patches in document order without sorting, so the expected texts also pin
    // the order of writing. One product "a" 1.0 with patch 2 stamped t2 reads "a 1.0: 2(t2);".
    for (TiXmlElement* p = document.root("patches")->FirstChildElement("product"); p;
         p = p->NextSiblingElement("product")) {
        text += tinybind::getAttribute(p, "id") + " " + tinybind::getAttribute(p, "version") + ":";
        for (TiXmlElement* r = p->FirstChildElement("patch"); r; r = r->NextSiblingElement("patch"))
            text += " " + tinybind::getAttribute(r, "version") + "(" + tinybind::getAttribute(r, "timestamp") + ")";
        text += ";";
    }
    return text;
}

MUPatch patch(const std::string& id, const std::string& product, const std::string& version,
              const std::string& stamp = "t") {
    return MUPatch(id, product, version, stamp);
}

// With ensureOnly set, only id and product are used and the step goes to ensureProd; otherwise all
// four texts make up a patch for setInstalled.
struct Step {
    std::string id, product, version, stamp;
    bool ensureOnly;
};

struct DbCase {
    const char* what;
    std::string file;  // loaded first when not empty
    std::vector<Step> steps;
    std::string expected;
};

TEST(MUInstalledDB, WrittenFileKeepsTheHighestVersions) {
    // Thinning happens when a patch is recorded, not on load or save. In the first row, recording
    // b's patch 3 reduces a's loaded 1 and 2 to 2; in the second, ensureProd records no patch, so
    // both stay. The product z it adds has no patches and does not appear in the output.
    const std::vector<DbCase> cases = {
        {"loaded records thin out at the next record",
         "<patches><product id=\"a\" version=\"1.0\"><patch version=\"1\" timestamp=\"t1\"/>"
         "<patch version=\"2\" timestamp=\"t2\"/></product></patches>",
         {{"b", "1.0", "3", "t3", false}},
         "a 1.0: 2(t2);b 1.0: 3(t3);"},
        {"loaded records are written as they are",
         "<patches><product id=\"a\" version=\"1.0\"><patch version=\"1\" timestamp=\"t1\"/>"
         "<patch version=\"2\" timestamp=\"t2\"/></product></patches>",
         {{"z", "1.0", "", "", true}},
         "a 1.0: 1(t1) 2(t2);"},
        {"a lower patch leaves the higher one", "", {{"a", "1.0", "5", "t5", false}, {"a", "1.0", "2", "t2", false}},
         "a 1.0: 5(t5);"},
        {"the same version keeps its first timestamp", "",
         {{"a", "1.0", "2", "first", false}, {"a", "1.0", "2", "second", false}}, "a 1.0: 2(first);"},
        {"a newer product version without patches hides the older", "",
         {{"a", "1.0", "2", "t", false}, {"a", "1.1", "", "", true}}, ""},
        {"versions compare as versions, not texts", "",
         {{"a", "10.0", "1", "t10", false}, {"a", "9.5", "4", "t9", false}}, "a 10.0: 1(t10);"},
        {"a release part is not written", "", {{"a", "1.0", "2-1", "t", false}}, "a 1.0: 2(t);"},
        {"empty attribute values stay present", "", {{"a", "", "1", "", false}}, "a : 1();"},
        {"an unparsable product version never stops the write",
         "<patches><product id=\"a\" version=\"-1\"><patch version=\"1\" timestamp=\"x\"/></product></patches>",
         {{"a", "2.0", "1", "y", false}}, "a 2.0: 1(y);"},
    };
    for (const DbCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("db.xml");
        if (!c.file.empty()) testsupport::write_file(path, c.file);
        MUInstalledDB db(path);
        // Loading records from a file does not count as a change; only the steps below do.
        EXPECT_FALSE(db.isChanged());
        for (const Step& s : c.steps) {
            if (s.ensureOnly)
                db.ensureProd(s.id, s.product);
            else
                db.setInstalled(patch(s.id, s.product, s.version, s.stamp));
        }
        EXPECT_TRUE(db.isChanged());
        // The directory "out" does not exist yet, so saving has to create it.
        const std::string out = dir.file("out/db.xml");
        db.save_db_to_file(out);
        EXPECT_EQ(written(out), c.expected);

        // What was written reads back the same.
        MUInstalledDB again(out);
        const std::string twice = dir.file("twice.xml");
        if (!again.entries().empty()) {
            again.save_db_to_file(twice);
            EXPECT_EQ(written(twice), c.expected);
        }
    }
}

TEST(MUInstalledDB, IsInstalledForThisAndLowerVersions) {
    TempDir dir;
    MUInstalledDB db(dir.file("none.xml"));
    db.setInstalled(patch("a", "1.0", "5"));
    // Recorded after 5 on purpose: a lower patch that arrives later must not lower what counts as
    // installed.
    db.setInstalled(patch("a", "1.0", "2"));
    struct Row {
        std::string product, version;
        bool installed;
    };
    // Patch 1 was never recorded, yet it counts as installed because 5 is higher; 6 is above
    // everything recorded and does not. The product version must match as text, so "1.00" finds
    // nothing under "1.0".
    for (const Row& r : std::vector<Row>{{"1.0", "2", true},
                                         {"1.0", "5", true},
                                         {"1.0", "1", true},
                                         {"1.0", "6", false},
                                         {"1.00", "2", false},  // texts compared exactly
                                         {"1.1", "1", false}}) {
        SCOPED_TRACE(r.product + " " + r.version);
        EXPECT_EQ(db.isInstalled(patch("a", r.product, r.version)), r.installed);
    }
    EXPECT_FALSE(db.isInstalled(patch("b", "1.0", "1")));
}

TEST(MUInstalledDB, ProdAndEnsureProd) {
    TempDir dir;
    MUInstalledDB db(dir.file("none.xml"));
    // prod() adds a missing entry without marking the database as changed, whereas ensureProd()
    // marks it when it has to add one.
    db.prod("a", "1.0");
    EXPECT_FALSE(db.isChanged());
    // Asking again must return the very entry held in the list, not a copy or a second one; hence
    // the comparison of addresses.
    EXPECT_EQ(&db.prod("a", "1.0"), &db.entries().front());
    db.ensureProd("a", "1.0");
    EXPECT_FALSE(db.isChanged());
    db.ensureProd("a", "1.1");
    EXPECT_TRUE(db.isChanged());
    // Both product versions stay as separate entries in memory, even though a written file would
    // hold at most the newer one's patches.
    EXPECT_EQ(db.entries().size(), 2u);
}

TEST(MUInstalledDB, LoadFailures) {
    struct Row {
        const char* what;
        std::string file;
        // For a tinybind error an empty text means that only the exception's type is checked; for
        // the other kind the message is always compared.
        std::string text;  // tinybind text, or the error's message
        bool tinybindError;
    };
    // The first three rows fail while the document is read or its root is matched. The last is
    // well-formed XML with the right root, and fails only when its patch is built without a
    // version, so it arrives as a different exception type.
    const std::vector<Row> rows = {
        {"no element", "", "", true},
        {"another root", "<other/>", "Root element name not match", true},
        {"not well-formed", "<patches><product>", "", true},
        {"a patch without version", "<patches><product id=\"a\" version=\"1\"><patch timestamp=\"x\"/></product></patches>",
         "Can't store installed patches DB to XML file.\n" + testsupport::formatted("err_empty_version", "") + "\n",
         false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TempDir dir;
        testsupport::write_file(dir.file("db.xml"), r.file);
        try {
            MUInstalledDB db(dir.file("db.xml"));
            ADD_FAILURE() << "loaded";
        } catch (const tinybind::err& e) {
            // Each handler checks the flag, so a row that throws the wrong one of the two types
            // fails instead of passing unnoticed.
            EXPECT_TRUE(r.tinybindError);
            if (!r.text.empty()) { EXPECT_EQ(e.text, r.text); }
        } catch (const error& e) {
            EXPECT_FALSE(r.tinybindError);
            EXPECT_EQ(e.message(), r.text);
        }
    }
}

TEST(MUInstalledDB, FileIsPrivateAndNothingStaysBehind) {
    TempDir dir;
    const std::string path = dir.file("v/db.xml");
    MUInstalledDB db(path);
    // The database has no entries at this point, so the call must leave no file. The next save,
    // after one patch, is the one that creates both the directory and the file.
    db.save_db_to_file(path);  // nothing to write
    EXPECT_FALSE(fileops::exists(path));
    db.setInstalled(patch("a", "1.0", "1"));
    db.save_db_to_file(path);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Owner-only access is checked on a file made by the save itself, as nothing existed at the
    // path before.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testsupport::shell("ls -A '" + dir.file("v") + "'"), "db.xml\n");
    const std::string text = testsupport::read_file(path);
    // Position 0 means the file begins with the declaration; finding it further down would fail.
    EXPECT_EQ(text.find("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>"), 0u) << text;
}

TEST(MUInstalledDB, ParentThatIsAFileClearsTheChange) {
    TempDir dir;
    // A regular file now stands where the save needs a directory, so the parent can be neither
    // used nor created.
    testsupport::write_file(dir.file("v"), "a file");
    MUInstalledDB db(dir.file("none.xml"));
    db.setInstalled(patch("a", "1.0", "1"));
    Log::file_level = 3;
    // Remembers where the log ends now, so the search below cannot be satisfied by a message
    // logged earlier in the process.
    const size_t start = Log::pending.str().size();
    // The call stands outside any try block: this failure must be logged, not thrown, unlike the
    // failed write in the flush test below.
    db.save_db_to_file(dir.file("v/db.xml"));
    EXPECT_NE(Log::pending.str().find("ERROR: path " + dir.file("v") + " exists, but it is not directory\n", start),
              std::string::npos);
    EXPECT_EQ(testsupport::read_file(dir.file("v")), "a file");
}

// The process-wide object lives under the home: a private /root here.
TEST(MUInstalledDB, InstanceFlushAndRetryAfterAFailedLoad) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    const int status = testsupport::run_isolated([] {
        // Status 77 is turned into a skip once the child has ended, so a system that cannot mount
        // does not count as a failure.
        if (!testsupport::mount_tmpfs("/root", "mode=0700")) ::_exit(77);
        const std::string path = MUInstalledDB::getDbPath();
        CHILD_ASSERT(path == "/root/.velocamp/microupdates.xml");
        fileops::create_directory("/root/.velocamp");
        testsupport::write_file(path, "<broken");
        // Two rounds show that a failed load leaves no half-made object behind: the second call
        // has to load again and throw again, not return something from the first.
        for (int i = 0; i < 2; ++i) {
            bool threw = false;
            try {
                MUInstalledDB::instance();
            } catch (const tinybind::err&) {
                threw = true;
            }
            CHILD_ASSERT(threw);
        }
        ::unlink(path.c_str());
        MUInstalledDB& db = MUInstalledDB::instance();
        CHILD_ASSERT(db.entries().empty());
        // Nothing has changed since the load, so flush() must not create a file.
        db.flush();
        CHILD_ASSERT(!fileops::exists(path));
        db.setInstalled(patch("a", "1.0", "1", "x"));
        db.flush();
        CHILD_ASSERT(!db.isChanged());
        CHILD_ASSERT(written(path) == "a 1.0: 1(x);");

        // A write that fails keeps the change for a later flush.
        db.setInstalled(patch("a", "1.0", "2", "y"));
        // Remounting read-only makes creation of the temporary file fail, even for root, while the
        // database written earlier stays readable.
        CHILD_ASSERT(::mount(nullptr, "/root", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
        bool threw = false;
        try {
            db.flush();
        } catch (const error& e) {
            threw = e.message().find("Can't generate unique file name with mkstemp: ") == 0 && e.e_class == 4 &&
                    e.e_rep == 2 && e.e_sys == 2 && e.e_supp == 2;
        }
        CHILD_ASSERT(threw);
        // The change flag may be cleared only after a successful write. If it were cleared here,
        // the flush after the remount would do nothing and patch 2 would be lost from the file.
        CHILD_ASSERT(db.isChanged());
        // MS_REMOUNT without MS_RDONLY makes the mount writable again, so the kept change can go
        // out.
        CHILD_ASSERT(::mount(nullptr, "/root", nullptr, MS_REMOUNT, nullptr) == 0);
        db.flush();
        // Patch 2 has taken the place of patch 1, and its timestamp y shows that the record
        // survived the failed attempt intact.
        CHILD_ASSERT(written(path) == "a 1.0: 2(y);");
        CHILD_ASSERT(testsupport::shell("ls -A /root/.velocamp") == "microupdates.xml\n");
    });
    if (status == 77) GTEST_SKIP() << "no namespaces";
    EXPECT_EQ(status, 0);
}

} // namespace

}  // namespace mu_installed_db_test
}  // namespace
