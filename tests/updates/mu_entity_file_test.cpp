// File items: when they apply, how the new file takes the target's place
// (owner, mode, links, failures), restorecon, and taking a change back.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/fileops.h"
#include "tests/updates/mu_fixture.h"
#include "updates/mu_entity_file.h"

namespace {
namespace mu_entity_file_test {

namespace {

using mutest::Env;
using mutest::mode_of;

// The permission bits keep setuid, setgid and sticky too, since owner_of masks with 07777; the
// file type is dropped.
struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};
// Reads the path itself with lstat, so a target that was still a link would show the link's own
// mode and not that of the file behind it. A path that cannot be read gives all zeros; the mode
// tells it from a real root-owned file, as no applied case expects mode 0.
Owner owner_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Owner{0, 0, 0};
    return Owner{st.st_uid, st.st_gid, st.st_mode & 07777};
}

struct FileCase {
    const char* what;
    bool createNew;
    // The target before: "" absent, "file" a regular file 0600 owned by
    // 1234:1235, "link" a link to a regular file beside it, "nodir" in a
    // missing directory.
    std::string before;
    bool permissions;  // setPermissions(4321, 4322, 0640)
    int state;         // after prepare and apply
    bool fetched;
    // Compared only when state is state_applied; the skipped rows fill it with zeros that nothing
    // reads.
    Owner after;  // of the target when applied
};

TEST(MUEntityFile, ApplyCases) {
    // The replace rows differ in where the attributes come from: without permissions the old
    // 1234:1235 and 0600 carry over, with them 4321:4322 and 0640 win. The link row expects the
    // same 0:0 and 0644 as the row with no target, so a link hands nothing on to the new file.
    const std::vector<FileCase> cases = {
        {"create new", true, "", false, MUEntity::state_applied, true, {0, 0, 0644}},
        {"create new over an existing file replaces it", true, "file", false, MUEntity::state_applied, true,
         {1234, 1235, 0600}},
        {"create new in a missing directory", true, "nodir", false, MUEntity::state_skipped, false, {0, 0, 0}},
        {"replace a missing file", false, "", false, MUEntity::state_skipped, false, {0, 0, 0}},
        {"replace keeps owner, group and mode", false, "file", false, MUEntity::state_applied, true,
         {1234, 1235, 0600}},
        {"replace with permissions", false, "file", true, MUEntity::state_applied, true, {4321, 4322, 0640}},
        {"a link at the target is replaced, not written through", false, "link", false, MUEntity::state_applied,
         true, {0, 0, 0644}},
    };
    mutest::run([&](Env& env) {
        int n = 0;
        for (const FileCase& c : cases) {
            SCOPED_TRACE(c.what);
            // A directory for each case lets the listing below show just what this case left
            // behind.
            const std::string dir = env.tree + "/" + std::to_string(n);
            ::mkdir(dir.c_str(), 0755);
            std::string target = dir + "/target.conf";
            // Only the path changes here; "missing" is not created, so the item meets a target
            // whose parent directory does not exist.
            if (c.before == "nodir") target = dir + "/missing/target.conf";
            if (c.before == "file") {
                testsupport::write_file(target, "old");
                ::chmod(target.c_str(), 0600);
                CHILD_ASSERT(::chown(target.c_str(), 1234, 1235) == 0);
            }
            if (c.before == "link") {
                testsupport::write_file(dir + "/real", "real");
                // The link text is relative and resolves inside dir, to the file written just
                // above.
                CHILD_ASSERT(::symlink("real", target.c_str()) == 0);
            }
            // The name carries the case number because all cases share one server and one request
            // log. A repeated name would add the requests of earlier cases to this one's count.
            const std::string name = "p" + std::to_string(n) + "/new.conf";
            const std::string md5 = env.serve(name, "new content " + std::to_string(n));
            // From here on n is one ahead of the case: the first case serves "new content 0" and
            // is checked against n - 1 = 0.
            ++n;
            const FileFetcher fetcher = env.fetcher();
            MUEntityFile item(&fetcher, name, target, md5, c.createNew);
            // Permissions are set before prepare(), so both steps run with them in place.
            if (c.permissions) item.setPermissions(4321, 4322, 0640);
            item.prepare();
            item.apply();
            EXPECT_EQ(item.getState(), c.state);
            // An item that does not apply must not download at all, so the skipped rows expect
            // zero requests, while the applied ones expect exactly one.
            EXPECT_EQ(env.requests("/" + name), c.fetched ? 1 : 0);
            if (c.state == MUEntity::state_applied) {
                EXPECT_EQ(testsupport::read_file(target), "new content " + std::to_string(n - 1));
                const Owner o = owner_of(target);
                EXPECT_EQ(o.uid, c.after.uid);
                EXPECT_EQ(o.gid, c.after.gid);
                EXPECT_EQ(o.mode, c.after.mode);
                // The listing comes after finish(), when whatever the item held back for a
                // possible undo() must be gone. It uses ls -A, so a leftover with a leading dot
                // would show as well.
                item.finish();
                // Nothing but the target (and a link's old destination) stays.
                EXPECT_EQ(mutest::listing(dir), c.before == "link" ? "real target.conf " : "target.conf ");
            }
            // Had the new content been written through the link, this file would hold it. The
            // check stands outside the applied branch, so it runs whatever state the item reached.
            if (c.before == "link") { EXPECT_EQ(testsupport::read_file(dir + "/real"), "real"); }
        }
    });
}

TEST(MUEntityFile, PreparedWithoutPermissionsOrWithEmptyOnes) {
    // Owner and group -1 with a given mode: the installer's own user.
    mutest::run([](Env& env) {
        const std::string target = env.tree + "/t";
        testsupport::write_file(target, "old");
        // The old owner differs from the expected one on purpose: the check below can tell "-1
        // means our own user" from "-1 means keep what was there". ApplyCases shows the latter for
        // items on which setPermissions is never called.
        CHILD_ASSERT(::chown(target.c_str(), 1234, 1235) == 0);
        const std::string md5 = env.serve("n", "new");
        const FileFetcher fetcher = env.fetcher();
        MUEntityFile item(&fetcher, "n", target, md5, false);
        item.setPermissions(-1, -1, 0751);
        item.prepare();
        item.apply();
        const Owner o = owner_of(target);
        EXPECT_EQ(o.uid, ::geteuid());
        EXPECT_EQ(o.gid, ::getegid());
        EXPECT_EQ(o.mode, 0751u);
    });
}

struct FailCase {
    const char* what;
    std::string kind;  // "readonly", "directory", "md5"
    // Empty when any error will do; the message and the four error codes are then left unchecked.
    std::string line;  // the start of the error's message
};

TEST(MUEntityFile, FailuresLeaveTheTargetAndNoTemporaryFile) {
    mutest::run([](Env& env) {
        const std::vector<FailCase> cases = {
            {"read-only mount", "readonly", "Can't generate unique file name with mkstemp: "},
            {"a directory at the target", "directory", "Can't overwrite "},
            {"MD5 mismatch", "md5", ""},
        };
        int n = 0;
        for (const FailCase& c : cases) {
            SCOPED_TRACE(c.what);
            // n goes up here already, so directory f0 belongs to the published name x1, f1 to x2
            // and so on.
            const std::string dir = env.tree + "/f" + std::to_string(n++);
            ::mkdir(dir.c_str(), 0755);
            const std::string target = dir + "/target";
            if (c.kind == "directory")
                ::mkdir(target.c_str(), 0755);
            else
                testsupport::write_file(target, "old");
            // The tmpfs hides the "old" file written just before, so the target is written again
            // inside the mount, and that has to happen before the remount makes it read-only. The
            // comma expression only turns the write into a true operand of the chain.
            if (c.kind == "readonly")
                CHILD_ASSERT(testsupport::mount_tmpfs(dir, "mode=0755") &&
                             (testsupport::write_file(target, "old"), true) &&
                             ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
            const std::string md5 = env.serve("x" + std::to_string(n), "new");
            const FileFetcher fetcher = env.fetcher();
            // The md5 row passes a digest other than the one serve() returned, so the fetched
            // content cannot match it.
            MUEntityFile item(&fetcher, "x" + std::to_string(n), target,
                              c.kind == "md5" ? std::string(32, '0') : md5, false);
            // The error may come from either call; the test asks only that one of them throws and
            // that the target survives.
            try {
                item.prepare();
                item.apply();
                ADD_FAILURE() << "no error";
            } catch (const error& e) {
                if (!c.line.empty()) {
                    EXPECT_EQ(e.message().compare(0, c.line.size(), c.line), 0) << e.message();
                    EXPECT_EQ(e.e_class, 4);
                    EXPECT_EQ(e.e_rep, 2);
                    EXPECT_EQ(e.e_sys, 2);
                    EXPECT_EQ(e.e_supp, 2);
                }
                if (c.kind == "directory") {
                    // 16 is the length of "Can't overwrite " with its trailing blank, so the
                    // comparison covers the prefix and the full target path after it.
                    EXPECT_EQ(e.message().compare(0, 16 + target.size(), "Can't overwrite " + target), 0);
                }
            }
            EXPECT_NE(item.getState(), MUEntity::state_applied);
            if (c.kind == "directory") {
                EXPECT_TRUE(fileops::is_directory(target));
            }
            else
                EXPECT_EQ(testsupport::read_file(target), "old");
            // One entry means that no temporary file outlived the failure. In the read-only row
            // this lists the mounted tmpfs, not the directory beneath it.
            EXPECT_EQ(mutest::listing(dir), "target ");
        }
    });
}

TEST(MUEntityFile, RestoreconGetsTheTargetAsOneWord) {
    mutest::run([](Env& env) {
        const std::string md5 = env.serve("n", "new");
        const FileFetcher fetcher = env.fetcher();
        // Without restorecon nothing runs.
        {
            MUEntityFile item(&fetcher, "n", env.tree + "/plain", md5, true);
            item.prepare();
            item.apply();
            EXPECT_FALSE(fileops::exists(mutest::restorecon_record));
        }
        mutest::install_restorecon();
        // The quote, blanks, $(...) and semicolon would each split, expand or end a shell command
        // if the path were passed on unquoted.
        const std::string target = env.tree + "/it's a $(name); x";
        MUEntityFile item(&fetcher, "n", target, md5, true);
        item.prepare();
        item.apply();
        EXPECT_EQ(testsupport::read_file(mutest::restorecon_record), "1|" + target + "\n");
    });
}

TEST(MUEntityFile, UndoPutsBackWhatWasThere) {
    mutest::run([](Env& env) {
        const std::string md5 = env.serve("n", "new");
        const FileFetcher fetcher = env.fetcher();
        const std::string replaced = env.tree + "/replaced";
        testsupport::write_file(replaced, "old");
        ::chmod(replaced.c_str(), 0640);
        struct stat before;
        ::stat(replaced.c_str(), &before);
        const std::string created = env.tree + "/created";

        MUEntityFile a(&fetcher, "n", replaced, md5, false);
        MUEntityFile b(&fetcher, "n", created, md5, true);
        // Both items are applied before either is undone, so each has to keep its own undo state
        // while the other one works in the same directory.
        for (MUEntityFile* item : {&a, &b}) {
            item->prepare();
            item->apply();
        }
        EXPECT_EQ(testsupport::read_file(replaced), "new");
        a.undo();
        b.undo();
        struct stat after;
        ::stat(replaced.c_str(), &after);
        EXPECT_EQ(testsupport::read_file(replaced), "old");
        // The same inode number shows that the original file itself came back, not a new file with
        // a copy of its content.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(mode_of(replaced), 0640u);
        EXPECT_FALSE(fileops::exists(created));
        // finish() was never called here, so undo() alone has to clear away the created file and
        // anything kept for going back.
        EXPECT_EQ(mutest::listing(env.tree), "replaced ");
    });
}

} // namespace

}  // namespace mu_entity_file_test
}  // namespace
