#include "common/log.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace log_test {

using testsupport::read_file;
using testsupport::run_in_child;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Fresh process-wide logger state inside a forked child.
void reset_logger() {
    Log::stream.reset();
    Log::file_name.clear();
    Log::pending.str("");
    Log::summary.str("");
    Log::capture = nullptr;
    Log::console_level = -1;  // keep the test output clean
    Log::summary_level = 1;
    Log::file_level = 2;
    Log::depth = 0;
}

TEST(Log, PendingTextGoesFirstAndLevelsChooseOutputs) {
    TempDir dir;
    std::string file = dir.file("log");
    write_file(file, "old\n");
    EXPECT_EQ(run_in_child([&] {
                  reset_logger();
                  Log(2) << "before " << 1 << std::endl;
                  Log(3) << "hidden debug" << std::endl;
                  Log::open_file(file, false);
                  Log(1) << "warn" << std::string() << std::endl;
                  Log(0) << "err" << std::endl;
                  Log(3) << "still hidden" << std::endl;
                  Log::file_level = 3;
                  Log(3) << "debug now" << std::endl;
                  CHILD_ASSERT(read_file(file) == "old\nbefore 1\nwarn~empty\nerr\ndebug now\n");
                  CHILD_ASSERT(Log::summary.str() == "warn~empty\nerr\n");
                  CHILD_ASSERT(Log::get_file_name() == file);
              }),
              0);
}

TEST(Log, TruncateEmptiesAndFileIsPrivate) {
    TempDir dir;
    std::string file = dir.file("log");
    write_file(file, "old\n");
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(run_in_child([&] {
                  reset_logger();
                  Log::open_file(file, true);
                  Log(2) << "new" << std::endl;
                  CHILD_ASSERT(read_file(file) == "new\n");
                  std::string fresh = dir.file("fresh");
                  ::umask(022);
                  Log::open_file(fresh, true);
                  struct stat st;
                  CHILD_ASSERT(::stat(fresh.c_str(), &st) == 0);
                  CHILD_ASSERT((st.st_mode & 0777) == 0600);
                  CHILD_ASSERT(::umask(022) == 022);  // restored
              }),
              0);
}

TEST(Log, DepthMarksAreWrittenWhateverTheLevel) {
    TempDir dir;
    std::string file = dir.file("log");
    EXPECT_EQ(run_in_child([&] {
                  reset_logger();
                  Log::open_file(file, true);
                  Log::depth = 2;
                  Log(3) << "not in file";
                  Log(2) << "x" << std::endl;
                  CHILD_ASSERT(read_file(file) == "####x\n");
              }),
              0);
}

TEST(Log, RawChildOutputIsCleaned) {
    TempDir dir;
    std::string file = dir.file("log");
    EXPECT_EQ(run_in_child([&] {
                  reset_logger();
                  Log::open_file(file, true);
                  const char raw[] = {'a', '\t', 'b', '\xC3', '\xA9', '\n', '\x7f'};
                  Log(2).write_raw(raw, sizeof raw);
                  Log(2) << "";  // flushes the file
                  CHILD_ASSERT(read_file(file) == std::string("ab\n\x7f~empty"));
                  CHILD_ASSERT(Log::summary.str().empty());

                  Log::ConsoleMessages capture;
                  Log(1).write_raw("one\n", 4);
                  Log(0).write_raw("two\n", 4);
                  Log(3).write_raw("three\n", 6);  // above the file threshold: nowhere
                  Log(2).write_raw("", 0);
                  CHILD_ASSERT(Log::summary.str() == "two\n");
                  CHILD_ASSERT(capture.get_messages() == "one\ntwo\n");
              }),
              0);
}

