// The package and disk-space pages: the package counts and the kernel
// question, the keys of both pages, the package list through the real
// pagers on a pseudo-terminal, and the free space measured on a small
// private file system.
#include "ui/console/text_package_pages.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/packages_reporter.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "packages/version.h"
#include "system/options.h"
#include "tests/support/test_support.h"
#include "tests/ui/console/console_script.h"
#include "ui/console/dlg_maker.h"

namespace {
namespace package_pages_test {

using consoletest::error_of;
using consoletest::msg;
using consoletest::Script;

namespace {

// Checks the package page, its package list and the disk-space page against scripted consoles.
// Records described by Pkg become a repository and a list in Resolved, from which the pages are
// made. The list tests run the real pagers in a child on a pseudo-terminal and get their verdict
// back as an exit status. The disk-space tests mount a small file system of their own and remove a
// file from it while the page waits for a key.
struct Pkg {
    char kind;  // 's' installed, 'u' update source, 'b' build, 'd' dummy
    std::string name;
    std::string version;
    std::string extra;  // further record lines ("P:kernel\n", "O:old\n")
};

// A repository of the records and the list of the packages that are not
// installed, in the order given.
struct Resolved {
    // Writes each package as a cache record in memory and lets the repository read it as a file.
    // The stream works directly on the string's memory, so it is closed before the string goes
    // away.
    explicit Resolved(const std::vector<Pkg>& packages) {
        for (const Pkg& p : packages) {
            std::string text = "F:" + p.name + "-" + p.version + "-1.x86_64.rpm\nN:" + p.name + "\nV:" + p.version +
                               "\nL:1\nA:x86_64\ns:100\nP:" + p.name + "\n" + p.extra + "X:\n";
            FILE* f = fmemopen(&text[0], text.size(), "r");
            // Appending duplicates lets an installed package and its update share a name, as zlib
            // 1.2 and 1.3 do in the tests.
            repository.addFromCache(f, p.kind, Repository::dups_append, nullptr);
            std::fclose(f);
            // Installed packages are known to the repository but do not belong in the list the
            // page is given.
            if (p.kind == 's') continue;
            // A name can match several packages, so kind and version pick out the one just added.
            // The list holds pointers obtained from the repository, so it is of use only as long
            // as the repository exists.
            for (const Package* q : repository.findByName(InternedString(p.name)))
                if (q->getType() == p.kind && q->getVersion()->version == p.version) list.push_back(q);
        }
    }

