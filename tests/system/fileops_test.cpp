#include "system/fileops.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "tests/support/test_support.h"

namespace {
namespace fileops_test {

using testsupport::read_file;
using testsupport::expect_error;
using testsupport::formatted;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const uid_t nobody = 65534;

// The debug text logged while it lives (no log file is open in tests, so
// the text collects in the pending buffer).
class LogCapture {
public:
    LogCapture() : level_(Log::file_level), start_(Log::pending.str().size()) { Log::file_level = 3; }
    ~LogCapture() { Log::file_level = level_; }
    std::string text() const { return Log::pending.str().substr(start_); }

private:
    int level_;
    size_t start_;
};

// Inside a forked child: become the unprivileged user, so that permission
// bits apply (root passes them by).
void become_nobody() {
    CHILD_ASSERT(::setgroups(0, nullptr) == 0);
    CHILD_ASSERT(::setresgid(nobody, nobody, nobody) == 0);
    CHILD_ASSERT(::setresuid(nobody, nobody, nobody) == 0);
}

// Names in `dir` other than the ones listed: leftovers such as temporary files.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Works in `dir` while it lives, then returns to the previous directory.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string& dir) {
        char buf[4096];
        if (::getcwd(buf, sizeof buf)) previous_ = buf;
        EXPECT_EQ(::chdir(dir.c_str()), 0);
    }
    ~ScopedChdir() {
        if (!previous_.empty()) {
            EXPECT_EQ(::chdir(previous_.c_str()), 0);
        }
    }

private:
    std::string previous_;
};

mode_t mode_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

} // namespace