// While a front end sets what the console shows, each statement reaches it
// whole once the statement ends, and a child's chunk comes after what its
// statement said before it; the file and the summary take the text as it is.
TEST(Log, ConsoleShowsWholeStatementsInTheFrontEndsForm) {
    TempDir dir;
    std::string file = dir.file("log");
    EXPECT_EQ(run_in_child([&] {
                  reset_logger();
                  Log::open_file(file, true);
                  Log::console_level = 0;
                  std::ostringstream console;
                  std::streambuf* const before = std::cerr.rdbuf(console.rdbuf());
                  Log::show_console_with([](const std::string& text) { return "[" + text + "]"; });
                  {
                      Log statement(0);
                      statement << "dpkg (process " << 12 << ") works\n";
                      CHILD_ASSERT(console.str().empty());
                  }
                  {
                      Log child(0);
                      child << "Get:1 ";
                      child.write_raw("http://x\n", 9);
                      child << "done\n";
                  }
                  Log(2) << "file only\n";
                  Log::show_console_with(nullptr);
                  Log(0) << "as " << "it is\n";
                  std::cerr.rdbuf(before);
                  CHILD_ASSERT(console.str() == "[dpkg (process 12) works\n][Get:1 http://x\n][done\n]as it is\n");
                  CHILD_ASSERT(read_file(file) == "dpkg (process 12) works\nGet:1 http://x\ndone\nfile only\nas it is\n");
                  CHILD_ASSERT(Log::summary.str() == "dpkg (process 12) works\nGet:1 http://x\ndone\nas it is\n");
              }),
              0);
}

