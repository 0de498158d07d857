// The installer's private working directories: made where no other user
// can rename them, written and read through the directory's descriptor,
// removed without following anything another user controls, and what a
// killed run left removed by the next start. The other user is uid 65534:
// a folder of theirs is chowned to it, a folder anyone may write has mode
// 0777 without the sticky bit.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "system/fileops.h"
#include "system/private_dir.h"
#include "system/utils.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace private_dir_test {

namespace {

using testsupport::contains;
using testsupport::read_file;
using testsupport::write_file;

const uid_t other_user = 65534;

// Runs `call` as the other user in a child; errno of the failed call, or 0.
int asOtherUser(const std::function<int()>& call) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        int result = 0;
        if (::setgid(other_user) != 0 || ::setuid(other_user) != 0)
            result = -1;
        else if (call() != 0)
            result = errno;
        if (::write(pipe_fds[1], &result, sizeof result) != sizeof result) ::_exit(2);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    int result = -1;
    if (::read(pipe_fds[0], &result, sizeof result) != sizeof result) result = -1;
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result;
}

// TMPDIR and the fallback base for one test, put back afterwards.
class PrivateDirs : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        had_tmpdir_ = tmp != nullptr;
        if (tmp) saved_tmpdir_ = tmp;
        saved_fallback_ = fileops::private_fallback;
        // The test's own root stands in for /run.
        ::mkdir(root.file("run").c_str(), 0755);
        fileops::private_fallback = root.file("run/quorvance_installer");
    }
    void TearDown() override {
        if (had_tmpdir_)
            ::setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fileops::private_fallback = saved_fallback_;
    }
    // A folder of the test's root with that mode (set past the umask).
    std::string folder(const std::string& name, mode_t mode, uid_t owner = 0) {
        const std::string path = root.file(name);
        ::mkdir(path.c_str(), 0700);
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    testsupport::TempDir root;

private:
    bool had_tmpdir_ = false;
    std::string saved_tmpdir_, saved_fallback_;
};

} // namespace