TEST(FileopsPaths, DirnameBasenameAndTwins) {
    struct Case {
        std::string path, dir, base;
    };
    const std::vector<Case> cases = {
        {"/etc", "", "etc"},
        {"a/b/", "a/b", ""},
        {"a/b/c.txt", "a/b", "c.txt"},
        {"name", "", "name"},
        {"", "", ""},
        {"/", "", ""},
        {"//x", "/", "x"},
        {"/usr/local/tvx/bin", "/usr/local/tvx", "bin"},
        {"http://host/dir/file.inf3", "http://host/dir", "file.inf3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileops::dirname(c.path), c.dir) << c.path;
        EXPECT_EQ(fileops::dir_part(c.path), c.dir) << c.path;
        EXPECT_EQ(fileops::basename(c.path), c.base) << c.path;
        EXPECT_EQ(fileops::file_part(c.path), c.base) << c.path;
        EXPECT_EQ(fileops::path_string(c.path), c.path);
    }
}

TEST(FileopsPaths, TrailingCharacters) {
    struct Case {
        std::string text, stripped, added;
    };
    const std::vector<Case> cases = {
        {"/", "", "/"}, {"a//", "a", "a//"}, {"", "", "/"}, {"a/", "a", "a/"}, {"/opt//", "/opt", "/opt//"},
        {"a", "a", "a/"},
    };
    for (const auto& c : cases) {
        std::string s = c.text, a = c.text;
        strip_trailing(s, '/');
        add_trailing(a, '/');
        EXPECT_EQ(s, c.stripped) << c.text;
        EXPECT_EQ(a, c.added) << c.text;
    }
}

TEST(FileopsTests, ExistsIsFileIsDirectory) {
    TempDir dir;
    const std::string file = dir.file("f"), sub = dir.file("d"), link_file = dir.file("lf"),
                      link_dir = dir.file("ld"), dangling = dir.file("dangling");
    write_file(file, "x");
    ::mkdir(sub.c_str(), 0755);
    ASSERT_EQ(::symlink(file.c_str(), link_file.c_str()), 0);
    ASSERT_EQ(::symlink(sub.c_str(), link_dir.c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);

    struct Case {
        std::string path;
        bool exists, is_file, is_dir;
    };
    const std::vector<Case> cases = {
        {file, true, true, false},
        {sub, true, false, true},
        {link_file, true, true, false},
        {link_dir, true, false, true},
        {dangling, false, false, false},
        {dir.file("missing"), false, false, false},
        {file + "/below", false, false, false},  // ENOTDIR counts as absent
        {"", false, false, false},
        {"/dev/null", true, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileops::exists(c.path), c.exists) << c.path;
        EXPECT_EQ(fileops::is_file(c.path), c.is_file) << c.path;
        EXPECT_EQ(fileops::is_directory(c.path), c.is_dir) << c.path;
    }
}

TEST(FileopsTests, NetworkNamesAreAbsentWithoutLookingAtTheDisk) {
    TempDir dir;
    // A local directory named like the URL's first part exists...
    ::mkdir(dir.file("http:").c_str(), 0755);
    ::mkdir(dir.file("http:/x").c_str(), 0755);
    ScopedChdir cd(dir.path());
    LogCapture log;
    // ...but the network names are not taken as paths.
    EXPECT_FALSE(fileops::exists("http://x"));
    EXPECT_FALSE(fileops::exists("ftp://x"));
    EXPECT_EQ(log.text(), "fileops::exists: http://xno (not local)\nfileops::exists: ftp://xno (not local)\n");
    // Case matters: upper-case HTTP:// is a local path.
    ::mkdir(dir.file("HTTP:").c_str(), 0755);
    ::mkdir(dir.file("HTTP:/x").c_str(), 0755);
    EXPECT_TRUE(fileops::exists("HTTP://x"));
    EXPECT_TRUE(fileops::exists("http:/x"));

    LogCapture second;
    fileops::exists(dir.path());
    fileops::exists(dir.file("missing"));
    EXPECT_EQ(second.text(), "fileops::exists: " + dir.path() + " - yes\nfileops::exists: " + dir.file("missing") +
                                 " - no\n");
}

TEST(FileopsTests, PermissionDeniedCountsAsPresentForExists) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    int outer = testsupport::run_with_open_dir([&](const std::string& base) {
        TempDir dir(base);
        ::chmod(dir.path().c_str(), 0755);
        const std::string locked = dir.file("locked");
        ::mkdir(locked.c_str(), 0700);
        write_file(locked + "/inside", "x");
        int status = testsupport::run_in_child([&] {
            become_nobody();
            EXPECT_TRUE(fileops::exists(locked + "/inside"));
            EXPECT_TRUE(fileops::exists(locked + "/not-there-either"));
            EXPECT_FALSE(fileops::is_file(locked + "/inside"));
            EXPECT_FALSE(fileops::is_directory(locked + "/inside"));
            EXPECT_TRUE(fileops::is_directory(locked));
        });
        EXPECT_EQ(status, 0);
    });
    EXPECT_EQ(outer, 0);
}

TEST(FileopsTests, SizeAndTime) {
    TempDir dir;
    write_file(dir.file("f"), std::string(12345, 'a'));
    EXPECT_EQ(fileops::file_size(dir.file("f")), 12345u);
    struct utimbuf times = {1000000000, 1234567890};
    ASSERT_EQ(::utime(dir.file("f").c_str(), &times), 0);
    EXPECT_EQ(fileops::last_write_time(dir.file("f")), 1234567890);

    EXPECT_THROW(fileops::file_size(dir.file("missing")), boost::filesystem::filesystem_error);
    EXPECT_THROW(fileops::file_size(dir.path()), boost::filesystem::filesystem_error);
    EXPECT_THROW(fileops::last_write_time(dir.file("missing")), boost::filesystem::filesystem_error);
}

TEST(FileopsTests, RenameRefusesExistingTarget) {
    TempDir dir;
    write_file(dir.file("a"), "A");
    write_file(dir.file("b"), "B");
    EXPECT_THROW(fileops::rename(dir.file("a"), dir.file("b")), boost::filesystem::filesystem_error);
    EXPECT_EQ(read_file(dir.file("a")), "A");
    EXPECT_EQ(read_file(dir.file("b")), "B");

    LogCapture log;
    fileops::rename(dir.file("a"), dir.file("c"));
    EXPECT_EQ(log.text(), "fileops::rename(" + dir.file("a") + ", " + dir.file("c") + ")\n");
    EXPECT_FALSE(fileops::exists(dir.file("a")));
    EXPECT_EQ(read_file(dir.file("c")), "A");

    EXPECT_THROW(fileops::rename(dir.file("missing"), dir.file("d")), boost::filesystem::filesystem_error);
}

TEST(FileopsTests, RemoveAndRemoveAll) {
    TempDir dir;
    write_file(dir.file("f"), "x");
    fileops::remove(dir.file("f"));
    EXPECT_FALSE(fileops::exists(dir.file("f")));

    // Absent: only logged.
    {
        LogCapture log;
        fileops::remove(dir.file("f"));
        EXPECT_EQ(log.text(), "fileops::remove(" + dir.file("f") + ")\n");
    }

    ::mkdir(dir.file("empty").c_str(), 0755);
    fileops::remove(dir.file("empty"));
    EXPECT_FALSE(fileops::exists(dir.file("empty")));

    ::mkdir(dir.file("full").c_str(), 0755);
    write_file(dir.file("full/x"), "x");
    try {
        fileops::remove(dir.file("full"));
        ADD_FAILURE() << "removed a non-empty directory";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), ENOTEMPTY);
    }
    EXPECT_TRUE(fileops::exists(dir.file("full/x")));

    // A dangling link counts as absent and stays.
    ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
    fileops::remove(dir.file("dangling"));
    EXPECT_EQ(::access(dir.file("dangling").c_str(), F_OK), -1);
    struct stat st;
    EXPECT_EQ(::lstat(dir.file("dangling").c_str(), &st), 0);

    // A link to a file: the link goes, the file stays.
    write_file(dir.file("target"), "t");
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    fileops::remove(dir.file("link"));
    EXPECT_NE(::lstat(dir.file("link").c_str(), &st), 0);
    EXPECT_EQ(read_file(dir.file("target")), "t");

    // remove_all: everything below, counted.
    ::mkdir(dir.file("tree").c_str(), 0755);
    ::mkdir(dir.file("tree/sub").c_str(), 0755);
    write_file(dir.file("tree/sub/a"), "a");
    write_file(dir.file("tree/b"), "b");
    EXPECT_EQ(fileops::remove_all(dir.file("tree")), 4u);
    EXPECT_FALSE(fileops::exists(dir.file("tree")));
    EXPECT_EQ(fileops::remove_all(dir.file("tree")), 0u);
}