// Chunks whose kept bytes come in runs of every shape, each checked against
// the byte rule: LF and 0x20..0x7F are kept, every other byte dropped; the
// page's view of them holds whole lines that no CR wrote over.
TEST(Log, RawChildOutputRunsAreCleanedLikeSingleBytes) {
    std::string every_byte;
    for (int i = 0; i < 3 * 256; ++i) every_byte += static_cast<char>((i * 7) % 256);
    const std::string cases[] = {
        "",
        "\x01\x02\x80",                         // nothing kept
        "kept whole\n",                           // one run
        "\x1b[1mbold\x1b[0m\r\n",              // runs between dropped bytes at both ends
        "\xff" + std::string(100000, 'x') + "\t\n",  // a run longer than any buffer
        every_byte,
    };
    // A CR that no LF follows ends a line.
    auto clean = [](const std::string& raw) {
        std::string out;
        for (size_t i = 0; i < raw.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(raw[i]);
            if (c == '\n' || (c >= 0x20 && c <= 0x7f)) out += static_cast<char>(c);
            if (c == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n')) out += '\n';
        }
        return out;
    };
    // The page's view takes whole lines only, and none that a lone CR ended
    // (written over by what follows).
    auto page = [](const std::string& raw) {
        std::string out, line;
        for (size_t i = 0; i < raw.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(raw[i]);
            if (c == '\n') {
                out += line + '\n';
                line.clear();
            } else if (c >= 0x20 && c <= 0x7f) {
                line += static_cast<char>(c);
            } else if (c == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n')) {
                line.clear();
            }
        }
        return out;
    };
    TempDir dir;
    for (const std::string& raw : cases) {
        SCOPED_TRACE(clean(raw).substr(0, 40));
        std::string file = dir.file("log");
        EXPECT_EQ(run_in_child([&] {
                      reset_logger();
                      Log::open_file(file, true);
                      Log::ConsoleMessages capture;
                      Log(0).write_raw(raw.data(), static_cast<int>(raw.size()));
                      Log(2).write_raw(raw.data(), static_cast<int>(raw.size()));
                      Log::stream->flush();
                      const std::string once = clean(raw);
                      CHILD_ASSERT(read_file(file) == once + once);
                      CHILD_ASSERT(Log::summary.str() == once);
                      CHILD_ASSERT(capture.get_messages() == page(raw));
                      // Before the file is open the text waits in the pending text.
                      reset_logger();
                      Log(2).write_raw(raw.data(), static_cast<int>(raw.size()));
                      CHILD_ASSERT(Log::pending.str() == once);
                  }),
                  0);
    }
}

// A progress figure written over the last one (dpkg's "(Reading database
// ... 5%" and the like, each after a CR) stands on a line of its own in the
// file, whichever chunks the output comes in; the page (the capture and the
// view of the log) shows only the figure that stays. A CR LF is one line
// end, also where a chunk ends between the two.
TEST(Log, ProgressWrittenOverItselfKeepsItsLines) {
    const std::string output = "Unpacking qvapp (1.0) ...\r\n(Reading database ... \r(Reading database ... 5%\r"
                               "(Reading database ... 100%\r(Reading database ... 9 files.)\r\nSetting up qvapp\n";
    const std::string lines = "Unpacking qvapp (1.0) ...\n(Reading database ... \n(Reading database ... 5%\n"
                              "(Reading database ... 100%\n(Reading database ... 9 files.)\nSetting up qvapp\n";
    const std::string page = "Unpacking qvapp (1.0) ...\n(Reading database ... 9 files.)\nSetting up qvapp\n";
    TempDir dir;
    for (const size_t piece : {output.size(), size_t(1), size_t(7), output.find("\r\n") + 1}) {
        SCOPED_TRACE(piece);
        const std::string file = dir.file("log");
        EXPECT_EQ(run_in_child([&] {
                      reset_logger();
                      Log::open_file(file, true);
                      Log::ConsoleMessages capture;
                      for (size_t at = 0; at < output.size(); at += piece) {
                          const std::string chunk = output.substr(at, piece);
                          Log(0).write_raw(chunk.data(), static_cast<int>(chunk.size()));
                      }
                      Log::stream->flush();
                      CHILD_ASSERT(read_file(file) == lines);
                      CHILD_ASSERT(capture.get_messages() == page);
                      CHILD_ASSERT(capture.get_log(100000) == page);
                  }),
                  0);
    }
}

TEST(Log, ConsoleMessagesChunksAndLogTail) {
    TempDir dir;
    std::string file = dir.file("log");
    EXPECT_EQ(run_in_child([&] {
                  reset_logger();
                  Log::open_file(file, true);
                  Log(2) << "before capture\n";
                  Log::ConsoleMessages messages;
                  Log(2) << "info only in file\n";
                  Log(1) << std::string(300000, 'w');
                  CHILD_ASSERT(messages.get_messages().size() == 262144);
                  CHILD_ASSERT(messages.get_new_messages().size() == 37856);
                  CHILD_ASSERT(messages.get_new_messages().empty());

                  std::string all = messages.get_log(10000000);
                  CHILD_ASSERT(all.compare(0, 18, "info only in file\n") == 0);
                  CHILD_ASSERT(all.size() == 18 + 300000);

                  Log(2) << "\nline a\nline b\n";
                  std::string tail = messages.get_log(10);
                  CHILD_ASSERT(tail == "line b\n");
              }),
              0);
}

// The installer's own statements between a child's chunks are never
// taken for a figure the child wrote over: a line that a chunk ended, then
// statements (one of them off the page), then a chunk with a figure written
// over itself leave every statement whole in the page's view of the log.
TEST(Log, StatementsBetweenChunksAreNotWrittenOver) {
    TempDir dir;
    const std::string file = dir.file("log");
    EXPECT_EQ(run_in_child([&] {
                  reset_logger();
                  Log::open_file(file, true);
                  Log::ConsoleMessages messages;
                  const std::string first = "Reading package lists...\n";
                  Log(1).write_raw(first.data(), static_cast<int>(first.size()));
                  Log(1) << "Error: the installation will not continue\n";
                  {
                      const Log::OffPage offPage;
                      Log(1) << "details for support\n";
                  }
                  Log(1) << "apt-get could not read the packages\n";
                  const std::string second = "0%\r50%\r100%\n";
                  Log(1).write_raw(second.data(), static_cast<int>(second.size()));
                  const std::string ended = "step\r";
                  Log(1).write_raw(ended.data(), static_cast<int>(ended.size()));
                  Log(1) << "the end\n";
                  const std::string after = "next\n";
                  Log(1).write_raw(after.data(), static_cast<int>(after.size()));
                  CHILD_ASSERT(messages.get_log(100000) ==
                               "Reading package lists...\nError: the installation will not continue\n"
                               "apt-get could not read the packages\n100%\nstep\nthe end\nnext\n");
              }),
              0);
}

// What an OffPage marks stays in the file and leaves the page's view of
// it, whatever part of the log the view takes; a later file forgets the
// marks.
TEST(Log, OffPageStretchesLeaveTheView) {
    TempDir dir;
    const std::string file = dir.file("log");
    EXPECT_EQ(run_in_child([&] {
                  reset_logger();
                  Log::open_file(file, true);
                  Log::ConsoleMessages messages;
                  Log(1) << "report\n";
                  {
                      const Log::OffPage offPage;
                      Log(2) << "pkg-a 1.0\n";
                      const std::string raw = "pkg-b 2.0\npkg-c 3.0\n";
                      Log(2).write_raw(raw.data(), static_cast<int>(raw.size()));
                  }
                  Log(1) << "after\n";
                  {
                      const Log::OffPage offPage;
                      Log(2) << "pkg-d\n";
                  }
                  CHILD_ASSERT(read_file(file) == "report\npkg-a 1.0\npkg-b 2.0\npkg-c 3.0\nafter\npkg-d\n");
                  struct Case {
                      long limit;
                      std::string seen;
                  };
                  const Case cases[] = {
                      {1000, "report\nafter\n"},
                      // The view begins inside the first stretch: the rest of
                      // the stretch goes too.
                      {30, "after\n"},
                      {6, ""},
                  };
                  for (const Case& c : cases) CHILD_ASSERT(messages.get_log(c.limit) == c.seen);
                  Log::open_file(dir.file("next"), true);
                  Log::ConsoleMessages next;
                  Log(2) << "pkg-a 1.0\n";
                  CHILD_ASSERT(next.get_log(1000) == "pkg-a 1.0\n");
              }),
              0);
}

// The chunk size is an object of its own: code that takes it by reference
// (std::min does) links in every build type, not only where it is folded.
TEST(Log, ConsoleMessagesChunkIsDefined) {
    const size_t& chunk = Log::ConsoleMessages::chunk;
    const size_t* volatile where = &chunk;
    EXPECT_EQ(*where, 262144u);
    EXPECT_EQ(std::min(size_t(300000), Log::ConsoleMessages::chunk), 262144u);
}

TEST(Log, NewerCaptureSurvivesOlderDestruction) {
    TempDir dir;
    std::string file = dir.file("log");
    EXPECT_EQ(run_in_child([&] {
                  reset_logger();
                  Log::open_file(file, true);
                  auto older = std::make_unique<Log::ConsoleMessages>();
                  Log::ConsoleMessages newer;
                  older.reset();
                  Log(1) << "seen";
                  CHILD_ASSERT(newer.get_messages() == "seen");
              }),
              0);
}

// The log file lives in a world-writable directory: a link or a file that
// another user planted there must not be written to.
TEST(Log, RefusesLinksAndForeignFiles) {
    TempDir dir;
    std::string target = dir.file("target");
    write_file(target, "precious");
    std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::string foreign = dir.file("foreign");
    write_file(foreign, "planted");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(run_in_child([&] {
                  reset_logger();
                  Log::open_file(link, true);
                  Log(2) << "secret";
                  CHILD_ASSERT(read_file(target) == "precious");
                  if (::geteuid() == 0) {
                      Log::open_file(foreign, true);
                      Log(2) << "secret";
                      CHILD_ASSERT(read_file(foreign) == "planted");
                  }
                  // the other outputs still work
                  Log(1) << "w";
                  CHILD_ASSERT(Log::summary.str() == "w");
              }),
              0);
}

TEST(Log, StatementsDoNotInterleave) {
    TempDir dir;
    std::string file = dir.file("log");
    EXPECT_EQ(run_in_child([&] {
                  reset_logger();
                  Log::open_file(file, true);
                  std::vector<std::thread> threads;
                  for (int t = 0; t < 4; ++t)
                      threads.emplace_back([t] {
                          for (int i = 0; i < 200; ++i) Log(2) << "<" << t << ":" << i << ">" << std::endl;
                      });
                  for (auto& th : threads) th.join();
                  std::istringstream in(read_file(file));
                  std::string line;
                  int lines = 0;
                  while (std::getline(in, line)) {
                      ++lines;
                      CHILD_ASSERT(line.size() >= 5 && line.front() == '<' && line.back() == '>');
                      CHILD_ASSERT(line.find('<', 1) == std::string::npos);
                  }
                  CHILD_ASSERT(lines == 800);
              }),
              0);
}

// A FIFO, a second link or an existing readable log in the log's place:
// the open never blocks, writes nothing through the planted name and says
// which file is wrong; an existing log of our own is made private.
TEST(Log, PlantedFifosAndLinksAreRefusedWithoutBlocking) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const std::string held_fifo = dir.file("held fifo");
    ASSERT_EQ(::mkfifo(held_fifo.c_str(), 0666), 0);
    const std::string original = dir.file("original");
    write_file(original, "precious");
    const std::string second = dir.file("second");
    ASSERT_EQ(::link(original.c_str(), second.c_str()), 0);
    const std::string err_file = dir.file("stderr");

    EXPECT_EQ(run_in_child([&] {
                  ::alarm(testsupport::patience_seconds);  // a blocking open ends the child with SIGALRM
                  int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  CHILD_ASSERT(err_fd >= 0 && ::dup2(err_fd, 2) == 2);
                  // Someone holds the reading end of the second FIFO open.
                  int reader = ::open(held_fifo.c_str(), O_RDONLY | O_NONBLOCK);
                  CHILD_ASSERT(reader >= 0);
                  reset_logger();
                  for (const std::string& name : {fifo, held_fifo, second}) {
                      Log::open_file(name, true);
                      Log(2) << "secret" << std::endl;
                  }
                  char buf[16];
                  CHILD_ASSERT(::read(reader, buf, sizeof buf) <= 0);
                  CHILD_ASSERT(read_file(original) == "precious");
                  std::string err = read_file(err_file);
                  CHILD_ASSERT(err.find("Warning: cannot use the log file " + fifo + ": not a regular file") !=
                               std::string::npos);
                  CHILD_ASSERT(err.find("Warning: cannot use the log file " + held_fifo + ": not a regular file") !=
                               std::string::npos);
                  CHILD_ASSERT(err.find("Warning: cannot use the log file " + second + ": ") != std::string::npos);
              }),
              0);
}