    Repository repository;
    cpkgs_t list;
};

std::string header(const char* key) {
    return "\n\n\n\n\n" + msg(key) + "\n" + std::string(79, '=') + "\n\n";
}

std::string listed_only() {
    return "\n\n" + msg("wizard_listed_only") + "\n" + msg("message_press_enter") + " ";
}

// The install and upgrade lines are there even for a zero, while the removal line needs a count
// above zero and the kernel line needs the flag. So package_page(0, 1, 0, false) has two count
// lines.
std::string package_page(int install, int upgrade, int remove, bool kernel) {
    std::string page = header("packages_page_hdr") + msg("packages_page_body1") + std::to_string(install) +
                       msg("packages_page_body2") + "\n" + msg("packages_page_body3") + std::to_string(upgrade) +
                       msg("packages_page_body4") + "\n";
    if (remove > 0) page += msg("packages_page_body5") + std::to_string(remove) + msg("packages_page_body6") + "\n";
    if (kernel) page += msg("packages_install_kernel") + "\n";
    return page + "\n\n" + msg("packages_page_bottom");
}

// Gives the counts 2, 2 and 1: zlib and torvi-core are new, torvi-panel and kernel replace
// installed versions, and drop-mailer removes old-mailer.
const std::vector<Pkg> with_kernel = {
    {'s', "torvi-panel", "1.0", ""}, {'s', "old-mailer", "2.0", ""},     {'s', "kernel", "5.0", ""},
    {'u', "zlib", "1.3", ""},        {'u', "torvi-panel", "1.1", ""},    {'u', "kernel", "5.1", ""},
    {'d', "drop-mailer", "1", "O:old-mailer\n"}, {'b', "torvi-core", "10.1", ""},
};

struct PackagePages : ::testing::Test {
    // The options are one shared object, so the flag is set again before each test and does not
    // depend on what ran earlier.
    void SetUp() override { Options::instance().noClear = true; }
    std::unique_ptr<DlgMaker> maker{createTextDlgMaker()};
};

} // namespace

// A dummy that obsoletes something counts as a removal, whatever its name. Otherwise an installed
// package of the same name makes an upgrade, and a new name makes an installation, unless it is a
// dummy, which is then not counted at all.
TEST_F(PackagePages, Counts) {
    struct Case {
        const char* name;
        std::vector<Pkg> packages;
        int install, upgrade, remove;
    } const cases[] = {
        {"installed package replaced", {{'s', "zlib", "1.2", ""}, {'u', "zlib", "1.3", ""}}, 0, 1, 0},
        {"dummy remover", {{'s', "old", "1", ""}, {'d', "drop-old", "1", "O:old\n"}}, 0, 0, 1},
        // A remover counts as one removal even when it bears an installed name.
        {"dummy remover of an installed name", {{'s', "drop-old", "0", ""}, {'d', "drop-old", "1", "O:old\n"}}, 0, 0, 1},
        {"new package", {{'b', "torvi-core", "10.1", ""}}, 1, 0, 0},
        {"dummy without obsoletes", {{'d', "need-kernel", "1", "P:kernel\n"}}, 0, 0, 0},
        {"dummy without obsoletes of an installed name", {{'s', "need-x", "0", ""}, {'d', "need-x", "1", ""}}, 0, 1, 0},
        {"mixed", with_kernel, 2, 2, 1},
        {"empty", {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resolved resolved(c.packages);
        std::unique_ptr<DlgPackages> page(maker->createPackages(resolved.list, &resolved.repository, false));
        // The counts are ready as soon as the page is made; it does not have to run first.
        EXPECT_EQ(page->to_install, c.install);
        EXPECT_EQ(page->to_upgrade, c.upgrade);
        EXPECT_EQ(page->to_remove, c.remove);
    }
}

// Leaving forwards with the kernel flag set leads to a second question that wants the full word
// Yes. Refusing it draws the page again instead of ending it, so those cases need an L to finish.
TEST_F(PackagePages, Keys) {
    Resolved mixed(with_kernel);
    Resolved plain({{'s', "zlib", "1.2", ""}, {'u', "zlib", "1.3", ""}});
    // The question names the kernel by its file name without the .rpm ending. When the list has no
    // kernel package, as in the second case, it is asked all the same, with no name in it.
    const std::string question = "\n" + msg("kernel_in_install_list") + "kernel-5.1-1.x86_64\n" +
                                 msg("kernel_update_question") + "\n" + msg("strong_yesno_bottom") + " [N]: ";
    // After an answer such as "yes" only this shorter prompt is printed, without the kernel's
    // name. An empty line is different: it takes the offered N.
    const std::string again = msg("wizard_listed_only") + "\n" + msg("strong_yesno_bottom") + " [N]: ";
    const std::string kernel_page = package_page(2, 2, 1, true);
    const std::string plain_page = package_page(0, 1, 0, false);

    struct Case {
        const char* name;
        Resolved* packages;
        bool kernel;
        std::string input;
        int result;
        std::string shown;
    } const cases[] = {
        {"no kernel: N leaves", &plain, false, "\n", 200, plain_page},
        {"kernel flag without a kernel package", &plain, true, "N\n\nL\n", 201,
         package_page(0, 1, 0, true) + "\n" + msg("kernel_in_install_list") + msg("kernel_update_question") + "\n" +
             msg("strong_yesno_bottom") + " [N]: " + package_page(0, 1, 0, true)},
        {"kernel accepted", &mixed, true, "N\nYes\n", 200, kernel_page + question},
        {"kernel: lower-case yes is asked again", &mixed, true, "N\nyes\nYes\n", 200, kernel_page + question + again},
        {"kernel refused keeps the page", &mixed, true, "N\nNo\nL\n", 201, kernel_page + question + kernel_page},
        {"P refused", &plain, false, "P\n\nQ\n", 202, plain_page + listed_only() + plain_page},
        {"number refused", &plain, false, "3\n\nL\n", 201, plain_page + listed_only() + plain_page},
        {"L goes back", &mixed, false, "L\n", 201, package_page(2, 2, 1, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script(c.input);
        std::unique_ptr<DlgPackages> page(
            maker->createPackages(c.packages->list, &c.packages->repository, c.kernel));
        // Stays 0, which is none of the expected codes, if run() throws.
        int result = 0;
        EXPECT_EQ(error_of([&] { result = page->run(); }), "");
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(script.out(), c.shown);
        EXPECT_EQ(script.rest(), "");
    }
}

namespace {

// What a body run on a pseudo-terminal left: its exit status and the text
// that reached the terminal.
struct TerminalRun {
    // The child's exit code, 128 plus the signal number if a signal ended it, or -1 if no child
    // could be started.
    int status;
    std::string screen;
};

// Runs `body` in a child on a new pseudo-terminal of 24 lines; once the
// terminal shows `wait_for`, `reply` is typed. Gives up after 30 seconds.
TerminalRun on_terminal(const std::function<int()>& body, const std::string& wait_for = "",
                        const std::string& reply = "") {
    struct winsize size = {24, 80, 0, 0};
    int master = -1;
    // Text still buffered here would be copied into the child and could come out on its terminal
    // as well.
    std::fflush(nullptr);
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        ::setenv("TERM", "vt100", 1);
        // No history file in the home.
        ::setenv("LESSHISTFILE", "-", 1);
        ::_exit(body());
    }
    TerminalRun run{-1, ""};
    if (pid < 0) return run;
    // With nothing to wait for, the reply counts as already sent and nothing is typed.
    bool replied = wait_for.empty();
    // Only polls that time out are counted, so the limit is 300 times 100 ms of silence, added up
    // over the run; time spent receiving output does not count towards it.
    for (int waited = 0; waited < 300;) {
        struct pollfd p = {master, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready == 0) {
            ++waited;
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        // On Linux, reading the master side fails once the other side is closed, so an error is
        // the normal end here as much as a zero is.
        if (n <= 0) break;  // the child closed the terminal
        run.screen.append(buffer, static_cast<size_t>(n));
        // The whole text so far is searched, not just the last piece, because the prompt may
        // arrive split over two reads.
        if (!replied && run.screen.find(wait_for) != std::string::npos) {
            replied = true;
            const ssize_t written = ::write(master, reply.data(), reply.size());
            (void)written;
        }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    // A child ended by SIGKILL gives 128 + 9 = 137, which cannot be mistaken for success.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Serves both as the sign that less is ready for a key and as proof of which pager ran: the test
// without less checks that it is absent.
const char* const less_prompt = "Use arrow keys for navigation and 'q' to return to installer";

// Produces the expected list with the reporter itself, written to a string instead of a pager.
std::string text_list(const Resolved& resolved) {
    std::ostringstream text;
    PackagesReporter(&resolved.list, const_cast<Repository*>(&resolved.repository)).put(text);
    return text.str();
}

// What the console shows when the page waits for Enter after a list that did not go through less.
std::string empty_message() {
    return "\n\n\n" + msg("message_press_enter") + " ";
}

// The page's showPackages with the console scripted to `input`: 0 when the
// console then shows `shown` and `rest` is left unread.
int show_list(const Resolved& resolved, const std::string& input, const std::string& shown, const std::string& rest) {
    // In the pager tests this runs in a forked child, where a failed expectation would not reach
    // the parent. The outcome is therefore returned as bits, 1 for an exception, 2 for wrong
    // output and 4 for wrong leftover input, so 6 means the last two together. The messages on
    // stderr land on the pseudo-terminal, and the parent prints its tail.
    Options::instance().noClear = true;
    Script script(input);
    TextDlgPackages page(resolved.list, const_cast<Repository*>(&resolved.repository), false);
    const std::string failure = error_of([&] { page.showPackages(); });
    int status = 0;
    if (!failure.empty()) {
        std::fprintf(stderr, "failed: %s\n", failure.c_str());
        status |= 1;
    }
    if (script.out() != shown) {
        std::fprintf(stderr, "console showed:\n%s\n", script.out().c_str());
        status |= 2;
    }
    if (script.rest() != rest) status |= 4;
    return status;
}

// A directory whose PATH entry offers the named tools only.
std::string path_with(const testsupport::TempDir& dir, const std::vector<std::string>& tools) {
    const std::string bin = dir.path() + "/bin";
    // The directory is made even for an empty list of tools, which gives a PATH where no command
    // is found.
    testsupport::mkdirs(bin);
    for (const std::string& tool : tools) {
        const std::string target = "/usr/bin/" + tool;
        if (::symlink(target.c_str(), (bin + "/" + tool).c_str()) != 0) ADD_FAILURE() << tool;
    }
    return bin;
}

} // namespace

TEST(PackageList, ThroughLess) {
    Resolved resolved(with_kernel);
    const std::string list = text_list(resolved);
    // Makes sure the list has real content before the pager's screen is judged.
    ASSERT_NE(list.find("torvi-core"), std::string::npos);
    // With less there is no extra wait for Enter: the scripted line stays.
    const TerminalRun run = on_terminal([&] { return show_list(resolved, "\n", "", "\n"); }, less_prompt, "q");
    EXPECT_EQ(run.status, 0) << testsupport::tail(run.screen);
    EXPECT_NE(run.screen.find(less_prompt), std::string::npos) << testsupport::tail(run.screen);
    for (const char* name : {"torvi-core", "torvi-panel", "zlib", "kernel"})
        EXPECT_NE(run.screen.find(name), std::string::npos) << name;
}

// The q ends more, and the page then waits for Enter by itself. That takes the first, empty line
// of the script and leaves "rest" unread, whereas with less the scripted line stays untouched.
TEST(PackageList, WithoutLessThroughMoreThenEnter) {
    testsupport::TempDir dir;
    Resolved resolved(with_kernel);
    const std::string bin = path_with(dir, {"more"});
    const TerminalRun run = on_terminal([&] {
        ::setenv("PATH", bin.c_str(), 1);
        return show_list(resolved, "\nrest\n", empty_message(), "rest\n");
    }, "--More--", "q");
    EXPECT_EQ(run.status, 0) << testsupport::tail(run.screen);
    EXPECT_EQ(run.screen.find(less_prompt), std::string::npos);
    for (const char* name : {"torvi-core", "torvi-panel", "zlib", "kernel"})
        EXPECT_NE(run.screen.find(name), std::string::npos) << name;
}

TEST(PackageList, WithoutPagersPrintedThenEnter) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::TempDir dir;
    Resolved resolved(with_kernel);
    // Taken before the loop switches the report format, so it is the text form for both rounds.
    const std::string list = text_list(resolved);
    const std::string bin = path_with(dir, {});
    for (const bool xml : {false, true}) {
        SCOPED_TRACE(xml ? "xml reports" : "text reports");
        const int status = testsupport::run_isolated([&] {
            // "/bin/more" goes away: an empty /usr/bin with only the shell
            // of the real one.
            const std::string real_bin = dir.path() + "/real bin";
            testsupport::mkdirs(real_bin);
            // The real directory must be bound to a second place first: once the empty file system
            // covers /usr/bin, the shell could not be reached under its old path.
            ASSERT_EQ(::mount("/usr/bin", real_bin.c_str(), nullptr, MS_BIND, nullptr), 0);
            ASSERT_TRUE(testsupport::mount_tmpfs("/usr/bin", "mode=0755"));
            ASSERT_EQ(::symlink((real_bin + "/sh").c_str(), "/usr/bin/sh"), 0);
            // Confirms that covering /usr/bin hid the pager under its /bin path too; without that
            // the list would not have to be printed directly.
            ASSERT_FALSE(testsupport::present("/bin/more"));
            ::setenv("PATH", bin.c_str(), 1);
            Reporter::xml_output = xml;
            // The list always comes in the text form.
            EXPECT_EQ(show_list(resolved, "\nrest\n", list + "\n" + empty_message(), "rest\n"), 0);
            // Showing the list in text form must not change the format chosen for other reports.
            EXPECT_EQ(Reporter::xml_output, xml);
        });
        EXPECT_EQ(status, 0);
    }
}

namespace {

// Scripted input that runs a hook just before the operator types the
// character at a given position.
class HookedInput : public std::streambuf {
public:
    // The hooks are keyed by the offset of a character in the text, counted from zero.
    HookedInput(const std::string& text, std::map<size_t, std::function<void()>> hooks)
        : text(text), hooks(std::move(hooks)) {}

protected:
    // Hands out a single character per call, so the stream has to come back here for the next one
    // and a hook runs at its exact position. A larger buffer would read past that position before
    // the page had acted on the earlier input. At the end of the text the function returns first,
    // so a hook placed there would not run.
    int_type underflow() override {
        if (pos >= text.size()) return traits_type::eof();
        const auto hook = hooks.find(pos);
        if (hook != hooks.end()) {
            hook->second();
            // Removed after its call, so a hook runs once.
            hooks.erase(hook);
        }
        setg(&text[pos], &text[pos], &text[pos] + 1);
        ++pos;
        // The position has already moved on, hence the step back. The conversion keeps a character
        // with a negative value from looking like the end of input.
        return traits_type::to_int_type(text[pos - 1]);
    }

private:
    // The stream's read pointers point into this copy, so it must not change while input is being
    // read.
    std::string text;
    std::map<size_t, std::function<void()>> hooks;
    size_t pos = 0;
};

} // namespace

// The space is measured both when the page is drawn and when N is pressed. The case freed before N
// shows the second: the page is drawn once, asking for more space, and N is accepted without
// another drawing.
TEST(DiskSpacePage, MeasuresAfreshOnEveryDrawing) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::TempDir dir;
    // 16 MiB, of which a filler of 10 MiB leaves too little for the 8 MiB
    // required.
    const std::string point = dir.path() + "/small fs";
    const std::string filler = point + "/filler";
    const std::string need_free = msg("diskspace_page_need_free").substr(0, 12);
    const std::string page_header = "\n\n\n\n\n" + msg("diskspace_page_hdr") + "\n" + std::string(79, '=') + "\n\n";

    struct Case {
        const char* name;
        std::string input;
        // In "X\n\nN\n" offset 2 is the empty line that dismisses the refusal. The filler goes
        // just before it, so the first drawing is short of space and the second is not: two
        // drawings, one short, one refusal.
        size_t free_up_at;  // where the filler goes; npos: it stays
        int result;
        size_t drawings;
        size_t short_drawings;  // drawings that ask to free space
        size_t refusals;
    } const cases[] = {
        {"enough space: N leaves", "\n", std::string::npos, 200, 1, 0, 0},
        {"short: N keeps the page", "N\nN\nP\n", std::string::npos, 201, 3, 3, 0},
        {"freed after a refused key", "X\n\nN\n", 2, 200, 2, 1, 1},
        {"freed before N", "N\n", 0, 200, 1, 1, 0},
        {"Q", "3\n\nQ\n", std::string::npos, 202, 2, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is recognised by its name, so this text has to match the table; otherwise it
        // would start with the filler in place.
        const bool enough_at_first = std::string(c.name) == "enough space: N leaves";
        const int status = testsupport::run_isolated([&] {
            testsupport::mkdirs(point);
            ASSERT_TRUE(testsupport::mount_tmpfs(point, "size=16m"));
            // 16 MiB less the filler's 10 leaves at most 6, below the 8 required.
            if (!enough_at_first) testsupport::write_file(filler, std::string(10 * 1024 * 1024, 'x'));
            std::map<size_t, std::function<void()>> hooks;
            if (c.free_up_at != std::string::npos) hooks[c.free_up_at] = [&] { ::unlink(filler.c_str()); };
            // The stream reads from this buffer and the console from the stream, so they are
            // declared in this order and destroyed in reverse.
            HookedInput typed(c.input, hooks);
            std::istream in(&typed);
            std::ostringstream shown;
            TextDialog::Redirect console(in, shown);
            Options::instance().noClear = true;

            std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
            // The requirement is given in kilobytes: 8192 / 1024 is the 8.00 Mb looked for below.
            std::unique_ptr<DlgDiskSpace> page(maker->createDiskSpace({{point, 8192}}));
            int result = 0;
            EXPECT_EQ(error_of([&] { result = page->run(); }), "");
            EXPECT_EQ(result, c.result);
            const std::string out = shown.str();
            EXPECT_EQ(testsupport::occurrences(out, page_header), c.drawings) << out;
            EXPECT_EQ(testsupport::occurrences(out, need_free), c.short_drawings) << out;
            EXPECT_EQ(testsupport::occurrences(out, msg("wizard_listed_only")), c.refusals) << out;
            // The requirement is listed on each drawing, whether or not there is enough space, so
            // it appears as often as the header.
            EXPECT_EQ(testsupport::occurrences(out, point + ": 8.00 Mb."), c.drawings) << out;
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(DiskSpacePage, UnreadableFreeSpaceIsAnError) {
    testsupport::TempDir dir;
    const std::string missing = dir.path() + "/not there";
    std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
    // The readable directory comes first, so the message has to name the entry that failed and not
    // simply the first one.
    std::unique_ptr<DlgDiskSpace> page(maker->createDiskSpace({{dir.path(), 1}, {missing, 1}}));
    std::string classification;
    const std::string failure = error_of([&] { page->canContinue(); }, &classification);
    EXPECT_EQ(failure, msg("err_get_free_space") + missing + "\n");
    EXPECT_EQ(classification, "4,1,1,2");

    // The same directory without the missing entry passes, which shows that the error came from
    // the missing path.
    std::unique_ptr<DlgDiskSpace> fine(maker->createDiskSpace({{dir.path(), 1}}));
    EXPECT_TRUE(fine->canContinue());
}

}  // namespace package_pages_test
}  // namespace