TEST(FileopsTests, RemoveFailureAsUnprivilegedUser) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    int outer = testsupport::run_with_open_dir([&](const std::string& base) {
        TempDir dir(base);
        ::chmod(dir.path().c_str(), 0755);
        write_file(dir.file("f"), "x");
        int status = testsupport::run_in_child([&] {
            become_nobody();
            EXPECT_THROW(fileops::remove(dir.file("f")), boost::filesystem::filesystem_error);
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(fileops::exists(dir.file("f")));
    });
    EXPECT_EQ(outer, 0);
}

TEST(FileopsCreateDirectory, CreatesEveryMissingParent) {
    TempDir dir;
    ::umask(022);
    const std::string deep = dir.file("x/y/z");
    EXPECT_TRUE(fileops::create_directory(deep));
    EXPECT_TRUE(fileops::is_directory(deep));
    EXPECT_EQ(mode_of(dir.file("x")), 0755u);
    EXPECT_EQ(mode_of(deep), 0755u);
    EXPECT_FALSE(fileops::create_directory(deep));

    EXPECT_TRUE(fileops::create_directory(dir.file("t/u/")));
    EXPECT_TRUE(fileops::is_directory(dir.file("t/u")));

    EXPECT_TRUE(fileops::create_directory(dir.file("p//q")));
    EXPECT_TRUE(fileops::is_directory(dir.file("p/q")));

    // Relative paths are taken against the working directory.
    {
        ScopedChdir cd(dir.path());
        EXPECT_TRUE(fileops::create_directory("rel/one"));
    }
    EXPECT_TRUE(fileops::is_directory(dir.file("rel/one")));

    EXPECT_TRUE(fileops::create_directory(""));
    EXPECT_FALSE(fileops::create_directory("/"));
}

TEST(FileopsCreateDirectory, ExistingFileIsLeftAlone) {
    TempDir dir;
    write_file(dir.file("file"), "content");
    EXPECT_FALSE(fileops::create_directory(dir.file("file")));
    EXPECT_EQ(read_file(dir.file("file")), "content");
}

TEST(FileopsCreateDirectory, FileInThePathFails) {
    TempDir dir;
    write_file(dir.file("x"), "content");
    const std::string path = dir.file("x/y");
    const std::string expected = formatted("err_mkdir", path, std::strerror(EEXIST));
    Log::summary.str(std::string());
    expect_error([&] { fileops::create_directory(path); }, expected, 4, 1, 1, 2);
    EXPECT_EQ(Log::summary.str(), "Can't create directory " + path + ": error in create " + dir.file("x") + ": " +
                                      std::strerror(EEXIST) + "\n");
    EXPECT_EQ(read_file(dir.file("x")), "content");
}

TEST(FileopsCreateDirectory, PermissionDeniedKeepsWhatWasMade) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    int outer = testsupport::run_with_open_dir([&](const std::string& base) {
        TempDir dir(base);
        ::chmod(dir.path().c_str(), 0755);
        const std::string open_dir = dir.file("open");
        ::mkdir(open_dir.c_str(), 0777);
        ::chmod(open_dir.c_str(), 0777);
        const std::string closed = dir.file("open/a/closed");
        int status = testsupport::run_in_child([&] {
            become_nobody();
            ::umask(022);
            EXPECT_TRUE(fileops::create_directory(open_dir + "/a"));
            ::chmod((open_dir + "/a").c_str(), 0555);
            expect_error([&] { fileops::create_directory(closed + "/deeper"); },
                         formatted("err_mkdir", closed + "/deeper", std::strerror(EACCES)), 4, 1, 1, 2);
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(fileops::is_directory(open_dir + "/a"));
        EXPECT_FALSE(fileops::exists(closed));
    });
    EXPECT_EQ(outer, 0);
}

// Runs that make the same directories at the same moment (an installation
// and a status query it starts beside it) all succeed: a directory another
// one made between the look and the mkdir serves as well.
TEST(FileopsCreateDirectory, SameDirectoriesMadeAtOnce) {
    TempDir dir;
    constexpr int rounds = 20, makers = 8;
    for (int round = 0; round < rounds; ++round) {
        const std::string path = dir.file("r" + std::to_string(round) + "/a/b/c/d/e");
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < makers; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(gate[1]);
                char c;
                // All start when the gate's writer closes.
                while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
                }
                try {
                    fileops::create_directory(path);
                } catch (...) {
                    ::_exit(1);
                }
                ::_exit(fileops::is_directory(path) ? 0 : 2);
            }
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (const pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": " << status;
        }
    }
}