TEST(Log, ExistingReadableLogBecomesPrivate) {
    TempDir dir;
    const std::string file = dir.file("log");
    write_file(file, "old\n");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(run_in_child([&] {
                  reset_logger();
                  Log::open_file(file, false);
                  Log(2) << "new" << std::endl;
                  struct stat st;
                  CHILD_ASSERT(::stat(file.c_str(), &st) == 0);
                  CHILD_ASSERT((st.st_mode & 07777) == 0600);
                  CHILD_ASSERT(read_file(file) == "old\nnew\n");
              }),
              0);
}

// Reopening the log while other threads write: each statement sees either
// the old stream or the new one, never one being destroyed.
TEST(Log, OpenFileWhileOtherThreadsWrite) {
    TempDir dir;
    const std::string first = dir.file("first");
    const std::string second = dir.file("second");
    EXPECT_EQ(run_in_child([&] {
                  reset_logger();
                  Log::open_file(first, true);
                  std::atomic<bool> done(false);
                  std::vector<std::thread> writers;
                  for (int t = 0; t < 3; ++t)
                      writers.emplace_back([&done] {
                          while (!done) Log(2) << "line of text" << std::endl;
                      });
                  for (int i = 0; i < 400; ++i) Log::open_file(i % 2 ? first : second, false);
                  done = true;
                  for (auto& th : writers) th.join();
                  std::istringstream in(read_file(first) + read_file(second));
                  std::string line;
                  while (std::getline(in, line)) CHILD_ASSERT(line == "line of text");
              }),
              0);
}

