#ifndef QV_TESTS_SYSTEM_OPTIONS_FIXTURE_H
#define QV_TESTS_SYSTEM_OPTIONS_FIXTURE_H

// Helpers of the settings record tests. The record reads the home directory
// of the effective user from the password database, so every construction
// runs in a child with a private mount namespace and a fresh tmpfs over
// /root (or a password file of its own), never touching the real one.

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <boost/format.hpp>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/options.h"
#include "tests/support/test_support.h"

namespace optest {

// A command line with stable storage.
class Args {
public:
    Args(std::initializer_list<std::string> words) : words_(words) { words_.insert(words_.begin(), "prog"); }
    explicit Args(const std::vector<std::string>& words) : words_(words) { words_.insert(words_.begin(), "prog"); }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() {
        ptrs_.clear();
        for (std::string& w : words_) ptrs_.push_back(&w[0]);
        ptrs_.push_back(nullptr);
        return ptrs_.data();
    }

private:
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

// The catalogue text of a key, formatted.
inline std::string text(const char* key) {
    return Messages::get(key);
}
template <typename... T>
std::string text(const char* key, const T&... args) {
    boost::format f(Messages::get(key));
    f.exceptions(boost::io::no_error_bits);
    (void)std::initializer_list<int>{((void)(f % args), 0)...};
    return f.str();
}

// The variables the record reads, cleared so the machine's own do not leak in.
inline void clear_environment() {
    for (const char* name : {"XDG_CONFIG_HOME", "TORVI_INSTALLER_DEBUG", "VC_WEB_UI_DEFAULT_PAGE_OVERRIDE",
                             "VELOCAMP_STATUS_COOKIE", "WEB_SECRET"}) {
        ::unsetenv(name);
    }
}

// Runs the body in an isolated child whose /root is an empty tmpfs.
// Returns the child's status; 77 when namespaces cannot be made.
inline int run_with_home(const std::function<void()>& body) {
    return testsupport::run_isolated([&] {
        if (!testsupport::mount_tmpfs("/root", "mode=0700")) ::_exit(77);
        clear_environment();
        body();
    });
}

// Runs the body in an isolated child where the password database gives
// `home` as the home directory of root and of nobody. `prepare` runs first,
// with /tmp already private, to make that directory.
inline int run_with_passwd_home(const std::string& home, const std::function<void()>& body) {
    return testsupport::run_isolated([&] {
        const std::string passwd = "/tmp/passwd.test";
        testsupport::write_file(passwd, "root:x:0:0:root:" + home + ":/bin/sh\n" +
                                            "nobody:x:65534:65534:nobody:" + home + ":/bin/sh\n");
        if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
        clear_environment();
        body();
    });
}

// Builds a record from the words; an `error` is caught into `failure`.
inline std::unique_ptr<Options> build(Args args, error* failure = nullptr, bool* failed = nullptr) {
    try {
        std::unique_ptr<Options> o(new Options(args.argc(), args.argv()));
        if (failed) *failed = false;
        return o;
    } catch (const error& e) {
        if (failure) *failure = e;
        if (failed) *failed = true;
        if (!failed) ADD_FAILURE() << "construction failed: " << e.message();
        return nullptr;
    }
}

// The log text held in memory (no log file is open in these children).
inline std::string logged() {
    return Log::pending.str();
}


// Under the locale, the rc file holding `rc` makes the options fail with
// exactly `message` (newest line first).
inline void expect_rc_refused(const char* locale, const std::string& rc, const std::string& message) {
    int status = run_with_home([&] {
        Messages::setLocale(locale);
        testsupport::write_file("/root/.velocamprc", rc);
        error failure(not_given, not_given, not_given, not_given);
        bool failed = false;
        build(Args{}, &failure, &failed);
        ASSERT_TRUE(failed);
        EXPECT_EQ(message, failure.message());
    });
    ASSERT_EQ(0, status) << rc;
}

// Under the locale, an unknown rc parameter is logged as `unknown` followed
// by its quoted name and value, and reading goes on.
inline void expect_unknown_rc_logged(const char* locale, const std::string& unknown) {
    int status = run_with_home([&] {
        Messages::setLocale(locale);
        testsupport::write_file("/root/.velocamprc", "FOO = bar\nTARGET = /var/tmp\n");
        auto o = build(Args{});
        ASSERT_TRUE(o);
        EXPECT_EQ("/var/tmp", o->target);
        EXPECT_NE(std::string::npos, logged().find(unknown + "'FOO' = 'bar'\n"));
    });
    ASSERT_EQ(0, status);
}

} // namespace optest

#define SKIP_UNLESS_ISOLATED()                                              \
    do {                                                                    \
        if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces"; \
    } while (0)

#endif