TEST(FileopsCopyContents, CopiesAndTruncates) {
    TempDir dir;
    std::string data;
    for (int i = 0; i < 50000; ++i) data += static_cast<char>(i * 7);
    write_file(dir.file("src"), data);
    write_file(dir.file("dst"), std::string(100000, 'o'));
    fileops::copy_contents(dir.file("src"), dir.file("dst"));
    EXPECT_EQ(read_file(dir.file("dst")), data);

    write_file(dir.file("empty"), "");
    fileops::copy_contents(dir.file("empty"), dir.file("dst"));
    EXPECT_EQ(read_file(dir.file("dst")), "");
    fileops::copy_contents(dir.file("empty"), dir.file("new"));
    EXPECT_TRUE(fileops::is_file(dir.file("new")));
}

TEST(FileopsCopyContents, OpenAndReadFailures) {
    TempDir dir;
    write_file(dir.file("src"), "data");
    expect_error([&] { fileops::copy_contents(dir.file("missing"), dir.file("dst")); },
                 formatted("err_fileread1", dir.file("missing"), std::strerror(ENOENT)), 4, 2, 1, 2);
    EXPECT_FALSE(fileops::exists(dir.file("dst")));
    expect_error([&] { fileops::copy_contents(dir.file("src"), dir.file("no/dst")); },
                 formatted("err_filewrite1", dir.file("no/dst"), std::strerror(ENOENT)), 4, 2, 1, 2);
    expect_error([&] { fileops::copy_contents(dir.path(), dir.file("dst")); },
                 formatted("err_fileread2", dir.path(), std::strerror(EISDIR)), 4, 2, 1, 2);
    expect_error([&] { fileops::copy_contents(dir.file("src"), dir.path()); },
                 formatted("err_filewrite1", dir.path(), std::strerror(EISDIR)), 4, 2, 1, 2);
}