// Each folder from / down is judged; the first one at fault is named, with
// why. A sticky folder is fine (its entries only their owner may rename),
// and a symbolic link is followed to the folders it leads through.
TEST_F(PrivateDirs, FoldersAboveArePassedOnlyWhenNoOtherUserCanRenameIn) {
    const std::string shared = folder("shared", 0777);
    const std::string sticky = folder("sticky", 01777);
    const std::string theirs = folder("theirs", 0755, other_user);
    const std::string group = folder("group", 0775);
    for (const std::string& dir : {shared, sticky, theirs, group}) ::mkdir((dir + "/inner").c_str(), 0755);
    ASSERT_EQ(::symlink(shared.c_str(), root.file("to-shared").c_str()), 0);
    ASSERT_EQ(::symlink("sticky/inner", root.file("to-sticky").c_str()), 0);
    // In a sticky folder anyone may write, a link's owner may put another
    // in its place: only root's links there are followed. In a folder only
    // root may write, a link of another user's is as fixed as any entry.
    const std::string theirsLink = sticky + "/theirs-link", rootsLink = sticky + "/roots-link";
    for (const std::string& link : {theirsLink, rootsLink, root.file("their-link")})
        ASSERT_EQ(::symlink(sticky.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(theirsLink.c_str(), other_user, other_user), 0);
    ASSERT_EQ(::lchown(root.file("their-link").c_str(), other_user, other_user), 0);
    struct Case {
        std::string path;
        std::string fault;  // empty: passed
        bool itself;
    };
    const std::vector<Case> cases = {
        {root.file("mine/file"), "", false},
        {shared + "/inner/file", shared + ": writable by group or others, and not sticky", false},
        {shared + "/file", shared + ": writable by group or others, and not sticky", false},
        {shared, "", false},
        {shared, shared + ": writable by group or others, and not sticky", true},
        {sticky + "/inner/file", "", false},
        {sticky, "", true},
        {theirs + "/inner/file", theirs + ": not owned by root", false},
        {group + "/inner", group + ": writable by group or others, and not sticky", false},
        {root.file("to-shared/inner/file"), shared + ": writable by group or others, and not sticky", false},
        {root.file("to-sticky/file"), "", false},
        {root.file("sticky/../shared/inner/f"), shared + ": writable by group or others, and not sticky", false},
        {theirsLink + "/inner/file", theirsLink + ": a symbolic link not owned by root, in a folder others may write",
         false},
        {theirsLink + "/file", theirsLink + ": a symbolic link not owned by root, in a folder others may write", false},
        {rootsLink + "/inner/file", "", false},
        {root.file("their-link/inner/file"), "", false},
        // What is not there is not judged: its reader finds it absent.
        {root.file("missing/deeper/file"), "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fileops::unsafe_above(c.path, c.itself), c.fault);
    }
}

// $TMPDIR serves when no other user can rename what is made in it;
// otherwise the installer's own fallback does, made root's alone; a
// fallback others could rename is refused, naming the folder at fault.
TEST_F(PrivateDirs, TemporaryBaseIsOneNoOtherUserCanRenameIn) {
    const std::string fallback = fileops::private_fallback;
    struct Case {
        const char* what;
        std::string tmpdir;
        std::string base;
    };
    const std::string above = folder("above", 0777);
    ::mkdir((above + "/tmp").c_str(), 0755);
    const std::vector<Case> cases = {
        {"root's alone", folder("tmp-root", 0755), root.file("tmp-root")},
        {"sticky, as /tmp", folder("tmp-sticky", 01777), root.file("tmp-sticky")},
        {"anyone may write, not sticky", folder("tmp-shared", 0777), fallback},
        {"another user's", folder("tmp-theirs", 0700, other_user), fallback},
        {"below a folder anyone may write", above + "/tmp", fallback},
        {"not there", root.file("tmp-missing"), fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
        EXPECT_EQ(fileops::temp_base(), c.base);
    }
    struct stat st;
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);

    // A fallback in a folder others may write is not used.
    fileops::private_fallback = above + "/quorvance_installer";
    ::setenv("TMPDIR", root.file("tmp-shared").c_str(), 1);
    try {
        fileops::temp_base();
        ADD_FAILURE() << "a fallback below " << above << " was taken";
    } catch (const error& e) {
        EXPECT_TRUE(contains(e.message(), "cannot go to " + above + "/quorvance_installer: " + above +
                                              ": writable by group or others, and not sticky")) << e.message();
    }
    EXPECT_FALSE(testsupport::present(above + "/quorvance_installer"));
}

// With a TMPDIR anyone may write, the key scratch is not made there, and
// another user cannot rename it; were the folder swapped all the same (by
// root here), the key file handed on and read back is the one written,
// and the removal takes the installer's own tree and nothing of the one
// put in its place, following no link.
TEST_F(PrivateDirs, KeyFileIsNotTakenFromASwappedFolder) {
    const std::string shared = folder("tmp-shared", 0777);
    ::setenv("TMPDIR", shared.c_str(), 1);
    const std::string outside = root.file("outside");
    write_file(outside, "root's own file\n");

    std::string renamed, original;
    {
        fileops::PrivateDir work(fileops::temp_base() + "/qv-rpm-keys-XXXXXX", "giving the source's keys to rpm");
        EXPECT_EQ(work.path.compare(0, fileops::private_fallback.size() + 1, fileops::private_fallback + "/"), 0)
            << work.path;
        work.write("key0.asc", "genuine key\n");
        // The other user can neither rename the folder nor put one beside it.
        EXPECT_EQ(asOtherUser([&] { return ::rename(work.path.c_str(), (shared + "/away").c_str()); }), EACCES);
        EXPECT_EQ(asOtherUser([&] { return ::mkdir((fileops::private_fallback + "/qv-rpm-keys-forged").c_str(), 0777); }),
                  EACCES);

        // The swap, done by root as a user could in a folder of theirs.
        original = work.path;
        renamed = work.path + "-away";
        ASSERT_EQ(::rename(work.path.c_str(), renamed.c_str()), 0);
        ASSERT_EQ(::mkdir(work.path.c_str(), 0777), 0);
        write_file(work.path + "/key0.asc", "the user's key\n");
        ASSERT_EQ(::symlink(outside.c_str(), (work.path + "/db").c_str()), 0);

        EXPECT_EQ(work.read("key0.asc"), "genuine key\n");
        const std::string handed = work.handOn("key0.asc");
        EXPECT_EQ(read_file(handed), "genuine key\n");
        // A command the process starts reads it by that name too.
        EXPECT_EQ(testsupport::shell("cat " + handed), "genuine key\n");
        // A link in the installer's own folder is removed, not followed.
        ASSERT_EQ(::symlinkat(outside.c_str(), work.fd(), "link"), 0);
        ASSERT_EQ(::mkdirat(work.fd(), "db", 0700), 0);
        ASSERT_EQ(::symlinkat(root.path().c_str(), work.fd(), "db/up"), 0);
        try {
            work.write("key0.asc", "again\n");
            ADD_FAILURE() << "an existing file was written over";
        } catch (const error&) {
        }
    }
    // The installer's own tree is emptied where it went; the user's stays
    // as it was, and nothing outside was touched.
    EXPECT_EQ(testsupport::shell("ls -A " + shell_quote(renamed)), "");
    EXPECT_EQ(read_file(original + "/key0.asc"), "the user's key\n");
    EXPECT_EQ(read_file(outside), "root's own file\n");
    EXPECT_TRUE(testsupport::present(root.file("tmp-shared")));
}

// The next start removes the working directories of a run that was
// killed: those of the installer's names and root's, that no living run
// holds. Others' directories, other names, a directory a living run holds
// and anything a link in a leftover points to stay.
TEST_F(PrivateDirs, NextStartRemovesWhatAKilledRunLeft) {
    const std::string tmp = folder("tmp", 0755);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const std::string outside = root.file("outside");
    write_file(outside, "kept\n");

    // A run killed while its directories exist.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t run = ::fork();
    if (run == 0) {
        ::close(ready[0]);
        fileops::PrivateDir repos(tmp + "/qv-repos-XXXXXX", "the checked repositories");
        fileops::PrivateDir keys(tmp + "/qv-rpm-keys-XXXXXX", "giving the source's keys to rpm");
        repos.write("primary.xml", "x");
        ::mkdirat(repos.fd(), "repodata", 0700);
        ::symlinkat(outside.c_str(), keys.fd(), "link");
        if (::write(ready[1], "r", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(run, SIGKILL);
    int status = 0;
    ::waitpid(run, &status, 0);
    const std::string left = testsupport::shell("cd " + shell_quote(tmp) + " && ls -d qv-* | sort");
    ASSERT_TRUE(contains(left, "qv-repos-") && contains(left, "qv-rpm-keys-")) << left;

    const std::string theirs = tmp + "/qv-mirror-ABCDEF";
    ::mkdir(theirs.c_str(), 0755);
    ASSERT_EQ(::chown(theirs.c_str(), other_user, other_user), 0);
    const std::string test_dir = tmp + "/qv-test-ABCDEF", plain = tmp + "/qv-index-FEDCBA";
    ::mkdir(test_dir.c_str(), 0700);
    write_file(plain, "a file, not a directory\n");
    ASSERT_EQ(::symlink(root.path().c_str(), (tmp + "/qv-index-LINKED").c_str()), 0);
    const fileops::PrivateDir living(tmp + "/qv-index-XXXXXX", "checking the signed index");

    fileops::remove_leftovers();
    const std::string after = testsupport::shell("cd " + shell_quote(tmp) + " && ls -d qv-* | sort");
    EXPECT_FALSE(contains(after, "qv-repos-")) << after;
    EXPECT_FALSE(contains(after, "qv-rpm-keys-")) << after;
    for (const std::string& kept : {theirs, test_dir, plain, tmp + "/qv-index-LINKED", living.path})
        EXPECT_TRUE(contains(after, fileops::basename(kept))) << kept << "\n" << after;
    EXPECT_EQ(read_file(outside), "kept\n");
    EXPECT_TRUE(testsupport::present(root.file("tmp")));
}

// A directory that a killed run handed to the commands it started stays as
// long as one of them works (apt-get outlives a killed installer and still
// starts dpkg from the run's folder): the next start's clean-up leaves it,
// and removes it once the command has ended.
TEST_F(PrivateDirs, FolderHeldForChildrenOutlivesAKilledRunUntilTheyEnd) {
    const std::string tmp = folder("tmp", 0755);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t run = ::fork();
    if (run == 0) {
        ::close(ready[0]);
        fileops::PrivateDir starter(tmp + "/qv-dpkg-XXXXXX", "the dpkg starter");
        starter.holdForChildren();
        const pid_t command = ::fork();
        if (command == 0) {
            ::close(ready[1]);
            ::execl("/bin/sh", "sh", "-c", "exec sleep 600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (::write(ready[1], &command, sizeof command) != sizeof command) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    pid_t command = 0;
    ASSERT_EQ(::read(ready[0], &command, sizeof command), static_cast<ssize_t>(sizeof command));
    ::close(ready[0]);
    ::kill(run, SIGKILL);
    int status = 0;
    ::waitpid(run, &status, 0);
    const std::string left = testsupport::shell("cd " + shell_quote(tmp) + " && ls -d qv-dpkg-*");
    ASSERT_TRUE(contains(left, "qv-dpkg-")) << left;

    fileops::remove_leftovers();
    EXPECT_EQ(testsupport::shell("cd " + shell_quote(tmp) + " && ls -d qv-dpkg-*"), left);

    ::kill(command, SIGKILL);
    EXPECT_TRUE(testsupport::wait_until([&] {
        fileops::remove_leftovers();
        return testsupport::shell("cd " + shell_quote(tmp) + " && ls -d qv-* 2>/dev/null") == "";
    }));
}

}  // namespace private_dir_test
}  // namespace
