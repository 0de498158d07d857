// The one-time secret, the password login through PAM and its lock-out.
#include "tests/ui/web/server/server_fixture.h"

namespace {
namespace login_test {

using namespace webtest;

namespace {


TEST(WebServer, OneTimeSecretLogsInOnce) {
    served("abcdefghijklmnopqrst", nullptr, [](ServerChild& server, StandInInstaller&) {
        struct Step {
            const char* what;
            std::string path;
            int status;
            std::string location;  // "" when none
            bool session;
            // The notice of a refusal, which comes slowly; none: no refusal.
            const char* notice;
        } steps[] = {
            {"wrong secret", "/?secret=abcdefghijklmnopqrsx", 403, "", false, "web_bad_login"},
            {"longer secret", "/?secret=abcdefghijklmnopqrstu", 403, "", false, "web_bad_login"},
            {"right secret", "/summary?lang=de&secret=abcdefghijklmnopqrst&x=1", 303, "/summary?lang=de&x=1", true,
             nullptr},
            // The address opened again says the link was used, and no more.
            {"reused secret", "/?secret=abcdefghijklmnopqrst", 403, "", false, "web_secret_used"},
            {"wrong secret after the use", "/?secret=abcdefghijklmnopqrsx", 403, "", false, "web_bad_login"},
        };
        Who session;
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            const Answer a = server.fetch("GET", s.path);
            EXPECT_EQ(a.status, s.status) << a.error;
            EXPECT_EQ(a.place(), s.location);
            EXPECT_EQ(!a.key().empty(), s.session);
            EXPECT_EQ(a.header("set-cookie"), "");
            if (!a.key().empty()) session.token = a.key();
            if (s.notice) {
                EXPECT_GE(a.seconds, 1.9);
                EXPECT_TRUE(a.loginPage());
                for (const char* key : {"web_bad_login", "web_secret_used"})
                    EXPECT_EQ(contains(a.body, Messages::get(key)), std::string(key) == s.notice) << key;
            }
        }
        // The session the secret opened reaches the installer with its key.
        EXPECT_EQ(session.token.size(), 32u);
        const Answer logged = server.fetch("GET", "/command/get_current_page", session);
        EXPECT_EQ(logged.status, 200);
        EXPECT_TRUE(contains(logged.body, "<page id=\"summary\""));
        const std::string log = server.log();
        EXPECT_FALSE(contains(log, "abcdefghijklmnopqrs")) << log;
        EXPECT_FALSE(contains(log, session.token)) << log;
        // Every refusal names its peer.
        EXPECT_TRUE(contains(log, "WARNING: web login refused from 127.0.0.1: wrong or used one-time secret")) << log;
    });
}


TEST(WebServer, NoSecretWithoutWebSecret) {
    isolated([] {
        testsupport::TempDir dir;
        for (const char* secret : {"", static_cast<const char*>(nullptr)}) {
            SCOPED_TRACE(secret ? "empty WEB_SECRET" : "no WEB_SECRET");
            setEnvironment(secret, nullptr);
            ServerChild server(false, dir.path());
            for (const char* path : {"/?secret=", "/?secret", "/?secret=x"}) {
                const Answer a = server.fetch("GET", path);
                EXPECT_EQ(a.status, 403) << path;
                EXPECT_EQ(a.cookie(), "") << path;
            }
        }
    });
}

// The login form, checked through PAM with a root password set in a
// throw-away /etc.
TEST(WebServer, LoginThroughPam) {
    withRootPassword([](const std::string& scratch) {
        setEnvironment(nullptr, nullptr);
        StandInInstaller installer;
        ServerChild server(true, scratch);
        installer.serve();
        struct Case {
            const char* what;
            std::string form;
            bool accepted;
        } cases[] = {
            {"right password", "login=root&password=Right-pass+1", true},
            {"wrong password", "login=root&password=Right-pass", false},
            {"empty password", "login=root&password=", false},
            {"no password", "login=root", false},
            {"another user", "login=nobody&password=Right-pass+1", false},
            {"user name with a space", "login=root+&password=Right-pass+1", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const Answer a = server.fetch("POST", "/login", nobody, c.form);
            if (c.accepted) {
                EXPECT_EQ(a.status, 303) << a.error;
                EXPECT_EQ(a.place(), "/");
                const Who who{"", a.key()};
                EXPECT_EQ(server.fetch("GET", "/command/get_progress", who).status, 200);
            } else {
                EXPECT_EQ(a.status, 403) << a.error;
                EXPECT_EQ(a.key(), "");
                EXPECT_GE(a.seconds, 1.9);
                EXPECT_TRUE(contains(a.body, Messages::get("web_bad_login")));
            }
        }
        // The form's page and a login by GET only show the form.
        const Answer form = server.fetch("GET", "/login?login=root&password=Right-pass+1");
        EXPECT_EQ(form.status, 200);
        EXPECT_EQ(form.key(), "");
        EXPECT_FALSE(contains(server.log(), "Right-pass"));
    });
}

// For guessing from two addresses: quick refusals, a lock-out that
// outlasts the test, and the one-time secret set.
void guessingLimits() {
    addStrangerAddress();
    web_first_byte_seconds = 120;
    web_refusal_milliseconds = 50;
    web_lockout_seconds = 3600;
    // Every refusal has its line: the tests count them.
    web_warning_seconds = 0;
    setEnvironment("abcdefghijklmnopqrst", nullptr);
}

// Guessing root's password: 30 guesses at once from one address are all
// refused, each refusal logged with the address and never the password;
// after 10 the address is locked out, the right password too, while
// another address still logs in. Without TLS the password is taken from
// this machine alone, the one-time secret from anywhere.
TEST(WebServer, PasswordGuessingLockedOut) {
    withRootPassword([](const std::string& scratch) {
        guessingLimits();
        StandInInstaller installer;
        installer.serve();
        {
            ServerChild server = startedBeside(installer, true, scratch);
            const std::string guesses =
                testsupport::shell("python3 " + client() + " guess " + quoted(server.url("/login")) +
                                   " 30 'login=root&password=Wrong-guess-7'");
            EXPECT_EQ(guesses, [] {
                std::string all;
                for (int i = 0; i < 30; ++i) all += "403\n";
                return all;
            }());
            const std::string right = "login=root&password=Right-pass+1";
            EXPECT_EQ(server.fetch("POST", "/login", nobody, right).status, 403);
            const Answer elsewhere = server.fetch("POST", "/login", nobody, right, {"source=" + stranger_address});
            EXPECT_EQ(elsewhere.status, 303);
            EXPECT_FALSE(elsewhere.key().empty());

            const std::string log = server.log();
            auto count = [&log](const std::string& text) {
                size_t n = 0;
                for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
                return n;
            };
            EXPECT_EQ(count("WARNING: web login refused from 127.0.0.1: "), 31u) << log;
            EXPECT_EQ(count("WARNING: web login refused from 127.0.0.1: wrong password"), 10u) << log;
            EXPECT_EQ(count("WARNING: web logins from loopback uid 0 locked for 3600 s after 10 failures"), 1u) << log;
            EXPECT_EQ(count("refused from " + stranger_address), 0u) << log;
            EXPECT_FALSE(contains(log, "Wrong-guess")) << log;
            EXPECT_FALSE(contains(log, "Right-pass")) << log;
        }
        // Plain HTTP: the password only from this machine.
        ServerChild server = startedBeside(installer, false, scratch);
        const std::string right = "login=root&password=Right-pass+1";
        const Answer far = server.fetch("POST", "/login", nobody, right, {"source=" + stranger_address});
        EXPECT_EQ(far.status, 403);
        EXPECT_EQ(far.key(), "");
        EXPECT_TRUE(contains(server.log(), "WARNING: web login refused from " + stranger_address +
                                               ": a password over plain HTTP is taken from this machine only"))
            << server.log();
        EXPECT_EQ(server.fetch("POST", "/login", nobody, right).status, 303);
        const Answer secret =
            server.fetch("GET", "/?secret=abcdefghijklmnopqrst", nobody, "", {"source=" + stranger_address});
        EXPECT_EQ(secret.status, 303);
        EXPECT_FALSE(secret.key().empty());
    });
}

// Runs client.py's `mode` (guess, blurt) as the local user: `count` posts
// of the form to the path from the address; what it prints.
std::string postsAs(uid_t uid, const std::string& mode, const ServerChild& server, const std::string& path, int count,
                    const std::string& form, const std::string& source) {
    const std::string id = std::to_string(uid);
    return testsupport::shell("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups " + systemPython() + " - " +
                              mode + " " + quoted(server.url(path)) + " " + std::to_string(count) + " " +
                              quoted(form) + " " + source + " < " + client());
}

// Guesses of the login form at once from the address as the local user;
// the statuses, a line each.
std::string guessesAs(uid_t uid, const ServerChild& server, const std::string& path, int count,
                      const std::string& form, const std::string& source) {
    return postsAs(uid, "guess", server, path, count, form, source);
}

std::string refusedTimes(int count) {
    std::string all;
    for (int i = 0; i < count; ++i) all += "403\n";
    return all;
}

// Wrong one-time secrets and wrong user names count nowhere: after them
// root's password is taken from anywhere. Wrong passwords lock out their
// network, and on loopback only the local user who sent them: root's
// password from this machine is still taken, from the same address too.
TEST(WebServer, StrangersLockOutNobodyElse) {
    withRootPassword([](const std::string& scratch) {
        guessingLimits();
        StandInInstaller installer;
        installer.serve();
        ServerChild server = startedBeside(installer, true, scratch);
        const std::string right = "login=root&password=Right-pass+1";
        const std::string wrong = "login=root&password=Wrong-guess-7";
        EXPECT_EQ(guessesAs(0, server, "/?secret=wrongsecretwrongsecr", 20, "", stranger_address), refusedTimes(20));
        EXPECT_EQ(guessesAs(0, server, "/login", 20, "login=nobody&password=Right-pass+1", stranger_address),
                  refusedTimes(20));
        EXPECT_EQ(guessesAs(65534, server, "/login", 10, "login=nobody&password=x", "127.0.0.5"), refusedTimes(10));
        const Answer operator_login = server.fetch("POST", "/login", nobody, right);
        EXPECT_EQ(operator_login.status, 303) << operator_login.body;
        EXPECT_EQ(operator_login.key().size(), 32u);
        EXPECT_EQ(server.fetch("POST", "/login", nobody, right, {"source=" + stranger_address}).key().size(), 32u);
        EXPECT_FALSE(contains(server.log(), "locked")) << server.log();

        // Another local user's wrong passwords lock out that user alone.
        EXPECT_EQ(guessesAs(65534, server, "/login", 10, wrong, "127.0.0.5"), refusedTimes(10));
        EXPECT_EQ(guessesAs(65534, server, "/login", 1, right, "127.0.0.5"), refusedTimes(1));
        EXPECT_EQ(server.fetch("POST", "/login", nobody, right, {"source=127.0.0.5"}).key().size(), 32u);
        EXPECT_EQ(server.fetch("POST", "/login", nobody, right).key().size(), 32u);
        // A peer's wrong passwords lock out its network, even with the
        // password; the one-time secret still works there.
        EXPECT_EQ(guessesAs(0, server, "/login", 10, wrong, stranger_address), refusedTimes(10));
        EXPECT_EQ(server.fetch("POST", "/login", nobody, right, {"source=" + stranger_address}).status, 403);
        EXPECT_EQ(server.fetch("POST", "/login", nobody, right).key().size(), 32u);
        const Answer secret =
            server.fetch("GET", "/?secret=abcdefghijklmnopqrst", nobody, "", {"source=" + stranger_address});
        EXPECT_EQ(secret.status, 303);
        EXPECT_EQ(secret.key().size(), 32u);
        const std::string log = server.log();
        EXPECT_TRUE(contains(log, "WARNING: web logins from loopback uid 65534 locked for 3600 s after 10 failures"))
            << log;
        EXPECT_TRUE(contains(log, "WARNING: web logins from 192.0.2.0/24 locked for 3600 s after 10 failures")) << log;
        EXPECT_FALSE(contains(log, "loopback uid 0 locked")) << log;
        EXPECT_FALSE(contains(log, "not the installer's user (failure")) << log;
    });
}

// A local user sends wrong passwords for root from 127.0.0.5 over plain
// HTTP, each connection closed as soon as its request is written: a socket
// its owner has closed is nobody's, never root's, so they lock root out of
// nothing and root's password from 127.0.0.1 still logs in.
TEST(WebServer, ClosedConnectionsLockNobodyElseOut) {
    withRootPassword([](const std::string& scratch) {
        guessingLimits();
        // Each of them is read and checked: none waits for a place (one
        // that waits is dropped when its peer closes).
        web_peer_connections = web_connections = 40;
        StandInInstaller installer;
        installer.serve();
        ServerChild server = startedBeside(installer, false, scratch);
        ASSERT_EQ(postsAs(65534, "blurt", server, "/login", 30, "login=root&password=Wrong-guess-7", "127.0.0.5"),
                  "sent\n");
        EXPECT_TRUE(wait_until([&] { return testsupport::occurrences(server.log(), "WARNING: web login refused from 127.0.0.5: ") >= 30; }))
            << server.log();
        const Answer root = server.fetch("POST", "/login", nobody, "login=root&password=Right-pass+1");
        EXPECT_EQ(root.status, 303) << root.body;
        EXPECT_EQ(root.key().size(), 32u);
        EXPECT_FALSE(contains(server.log(), "loopback uid 0 locked")) << server.log();
        EXPECT_FALSE(contains(server.log(), "of its network loopback uid 0")) << server.log();
    });
}

// Refused logins and hand-overs are logged one line a network every
// web_warning_seconds: a burst from one network is a line, and once the time
// is up a line counts the rest; another network's first refusal has a line
// of its own at once.
TEST(WebServer, RefusalsLoggedOnceAWhile) {
    isolated([] {
        addStrangerAddress();
        web_refusal_milliseconds = 50;
        web_warning_seconds = 3;
        testsupport::TempDir dir;
        setEnvironment(nullptr, nullptr);
        StandInInstaller installer;
        ServerChild server = startedBeside(installer, false, dir.path());
        installer.serve();
        const struct {
            const char* path;
            const char* form;
            const char* line;
            const char* kind;
        } cases[] = {
            {"/login", "login=nobody&password=x", "WARNING: web login refused from ", "refused web logins"},
            {"/session", "code=0123456789abcdef0123456789abcdef", "WARNING: web session hand-over refused from ",
             "refused web sessions"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            EXPECT_EQ(guessesAs(0, server, c.path, 20, c.form, "127.0.0.1"), refusedTimes(20));
            EXPECT_EQ(guessesAs(0, server, c.path, 1, c.form, stranger_address), refusedTimes(1));
            EXPECT_EQ(testsupport::occurrences(server.log(), std::string(c.line) + stranger_address), 1u) << server.log();
            // The lines of the burst and the ones the count stands for make
            // up every refusal.
            const std::string more = std::string(" more ") + c.kind + " of loopback uid 0 within 3 s";
            ASSERT_TRUE(wait_until([&] { return contains(server.log(), more); })) << server.log();
            const std::string log = server.log();
            size_t counted = testsupport::occurrences(log, std::string(c.line) + "127.0.0.1");
            EXPECT_LT(counted, 20u) << log;
            for (size_t at = log.find(more); at != std::string::npos; at = log.find(more, at + 1)) {
                const size_t start = log.rfind("WARNING: ", at) + 9;
                counted += std::stoul(log.substr(start, at - start));
            }
            EXPECT_EQ(counted, 20u) << log;
        }
    });
}

// Many failures in all, from networks of their own, slow only the networks
// that failed: the operator's login from a network without failures is
// never held.
TEST(WebServer, OthersFailuresHoldNoFreshNetwork) {
    withRootPassword([](const std::string& scratch) {
        guessingLimits();
        web_login_failures = 6;
        StandInInstaller installer;
        installer.serve();
        ServerChild server = startedBeside(installer, true, scratch);
        const std::vector<std::string> sources = {"10.0.1.1", "10.0.2.1", "10.0.3.1"};
        addLoopbackAddresses(sources);
        for (const std::string& source : sources) {
            EXPECT_EQ(guessesAs(0, server, "/login", 2, "login=root&password=Wrong-guess-7", source),
                      refusedTimes(2));
        }
        const std::string right = "login=root&password=Right-pass+1";
        EXPECT_EQ(server.fetch("POST", "/login", nobody, right).key().size(), 32u);
        EXPECT_EQ(server.fetch("POST", "/login", nobody, right, {"source=" + stranger_address}).key().size(), 32u);
        // A network that failed waits from its own first failure.
        EXPECT_EQ(server.fetch("POST", "/login", nobody, right, {"source=10.0.1.1"}).key().size(), 32u);
        const std::string log = server.log();
        EXPECT_TRUE(contains(log, "web login from 10.0.1.1 held ")) << log;
        EXPECT_FALSE(contains(log, "web login from 127.0.0.1 held")) << log;
        EXPECT_FALSE(contains(log, "web login from " + stranger_address + " held")) << log;
    });
}

// Wrong passwords from a fresh sub-network of one prefix each time (IPv6
// /64s of one /48, IPv4 /24s of one /16) slow the prefix as one address's
// would be slowed: from its third failure each login waits twice as long as
// the one before, as the server reports (naming the widest prefix of those
// that failed most, where a crowd gathers). The prefix is never locked out
// for them: the right password from another of its sub-networks logs in,
// and a login from elsewhere is never held.
TEST(WebServer, GuessesOfManySubNetworksSlowedAsOne) {
    withRootPassword([](const std::string&) {
        guessingLimits();
        StandInInstaller installer;
        installer.serve();
        const struct {
            const char* what;
            const char* format;
            const char* prefix;
        } cases[] = {
            {"IPv6 /64s of one /48", "fd00:9:0:%x::1", "fd00::/16"},
            {"IPv4 /24s of one /16", "10.9.%d.1", "10.0.0.0/8"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            testsupport::TempDir dir;
            ServerChild server = startedBeside(installer, true, dir.path());
            std::vector<std::string> sources;
            for (int i = 1; i <= 9; ++i) {
                char address[64];
                std::snprintf(address, sizeof address, c.format, i);
                sources.push_back(address);
            }
            addLoopbackAddresses(sources);
            // The server's address of the source's family.
            const std::string url = server.url("/login", sources[0].find(':') == std::string::npos ? "127.0.0.1" : "[::1]");
            auto status = [&](const std::string& form, const std::string& source) {
                return testsupport::shell("python3 " + client() + " request " + quoted(url) + " POST '' " + quoted(form) +
                                          " '' " + quoted("source=" + source) + " | sed -n 1p");
            };
            for (size_t i = 0; i < 8; ++i)
                EXPECT_EQ(status("login=root&password=Wrong-guess-7", sources[i]), "403\n");
            EXPECT_EQ(status("login=root&password=Right-pass+1", sources[8]), "303\n");
            EXPECT_EQ(server.fetch("POST", "/login", nobody, "login=root&password=Right-pass+1").status, 303);
            const std::string log = server.log();
            // The refusal delay is 50 ms here.
            for (size_t i = 0; i < 9; ++i) {
                const std::string held = "web login from " + sources[i] + " held ";
                if (i < 3) {
                    EXPECT_FALSE(contains(log, held)) << log;
                    continue;
                }
                EXPECT_TRUE(contains(log, held + std::to_string(50 << std::min<size_t>(i - 3, 4)) + " ms after " +
                                              std::to_string(i) + " failures of " + c.prefix + "\n"))
                    << log;
            }
            EXPECT_FALSE(contains(log, "locked")) << log;
            EXPECT_FALSE(contains(log, "web login from 127.0.0.1 held")) << log;
        }
    });
}

// The table of wrong passwords is bounded as the other places are: with
// room for four addresses, a crowd failing from twelve addresses of one /48
// pushes out its own records, never the failures of a stranger of another
// /16 that came before it, whose next login is still held for them.
TEST(WebServer, CrowdOfAddressesPushesOutItsOwnFailures) {
    withRootPassword([](const std::string& scratch) {
        guessingLimits();
        web_remembered_prefixes = 4;
        const std::string stranger = "fd01:1::1";
        std::vector<std::string> crowd;
        for (int i = 1; i <= 12; ++i) {
            char address[64];
            std::snprintf(address, sizeof address, "fd00:2:0:%x::1", i);
            crowd.push_back(address);
        }
        std::vector<std::string> all = crowd;
        all.push_back(stranger);
        addLoopbackAddresses(all);
        StandInInstaller installer;
        installer.serve();
        ServerChild server = startedBeside(installer, true, scratch);
        auto status = [&](const std::string& form, const std::string& source) {
            return testsupport::shell("python3 " + client() + " request " + quoted(server.url("/login", "[::1]")) +
                                      " POST '' " + quoted(form) + " '' " + quoted("source=" + source) + " | sed -n 1p");
        };
        const std::string wrong = "login=root&password=Wrong-guess-7";
        for (int i = 0; i < 3; ++i) EXPECT_EQ(status(wrong, stranger), "403\n");
        for (const std::string& address : crowd) EXPECT_EQ(status(wrong, address), "403\n");
        EXPECT_EQ(status("login=root&password=Right-pass+1", stranger), "303\n");
        EXPECT_TRUE(contains(server.log(), "web login from " + stranger + " held 50 ms after 3 failures of "))
            << server.log();
    });
}

// The operator's network logged in, then a crowd of strangers failed once
// from each of 24 IPv6 /48s, then the operator made a typo: its failures
// are as few as any of the crowd's. With the password checks held (a PAM
// step that waits while a file is there), the crowd sends a wrong password
// again from a fresh /64 of each /48, and the operator logs in once all of
// them wait: once the checks go on, the operator's login is checked next,
// after the one check under way, not after a round of the crowd's, as the
// server's log of the checks tells.
TEST(WebServer, WelcomedNetworksRepeatLoginGoesBeforeAnEquallyFailingCrowd) {
    withRootPassword([](const std::string& scratch) {
        guessingLimits();
        server_log_level = 3;
        const std::string hold = holdingChecks();
        const std::string operatorAddress = "10.1.0.1";
        std::vector<std::string> first, again;
        // Each of the crowd in a /16 of its own, so that none holds more of
        // the line than another; its second login from the same site.
        for (int i = 1; i <= 24; ++i) {
            char address[64];
            std::snprintf(address, sizeof address, "fd%02x:1:0:1::1", i);
            first.push_back(address);
            std::snprintf(address, sizeof address, "fd%02x:1:0:2::1", i);
            again.push_back(address);
        }
        std::vector<std::string> all = first;
        all.insert(all.end(), again.begin(), again.end());
        all.push_back(operatorAddress);
        addLoopbackAddresses(all);
        StandInInstaller installer;
        installer.serve();
        ServerChild server = startedBeside(installer, true, scratch);
        const std::string url = server.url("/login", "[::1]");
        // The crowd's logins, all at once; they print their statuses.
        auto crowd = [&](const std::vector<std::string>& sources) {
            std::string script;
            for (const std::string& source : sources)
                script += "python3 " + client() + " request " + quoted(url) +
                          " POST '' " + quoted("login=root&password=Wrong-guess-7") + " '' " + quoted("source=" + source) +
                          " patience=900 | sed -n 1p &\n";
            return testsupport::shell(script + "wait\n");
        };
        const std::vector<std::string> from = {"source=" + operatorAddress, "patience=900"};
        const std::string right = "login=root&password=Right-pass+1";
        EXPECT_EQ(server.fetch("POST", "/login", nobody, right, from).status, 303);
        EXPECT_EQ(crowd(first), refusedTimes(24));
        EXPECT_EQ(server.fetch("POST", "/login", nobody, "login=root&password=Right-pass", from).status, 403);

        testsupport::write_file(hold, "");
        std::string crowdAnswers;
        std::thread strangers([&] { crowdAnswers = crowd(again); });
        // The logins of the address that wait for their checks, as logged.
        auto waiting = [&](const std::string& address) {
            const std::string log = server.log(), line = "web login from " + address + " waits for its check\n";
            int times = 0;
            for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++times;
            return times;
        };
        EXPECT_TRUE(wait_until([&] {
            return std::all_of(again.begin(), again.end(), [&](const std::string& a) { return waiting(a) == 1; });
        })) << server.log();
        Answer repeated;
        std::thread operatorLogin([&] { repeated = server.fetch("POST", "/login", nobody, right, from); });
        EXPECT_TRUE(wait_until([&] { return waiting(operatorAddress) == 3; })) << server.log();
        std::remove(hold.c_str());
        operatorLogin.join();
        strangers.join();
        EXPECT_EQ(repeated.status, 303) << repeated.error;
        EXPECT_EQ(crowdAnswers, refusedTimes(24));

        // The crowd's second failures logged before the operator's login:
        // the one whose check was under way, at most.
        const std::string log = server.log();
        const size_t in = log.find("web login of root from " + operatorAddress + "\n",
                                   log.find("web login refused from " + operatorAddress));
        ASSERT_NE(in, std::string::npos) << log;
        int before = 0;
        for (const std::string& address : again)
            if (log.find("web login refused from " + address + ": wrong password") < in) ++before;
        EXPECT_LE(before, 1) << log;
    });
}

// Plain HTTP: a peer that is not this machine never gets the password
// form, only the page that tells how to reach the interface safely; the
// one-time secret still logs it in.
TEST(WebServer, PlainHttpFormOnlyOnThisMachine) {
    isolated([] {
        addStrangerAddress();
        testsupport::TempDir dir;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        StandInInstaller installer;
        ServerChild server = startedBeside(installer, false, dir.path());
        installer.serve();
        const std::string password_field = "type=\"password\"";
        const std::vector<std::string> far = {"source=" + stranger_address};
        const Answer pages[] = {server.fetch("GET", "/", nobody, "", far), server.fetch("GET", "/login", nobody, "", far),
                                server.fetch("GET", "/command/get_progress", nobody, "", far),
                                server.fetch("POST", "/login", nobody, "login=root&password=x", far)};
        for (const Answer& a : pages) {
            EXPECT_FALSE(contains(a.body, password_field)) << a.body;
            EXPECT_TRUE(contains(a.body, "ssh -L 8447:127.0.0.1:8447")) << a.body;
        }
        EXPECT_TRUE(contains(server.fetch("GET", "/").body, password_field));
        const Who who{"", server.fetch("GET", "/?secret=abcdefghijklmnopqrst", nobody, "", far).key()};
        ASSERT_EQ(who.token.size(), 32u);
        EXPECT_EQ(server.fetch("GET", "/command/get_progress", who, "", far).status, 200);
    });
}

} // namespace

}  // namespace login_test
}  // namespace