TEST(FileopsCopyContents, PermissionDenied) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    int outer = testsupport::run_with_open_dir([&](const std::string& base) {
        TempDir dir(base);
        ::chmod(dir.path().c_str(), 0755);
        write_file(dir.file("secret"), "s");
        ::chmod(dir.file("secret").c_str(), 0600);
        write_file(dir.file("public"), "p");
        ::chmod(dir.file("public").c_str(), 0644);
        int status = testsupport::run_in_child([&] {
            become_nobody();
            expect_error([&] { fileops::copy_contents(dir.file("secret"), dir.file("x")); },
                         formatted("err_fileread1", dir.file("secret"), std::strerror(EACCES)), 4, 2, 1, 2);
            expect_error([&] { fileops::copy_contents(dir.file("public"), dir.file("x")); },
                         formatted("err_filewrite1", dir.file("x"), std::strerror(EACCES)), 4, 2, 1, 2);
        });
        EXPECT_EQ(status, 0);
    });
    EXPECT_EQ(outer, 0);
}

TEST(FileopsCopyFile, ReplacesTargetWithFreshFile) {
    TempDir dir;
    ::umask(022);
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    write_file(dir.file("src"), data);
    ::chmod(dir.file("src").c_str(), 0600);
    write_file(dir.file("dst"), "old content that is longer than nothing");

    fileops::copy_file(dir.file("src"), dir.file("dst"));
    EXPECT_EQ(read_file(dir.file("dst")), data);
    EXPECT_EQ(read_file(dir.file("src")), data);
    // The source's mode, whatever the creation mask.
    EXPECT_EQ(mode_of(dir.file("dst")), 0600u);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dst", "src"}));

    fileops::copy_file(dir.file("src"), dir.file("new"));
    EXPECT_EQ(read_file(dir.file("new")), data);
}

// A backup of a private file stays private; a restore gets the original's
// mode and owner back.
TEST(FileopsCopyFile, CopyKeepsModeAndOwner) {
    TempDir dir;
    ::umask(022);
    const bool root = ::geteuid() == 0;
    struct Case {
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    std::vector<Case> cases = {{0600, 0, 0}, {0640, 0, 0}, {0755, 0, 0}, {0444, 0, 0}, {04750, 0, 0}};
    if (root) cases.push_back({0600, 65534, 65534});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.uid));
        const std::string src = dir.file("src"), dst = dir.file("dst");
        write_file(src, "content");
        if (root) {
            ASSERT_EQ(::chown(src.c_str(), c.uid, c.gid), 0);
        }
        ASSERT_EQ(::chmod(src.c_str(), c.mode), 0);
        write_file(dst, "old");
        ::chmod(dst.c_str(), 0666);
        fileops::copy_file(src, dst);
        struct stat st;
        ASSERT_EQ(::stat(dst.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (root) {
            EXPECT_EQ(st.st_uid, c.uid);
            EXPECT_EQ(st.st_gid, c.gid);
        }
        EXPECT_EQ(read_file(dst), "content");
        ::unlink(src.c_str());
    }
}

