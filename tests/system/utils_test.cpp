#include "system/utils.h"

#include <csignal>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "messages/messages.h"
#include "system/mail.h"
#include "system/progress.h"
#include "system/runner.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace utils_test {

using namespace std::string_literals;

using testsupport::TempDir;

namespace {

struct TextCase {
    std::string input;
    std::string expected;
};

size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + piece.size())) ++n;
    return n;
}

} // namespace

TEST(TextUtils, TrimCopies) {
    const std::vector<TextCase> cases = {
        {"", ""},
        {" \t \t", ""},
        {"  a b  ", "a b"},
        {"\f\n\r\t\vx\f\n\r\t\v", "x"},
        {"x", "x"},
        {"a\0b"s, "a\0b"s},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected) << "input: " << c.input;
}

TEST(TextUtils, TrimInPlaceMovesTextToFrontAndClearsTail) {
    char text[] = "\t x \n";
    trim_inplace(text);
    EXPECT_STREQ(text, "x");
    // The bytes after the kept text up to the old end are all NUL.
    for (size_t i = 1; i < sizeof text; ++i) EXPECT_EQ(text[i], '\0') << i;

    char blanks[] = " \t\r\n";
    trim_inplace(blanks);
    EXPECT_STREQ(blanks, "");

    char inner[] = "  a  b  ";
    trim_inplace(inner);
    EXPECT_STREQ(inner, "a  b");

    trim_inplace(nullptr);  // left alone, no crash
}

TEST(TextUtils, ToLowerChangesOnlyAsciiLetters) {
    std::string text = "ABC xyz-09_\xC3\x84Z";
    to_lower(text);
    EXPECT_EQ(text, "abc xyz-09_\xC3\x84z");
}

TEST(TextUtils, EndsWith) {
    EXPECT_FALSE(ends_with("rpm", ".rpm"));
    EXPECT_TRUE(ends_with("a.rpm", ".rpm"));
    EXPECT_TRUE(ends_with("anything", ""));
    EXPECT_TRUE(ends_with("", ""));
    EXPECT_FALSE(ends_with("a.RPM", ".rpm"));
    EXPECT_FALSE(ends_with("a.rpmx", ".rpm"));
}