// The entries of /proc/self/fd that name `file`.
int descriptors_of(const std::string& file) {
    char real[PATH_MAX];
    if (!::realpath(file.c_str(), real)) return -1;
    int found = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == real) ++found;
    }
    return found;
}

// A forked child that leaves the log to its parent: text the parent had
// buffered before the fork is written once, by the parent, even when the
// child ends through exit; the child's statements reach its console only;
// the file, the summary and the web console capture stay the parent's.
TEST(Log, ForkedChildLeavesTheLogToTheParent) {
    TempDir dir;
    const std::string file = dir.file("log");
    const std::string errors = dir.file("errors");
    EXPECT_EQ(run_in_child([&] {
                  reset_logger();
                  Log::open_file(file, true);
                  Log(2) << "parent before\n";
                  Log::ConsoleMessages messages;
                  Log(1) << "warned\n";
                  // A child's output is passed on without a flush: it waits
                  // in the stream's buffer.
                  Log(2).write_raw("buffered ", 9);
                  CHILD_ASSERT(read_file(file) == "parent before\nwarned\n");
                  CHILD_ASSERT(descriptors_of(file) == 1);

                  const int child = run_in_child([&] {
                      const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                      CHILD_ASSERT(fd >= 0 && ::dup2(fd, 2) == 2);
                      Log::console_level = 1;
                      Log::leave_to_parent();
                      CHILD_ASSERT(descriptors_of(file) == 0);
                      CHILD_ASSERT(Log::capture == nullptr);
                      CHILD_ASSERT(Log::summary.str().empty());
                      CHILD_ASSERT(Log::get_file_name().empty());
                      Log(0) << "child error\n";
                      Log(1) << "child warning\n";
                      Log(2) << "web: GET / 200\n";
                      Log(2).write_raw("child raw\n", 10);
                      CHILD_ASSERT(Log::pending.str().empty());
                      std::cerr.flush();
                      // Static objects are destroyed: the abandoned stream
                      // is not among them.
                      std::exit(0);
                  });
                  CHILD_ASSERT(child == 0);
                  Log(2) << "parent after\n";
                  const std::string text = read_file(file);
                  CHILD_ASSERT(text == "parent before\nwarned\nbuffered parent after\n");
                  CHILD_ASSERT(read_file(errors) == "child error\nchild warning\n");
                  CHILD_ASSERT(messages.get_messages() == "warned\n");
                  CHILD_ASSERT(messages.get_log(1 << 20) == "warned\nbuffered parent after\n");
                  CHILD_ASSERT(Log::summary.str() == "warned\n");
              }),
              0);
}

// Without a log file yet, the parent's pending text stays the parent's and
// the child gathers none of its own.
TEST(Log, ForkedChildLeavesPendingTextToTheParent) {
    EXPECT_EQ(run_in_child([&] {
                  reset_logger();
                  Log(2) << "pending\n";
                  const int child = run_in_child([&] {
                      Log::leave_to_parent();
                      CHILD_ASSERT(Log::pending.str().empty());
                      for (int i = 0; i < 100; ++i) Log(2) << "web: GET / 200\n";
                      CHILD_ASSERT(Log::pending.str().empty());
                  });
                  CHILD_ASSERT(child == 0);
                  CHILD_ASSERT(Log::pending.str() == "pending\n");
              }),
              0);
}

} // namespace

}  // namespace log_test
}  // namespace