// A copy over a user's existing file stays that user's: root's source does
// not make it root's, nor carry its set-id bits to it.
TEST(FileopsCopyFile, CopyOverAUsersFileKeepsItTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    TempDir dir;
    ::umask(022);
    struct Case {
        const char* what;
        uid_t target_uid;  // -1: no target yet
        uid_t source_uid;
        mode_t source_mode;
        uid_t want_uid;
        mode_t want_mode;
    } cases[] = {
        {"root's source over a user's file", nobody, 0, 0644, nobody, 0644},
        {"a set-id source over a user's file", nobody, 0, 04755, nobody, 0755},
        {"root's source over root's file", 0, 0, 04755, 0, 04755},
        {"a user's source over root's file (a restore)", 0, nobody, 0600, nobody, 0600},
        {"a user's source over their own file", nobody, nobody, 0640, nobody, 0640},
        {"no file there yet", static_cast<uid_t>(-1), 0, 0644, 0, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string src = dir.file("src"), dst = dir.file("dst");
        ::unlink(dst.c_str());
        write_file(src, "content");
        ASSERT_EQ(::chown(src.c_str(), c.source_uid, c.source_uid), 0);
        ASSERT_EQ(::chmod(src.c_str(), c.source_mode), 0);
        if (c.target_uid != static_cast<uid_t>(-1)) {
            write_file(dst, "theirs");
            ASSERT_EQ(::chown(dst.c_str(), c.target_uid, c.target_uid), 0);
        }
        fileops::copy_file(src, dst);
        struct stat st;
        ASSERT_EQ(::stat(dst.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.want_uid);
        EXPECT_EQ(st.st_gid, c.want_uid);
        EXPECT_EQ(st.st_mode & 07777, c.want_mode);
        EXPECT_EQ(read_file(dst), "content");
        ::unlink(src.c_str());
    }
}

TEST(FileopsCopyFile, LinkInTargetPlaceIsReplacedNotFollowed) {
    TempDir dir;
    write_file(dir.file("src"), "new");
    write_file(dir.file("elsewhere"), "keep");
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("dst").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    fileops::copy_file(dir.file("src"), dir.file("dst"));
    fileops::copy_file(dir.file("src"), dir.file("dangling"));
    EXPECT_EQ(read_file(dir.file("dst")), "new");
    EXPECT_EQ(read_file(dir.file("elsewhere")), "keep");
    EXPECT_FALSE(fileops::exists(dir.file("nowhere")));
    EXPECT_EQ(read_file(dir.file("dangling")), "new");
}

TEST(FileopsCopyFile, SourceChecks) {
    TempDir dir;
    write_file(dir.file("dst"), "keep");
    expect_error([&] { fileops::copy_file(dir.file("missing"), dir.file("dst")); },
                 formatted("err_copy1", dir.file("missing")), 4, 1, 1, 2);
    expect_error([&] { fileops::copy_file("http://host/file", dir.file("dst")); },
                 formatted("err_copy1", "http://host/file"), 4, 1, 1, 2);
    expect_error([&] { fileops::copy_file(dir.path(), dir.file("dst")); },
                 formatted("err_copy2", dir.path(), dir.path()), 4, 1, 1, 2);
    EXPECT_EQ(read_file(dir.file("dst")), "keep");
}

TEST(FileopsCopyFile, SameFileIsRefusedAndKept) {
    TempDir dir;
    write_file(dir.file("f"), "precious");
    ASSERT_EQ(::symlink(dir.file("f").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::link(dir.file("f").c_str(), dir.file("hard").c_str()), 0);
    ScopedChdir cd(dir.path());
    for (const std::string& other : {dir.file("f"), dir.file("link"), dir.file("hard"), std::string("f"),
                                     dir.path() + "/./f"}) {
        expect_error([&] { fileops::copy_file(dir.file("f"), other); },
                     formatted("err_copy3", dir.file("f"), other), 4, 1, 1, 2);
        EXPECT_EQ(read_file(dir.file("f")), "precious") << other;
    }
}

TEST(FileopsCopyFile, DirectoryInTargetPlace) {
    TempDir dir;
    write_file(dir.file("src"), "data");
    ::mkdir(dir.file("empty").c_str(), 0755);
    fileops::copy_file(dir.file("src"), dir.file("empty"));
    EXPECT_EQ(read_file(dir.file("empty")), "data");

    ::mkdir(dir.file("full").c_str(), 0755);
    write_file(dir.file("full/x"), "x");
    EXPECT_THROW(fileops::copy_file(dir.file("src"), dir.file("full")), boost::filesystem::filesystem_error);
    EXPECT_EQ(read_file(dir.file("full/x")), "x");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"empty", "full", "src"}));
}

TEST(FileopsCopyFile, ReadErrorKeepsTheOldTarget) {
    TempDir dir;
    write_file(dir.file("dst"), "old");
    // Reading the start of a process's memory file fails with EIO.
    expect_error([&] { fileops::copy_file("/proc/self/mem", dir.file("dst")); },
                 formatted("err_fileread2", "/proc/self/mem", std::strerror(EIO)), 4, 2, 1, 2);
    EXPECT_EQ(read_file(dir.file("dst")), "old");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dst"}));
}