TEST(TextUtils, MajorMinor) {
    const std::vector<TextCase> cases = {
        {"5.0.4", "5.0"}, {"4.1", "4.1"}, {"10", "10"}, {"", ""}, {".5.1", ".5"}, {"1.2.3.4", "1.2"}, {"..", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(major_minor(c.input), c.expected) << "input: " << c.input;
}

TEST(TextUtils, TextToHtmlEscapesMarkupAndBreaksLines) {
    const std::vector<TextCase> cases = {
        {"plain", "plain"},
        {"a\r\nb", "a<br />\nb"},
        {"<script>alert(\"x&y\")</script>",
         "&lt;script&gt;alert(&quot;x&amp;y&quot;)&lt;/script&gt;"},
        {"it's\t\xC3\xA9", "it's\t\xC3\xA9"},
        {"\n\n", "<br />\n<br />\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_to_html(c.input), c.expected) << "input: " << c.input;
}

TEST(TextUtils, ToJsHtmlString) {
    const std::vector<TextCase> cases = {
        {"", "\"\""},
        {"  ", "\"&nbsp;&nbsp;\""},
        {"a\r\nb", "\"a<br>\\nb\""},
        {"say \"hi\" \\ <b>&</b>", "\"say&nbsp;\\\"hi\\\"&nbsp;\\\\&nbsp;&lt;b&gt;&amp;&lt;/b&gt;\""},
        {"\t\xC3\xA9'", "\"\t\xC3\xA9'\""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_js_html_string(c.input), c.expected) << "input: " << c.input;
}

TEST(TextUtils, QuoteValueAndQuoteString) {
    const std::vector<TextCase> cases = {
        {"", "\"\""},
        {"\t", "\"\\x09\""},
        {"a\nb", "\"a\\x0ab\""},
        {"\xC3\xA9", "\"\\xc3\\xa9\""},
        {"\x7f\x1f ~", "\"\\x7f\\x1f ~\""},
        {"it's \"q\" \\", "\"it's \\\"q\\\" \\\\\""},
        {std::string("a\0b", 3), "\"a\\x00b\""},
        {"$(id) `id` ${x}$", "\"\\$(id) \\`id\\` \\${x}\\$\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_value(c.input), c.expected) << "input: " << c.input;
        EXPECT_EQ(quote_string(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(TextUtils, ShellQuoteStandsForExactlyTheText) {
    TempDir dir;
    const std::vector<std::string> texts = {
        "",
        "plain",
        "two words",
        "it's",
        "''",
        "a'; touch " + dir.file("pwned") + "; echo '",
        "$(touch " + dir.file("pwned") + ")",
        "`touch " + dir.file("pwned") + "`",
        "\"double\" $HOME \\n \\",
        "*?[a]~ {x,y} > " + dir.file("pwned"),
        "line\nbreak\ttab",
    };
    for (const auto& text : texts) {
        int status = -1;
        std::string out = testsupport::shell("printf '%s' " + shell_quote(text), &status);
        EXPECT_EQ(status, 0) << text;
        EXPECT_EQ(out, text);
    }
    EXPECT_NE(::access(dir.file("pwned").c_str(), F_OK), 0) << "a quoted text ran a command";
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

TEST(TextUtils, UrlPathEncodeKeepsThePathAndEncodesTheRest) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"dist-deb/torvi-core_9.5.4-1_all.deb", "dist-deb/torvi-core_9.5.4-1_all.deb"},
        {"pool/libfoo_1.0+dfsg~1:2@x!$&'()*,;=.deb", "pool/libfoo_1.0+dfsg~1:2@x!$&'()*,;=.deb"},
        {"a b.rpm", "a%20b.rpm"},
        {"what?.rpm", "what%3F.rpm"},
        {"sharp#1.rpm", "sharp%231.rpm"},
        {"100%.rpm", "100%25.rpm"},
        {"%20.rpm", "%2520.rpm"},  // an encoded-looking name is a name, not a code
        {"dir with blank/back\\slash\"<>[]{}|^`.rpm",
         "dir%20with%20blank/back%5Cslash%22%3C%3E%5B%5D%7B%7D%7C%5E%60.rpm"},
        {"tab\tline\n\x7f\xc3\xa9", "tab%09line%0A%7F%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_path_encode(c.path), c.expected) << "path: " << c.path;
}

TEST(EnvUtils, SetAndGet) {
    const std::string name = "QV_UTILS_TEST_VARIABLE";
    ::unsetenv(name.c_str());
    EXPECT_EQ(get_env(name), "");
    EXPECT_EQ(get_env(name.c_str()), "");
    set_env(name, "first value");
    EXPECT_EQ(get_env(name), "first value");
    set_env(name.c_str(), "");
    EXPECT_EQ(get_env(name), "");
    EXPECT_NE(::getenv(name.c_str()), nullptr) << "an empty value is still set";
    set_env(name, "second");
    EXPECT_EQ(get_env(name), "second");
    ::unsetenv(name.c_str());
}

TEST(SleepUtils, SleepsAtLeastTheTime) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    sleep_ms(30);
    clock_gettime(CLOCK_MONOTONIC, &b);
    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    EXPECT_GE(ms, 29);
}

// send_mail runs the "mail" found on PATH; every case puts a stand-in first
// on PATH inside a forked child, so no mail leaves the machine.
class SendMail : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir_.path().c_str(), 0755);
        bin_ = dir_.file("bin");
        ::mkdir(bin_.c_str(), 0755);
        // Each argument goes into its own file, the standard input into "body".
        testsupport::write_file(bin_ + "/mail",
                                "#!/bin/sh\n"
                                "out=\"$QV_MAIL_OUT\"\n"
                                "i=0\n"
                                "for a in \"$@\"; do printf '%s' \"$a\" > \"$out/arg$i\"; i=$((i+1)); done\n"
                                "printf '%s' \"$#\" > \"$out/argc\"\n"
                                // Read with built-ins only: the shell blocks every
                                // signal for a moment whenever it forks a child.
                                "while IFS= read -r l; do case \"$l\" in SigBlk:*|SigIgn:*) printf '%s\\n' \"$l\";; "
                                "esac; done < /proc/$$/status > \"$out/signals\"\n"
                                "if [ -n \"$QV_MAIL_NO_READ\" ]; then exit \"$QV_MAIL_STATUS\"; fi\n"
                                // A relay that never answers: deaf to SIGTERM, with
                                // a child in its group.
                                "if [ -n \"$QV_MAIL_HANG\" ]; then trap '' TERM; sleep infinity & "
                                "echo $$ $! > \"$out/pids.new\"; mv \"$out/pids.new\" \"$out/pids\"; "
                                "while :; do sleep 1; done; fi\n"
                                // Says something on both outputs and leaves a
                                // process behind that holds them.
                                "if [ -n \"$QV_MAIL_BEHIND\" ]; then echo 'mail said on stdout'; "
                                "echo 'mail said on stderr' >&2; sleep 3600 & echo $! > \"$out/behind\"; fi\n"
                                // Says much: a MiB before it reads the body, or
                                // from a process it leaves behind once it has
                                // ended, which notes how its writing ended.
                                "if [ -n \"$QV_MAIL_LOUD\" ]; then head -c 1048576 /dev/zero | tr '\\0' x || exit 9; fi\n"
                                "if [ -n \"$QV_MAIL_LOUD_BEHIND\" ]; then (sleep 0.2; head -c 1048576 /dev/zero | tr '\\0' x; "
                                "echo $? > \"$out/loud.new\"; mv \"$out/loud.new\" \"$out/loud\") & fi\n"
                                "cat > \"$out/body\"\n"
                                "exit \"${QV_MAIL_STATUS:-0}\"\n");
        ::chmod((bin_ + "/mail").c_str(), 0755);
        out_ = dir_.file("out");
        ::mkdir(out_.c_str(), 0755);
    }

    // Runs `body` in a child with the stand-in first on PATH.
    int in_child(const std::function<void()>& body, int status = 0, bool no_read = false) {
        return testsupport::run_in_child([&] {
            set_env("PATH", bin_ + ":" + get_env("PATH"));
            set_env("QV_MAIL_OUT", out_);
            set_env("QV_MAIL_STATUS", std::to_string(status));
            if (no_read) set_env("QV_MAIL_NO_READ", "1");
            body();
        });
    }

    std::string out(const std::string& name) { return testsupport::read_file(out_ + "/" + name); }

    TempDir dir_;
    std::string bin_;
    std::string out_;
};

TEST_F(SendMail, PassesSubjectAndRecipientAsSingleWordsAndBodyOnInput) {
    struct Case {
        std::string recipient;
        std::string subject;
    };
    const std::string pwned = dir_.file("pwned");
    const std::vector<Case> cases = {
        {"admin@example.com", "Installation report"},
        {"root@localhost; touch " + pwned, "x'; touch " + pwned + "; echo '"},
        {"$(touch " + pwned + ")@example.com", "$(touch " + pwned + ")"},
        {"`touch " + pwned + "`", "`touch " + pwned + "` done"},
        {"a b@example.com", "it's \"quoted\" and spaced"},
        {"-x 'y'", "\\ $HOME *"},
    };
    for (const auto& c : cases) {
        std::string body = "Report line 1\nline 2 with 'quotes' and $(not run)\n";
        int status = in_child([&] { send_mail(c.recipient, c.subject, body); });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out("argc"), "3") << c.subject << " / " << c.recipient;
        EXPECT_EQ(out("arg0"), "-s");
        EXPECT_EQ(out("arg1"), c.subject);
        EXPECT_EQ(out("arg2"), c.recipient);
        EXPECT_EQ(out("body"), body);
        EXPECT_NE(::access(pwned.c_str(), F_OK), 0) << "injected command ran: " << c.subject << " / " << c.recipient;
    }
}

// What the installer ignores or blocks (a web server ignores SIGPIPE and
// SIGHUP, a thread may block SIGTERM) is not passed on to the mail command.
TEST_F(SendMail, CommandStartsWithDefaultSignalDispositions) {
    int status = in_child([] {
        for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR2}) ::signal(sig, SIG_IGN);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        sigaddset(&block, SIGTERM);
        sigaddset(&block, SIGCHLD);
        CHILD_ASSERT(::sigprocmask(SIG_BLOCK, &block, nullptr) == 0);
        send_mail("a@b", "s", "body\n");
    });
    EXPECT_EQ(status, 0);
    // Signals 32 and 33 belong to the C library, which keeps them to itself.
    const unsigned long long libc_internal = (1ULL << 31) | (1ULL << 32);
    unsigned long long blocked = 0, ignored = 0;
    ASSERT_EQ(std::sscanf(out("signals").c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
        << out("signals");
    EXPECT_EQ(blocked & ~libc_internal, 0u) << out("signals");
    EXPECT_EQ(ignored & ~libc_internal, 0u) << out("signals");
    EXPECT_EQ(out("body"), "body\n");
}

TEST_F(SendMail, BodyEndsAtFirstNul) {
    int status = in_child([] { send_mail("a@b", "s", std::string("before\0after", 12)); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out("body"), "before");
}

TEST_F(SendMail, FailingMailCommandLogsOneWarningAndReturns) {
    const std::string warning = Messages::get("err_send_mail");
    int status = in_child(
        [&] {
            std::string before = Log::summary.str();
            send_mail("a@b", "s", "body\n");
            std::string added = Log::summary.str().substr(before.size());
            EXPECT_EQ(count_of(added, warning), 1u) << added;
        },
        5);
    EXPECT_EQ(status, 0);

    // A successful run logs no warning.
    status = in_child([&] {
        std::string before = Log::summary.str();
        send_mail("a@b", "s", "body\n");
        EXPECT_EQ(count_of(Log::summary.str().substr(before.size()), warning), 0u);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(SendMail, MailCommandThatIgnoresItsInputDoesNotKillTheCaller) {
    // A large body fills the pipe of a command that exits without reading:
    // the write hits a closed pipe.
    int status = in_child(
        [&] {
            std::string before = Log::summary.str();
            send_mail("a@b", "s", std::string(4 << 20, 'x'));
            EXPECT_EQ(count_of(Log::summary.str().substr(before.size()), Messages::get("err_send_mail")), 1u);
            // SIGPIPE is neither left blocked nor pending.
            sigset_t mask, pending;
            pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            sigpending(&pending);
            EXPECT_FALSE(sigismember(&mask, SIGPIPE));
            EXPECT_FALSE(sigismember(&pending, SIGPIPE));
        },
        1, true);
    EXPECT_EQ(status, 0) << "status 128+" << SIGPIPE << " means the caller died of SIGPIPE";
}

TEST_F(SendMail, CommandThatCannotStartIsReportedOnStandardError) {
    const std::string err_file = dir_.file("stderr");
    int status = in_child([&] {
        int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        CHILD_ASSERT(fd >= 0);
        CHILD_ASSERT(::dup2(fd, 2) == 2);
        ::close(fd);
        // No new descriptor can be made, so the pipe to the command fails.
        struct rlimit none = {0, 0};
        CHILD_ASSERT(::setrlimit(RLIMIT_NOFILE, &none) == 0);
        send_mail("a@b", "Subj", "the body");
    });
    EXPECT_EQ(status, 0);
    std::string text = testsupport::read_file(err_file);
    EXPECT_EQ(text,
              "Can't run mail command, mail not sent.\n"
              "Mail cmd failed: mail -s 'Subj' 'a@b'\n"
              "The body of mail:\n"
              "the body\n");
    EXPECT_NE(::access((out_ + "/argc").c_str(), F_OK), 0);
}

// The processes (not ended) whose environment holds QV_MAIL_HANG=`mark`.
std::string running_with(const std::string& mark) {
    std::string found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string env = testsupport::read_file("/proc/" + pid + "/environ");
        const std::string stat = testsupport::read_file("/proc/" + pid + "/stat");
        if (env.find(std::string("QV_MAIL_HANG=") + mark + '\0') != std::string::npos &&
            stat.find(") Z ") == std::string::npos)
            found += pid + " ";
    }
    ::closedir(proc);
    return found;
}

// A mail command that never ends is stopped at its bound, or by a stop of
// the run: the mail counts as not sent, the log says why, and none of its
// processes is left.
TEST_F(SendMail, AMailThatNeverEndsEndsAtItsBoundOrWithTheRun) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "a stop of the run" : "its bound");
        ::unlink((out_ + "/pids").c_str());
        // Every process of the stand-in carries this in its environment.
        const std::string mark = dir_.path() + (stop ? "/stop" : "/bound");
        const int status = in_child([&] {
            set_env("QV_MAIL_HANG", mark);
            runner::stop_grace_ms = 200;
            std::thread stopper;
            if (stop)
                stopper = std::thread([&] {
                    testsupport::wait_until([&] { return testsupport::present(out_ + "/pids"); });
                    requestTermination(SIGTERM);
                });
            const std::string before = Log::summary.str();
            const bool sent = mail::send("a@b", "s", "body\n", stop ? 3600 : 1);
            if (stopper.joinable()) stopper.join();
            const std::string added = Log::summary.str().substr(before.size());
            CHILD_ASSERT(!sent);
            CHILD_ASSERT(count_of(added, Messages::get("err_send_mail")) == 1u);
            CHILD_ASSERT(added.find(stop ? "The mail command was stopped with the run."
                                         : "The mail command did not end within 1 s") != std::string::npos);
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(testsupport::wait_until([&] { return running_with(mark).empty(); }))
            << "left running: " << running_with(mark);
    }
}

// A mail command that says much, itself or from a process it leaves behind,
// is never cut off: the first 64 KiB of what it says go to the log with the
// count of the bytes left out, and the rest is read to its end.
TEST_F(SendMail, MuchOutputIsReadToItsEnd) {
    for (const bool behind : {false, true}) {
        SCOPED_TRACE(behind ? "from a process left behind" : "from the command");
        ::unlink((out_ + "/loud").c_str());
        const int status = in_child([&] {
            set_env(behind ? "QV_MAIL_LOUD_BEHIND" : "QV_MAIL_LOUD", "1");
            const std::string before = Log::pending.str();
            CHILD_ASSERT(mail::send("a@b", "s", "body\n"));
            const std::string logged = Log::pending.str().substr(before.size());
            if (!behind) {
                CHILD_ASSERT(logged.find(std::string(65536, 'x')) != std::string::npos);
                CHILD_ASSERT(logged.find(std::string(65537, 'x')) == std::string::npos);
                CHILD_ASSERT(logged.find("(983040 more bytes of the mail command's output left out)") !=
                             std::string::npos);
            }
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out("body"), "body\n");
        if (behind) {
            // It wrote all of it, though the caller has ended.
            EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::present(out_ + "/loud"); }));
            EXPECT_EQ(out("loud"), "0\n");
        }
    }
}

// What the mail command prints goes to the log, not to the caller's
// standard output or error; a process it leaves behind holds neither, so
// the caller's output ends as soon as the caller has.
TEST_F(SendMail, OutputGoesToTheLogAndNothingLeftBehindHoldsTheCallersOutput) {
    int caller[2];
    ASSERT_EQ(::pipe(caller), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(caller[0]);
        if (::dup2(caller[1], 1) != 1 || ::dup2(caller[1], 2) != 2) ::_exit(2);
        ::close(caller[1]);
        set_env("PATH", bin_ + ":" + get_env("PATH"));
        set_env("QV_MAIL_OUT", out_);
        set_env("QV_MAIL_BEHIND", "1");
        const bool sent = mail::send("a@b", "s", "body\n");
        const std::string logged = Log::pending.str();
        ::_exit(!sent ? 3 : logged.find("mail said on stdout\n") == std::string::npos ? 4
                          : logged.find("mail said on stderr\n") == std::string::npos ? 5 : 0);
    }
    ASSERT_GT(pid, 0);
    ::close(caller[1]);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The caller has ended; its output ends with it, though the process the
    // mail command left behind still runs.
    std::string said;
    const bool closed = testsupport::wait_until([&] {
        struct pollfd ready = {caller[0], POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(caller[0], buffer, sizeof buffer);
        if (n > 0) said.append(buffer, static_cast<size_t>(n));
        return n == 0;
    });
    ::close(caller[0]);
    EXPECT_TRUE(closed) << "the caller's output is still held";
    EXPECT_EQ(said.find("mail said"), std::string::npos) << said;
    EXPECT_EQ(out("body"), "body\n");
    const long behind = std::atol(out("behind").c_str());
    ASSERT_GT(behind, 1);
    EXPECT_EQ(::kill(static_cast<pid_t>(behind), 0), 0) << "nothing was left behind";
    ::kill(static_cast<pid_t>(behind), SIGKILL);
}

}  // namespace utils_test
}  // namespace