TEST(FileopsCopyFile, PermissionDeniedKeepsTheOldTarget) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    int outer = testsupport::run_with_open_dir([&](const std::string& base) {
        TempDir dir(base);
        ::chmod(dir.path().c_str(), 0755);
        write_file(dir.file("secret"), "s");
        ::chmod(dir.file("secret").c_str(), 0600);
        write_file(dir.file("public"), "p");
        ::chmod(dir.file("public").c_str(), 0644);
        write_file(dir.file("dst"), "old");
        ::chmod(dir.file("dst").c_str(), 0666);
        int status = testsupport::run_in_child([&] {
            become_nobody();
            expect_error([&] { fileops::copy_file(dir.file("secret"), dir.file("dst")); },
                         formatted("err_fileread1", dir.file("secret"), std::strerror(EACCES)), 4, 2, 1, 2);
            // The directory is not writable, so no file can be made beside the target.
            expect_error([&] { fileops::copy_file(dir.file("public"), dir.file("dst")); },
                         formatted("err_filewrite1", dir.file("dst"), std::strerror(EACCES)), 4, 2, 1, 2);
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(read_file(dir.file("dst")), "old");
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dst", "public", "secret"}));
    });
    EXPECT_EQ(outer, 0);
}

// A full file system: a tiny tmpfs mounted in a private mount namespace.
TEST(FileopsCopy, FullFileSystem) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs mount namespaces";
    int status = testsupport::run_isolated([&] {
        TempDir dir;
        std::string big(512 * 1024, 'b');
        write_file(dir.file("big"), big);
        const std::string mnt = dir.file("mnt");
        ::mkdir(mnt.c_str(), 0755);
        CHILD_ASSERT(testsupport::mount_tmpfs(mnt, "size=64k"));
        write_file(mnt + "/dst", "old");

        expect_error([&] { fileops::copy_file(dir.file("big"), mnt + "/dst"); },
                     formatted("err_filewrite2", mnt + "/dst", std::strerror(ENOSPC)), 4, 2, 1, 2);
        EXPECT_EQ(read_file(mnt + "/dst"), "old");
        EXPECT_EQ(entries(mnt), (std::vector<std::string>{"dst"}));

        expect_error([&] { fileops::copy_contents(dir.file("big"), mnt + "/other"); },
                     formatted("err_filewrite2", mnt + "/other", std::strerror(ENOSPC)), 4, 2, 1, 2);
        ::umount(mnt.c_str());
    });
    EXPECT_EQ(status, 0);
}

TEST(FileopsHomeDir, FromTheUserDatabase) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    struct passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    const std::string root_home = root->pw_dir;

    // Cached: a later change of the effective user is not seen.
    int status = testsupport::run_in_child([&] {
        LogCapture log;
        EXPECT_EQ(get_home_dir(), root_home);
        EXPECT_NE(log.text().find("DEBUG: get_home_dir: return " + root_home + "\n"), std::string::npos);
        CHILD_ASSERT(::seteuid(nobody) == 0);
        LogCapture second;
        EXPECT_EQ(get_home_dir(), root_home);
        EXPECT_EQ(second.text(), "");
    });
    EXPECT_EQ(status, 0);

    struct passwd* nobody_entry = ::getpwuid(nobody);
    if (nobody_entry) {
        const std::string nobody_home = nobody_entry->pw_dir;
        status = testsupport::run_in_child([&] {
            become_nobody();
            EXPECT_EQ(get_home_dir(), nobody_home);
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(FileopsHomeDir, UnknownUserFallsBackToRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    const uid_t unknown = 3999777;
    ASSERT_EQ(::getpwuid(unknown), nullptr);
    ASSERT_TRUE(fileops::is_directory("/root"));
    int status = testsupport::run_in_child([&] {
        CHILD_ASSERT(::seteuid(unknown) == 0);
        LogCapture log;
        EXPECT_EQ(get_home_dir(), "/root");
        EXPECT_NE(log.text().find("DEBUG: get_home_dir: passwdLine is NULL, return /root\n"), std::string::npos);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace fileops_test
}  // namespace
