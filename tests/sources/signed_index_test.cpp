// The signed index of an update source: its lines, its signature checked
// by the real gpgv against a folder of keys, and the trust the run gives the
// source (signed, HTTPS, a local directory only root may change, or none),
// with the files read from it held to the index.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/error_flags.h"
#include "common/stop.h"
#include "sources/key_folder.h"
#include "sources/signed_index.h"
#include "sources/source_trust.h"
#include "sources/curl_downloader.h"
#include "sources/file_fetcher.h"
#include "system/fileops.h"
#include "system/options.h"
#include "system/progress.h"
#include "system/utils.h"
#include "tests/sources/fixture.h"
#include "tests/support/patience.h"

namespace {
namespace signed_index_test {

namespace {

using testsupport::contains;
using testsupport::read_file;
using testsupport::shell;
using testsupport::write_file;

const std::string sumA = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";  // "a"
const std::string sumAb = "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603";  // "ab"

// A throw-away signing key and what it signs.
class Signer {
public:
    explicit Signer(const std::string& uid) {
        int status = 0;
        shell(env() + "gpg --batch --quiet --passphrase '' --quick-gen-key '" + uid +
                  "' ed25519 sign never 2>/dev/null; status=$?; gpgconf --kill gpg-agent; exit $status",
              &status);
        EXPECT_EQ(status, 0);
    }
    // The clearsigned form of `text`.
    std::string sign(const std::string& text) const {
        write_file(home_.file("plain"), text);
        int status = 0;
        const std::string out = shell(env() + "gpg --batch --quiet --yes --clearsign -o - " +
                                          shell_quote(home_.file("plain")) +
                                          "; status=$?; gpgconf --kill gpg-agent; exit $status",
                                      &status);
        EXPECT_EQ(status, 0);
        return out;
    }
    // The public key, armoured or binary.
    std::string publicKey(bool armoured) const {
        return shell(env() + "gpg --batch --quiet" + (armoured ? " --armor" : "") + " --export");
    }

private:
    std::string env() const { return "export GNUPGHOME=" + shell_quote(home_.path()) + "; "; }
    testsupport::TempDir home_;
};

// Made once per test program; their homes go at its end.
const Signer& trusted() {
    static const Signer s("QV trusted <trusted@example.invalid>");
    return s;
}
const Signer& stranger() {
    static const Signer s("QV stranger <stranger@example.invalid>");
    return s;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string indexLine(const std::string& sum, const std::string& size, const std::string& path) {
    return sum + " " + size + " " + path + "\n";
}

} // namespace

TEST(SignedIndexText, LinesAreReadOrRefused) {
    struct Case {
        const char* what;
        std::string text;
        std::string fault;  // a part of the error, empty when the text is read
    };
    const std::vector<Case> cases = {
        {"plain", indexLine(sumA, "1", "a") + indexLine(sumAb, "2", "dir/ab"), ""},
        {"comments, blanks, tabs, CRLF and upper-case digits",
         "# files\n\n  \t\n" + upper(sumA) + "\t 1 \t a\r\n",
         ""},
        {"a path with a blank", indexLine(sumA, "1", "dir/a b"), ""},
        {"short sum", indexLine(sumA.substr(1), "1", "a"), "Line 1 of the signed index holds no SHA-256 sum"},
        {"not hexadecimal", indexLine("g" + sumA.substr(1), "1", "a"), "holds no SHA-256 sum"},
        {"no size", sumA + " a\n", "does not hold a SHA-256 sum, a size and a path"},
        {"negative size", indexLine(sumA, "-1", "a"), "holds no size in bytes"},
        {"size too large", indexLine(sumA, "9999999999999999", "a"), "holds no size in bytes"},
        {"absolute path", indexLine(sumA, "1", "/etc/passwd"), "names no file below the source's root"},
        {"climbing path", indexLine(sumA, "1", "dir/../../a"), "names no file below the source's root"},
        {"directory", indexLine(sumA, "1", "dir/"), "names no file below the source's root"},
        {"same file twice", indexLine(sumA, "1", "dir/a") + indexLine(sumAb, "2", "dir/./a"),
         "Line 2 of the signed index lists dir/a a second time"},
        {"dated, with an expiry, anywhere",
         indexLine(sumA, "1", "a") + "Date: 2026-12-14T09:30:00Z\r\n  Valid-Until:\t2027-01-14T09:30:00Z \n", ""},
        {"date twice", "Date: 2026-12-14T09:30:00Z\nDate: 2026-12-15T09:30:00Z\n" + indexLine(sumA, "1", "a"),
         "Line 2 of the signed index gives its Date a second time"},
        {"date of another form", "Date: Mon, 14 Dec 2026 09:30:00 UTC\n" + indexLine(sumA, "1", "a"),
         "Line 1 of the signed index gives no Date of the form 2026-12-14T09:30:00Z"},
        {"empty expiry", "Valid-Until:\n" + indexLine(sumA, "1", "a"), "gives no Valid-Until of the form"},
        {"unknown field", "Suite: elsewhere\n" + indexLine(sumA, "1", "a"),
         "Line 1 of the signed index names an unknown field Suite"},
        {"origin", "Origin: https://updates.example.com/torvi/\n" + indexLine(sumA, "1", "a"), ""},
        {"an origin for each address", std::string("Origin: https://a.example/\nOrigin: http://a.example/\n") +
         "Origin: /srv/a/\nOrigin: file:///srv/b/\n" + indexLine(sumA, "1", "a"), ""},
        {"empty origin", "Origin:\n" + indexLine(sumA, "1", "a"), "Line 1 of the signed index gives no Origin address"},
        {"origin without a scheme", "Origin: updates.example.com/torvi/\n", "Line 1 of the signed index gives no Origin"},
        {"origin of another scheme", "Origin: rsync://a.example/torvi/\n", "Line 1 of the signed index gives no Origin"},
        {"origin without a host", "Origin: https:///torvi/\n", "Line 1 of the signed index gives no Origin"},
        {"relative origin", "Origin: srv/torvi/\n", "Line 1 of the signed index gives no Origin"},
        {"field name in lower case", "date: 2026-12-14T09:30:00Z\n" + indexLine(sumA, "1", "a"),
         "names an unknown field date"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            const SignedIndex index(c.text);
            EXPECT_TRUE(c.fault.empty()) << "read, expected: " << c.fault;
            EXPECT_FALSE(index.entries().empty());
        } catch (const error& e) {
            EXPECT_TRUE(!c.fault.empty() && contains(e.message(), c.fault)) << e.message();
        }
    }
}

TEST(SignedIndexText, DatesAreTakenInUtcAndGivenBackAlike) {
    struct Case {
        const char* text;
        std::int64_t seconds;  // -1: refused
    };
    const std::vector<Case> cases = {
        {"1970-01-01T00:00:01Z", 1},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"2026-12-14T09:30:00Z", 1797240600},
        {"2100-03-01T00:00:00Z", 4107542400},
        {"2023-02-29T00:00:00Z", -1},  // not a leap year
        {"2100-02-29T00:00:00Z", -1},
        {"2024-04-31T00:00:00Z", -1},
        {"2024-13-01T00:00:00Z", -1},
        {"2024-01-01T24:00:00Z", -1},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-01-01T00:00:00", -1},
        {"2024-01-01 00:00:00Z", -1},
        {"2024-01-01T00:00:00+01:00", -1},
        {"+024-01-01T00:00:00Z", -1},
        {"2024-1-01T00:00:00Z", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::int64_t seconds = -1;
        const bool read = SignedIndex::parseDate(c.text, seconds);
        EXPECT_EQ(read, c.seconds >= 0);
        if (!read) continue;
        EXPECT_EQ(seconds, c.seconds);
        EXPECT_EQ(SignedIndex::formatDate(seconds), c.text);
    }
    const SignedIndex index("Date: 2026-12-14T09:30:00Z\nValid-Until: 2027-01-14T09:30:00Z\n");
    EXPECT_EQ(index.date(), 1797240600);
    EXPECT_EQ(index.validUntil(), 1797240600 + 31 * 86400);
    EXPECT_EQ(SignedIndex(indexLine(sumA, "1", "a")).date(), 0);
}

// gpgv's status lines as it writes them for one signature: its NEWSIG,
// GOODSIG naming the key id, VALIDSIG the fingerprints, and the text.
std::string gpgvStatus(const std::string& goodId, const std::string& fingerprint, const std::string& primary) {
    return "[GNUPG:] NEWSIG\n[GNUPG:] KEY_CONSIDERED " + primary + " 0\n[GNUPG:] SIG_ID x 2026-12-14 1797240600\n"
           "[GNUPG:] GOODSIG " + goodId + " QV trusted <trusted@example.invalid>\n"
           "[GNUPG:] VALIDSIG " + fingerprint + " 2026-12-14 1797240600 0 4 0 22 10 01 " + primary + "\n";
}

TEST(GpgvVerdict, GoodAndValidSignatureMustNameOneKey) {
    const std::string fpr = "0123456789ABCDEF0123456789ABCDEF01234567";  // key id 89ABCDEF01234567
    const std::string sub = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";  // key id 76543210FEDCBA98
    const std::string other = "1111111111111111111111111111111111111111";
    const std::string v5 = "AAAABBBBCCCCDDDD000000000000000000000000000000000000000000000000";
    const std::string text = "[GNUPG:] PLAINTEXT 74 0 \n";
    struct Case {
        const char* what;
        std::string status;
        int exit;
        std::string fault;  // a part of the refusal; empty: taken
        SignatureFault kind;
    };
    const std::vector<Case> cases = {
        {"key id of the fingerprint", gpgvStatus("89ABCDEF01234567", fpr, fpr) + text, 0, "", SignatureFault::none},
        {"key id in lower case", gpgvStatus("89abcdef01234567", fpr, fpr) + text, 0, "", SignatureFault::none},
        {"whole fingerprint", gpgvStatus(fpr, fpr, fpr) + text, 0, "", SignatureFault::none},
        {"signing subkey of the primary key", gpgvStatus("76543210FEDCBA98", sub, fpr) + text, 0, "",
         SignatureFault::none},
        {"version 5 key id", gpgvStatus("AAAABBBBCCCCDDDD", v5, v5) + text, 0, "", SignatureFault::none},
        {"good and valid of different keys", gpgvStatus("89ABCDEF01234567", other, other) + text, 0,
         "do not name the same key", SignatureFault::other},
        {"one good pair, one mixed", gpgvStatus(fpr, fpr, fpr) + gpgvStatus("89ABCDEF01234567", other, other) + text,
         0, "do not name the same key", SignatureFault::other},
        {"good without valid", "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 89ABCDEF01234567 QV\n" + text, 0,
         "do not name the same key", SignatureFault::other},
        {"valid without good",
         "[GNUPG:] NEWSIG\n[GNUPG:] VALIDSIG " + fpr + " 2026-12-14 1797240600 0 4 0 22 10 01 " + fpr + "\n" + text,
         0, "do not name the same key", SignatureFault::other},
        {"a good pair, but gpgv failed", gpgvStatus(fpr, fpr, fpr) + text, 2, "gpgv did not accept its signature",
         SignatureFault::other},
        {"nothing at all", "", 0, "gpgv did not accept its signature", SignatureFault::other},
        {"two texts", gpgvStatus(fpr, fpr, fpr) + text + text, 0, "more than one signed message",
         SignatureFault::damaged},
        {"bad signature beside a good one", gpgvStatus(fpr, fpr, fpr) + "[GNUPG:] BADSIG 89ABCDEF01234567 QV\n" + text,
         0, "its signature is bad", SignatureFault::damaged},
        {"unknown key", "[GNUPG:] NEWSIG\n[GNUPG:] ERRSIG 89ABCDEF01234567 22 10 01 1797240600 9 -\n"
                        "[GNUPG:] NO_PUBKEY 89ABCDEF01234567\n",
         2, "signed by a key that is not trusted (NO_PUBKEY 89ABCDEF01234567)", SignatureFault::untrusted_key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SignatureFault kind = SignatureFault::other;
        const std::string fault = gpgv_verdict(c.status, c.exit, &kind);
        if (c.fault.empty())
            EXPECT_EQ(fault, "");
        else
            EXPECT_TRUE(contains(fault, c.fault)) << fault;
        EXPECT_EQ(static_cast<int>(kind), static_cast<int>(c.kind));
    }
}

TEST(SignedIndexText, PathsAreFoundInTheirNormalForm) {
    const SignedIndex index(indexLine(sumA, "1", "./dir//a") + indexLine(sumAb, "2", "b"));
    const std::vector<std::pair<std::string, bool>> lookups = {
        {"dir/a", true}, {"dir/./a", true}, {"x/../dir/a", true}, {"dir//a", true},
        {"DIR/a", false}, {"/dir/a", false}, {"../dir/a", false}, {"dir/a/", false}, {"c", false}, {"", false},
    };
    for (const auto& l : lookups) EXPECT_EQ(index.find(l.first) != nullptr, l.second) << l.first;
    EXPECT_EQ(index.find("b")->size, 2u);
    EXPECT_EQ(index.find("b")->sha256, sumAb);
}

TEST(SignedIndexText, FileIsHeldToItsEntry) {
    testsupport::TempDir dir;
    write_file(dir.file("f"), "ab");
    SignedIndex::Entry entry;
    entry.sha256 = sumAb;
    entry.size = 2;
    EXPECT_EQ(index_mismatch(entry, dir.file("f")), "");
    write_file(dir.file("f"), "ba");
    EXPECT_EQ(index_mismatch(entry, dir.file("f")), "its SHA-256 sum is not the one the signed index gives");
    write_file(dir.file("f"), "abc");
    EXPECT_EQ(index_mismatch(entry, dir.file("f")), "its size is 3 bytes, the signed index gives 2");
    EXPECT_TRUE(contains(index_mismatch(entry, dir.file("missing")), "it cannot be read"));
}

class SignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        keys = dir.file("keys");
        ::mkdir(keys.c_str(), 0755);
        work = dir.file("work");
        ::mkdir(work.c_str(), 0700);
    }
    void addKey(const Signer& signer, bool armoured, const std::string& name) {
        write_file(keys + "/" + name, signer.publicKey(armoured));
        ::chmod((keys + "/" + name).c_str(), 0644);
    }
    // Why the signed file is refused ("" when it is taken); `text` gets
    // the signed text.
    std::string verify(const std::string& file, std::string& text) {
        write_file(dir.file("index"), file);
        shell("rm -rf " + shell_quote(work) + "/*");
        return verify_clearsigned(dir.file("index"), keys, work, text);
    }
    testsupport::TempDir dir;
    std::string keys, work;
};

TEST_F(SignatureTest, OnlyAWholeMessageOfATrustedKeyIsTaken) {
    addKey(trusted(), true, "trusted.asc");
    const std::string body = indexLine(sumA, "1", "a") + "- dashed line\n";
    const std::string good = trusted().sign(body);
    std::string changed = good;
    changed.replace(changed.find(" 1 a"), 4, " 2 a");
    const std::string signature = good.substr(good.find("-----BEGIN PGP SIGNATURE-----"));
    struct Case {
        const char* what;
        std::string file;
        std::string fault;  // a part of the refusal; empty: taken
    };
    const std::vector<Case> cases = {
        {"signed by the trusted key", good, ""},
        {"trailing blank lines", good + "\n\n", ""},
        {"body changed after signing", changed, "its signature is bad"},
        {"signed by another key", stranger().sign(body), "signed by a key that is not trusted"},
        {"not signed", body, "it is not a clearsigned file"},
        {"text before the message", "x\n" + good, "it is not a clearsigned file"},
        {"text after the signature", good + "extra line\n", "text follows its signature"},
        {"a second message", good + good, "more than one signed message"},
        {"a second signature block", good.substr(0, good.find("-----BEGIN PGP SIGNATURE-----")) + signature + signature,
         "more than one signed message"},
        {"cut inside its signature", good.substr(0, good.find("-----END PGP SIGNATURE-----") - 10),
         "it is truncated: its signature is missing or incomplete"},
        {"cut before its signature", good.substr(0, good.find("-----BEGIN PGP SIGNATURE-----")),
         "it is truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        const std::string fault = verify(c.file, text);
        if (c.fault.empty()) {
            EXPECT_EQ(fault, "");
            // gpgv gives back the text without its dash escapes.
            EXPECT_TRUE(contains(text, indexLine(sumA, "1", "a") + "- dashed line")) << text;
        } else {
            EXPECT_TRUE(contains(fault, c.fault)) << fault;
        }
    }
}

TEST_F(SignatureTest, KeyFolderMustBeRootsAlone) {
    const std::string good = trusted().sign(indexLine(sumA, "1", "a"));
    std::string text;
    EXPECT_TRUE(contains(verify(good, text), "no trusted key is installed in " + keys));

    // A binary key is taken as it is; files of other names are not keys.
    addKey(trusted(), false, "trusted.gpg");
    write_file(keys + "/notes.txt", "not a key");
    EXPECT_EQ(verify(good, text), "");

    // A key file others may change is left out; the refusal names it, and
    // says whether it holds the key that signed.
    ::chmod((keys + "/trusted.gpg").c_str(), 0666);
    EXPECT_TRUE(contains(verify(good, text), "no trusted key is installed in " + keys + "; the key file " + keys +
                                                 "/trusted.gpg holds that key but is not used: writable by group or "
                                                 "others")) << verify(good, text);
    addKey(stranger(), true, "stranger.asc");
    SignatureFault fault = SignatureFault::none;
    write_file(dir.file("index"), good);
    shell("rm -rf " + shell_quote(work) + "/*");
    std::string refusal = verify_clearsigned(dir.file("index"), keys, work, text, &fault);
    EXPECT_TRUE(contains(refusal, "it is signed by a key that is not trusted (NO_PUBKEY ")) << refusal;
    EXPECT_TRUE(contains(refusal, "; the key file " + keys + "/trusted.gpg holds that key but is not used: writable "
                                  "by group or others")) << refusal;
    EXPECT_EQ(fault, SignatureFault::left_out_key);
    // A left-out key that did not sign is named, without the claim.
    ::chmod((keys + "/trusted.gpg").c_str(), 0644);
    ::chmod((keys + "/stranger.asc").c_str(), 0664);
    shell("rm -rf " + shell_quote(work) + "/*");
    refusal = verify_clearsigned(dir.file("index"), keys, work, text, &fault);
    EXPECT_EQ(refusal, "");
    ::chmod((keys + "/trusted.gpg").c_str(), 0666);
    shell("rm -rf " + shell_quote(work) + "/*");
    refusal = verify_clearsigned(dir.file("index"), keys, work, text, &fault);
    EXPECT_TRUE(contains(refusal, "the key file " + keys + "/stranger.asc is not used: writable by group or others"))
        << refusal;
    EXPECT_EQ(fault, SignatureFault::left_out_key);
    ::chmod((keys + "/trusted.gpg").c_str(), 0644);
    ::unlink((keys + "/stranger.asc").c_str());

    // A link is left out as a link, however safe what it leads to: the
    // refusal says that it leads to the key.
    ASSERT_EQ(::rename((keys + "/trusted.gpg").c_str(), dir.file("trusted.gpg").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("trusted.gpg").c_str(), (keys + "/trusted.gpg").c_str()), 0);
    shell("rm -rf " + shell_quote(work) + "/*");
    refusal = verify_clearsigned(dir.file("index"), keys, work, text, &fault);
    EXPECT_TRUE(contains(refusal, "; the key file " + keys + "/trusted.gpg leads to that key but is not used: a "
                                  "symbolic link, and links are not followed")) << refusal;
    EXPECT_EQ(fault, SignatureFault::linked_key);
    ::unlink((keys + "/trusted.gpg").c_str());
    ASSERT_EQ(::rename(dir.file("trusted.gpg").c_str(), (keys + "/trusted.gpg").c_str()), 0);

    // A damaged armoured key is left out; the binary one still serves.
    write_file(keys + "/broken.asc", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n!!!!\n-----END PGP PUBLIC KEY BLOCK-----\n");
    EXPECT_EQ(verify(good, text), "");

    // A folder others may write to vouches for nothing.
    ::chmod(keys.c_str(), 0775);
    EXPECT_TRUE(contains(verify(good, text), "writable by group or others")) << verify(good, text);
    ::chmod(keys.c_str(), 0755);
    EXPECT_TRUE(contains(verify_clearsigned(dir.file("index"), dir.file("none"), work, text), "cannot be used"));
}

// A stop of the run while gpgv checks the index (a time-out's SIGTERM) is
// the stop, whether gpgv dies of the signal passed on or ends on its own
// account when it hears it: never a fault of the index.
TEST_F(SignatureTest, StopWhileGpgvChecksIsTheStop) {
    addKey(trusted(), true, "trusted.asc");
    write_file(dir.file("index"), trusted().sign(indexLine(sumA, "1", "a")));
    const struct {
        const char* what;
        const char* onTerm;  // what the stand-in does when it hears SIGTERM
    } rows[] = {
        {"gpgv dies of the signal", ""},
        {"gpgv ends with a status of its own", "trap 'exit 2' TERM\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        shell("rm -rf " + shell_quote(work) + "/*");
        const std::string started = dir.file("gpgv-started");
        ::unlink(started.c_str());
        const std::string standIn = dir.file("gpgv");
        write_file(standIn, std::string("#!/bin/sh\n") + row.onTerm + ": > " + shell_quote(started) +
                                "\nwhile :; do sleep 0.05; done\n");
        ::chmod(standIn.c_str(), 0755);
        const std::string index = dir.file("index"), keyDir = keys, workDir = work;
        const int status = testsupport::run_in_child([&] {
            gpgv_program = standIn;
            std::thread stopper([&] {
                testsupport::wait_until([&] { return testsupport::present(started); });
                requestTermination(SIGTERM);
            });
            std::string text;
            std::string answer = "no error";
            try {
                stop_answered([&] { answer = "refused: " + verify_clearsigned(index, keyDir, workDir, text); });
            } catch (const error& e) {
                answer = e.message();
            }
            stopper.join();
            if (answer != terminationText(SIGTERM) + "\n") {
                std::fprintf(stderr, "answer: %s\n", answer.c_str());
                CHILD_ASSERT(!"the stop is the answer");
            }
        });
        EXPECT_EQ(status, 0);
    }
}

// A working folder with no room left is told as full, naming its folder,
// wherever the check runs out of room: never as a fault of the index.
TEST_F(SignatureTest, FullWorkingFolderIsToldAsFull) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs mount namespaces";
    write_file(dir.file("index"), trusted().sign(indexLine(sumA, "1", "a")));
    const std::string full = dir.file("full");
    ::mkdir(full.c_str(), 0755);
    const struct {
        const char* what;
        bool armoured;  // the key is prepared in the folder first
    } rows[] = {
        {"the armoured key cannot be prepared", true},
        {"the index cannot be copied", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        shell("rm -f " + shell_quote(keys) + "/*");
        addKey(trusted(), row.armoured, row.armoured ? "trusted.asc" : "trusted.gpg");
        const std::string index = dir.file("index"), keyDir = keys;
        const int status = testsupport::run_isolated([&] {
            CHILD_ASSERT(testsupport::mount_tmpfs(full, "size=64k"));
            const std::string work = full + "/qv-index-1";
            CHILD_ASSERT(::mkdir(work.c_str(), 0700) == 0);
            const int fd = ::open((full + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
            const std::string block(4096, 'x');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            ::close(fd);
            std::string text;
            try {
                verify_clearsigned(index, keyDir, work, text);
                CHILD_ASSERT(!"no error");
            } catch (const error& e) {
                CHILD_ASSERT(e.message() == testsupport::formatted("err_folder_full", full, std::strerror(ENOSPC)) + "\n");
            }
        });
        EXPECT_EQ(status, 0);
    }
}

// The trust of a source as a run establishes it, and the fetcher's files
// held to the index.
class SourceTrustTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        keys = root.file("keys");
        ::mkdir(keys.c_str(), 0755);
        write_file(keys + "/trusted.asc", trusted().publicKey(true));
        savedKeys = SourceTrust::keyring_directory;
        SourceTrust::keyring_directory = keys;
        Options::instance().allowUnauthenticated = false;
        serve("catalogue.inf3", "a");
        ::mkdir((served + "/dir").c_str(), 0755);
        serve("dir/build.inf3", "ab");
        serve("unlisted.inf3", "ab");
    }
    void TearDown() override {
        SourceTrust::forget();
        SourceTrust::keyring_directory = savedKeys;
        Options::instance().allowUnauthenticated = false;
        NetTest::TearDown();
    }
    // Signed for the source as the tests reach it: over HTTP and as the
    // local directory; `origins` replaces those lines.
    void signIndex(const Signer& signer, const std::string& fields = std::string(),
                   const std::string* origins = nullptr) {
        const std::string named =
            origins ? *origins : "Origin: " + http().base() + "files/\nOrigin: " + served + "/\n";
        serve(SignedIndex::file_name, signer.sign(fields + named + indexLine(sumA, "1", "catalogue.inf3") +
                                                  indexLine(sumAb, "2", "dir/build.inf3")));
    }
    // Runs `call`; the error's message, or "" when nothing was thrown.
    static std::string failure(const std::function<void()>& call) {
        try {
            call();
        } catch (const error& e) {
            return e.message();
        }
        return std::string();
    }
    // The line the file of accepted index dates keeps for the source, without
    // its end; empty when it keeps none.
    static std::string datesLine(const std::string& dates, const std::string& source) {
        const std::string text = testsupport::present(dates) ? read_file(dates) : std::string();
        const std::string::size_type end = text.find(" " + source + "\n");
        if (end == std::string::npos) return std::string();
        const std::string::size_type start = text.rfind('\n', end);
        return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
    }
    std::string keys, savedKeys;
};

// What the line of a source whose undated index was accepted says before
// the source's address: the word and the index's digest.
const std::regex undatedWithDigest("undated sha256:[0-9a-f]{64}");

// The advice of the refusal of an undated index where another was accepted.
const std::string undatedAdvice =
    "A new index needs a \"Date:\" line: its publisher must sign it again with one, as the signing recipe of the "
    "installer's README (\"Signing your own update source\") writes it.";

TEST_F(SourceTrustTest, SignedSourceHoldsEveryFileToItsIndex) {
    signIndex(trusted());
    const SourceUrl source(http().base() + "files/products.inf3");
    SourceTrust::establish(source, target);
    EXPECT_EQ(SourceTrust::kind(), SourceTrust::signed_index);
    SourceTrust::requireForCode("patch items");

    FileFetcher fetcher(SourceUrl(source.getDirectory()), target);
    fetcher.quiet = true;
    EXPECT_EQ(read_file(fetcher.getFile("catalogue.inf3", "")), "a");
    FileFetcher sub(fetcher);
    sub.addSubdir("dir");
    EXPECT_EQ(read_file(sub.getFile("build.inf3", "")), "ab");

    // A file changed on the way (here: on the server) is refused, also
    // when the caller's own digest vouches for it.
    serve("catalogue.inf3", "b");
    const std::string md5b = "92eb5ffee6ae2fec3ad71c777531578f";
    for (const std::string& md5 : {std::string(), md5b}) {
        const std::string fault = failure([&] { fetcher.getFile("catalogue.inf3", md5); });
        EXPECT_TRUE(contains(fault, "The file catalogue.inf3 of the update source " + source.getDirectory() +
                                        " does not match the source's signed index: its SHA-256 sum")) << fault;
        // The refused download is not left in the target.
        EXPECT_FALSE(testsupport::present(target + "/catalogue.inf3"));
    }
    // An unlisted file is taken only under a digest of the caller's.
    EXPECT_TRUE(contains(failure([&] { fetcher.getFile("unlisted.inf3", ""); }),
                         "The file unlisted.inf3 of the update source " + source.getDirectory() +
                             " is not listed in the source's signed index"));
    EXPECT_EQ(failure([&] { fetcher.getFile("unlisted.inf3", "187ef4436122d1cc2f40dc2b92f0eba0"); }), "");

    // Files of other places are not the source's.
    FileFetcher other(SourceUrl(https().base() + "files/"), root.file("other"));
    other.quiet = true;
    CurlDownloader::timing.ca_file = cert();
    EXPECT_EQ(read_file(other.getFile("unlisted.inf3", "")), "ab");
}

TEST_F(SourceTrustTest, UnverifiedIndexStopsTheRunUnlessAccepted) {
    const std::string installKey = "Install the source's signing key in " + keys + " if the source is genuine.";
    const std::string altered = "The source's files were altered or its index is damaged";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string fault;
        std::string advice;     // told with the refusal
        std::string misleading; // never told
    };
    const std::vector<Case> cases = {
        {"signed by a key not trusted", [&] { signIndex(stranger()); }, "it is signed by a key that is not trusted",
         installKey, altered},
        {"changed after signing",
         [&] {
             signIndex(trusted());
             std::string text = read_file(served + "/" + SignedIndex::file_name);
             text.replace(text.find(" 1 catalogue"), 12, " 9 catalogue");
             serve(SignedIndex::file_name, text);
         },
         "its signature is bad", altered, "Install the source's signing key"},
        {"not signed", [&] { serve(SignedIndex::file_name, indexLine(sumA, "1", "catalogue.inf3")); },
         "it is not a clearsigned file", altered, "Install the source's signing key"},
        {"truncated",
         [&] {
             signIndex(trusted());
             const std::string text = read_file(served + "/" + SignedIndex::file_name);
             serve(SignedIndex::file_name, text.substr(0, text.size() - 40));
         },
         "it is truncated", altered, "more than one signed message"},
        {"signed by the key behind a link in the key folder",
         [&] {
             signIndex(trusted());
             ASSERT_EQ(::rename((keys + "/trusted.asc").c_str(), root.file("trusted.asc").c_str()), 0);
             ASSERT_EQ(::symlink(root.file("trusted.asc").c_str(), (keys + "/trusted.asc").c_str()), 0);
         },
         "no trusted key is installed in " + keys + "; the key file " + keys + "/trusted.asc leads to that key but "
         "is not used: a symbolic link",
         "If the key behind that link is genuine, put the key file itself in place of the link", installKey},
    };
    const SourceUrl source(http().base() + "files/");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        Options::instance().allowUnauthenticated = false;
        const std::string fault = failure([&] { SourceTrust::establish(source, target); });
        EXPECT_TRUE(contains(fault, "The signed index " + source.url + "checksums.asc of the update source is not "
                                    "trusted: " + c.fault)) << fault;
        EXPECT_TRUE(contains(fault, "Nothing of the source is used. " + c.advice)) << fault;
        EXPECT_FALSE(contains(fault, c.misleading)) << fault;

        Options::instance().allowUnauthenticated = true;
        Log::summary.str("");
        SourceTrust::establish(source, target);
        EXPECT_EQ(SourceTrust::kind(), SourceTrust::unauthenticated);
        EXPECT_TRUE(contains(Log::summary.str(), "Warning: The signed index")) << Log::summary.str();
    }
}

TEST_F(SourceTrustTest, CodeRunsOnlyFromAnAuthenticatedOrAcceptedSource) {
    CurlDownloader::timing.ca_file = cert();
    ::mkdir(root.file("local").c_str(), 0755);
    ::mkdir(root.file("shared").c_str(), 0755);
    ::chmod(root.file("shared").c_str(), 0777);
    struct Case {
        const char* what;
        std::function<SourceUrl()> source;
        SourceTrust::Kind kind;
        std::string why;  // the reason given when code is refused
    };
    const std::vector<Case> cases = {
        {"plain HTTP", [&] { return SourceUrl(http().base() + "files/"); }, SourceTrust::unauthenticated,
         "it has no signed index and is not reached over HTTPS"},
        {"HTTPS", [&] { return SourceUrl(https().base() + "files/"); }, SourceTrust::https, ""},
        {"directory of root's", [&] { return SourceUrl(root.file("local") + "/"); }, SourceTrust::local_root, ""},
        {"directory others may write to", [&] { return SourceUrl(root.file("shared") + "/"); },
         SourceTrust::unauthenticated, "the directory is writable by group or others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SourceUrl source = c.source();
        Options::instance().allowUnauthenticated = false;
        SourceTrust::establish(source, target);
        EXPECT_EQ(SourceTrust::kind(), c.kind);
        const std::string fault = failure([] { SourceTrust::requireForCode("patch items"); });
        if (c.why.empty()) {
            EXPECT_EQ(fault, "");
            continue;
        }
        EXPECT_EQ(fault, "The update source " + source.getDirectory() + " is not authenticated (" + c.why +
                             "), so patch items from it will not run as root. Sign the source with an index "
                             "\"checksums.asc\" at its root and install its signing key in " + keys +
                             ", serve it over HTTPS, or use a local directory owned by root and writable by no one "
                             "else. To accept it as it is, give --allow-unauthenticated (ALLOW_UNAUTHENTICATED = yes "
                             "in the rc file).\n");
        // Accepted: one warning on the console for the whole run.
        Options::instance().allowUnauthenticated = true;
        Log::summary.str("");
        SourceTrust::requireForCode("patch items");
        SourceTrust::requireForCode("shell-script packages");
        const std::string told = Log::summary.str();
        EXPECT_TRUE(contains(told, "Warning: The update source " + source.getDirectory() + " is not authenticated (" +
                                       c.why + "); patch items from it will run as root, since an "
                                       "unauthenticated source was accepted.")) << told;
        EXPECT_EQ(told.find("Warning:"), told.rfind("Warning:")) << told;
    }

    // Before any source was looked at, nothing runs.
    SourceTrust::forget();
    Options::instance().allowUnauthenticated = false;
    EXPECT_TRUE(contains(failure([] { SourceTrust::requireForCode("patch items"); }), "was not checked"));
}

TEST_F(SourceTrustTest, LocalDirectoryVouchesOnlyForWhatOnlyRootMayChange) {
    const std::string local = root.file("local");
    ::mkdir(local.c_str(), 0755);
    ::mkdir((local + "/dir").c_str(), 0755);
    write_file(local + "/dir/build.inf3", "ab");
    SourceTrust::establish(SourceUrl(local + "/"), target);
    EXPECT_EQ(SourceTrust::kind(), SourceTrust::local_root);
    FileFetcher fetcher(SourceUrl(local + "/"), target);
    EXPECT_EQ(fetcher.getFile("dir/build.inf3", ""), local + "/dir/build.inf3");
    EXPECT_TRUE(SourceTrust::authenticated());
    // A sub-directory others may write to: the source no longer counts.
    ::chmod((local + "/dir").c_str(), 0777);
    EXPECT_EQ(fetcher.getFile("dir/build.inf3", ""), local + "/dir/build.inf3");
    EXPECT_EQ(SourceTrust::kind(), SourceTrust::unauthenticated);
    EXPECT_TRUE(contains(SourceTrust::describe(), "writable by group or others")) << SourceTrust::describe();
}

// A local source vouches for what it holds only when root alone may change
// all of it: each folder and file a package tool reads directly. A mirror
// made from an unauthenticated source vouches for nothing, as its origin.
TEST_F(SourceTrustTest, LocalDirectoryCountsOnlyWhenRootAloneMayChangeAllOfIt) {
    struct Case {
        const char* what;
        std::string change;  // run in the source's directory
        std::string why;     // empty: the source counts
    };
    const std::vector<Case> cases = {
        {"all of it root's", "true", ""},
        {"a user's repodata/", "chown 65534 r10/dist/repodata",
         "others may change @/r10/dist/repodata: not owned by root"},
        {"a package others may write to", "chmod 666 r10/dist/foo.rpm",
         "others may change @/r10/dist/foo.rpm: writable by group or others"},
        {"a build description that is a link", "rm dir/build.inf3 && ln -s ../catalogue.inf3 dir/build.inf3",
         "others may change @/dir/build.inf3: not a regular file"},
        {"a mirror of an unauthenticated source", "touch UNAUTHENTICATED-MIRROR",
         "it is a mirror of an unauthenticated source"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string local = root.file("local" + std::to_string(++n));
        int status = 0;
        shell("mkdir -p " + shell_quote(local) + "/r10/dist/repodata " + shell_quote(local) + "/dir && cd " +
                  shell_quote(local) + " && echo a > catalogue.inf3 && echo ab > dir/build.inf3 && echo x > "
                  "r10/dist/foo.rpm && echo y > r10/dist/repodata/repomd.xml && " + c.change,
              &status);
        ASSERT_EQ(status, 0);
        Options::instance().allowUnauthenticated = false;
        SourceTrust::establish(SourceUrl(local + "/"), target);
        const std::string fault = failure([] { SourceTrust::requireForCode("patch items"); });
        if (c.why.empty()) {
            EXPECT_EQ(SourceTrust::kind(), SourceTrust::local_root);
            EXPECT_EQ(fault, "");
            continue;
        }
        std::string why = c.why;
        if (why.find('@') != std::string::npos) why.replace(why.find('@'), 1, local);
        EXPECT_EQ(SourceTrust::kind(), SourceTrust::unauthenticated);
        EXPECT_TRUE(contains(fault, "is not authenticated (" + why + "), so patch items from it will not run as "
                                    "root.")) << fault;
        // Accepted, it is used with a warning.
        Options::instance().allowUnauthenticated = true;
        Log::summary.str("");
        EXPECT_EQ(failure([] { SourceTrust::requireForCode("patch items"); }), "");
        EXPECT_TRUE(contains(Log::summary.str(), "Warning: The update source " + local + "/ is not authenticated (" +
                                                     why + ")")) << Log::summary.str();
    }
}

// A local source counts as root's only when no other user can rename a
// folder above it: a user who may write the folder above could swap the
// checked directory for their own once the package tools are pointed at
// it. Such a source counts as unauthenticated from the start, naming the
// folder at fault; a sticky folder above (as /tmp) keeps root's directory
// root's.
TEST_F(SourceTrustTest, LocalSourceCountsOnlyWhenNoOtherUserCanRenameAFolderAboveIt) {
    const uid_t other = 65534;
    struct Case {
        const char* what;
        std::string change;  // run in the folder holding up/
        std::string fault;   // the folder at fault and why, "@" the folder; empty: the source counts
    };
    const std::vector<Case> cases = {
        {"every folder root's", "true", ""},
        {"the folder above anyone's to write", "chmod 0777 up", "@/up: writable by group or others, and not sticky"},
        {"the folder above another user's", "chown 65534 up", "@/up: not owned by root"},
        {"two folders up group-writable", "chmod 0775 .", "@: writable by group or others, and not sticky"},
        {"the folder above sticky, as /tmp", "chmod 1777 up", ""},
        {"reached through a link into a folder anyone may write",
         "mkdir open && chmod 0777 open && mv up open/up && ln -s open/up up",
         "@/open: writable by group or others, and not sticky"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string holder = root.file("holder" + std::to_string(++n));
        const std::string source = holder + "/up/source";
        int status = 0;
        shell("mkdir -p " + shell_quote(source) + "/dir && cd " + shell_quote(holder) + " && echo a > "
              "up/source/catalogue.inf3 && " + c.change, &status);
        ASSERT_EQ(status, 0);
        Options::instance().allowUnauthenticated = false;
        SourceTrust::establish(SourceUrl(source + "/"), target);
        const std::string fault = failure([] { SourceTrust::requireForCode("patch items"); });
        if (c.fault.empty()) {
            EXPECT_EQ(SourceTrust::kind(), SourceTrust::local_root) << SourceTrust::describe();
            EXPECT_EQ(fault, "");
        } else {
            std::string why = c.fault;
            why.replace(why.find('@'), 1, holder);
            EXPECT_EQ(SourceTrust::kind(), SourceTrust::unauthenticated);
            EXPECT_TRUE(contains(fault, "is not authenticated (another user may put another directory in its "
                                        "place (" + why + ")), so patch items from it will not run as root."))
                << fault;
        }
        ::chmod(holder.c_str(), 0755);
    }

    // The swap itself: in a folder anyone may write, another user renames
    // the checked directory away and puts their own in its place; the run
    // had refused the source before, and still does. In a sticky folder
    // the rename fails.
    for (const mode_t mode : {mode_t(0777), mode_t(01777)}) {
        SCOPED_TRACE(mode);
        const std::string up = root.file(mode == 0777 ? "swap-open" : "swap-sticky");
        ::mkdir(up.c_str(), 0755);
        ::chmod(up.c_str(), mode);
        const std::string source = up + "/source";
        ::mkdir(source.c_str(), 0755);
        write_file(source + "/catalogue.inf3", "a");
        SourceTrust::establish(SourceUrl(source + "/"), target);
        // From within the folder: the folders above need not be open to
        // the user.
        const int swapped = testsupport::run_in_child([&] {
            CHILD_ASSERT(::chdir(up.c_str()) == 0);
            CHILD_ASSERT(::setgid(other) == 0 && ::setuid(other) == 0);
            if (::rename("source", "checked") != 0) ::_exit(3);
            CHILD_ASSERT(::mkdir("source", 0755) == 0);
        });
        if (mode == 0777) {
            EXPECT_EQ(swapped, 0);
            EXPECT_EQ(SourceTrust::kind(), SourceTrust::unauthenticated);
            EXPECT_TRUE(contains(failure([] { SourceTrust::requireForCode("patch items"); }),
                                 "another user may put another directory in its place (" + up + ": writable"));
        } else {
            EXPECT_EQ(swapped, 3);
            EXPECT_EQ(SourceTrust::kind(), SourceTrust::local_root);
        }
    }
}

// The folder of trusted keys and the files beside it (the accepted index
// dates, the record of rpm's keys) are refused when another user may put
// another folder in their place, naming that folder; an absent file of
// dates too, since whoever may rename its folder may take it away.
TEST_F(SourceTrustTest, KeyFolderAndFilesBesideItNeedFoldersNoOtherUserCanRenameIn) {
    const std::string keys_parent = fileops::dirname(keys);
    signIndex(trusted());
    const SourceUrl source(http().base() + "files/");
    ::chmod(keys_parent.c_str(), 0777);
    const std::string fault = failure([&] { SourceTrust::establish(source, target); });
    const std::string at_fault = keys_parent + ": writable by group or others, and not sticky";
    EXPECT_TRUE(contains(fault, "the folder of trusted keys " + keys + " cannot be used: another user may put "
                                "another folder in its place (" + at_fault + ")")) << fault;
    for (const bool present : {false, true}) {
        if (present) write_file(SourceTrust::dates_file(), "");
        ::chmod(SourceTrust::dates_file().c_str(), 0600);
        const std::string dates = failure([] {
            SourceTrust::root_only_lines(SourceTrust::dates_file(), "The file of accepted index dates");
        });
        EXPECT_TRUE(contains(dates, "The file of accepted index dates " + SourceTrust::dates_file() +
                                        " cannot be used: another user may put another folder in its place (" +
                                        at_fault + ")")) << dates;
    }
    // Sticky, the folder keeps root's entries root's.
    ::chmod(keys_parent.c_str(), 01777);
    EXPECT_EQ(failure([&] { SourceTrust::establish(source, target); }), "");
    EXPECT_EQ(SourceTrust::kind(), SourceTrust::signed_index);
    ::chmod(keys_parent.c_str(), 0700);
}

// A mirror of an unauthenticated source vouches for no more than its
// origin wherever it is served: over HTTPS, its mark makes it
// unauthenticated, so its code runs only when accepted, with a warning.
// Whether it has the mark must be told: a failure to ask counts as the mark,
// and the question is asked once, whatever the server's failure.
TEST_F(SourceTrustTest, MarkedMirrorServedOverHttpsIsUnauthenticated) {
    CurlDownloader::timing.ca_file = cert();
    const SourceUrl source(https().base() + "files/");
    // How often the HTTPS server was asked for the mark.
    auto askedForMark = [&] {
        std::unique_ptr<Downloader> d(Downloader::create(root.path() + "/log", "__log"));
        d->addSource(https().base());
        d->download();
        std::istringstream lines(testsupport::read_file(root.path() + "/log"));
        int n = 0;
        for (std::string line; std::getline(lines, line);) n += line == "/files/UNAUTHENTICATED-MIRROR";
        return n;
    };
    const std::string marked = "it is a mirror of an unauthenticated source (it holds UNAUTHENTICATED-MIRROR)";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string why;  // empty: trusted by HTTPS
    };
    const std::vector<Case> cases = {
        {"no mark", [] {}, ""},
        {"marked", [&] { serve("UNAUTHENTICATED-MIRROR", "This mirror's source was not authenticated.\n"); },
         marked},
        {"the mark cannot be read", [&] { serve("UNAUTHENTICATED-MIRROR", std::string(70000, 'x')); },
         "whether it is a mirror of an unauthenticated source (holding UNAUTHENTICATED-MIRROR) cannot be told"},
        {"the server fails to answer", [&] { serve("UNAUTHENTICATED-MIRROR.__answer", "500"); },
         "whether it is a mirror of an unauthenticated source (holding UNAUTHENTICATED-MIRROR) cannot be told"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        Options::instance().allowUnauthenticated = false;
        const int asked = askedForMark();
        SourceTrust::establish(source, target);
        EXPECT_EQ(askedForMark() - asked, 1);
        const std::string fault = failure([] { SourceTrust::requireForCode("patch items"); });
        EXPECT_FALSE(testsupport::present(target + "/UNAUTHENTICATED-MIRROR"));
        if (c.why.empty()) {
            EXPECT_EQ(SourceTrust::kind(), SourceTrust::https);
            EXPECT_EQ(fault, "");
            continue;
        }
        EXPECT_EQ(SourceTrust::kind(), SourceTrust::unauthenticated);
        EXPECT_TRUE(contains(fault, "The update source " + source.getDirectory() + " is not authenticated (" + c.why +
                                        "), so patch items from it will not run as root.")) << fault;
        Options::instance().allowUnauthenticated = true;
        Log::summary.str("");
        EXPECT_EQ(failure([] { SourceTrust::requireForCode("patch items"); }), "");
        EXPECT_TRUE(contains(Log::summary.str(), "Warning: The update source " + source.getDirectory() +
                                                     " is not authenticated (" + c.why + ")")) << Log::summary.str();
    }
}

// The run knows which key signed its source's index, for the package tools
// to trust that key alone; it is the fingerprint gpg gives the key file.
TEST_F(SourceTrustTest, SignedSourceNamesTheKeyThatSignedIt) {
    write_file(keys + "/stranger.asc", stranger().publicKey(true));
    signIndex(trusted());
    SourceTrust::establish(SourceUrl(http().base() + "files/"), target);
    ASSERT_EQ(SourceTrust::kind(), SourceTrust::signed_index);
    testsupport::TempDir home;
    // The primary key's fingerprint as gpg gives it.
    auto fingerprint = [&](const std::string& file) {
        return shell("GNUPGHOME=" + shell_quote(home.path()) +
                     " gpg --batch --with-colons --import-options show-only --import " + shell_quote(file) +
                     " 2>/dev/null | awk -F: '$1 == \"fpr\" { printf \"%s\", tolower($10); exit }'");
    };
    const std::string signer = fingerprint(keys + "/trusted.asc");
    EXPECT_EQ(signer.size(), 40u) << signer;
    EXPECT_EQ(SourceTrust::signingKey(), signer);
    for (const std::string& file : {keys + "/trusted.asc", keys + "/stranger.asc"}) {
        std::string binary;
        ASSERT_TRUE(read_key_file(file, binary));
        EXPECT_EQ(key_fingerprints(binary), std::vector<std::string>{fingerprint(file)}) << file;
    }
}

TEST_F(SourceTrustTest, SignedLocalDirectoryIsCheckedOnACopy) {
    signIndex(trusted());
    ::chmod(served.c_str(), 0777);  // others could change a file after its check
    SourceTrust::establish(SourceUrl(served + "/"), target);
    EXPECT_EQ(SourceTrust::kind(), SourceTrust::signed_index);
    FileFetcher fetcher(SourceUrl(served + "/"), target);
    const std::string path = fetcher.getFile("dir/build.inf3", "");
    EXPECT_EQ(path, target + "/dir/build.inf3");
    EXPECT_EQ(read_file(path), "ab");
    serve("dir/build.inf3", "xy");
    EXPECT_TRUE(contains(failure([&] { fetcher.getFile("dir/build.inf3", ""); }), "does not match"));
}

// The index is fetched under the bound of the catalogue's own files.
TEST_F(SourceTrustTest, OversizedIndexIsNotDownloaded) {
    std::string big = trusted().sign(indexLine(sumA, "1", "catalogue.inf3"));
    big.insert(big.find("\n\n") + 2, std::string(FileFetcher::catalogue_max_size, '#') + "\n");
    serve(SignedIndex::file_name, big);
    const std::string fault = failure([&] { SourceTrust::establish(SourceUrl(http().base() + "files/"), target); });
    EXPECT_TRUE(contains(fault, "the file is larger than " + std::to_string(FileFetcher::catalogue_max_size) +
                                    " bytes")) << fault;
}

// The newest date accepted from a source is kept, and an older index (one
// an attacker replays to hold updates back) is refused, as is one past its
// expiry; other sources keep dates of their own. An undated index says
// nothing of its age: it is kept with its digest, taken again as the same
// index only, and another undated index of the source (an older
// publication replayed) is refused, naming the Date line it lacks.
TEST_F(SourceTrustTest, OlderOrExpiredIndexIsRefused) {
    const SourceUrl source(http().base() + "files/");
    const std::string shownSource = source.getDirectory();
    const std::string dates = root.file("index-dates");
    EXPECT_EQ(SourceTrust::dates_file(), dates);
    const std::string refused = "The signed index " + shownSource + "checksums.asc of the update source is not trusted: ";
    const std::string replay = "An attacker may be replaying an old index to hold back updates. If the source was "
                               "really set back, remove its line from " + dates + ".";
    struct Step {
        const char* what;
        std::string fields;   // the index's dated lines
        std::string fault;    // empty: taken
        std::string kept;     // the date kept for the source afterwards ("undated": with the first's digest)
    };
    const std::vector<Step> steps = {
        {"undated: kept as such", "", "", "undated"},
        {"undated again", "", "", "undated"},
        {"another undated index: replayed", "Valid-Until: 2999-01-01T00:00:00Z\n",
         refused + "it carries no date, and it is not the undated index that was accepted from this source before. "
                   "Nothing of the source is used. An attacker may be replaying an old index to hold back updates: "
                   "an index without a date cannot be told from an older one, so only the undated index accepted "
                   "before is taken again. " + undatedAdvice + " If the source was really set back, remove its line "
                   "from " + dates + ".",
         "undated"},
        {"the first undated one again", "", "", "undated"},
        {"dated", "Date: 2025-12-14T09:30:00Z\n", "", "2025-12-14T09:30:00Z"},
        {"the same again", "Date: 2025-12-14T09:30:00Z\n", "", "2025-12-14T09:30:00Z"},
        {"newer, not yet expired", "Date: 2025-12-15T09:30:00Z\nValid-Until: 2999-01-01T00:00:00Z\n", "",
         "2025-12-15T09:30:00Z"},
        {"older: replayed",
         "Date: 2025-12-14T09:30:00Z\n",
         refused + "it is dated 2025-12-14T09:30:00Z, older than the index dated 2025-12-15T09:30:00Z that was "
                   "accepted from this source before. Nothing of the source is used. " + replay,
         "2025-12-15T09:30:00Z"},
        {"undated after a dated one", "",
         refused + "it carries no date, while an index dated 2025-12-15T09:30:00Z was accepted from this source "
                   "before. Nothing of the source is used. An attacker may be replaying an old index to hold back "
                   "updates: an index without a date cannot be told from an older one, so only the undated index "
                   "accepted before is taken again. " + undatedAdvice,
         "2025-12-15T09:30:00Z"},
        {"expired", "Date: 2025-12-16T09:30:00Z\nValid-Until: 2001-01-01T00:00:00Z\n",
         refused + "it expired on 2001-01-01T00:00:00Z (now ", "2025-12-15T09:30:00Z"},
    };
    std::string undated;  // the line of the first undated index
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        signIndex(trusted(), step.fields);
        Options::instance().allowUnauthenticated = false;
        const std::string fault = failure([&] { SourceTrust::establish(source, target); });
        if (step.fault.empty()) {
            EXPECT_EQ(fault, "");
            EXPECT_EQ(SourceTrust::kind(), SourceTrust::signed_index);
        } else {
            EXPECT_TRUE(contains(fault, step.fault)) << fault;
            // Accepted as unauthenticated, it runs no code and keeps no date.
            Options::instance().allowUnauthenticated = true;
            SourceTrust::establish(source, target);
            EXPECT_EQ(SourceTrust::kind(), SourceTrust::unauthenticated);
            EXPECT_TRUE(contains(SourceTrust::describe(), "its signed index is not trusted"));
        }
        if (step.kept.empty()) {
            EXPECT_FALSE(testsupport::present(dates));
            continue;
        }
        const std::string line = datesLine(dates, shownSource);
        if (step.kept == "undated") {
            EXPECT_TRUE(std::regex_match(line, undatedWithDigest)) << read_file(dates);
            if (undated.empty()) undated = line;
            EXPECT_EQ(line, undated);
        } else {
            EXPECT_EQ(line, step.kept) << read_file(dates);
        }
        struct stat st;
        ASSERT_EQ(::stat(dates.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }

    // Another source has a date of its own.
    ::mkdir((served + "/other").c_str(), 0755);
    serve("other/" + std::string(SignedIndex::file_name),
          trusted().sign("Date: 2025-01-01T00:00:00Z\nOrigin: " + http().base() + "files/other/\n"));
    Options::instance().allowUnauthenticated = false;
    SourceTrust::establish(SourceUrl(http().base() + "files/other/"), target);
    EXPECT_EQ(SourceTrust::kind(), SourceTrust::signed_index);
    EXPECT_TRUE(contains(read_file(dates), "2025-12-15T09:30:00Z " + shownSource + "\n"));
    EXPECT_TRUE(contains(read_file(dates), "2025-01-01T00:00:00Z " + http().base() + "files/other/\n"));

    // A file of dates others may change vouches for nothing.
    ::chmod(dates.c_str(), 0666);
    signIndex(trusted(), "Date: 2025-12-20T09:30:00Z\n");
    EXPECT_TRUE(contains(failure([&] { SourceTrust::establish(source, target); }),
                         "The file of accepted index dates " + dates + " cannot be used: writable by group or others"));
}

// A source whose signed index was accepted once, dated or not, is refused
// when it comes without one, however the index is withheld (a failed fetch
// or a reset connection too): the refusal says what it is and what to do,
// with no other advice. Accepted unauthenticated, the source counts as
// unauthenticated, with a warning. With its line removed from the dates,
// the source is taken as one that never had an index.
TEST_F(SourceTrustTest, WithheldIndexOfASignedSourceIsRefused) {
    const SourceUrl source(http().base() + "files/");
    const std::string index = served + "/" + SignedIndex::file_name;
    const std::string answer = index + ".__answer";
    const std::string dates = root.file("index-dates");
    const struct {
        const char* what;
        std::function<void()> withhold;
        std::string how;
    } rows[] = {
        {"not there", [&] { ::unlink(index.c_str()); }, "is not there)"},
        {"gone", [&] { write_file(answer, "410"); }, "is not there)"},
        {"empty", [&] { write_file(index, ""); }, "is empty)"},
        {"not fetched", [&] { write_file(answer, "500"); }, "could not be fetched: "},
        {"connection reset", [&] { write_file(answer, "reset"); }, "could not be fetched: "},
    };
    const struct {
        const char* what;
        std::string fields;
        std::string accepted;  // as the refusal names it
    } indexes[] = {
        {"dated", "Date: 2025-12-14T09:30:00Z\n", "an index dated 2025-12-14T09:30:00Z"},
        {"undated", "", "a signed index"},
    };
    for (const auto& accepted : indexes)
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(accepted.what) + ", " + row.what);
            ::unlink(answer.c_str());
            ::unlink(dates.c_str());
            signIndex(trusted(), accepted.fields);
            Options::instance().allowUnauthenticated = false;
            SourceTrust::establish(source, target);
            ASSERT_EQ(SourceTrust::kind(), SourceTrust::signed_index);

            row.withhold();
            const std::string head = "The update source " + source.getDirectory() + " has no signed index now (" +
                                     SignedIndex::file_name + " " + row.how;
            const std::string rest = ", while " + accepted.accepted + " was accepted from it before. An attacker may "
                                     "be withholding the index to have the source's files used unchecked. If the "
                                     "source really dropped its signed index, remove its line from " + dates + ".";
            try {
                SourceTrust::establish(source, target);
                ADD_FAILURE() << "taken";
            } catch (const error& e) {
                EXPECT_TRUE(contains(e.message(), head)) << e.message();
                EXPECT_TRUE(contains(e.message(), rest)) << e.message();
                // The refusal is its own remedy: no stock advice follows.
                EXPECT_EQ(e.report(), e.message());
                EXPECT_TRUE(e.flags.count(error_flags::source_refused));
                EXPECT_FALSE(dynamic_cast<const http_error*>(&e));
            }
            EXPECT_NE(SourceTrust::kind(), SourceTrust::signed_index);

            Options::instance().allowUnauthenticated = true;
            Log::summary.str("");
            EXPECT_EQ(failure([&] { SourceTrust::establish(source, target); }), "");
            EXPECT_EQ(SourceTrust::kind(), SourceTrust::unauthenticated);
            EXPECT_TRUE(contains(Log::summary.str(), "Warning: " + head)) << Log::summary.str();
            EXPECT_TRUE(contains(Log::summary.str(), rest)) << Log::summary.str();
            EXPECT_TRUE(contains(Log::summary.str(), "Warning: The update source " + source.getDirectory() +
                                                         " is not authenticated: its signed index, accepted before, "
                                                         "is missing."))
                << Log::summary.str();
        }

    // The line removed: a source without an index, not refused; one whose
    // index cannot be fetched fails as the download it is.
    ::unlink(answer.c_str());
    ::unlink(index.c_str());
    write_file(dates, "");
    Options::instance().allowUnauthenticated = false;
    EXPECT_EQ(failure([&] { SourceTrust::establish(source, target); }), "");
    EXPECT_EQ(SourceTrust::kind(), SourceTrust::unauthenticated);
    EXPECT_TRUE(contains(SourceTrust::describe(), "it has no signed index and is not reached over HTTPS"));
    write_file(index, "x");
    write_file(answer, "500");
    try {
        SourceTrust::establish(source, target);
        ADD_FAILURE() << "taken";
    } catch (const error& e) {
        EXPECT_FALSE(e.flags.count(error_flags::source_refused)) << e.message();
        EXPECT_FALSE(contains(e.message(), "has no signed index now")) << e.message();
    }
}

// A record of accepted indexes as an older installer wrote it is honoured:
// its dated lines as they are, a line of an undated index it never wrote.
// An undated index is kept as accepted with its digest, and a dated one
// later replaces that. An older installer's undated line keeps no digest,
// so no undated index can be told to be the one it accepted: each is
// refused, naming the Date line, until a dated one comes or the line goes.
TEST_F(SourceTrustTest, UndatedIndexIsRememberedAndOlderRecordsHonoured) {
    const SourceUrl source(http().base() + "files/");
    const std::string dates = root.file("index-dates");
    const std::string header = "# The newest signed index date accepted from each update source (\"undated\" and "
                               "the digest of the one index accepted: its indexes carry none).\n";
    const std::string older = "# The newest signed index date accepted from each update source.\n"
                              "2025-12-15T09:30:00Z http://other.example/torvi/\n";
    write_file(dates, older);
    ::chmod(dates.c_str(), 0600);
    signIndex(trusted());
    SourceTrust::establish(source, target);
    ASSERT_EQ(SourceTrust::kind(), SourceTrust::signed_index);
    const std::string line = datesLine(dates, source.getDirectory());
    EXPECT_TRUE(std::regex_match(line, undatedWithDigest)) << read_file(dates);
    EXPECT_EQ(read_file(dates), header + line + " " + source.getDirectory() + "\n"
                                "2025-12-15T09:30:00Z http://other.example/torvi/\n");
    // A garbled word is no record; the undated line still counts.
    write_file(dates, read_file(dates) + "someday " + source.getDirectory() + "\n");
    ::unlink((served + "/" + SignedIndex::file_name).c_str());
    EXPECT_TRUE(contains(failure([&] { SourceTrust::establish(source, target); }),
                         "has no signed index now (checksums.asc is not there), while a signed index was accepted"));
    signIndex(trusted(), "Date: 2025-12-14T09:30:00Z\n");
    SourceTrust::establish(source, target);
    ASSERT_EQ(SourceTrust::kind(), SourceTrust::signed_index);
    EXPECT_TRUE(contains(read_file(dates), "\n2025-12-14T09:30:00Z " + source.getDirectory() + "\n")) << read_file(dates);
    EXPECT_EQ(datesLine(dates, source.getDirectory()), "2025-12-14T09:30:00Z") << read_file(dates);

    // An older installer's undated line, under another spelling of the
    // source: whatever undated index comes, it is refused, and the line
    // stays; a dated one replaces it.
    const std::string spelled = "HTTP://" + http().base().substr(7) + "files";
    const std::string written = older + "undated " + spelled + "\n";
    write_file(dates, written);
    const std::string refusal = "it carries no date, and whether it is the undated index accepted from this source "
                                "before cannot be told (its line in " + dates + " keeps no digest of that index).";
    for (const std::string& fields : {std::string(), std::string("Valid-Until: 2999-01-01T00:00:00Z\n")}) {
        SCOPED_TRACE(fields);
        signIndex(trusted(), fields);
        const std::string fault = failure([&] { SourceTrust::establish(source, target); });
        EXPECT_TRUE(contains(fault, refusal)) << fault;
        EXPECT_TRUE(contains(fault, undatedAdvice)) << fault;
        EXPECT_EQ(read_file(dates), written);
    }
    signIndex(trusted(), "Date: 2025-12-14T09:30:00Z\n");
    EXPECT_EQ(failure([&] { SourceTrust::establish(source, target); }), "");
    EXPECT_EQ(read_file(dates), header + "2025-12-14T09:30:00Z " + source.getDirectory() + "\n"
                                "2025-12-15T09:30:00Z http://other.example/torvi/\n");
}

// One source, however its address is spelled, has one date: a replayed
// index is refused under any spelling, a line of an older spelling counts,
// and the file then keeps the normalised spelling only.
TEST_F(SourceTrustTest, IndexDatesAreKeptByTheNormalisedSource) {
    const struct {
        const char* given;
        const char* normalised;
    } spellings[] = {
        {"HTTP://Updates.Example.COM:80/torvi", "http://updates.example.com/torvi/"},
        {"https://updates.example.com:443/torvi//", "https://updates.example.com/torvi/"},
        {"https://updates.example.com:8443/%74orvi/", "https://updates.example.com:8443/torvi/"},
        {"ftp://user@Host:21/a%20b/", "ftp://host/a%20b/"},
        {"http://host/a%0Ab/", "http://host/a%0Ab/"},
        {"http://[::ffff:127.0.0.1]:8447/sample/", "http://127.0.0.1:8447/sample/"},
        {"http://127.0.0.1:8447/sample%2f/", "http://127.0.0.1:8447/sample%2F/"},
        {"/srv/source", "/srv/source/"},
    };
    for (const auto& s : spellings) EXPECT_EQ(SourceTrust::normalisedSource(s.given), s.normalised) << s.given;

    const std::string plain = http().base() + "files/";
    // The same directory, spelled otherwise: as the run is given it, and
    // as an older installer wrote its line.
    const std::string other = "HTTP://" + http().base().substr(7) + "files";
    const std::string written = "HTTP://" + http().base().substr(7) + "%66iles";
    const std::string dates = root.file("index-dates");
    write_file(dates, "2025-12-15T09:30:00Z " + written + "\n");
    ::chmod(dates.c_str(), 0600);
    signIndex(trusted(), "Date: 2025-12-14T09:30:00Z\n");
    for (const std::string& spelling : {plain, other}) {
        SCOPED_TRACE(spelling);
        EXPECT_TRUE(contains(failure([&] { SourceTrust::establish(SourceUrl(spelling), target); }),
                             "it is dated 2025-12-14T09:30:00Z, older than the index dated 2025-12-15T09:30:00Z"));
    }
    signIndex(trusted(), "Date: 2025-12-16T09:30:00Z\n");
    SourceTrust::establish(SourceUrl(other), target);
    EXPECT_EQ(SourceTrust::kind(), SourceTrust::signed_index);
    EXPECT_EQ(read_file(dates), "# The newest signed index date accepted from each update source (\"undated\" and "
                                "the digest of the one index accepted: its indexes carry none).\n"
                                "2025-12-16T09:30:00Z " + plain + "\n");
}

// The name a source's date is kept under is its own name: normalised again
// it stays as it is, so a date binds the address it was accepted from and
// no other, and a line of the file is read back under the name it was
// written with. Spellings of one address share one name; spellings of two
// addresses never do.
TEST(IndexDatesName, IsItsOwnNormalFormAndOneLine) {
    const std::vector<std::vector<std::string>> same = {
        // Only unreserved characters are decoded, once: %2541 is "%41", not "A".
        {"http://h/%2541", "http://h/%2541/", "HTTP://H/%2541//"},
        {"http://h/%41", "http://h/A", "http://h/%41/"},
        // An empty port is no port; leading zeros and the default one go.
        {"http://h", "http://h:", "http://h:/", "http://h:80/", "http://h:0080", "http://H./"},
        {"http://h::", "http://h::/"},
        // No user; "." and ".." resolved; doubled slashes one.
        {"https://u.example/a/c", "https://user@u.example/a/c", "https://user:secret@U.EXAMPLE:443/a/./b/../c",
         "https://u.example//a///c/", "https://u.example/a/%2E/c", "https://u.example/a/b/%2e%2E/c"},
        // An IPv6 host in one form, a trailing dot after it or not.
        {"http://[::1]/x", "http://[0:0:0:0:0:0:0:1]/x", "http://[0000::0001]:80/x", "http://[::1]:/x"},
        {"http://[2001:db8::]/", "http://[2001:db8::0]./", "http://[2001:DB8:0::0].../"},
        // An IPv4 host in every spelling inet_aton reads, as the address
        // the downloader connects to.
        {"http://127.0.0.1/", "http://2130706433/", "http://127.1/", "http://0x7f.0.0.1/", "http://0177.0.0.1/",
         "http://0X7F.1/", "http://127.0.0.1./", "http://127.0.1/", "http://0x7f000001/",
         // mapped into IPv6, as the IPv4 socket it reaches
         "http://[::ffff:127.0.0.1]/", "http://[::FFFF:7f00:1]./", "http://[0:0:0:0:0:ffff:127.0.0.1]:80/"},
        // An escaped '/' is a byte of its segment, in one spelling.
        {"http://h/sample%2F/", "http://h/sample%2f", "http://h/./sample%2F//", "http://h/%73ample%2f/"},
        {"/srv/source", "/srv/source/", "/srv//source", "/srv/./source", "/srv/x/../source"},
    };
    const std::vector<std::string> apart = {
        "http://h/%2541", "http://h/%41", "http://h/", "http://h::", "http://h:8080/", "https://h/",
        "http://h/a%2Fb", "http://h/a/b", "http://[::2]/x", "http://[::1]/x", "/srv/source", "/srv/source%0A",
        // A '%' that begins no escape is one of its own.
        "http://h/a%%333/", "http://h/a33/", "http://h/a%3/",
        "http://127.0.0.2/", "http://127.0.0.1/", "http://127.0.0.1.example/", "http://0x7g.0.0.1/",
        "http://[::ffff:127.0.0.3]/", "http://[::127.0.0.1]/", "http://[::ffff:0:127.0.0.1]/",
        "http://h/sample%2F/", "http://h/sample/", "http://h/sample%2F%2F/", "http://h/sample%5C/",
        // The host part ends at a '?' or '#' as the download ends it.
        "http://h.example#@other.example/s/", "http://h.example?@other.example/s/", "http://other.example/s/",
        "http://h.example/s/",
    };
    std::vector<std::string> spellings = apart;
    for (const auto& group : same) spellings.insert(spellings.end(), group.begin(), group.end());
    for (const std::string& extra : {std::string("http://h/a\nb"), std::string("/srv/a\nb/\r"),
                                     std::string("http://h/%0a%0D"), std::string("http://[fe80::1%25eth0]:8/"),
                                     std::string("http://[::1"), std::string("ftp://h:x:y/"),
                                     std::string("relative//dir/"), std::string("://x"), std::string(""),
                                     std::string("http://h/%zz/%7e/%7E"), std::string("http://%48%2e/"),
                                     std::string("http://h/a%%333/"), std::string("http://[2001:db8::0]./"),
                                     std::string("http://%31%32%37.1/"), std::string("http://4294967296/"),
                                     std::string("http://127.0.0.1%20x/")})
        spellings.push_back(extra);
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        const std::string once = SourceTrust::normalisedSource(spelling);
        EXPECT_EQ(SourceTrust::normalisedSource(once), once);
        // A raw line break cannot split the line of the dates file.
        EXPECT_EQ(once.find_first_of("\n\r"), std::string::npos) << once;
    }
    for (const auto& group : same)
        for (const std::string& spelling : group)
            EXPECT_EQ(SourceTrust::normalisedSource(spelling), SourceTrust::normalisedSource(group.front())) << spelling;
    for (std::size_t i = 0; i < apart.size(); ++i)
        for (std::size_t j = i + 1; j < apart.size(); ++j)
            EXPECT_NE(SourceTrust::normalisedSource(apart[i]), SourceTrust::normalisedSource(apart[j]))
                << apart[i] << " and " << apart[j];
    EXPECT_EQ(SourceTrust::normalisedSource("http://h/%2541"), "http://h/%2541/");
    EXPECT_EQ(SourceTrust::normalisedSource("http://h/a%%333/"), "http://h/a%2533/");
    EXPECT_EQ(SourceTrust::normalisedSource("http://[2001:db8::0]./"), "http://[2001:db8::]/");
    EXPECT_EQ(SourceTrust::normalisedSource("http://0x7f.1:80/"), "http://127.0.0.1/");
    EXPECT_EQ(SourceTrust::normalisedSource("http://[::ffff:7f00:1]:8447/"), "http://127.0.0.1:8447/");
    EXPECT_EQ(SourceTrust::normalisedSource("http://h/sample%2f/"), "http://h/sample%2F/");
    EXPECT_EQ(SourceTrust::normalisedSource("http://h/a\nb"), "http://h/a%0Ab/");
    EXPECT_EQ(SourceTrust::normalisedSource("/srv/a\nb"), "/srv/a%0Ab/");
}

// An index dated more than a day ahead of the machine's clock is refused,
// and its date is not kept: it would refuse every genuine index until then.
// A publisher's clock a little ahead is no fault.
TEST_F(SourceTrustTest, IndexDatedAheadOfTheClockIsRefusedWithoutItsDate) {
    const SourceUrl source(http().base() + "files/");
    const std::string dates = root.file("index-dates");
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const std::string ahead = SignedIndex::formatDate(now + 3 * 86400);
    signIndex(trusted(), "Date: " + ahead + "\n");
    EXPECT_TRUE(contains(failure([&] { SourceTrust::establish(source, target); }),
                         "is not trusted: it is dated " + ahead + ", more than a day ahead of this machine's clock"));
    Options::instance().allowUnauthenticated = true;
    SourceTrust::establish(source, target);
    EXPECT_EQ(SourceTrust::kind(), SourceTrust::unauthenticated);
    EXPECT_FALSE(testsupport::present(dates));

    Options::instance().allowUnauthenticated = false;
    const std::string soon = SignedIndex::formatDate(now + 3600);
    signIndex(trusted(), "Date: " + soon + "\n");
    SourceTrust::establish(source, target);
    EXPECT_EQ(SourceTrust::kind(), SourceTrust::signed_index);
    EXPECT_TRUE(contains(read_file(dates), soon + " " + source.getDirectory() + "\n"));
}

// An index naming its source vouches for that source only: served from
// another address it is refused, unless the source is a local directory
// only root may change (a mirror, which copies its origin's index).
TEST_F(SourceTrustTest, IndexNamingAnotherSourceIsRefused) {
    const std::string elsewhere = "https://updates.example.com/torvi/";
    const std::string named = "it names its source " + elsewhere + " in its Origin line, not this one";
    const std::string mirror = root.file("mirror"), shared = root.file("shared");
    for (const std::string& dir : {mirror, shared}) {
        ::mkdir(dir.c_str(), 0755);
        write_file(dir + "/catalogue.inf3", "a");
        ::mkdir((dir + "/dir").c_str(), 0755);
        write_file(dir + "/dir/build.inf3", "ab");
    }
    ::chmod(shared.c_str(), 0777);
    struct Case {
        const char* what;
        std::string origin;
        std::function<SourceUrl()> source;
        std::string fault;  // empty: taken
    };
    const std::vector<Case> cases = {
        {"its own address, spelled otherwise", "HTTP://" + http().base().substr(7) + "files",
         [&] { return SourceUrl(http().base() + "files/"); }, ""},
        {"another source over HTTP", elsewhere, [&] { return SourceUrl(http().base() + "files/"); }, named},
        {"a mirror only root may change", elsewhere, [&] { return SourceUrl(mirror + "/"); }, ""},
        {"a directory others may change", elsewhere, [&] { return SourceUrl(shared + "/"); }, named},
        {"a mirror only root may change, naming no source", "", [&] { return SourceUrl(mirror + "/"); },
         "it names no source in an Origin line"},
        {"one of several addresses", elsewhere + "\nOrigin: " + http().base() + "files/",
         [&] { return SourceUrl(http().base() + "files/"); }, ""},
        {"several other addresses", elsewhere + "\nOrigin: " + http().base() + "files/torvi/",
         [&] { return SourceUrl(http().base() + "files/"); },
         "it names its sources " + elsewhere + ", " + http().base() + "files/torvi/ in its Origin lines, not this one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One date for all: a source takes one undated index only.
        const std::string text = trusted().sign("Date: 2025-12-14T09:30:00Z\n" +
                                                (c.origin.empty() ? "" : "Origin: " + c.origin + "\n") +
                                                indexLine(sumA, "1", "catalogue.inf3") +
                                                indexLine(sumAb, "2", "dir/build.inf3"));
        serve(SignedIndex::file_name, text);
        for (const std::string& dir : {mirror, shared}) write_file(dir + "/" + SignedIndex::file_name, text);
        const std::string fault = failure([&] { SourceTrust::establish(c.source(), target); });
        if (c.fault.empty()) {
            EXPECT_EQ(fault, "");
            EXPECT_EQ(SourceTrust::kind(), SourceTrust::signed_index);
        } else {
            EXPECT_TRUE(contains(fault, c.fault)) << fault;
        }
    }
}

// A local directory holding another source's index vouches for it only
// when root alone may change the directory and all it holds, as for a
// local source without an index: in a directory of root's whose files a
// user owns (a sync account's copy of the mirror), that user could put
// the files of any other source signed with the same key. Refused, it
// names the first file at fault, the index first, and the directory's
// line in the dates stays as root's mirror left it.
TEST_F(SourceTrustTest, MirrorVouchesForItsOriginOnlyWhenRootAloneMayChangeAllItHolds) {
    const std::string dates = root.file("index-dates");
    const std::string origin = "https://updates.example.com/torvi/", other = "https://updates.example.com/loomsmith/";
    struct Case {
        const char* what;
        std::string change;  // run in the mirror's directory
        std::string fault;   // "@" the directory; empty: taken
    };
    const std::vector<Case> cases = {
        {"all of it root's", "true", ""},
        {"every file a user's", "find . -mindepth 1 -exec chown 65534 {} +", "@/checksums.asc: not owned by root"},
        {"a build description a user's", "chown 65534 dir/build.inf3", "@/dir/build.inf3: not owned by root"},
        {"a folder others may write to", "chmod 777 dir", "@/dir: writable by group or others"},
        {"an index others may write to", "chmod 666 checksums.asc", "@/checksums.asc: writable by group or others"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mirror = root.file("mirror" + std::to_string(++n));
        ::mkdir(mirror.c_str(), 0755);
        write_file(mirror + "/catalogue.inf3", "a");
        ::mkdir((mirror + "/dir").c_str(), 0755);
        write_file(mirror + "/dir/build.inf3", "ab");
        const auto index = [&](const std::string& date, const std::string& named) {
            write_file(mirror + "/" + SignedIndex::file_name,
                       trusted().sign("Date: " + date + "\nOrigin: " + named + "\n" + indexLine(sumA, "1", "catalogue.inf3") +
                                      indexLine(sumAb, "2", "dir/build.inf3")));
        };
        // Root's mirror of its origin, accepted once.
        index("2025-12-14T09:30:00Z", origin);
        Options::instance().allowUnauthenticated = false;
        ASSERT_EQ(failure([&] { SourceTrust::establish(SourceUrl(mirror + "/"), target); }), "");
        ASSERT_EQ(datesLine(dates, mirror + "/"), "2025-12-14T09:30:00Z");

        // Another source's genuine index, dated later, put in its place.
        index("2025-12-20T09:30:00Z", other);
        int status = 0;
        shell("cd " + shell_quote(mirror) + " && " + c.change, &status);
        ASSERT_EQ(status, 0);
        const std::string fault = failure([&] { SourceTrust::establish(SourceUrl(mirror + "/"), target); });
        if (c.fault.empty()) {
            EXPECT_EQ(fault, "");
            EXPECT_EQ(SourceTrust::kind(), SourceTrust::signed_index);
            EXPECT_EQ(datesLine(dates, mirror + "/"), "2025-12-20T09:30:00Z");
            continue;
        }
        std::string why = c.fault;
        why.replace(why.find('@'), 1, mirror);
        EXPECT_TRUE(contains(fault, "is not trusted: it names its source " + other + " in its Origin line, not this "
                                    "one, and this directory is no mirror only root may change: others may change " +
                                    why + ". Nothing of the source is used.")) << fault;
        EXPECT_NE(SourceTrust::kind(), SourceTrust::signed_index);
        EXPECT_EQ(datesLine(dates, mirror + "/"), "2025-12-14T09:30:00Z");
        // Accepted unauthenticated, it keeps no record either.
        Options::instance().allowUnauthenticated = true;
        SourceTrust::establish(SourceUrl(mirror + "/"), target);
        EXPECT_EQ(SourceTrust::kind(), SourceTrust::unauthenticated);
        EXPECT_EQ(datesLine(dates, mirror + "/"), "2025-12-14T09:30:00Z");
    }
}

// The address an Origin line gives names the source at an address only
// when both are the same once normalised: nothing a spelling can stretch to
// another scheme, port, host or folder.
TEST(OriginNames, ItsOwnSourceAndNoOther) {
    const std::string torvi = "https://updates.example.com/torvi/";
    const struct {
        const char* origin;
        std::string source;
        bool names;
    } rows[] = {
        {"https://updates.example.com/torvi/", torvi, true},
        {"https://updates.example.com/torvi", torvi, true},
        {"HTTPS://Updates.Example.COM.:443/torvi//", torvi, true},
        {"https://updates.example.com/%74orvi/./", torvi, true},
        {"https://updates.example.com/beta/../torvi/", torvi, true},
        {"https://publisher:secret@updates.example.com/torvi/", torvi, true},
        {"https://updates.example.com/torvi/", "https://operator:pw@updates.example.com/torvi/", true},
        {"http://updates.example.com/torvi/", torvi, false},
        {"ftp://updates.example.com/torvi/", torvi, false},
        {"https://updates.example.com:8443/torvi/", torvi, false},
        {"https://updates.example.com/", torvi, false},
        {"https://updates.example.com/torvi/beta/", torvi, false},
        {"https://updates.example.com/Torvi/", torvi, false},
        {"https://updates.example.com/torvi-beta/", torvi, false},
        {"https://updates.example.com/torvi%2F/", torvi, false},
        {"https://updates.example.com/torvi%2Fbeta/", "https://updates.example.com/torvi/beta/", false},
        {"https://updates.example.com.evil.example/torvi/", torvi, false},
        {"https://evil.example/updates.example.com/torvi/", torvi, false},
        {"https://evil.example@updates.example.com/torvi/", torvi, true},
        {"https://updates.example.com@evil.example/torvi/", torvi, false},
        {"http://[::ffff:127.0.0.1]:8080/files/", "http://127.0.0.1:8080/files/", true},
        {"http://127.1:8080/files/", "http://127.0.0.1:8080/files/", true},
        {"http://127.0.0.1:8080/files/", "http://127.0.0.2:8080/files/", false},
        {"http://localhost:8080/files/", "http://127.0.0.1:8080/files/", false},
        {"/srv/torvi", "/srv/torvi/", true},
        {"/srv//torvi/./", "/srv/torvi/", true},
        {"file:///srv/torvi/", "/srv/torvi/", true},
        {"file://host/srv/torvi/", "/srv/torvi/", false},
        {"/srv/Torvi/", "/srv/torvi/", false},
        {"/srv/torvi/beta/", "/srv/torvi/", false},
        {"/srv/", "/srv/torvi/", false},
        {"/srv/torvi/", "http://srv/torvi/", false},
        {"http://srv/torvi/", "/srv/torvi/", false},
        {"", torvi, false},
        // The host part ends where the download ends it: at a '?' or '#'
        // too, whatever '@' follows.
        {"http://other.example/s/", "http://h.example#@other.example/s/", false},
        {"http://other.example/s/", "http://h.example?@other.example/s/", false},
        {"http://h.example#@other.example/s/", "http://other.example/s/", false},
        {"http://h.example?@other.example/s/", "http://other.example/s/", false},
        {"https://updates.example.com#@evil.example/torvi/", torvi, false},
        {"https://evil.example#@updates.example.com/torvi/", torvi, false},
        {"https://evil.example?@updates.example.com/torvi/", torvi, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(SourceTrust::sameSource(row.origin, row.source), row.names) << row.origin << " for " << row.source;
        if (*row.origin) {
            EXPECT_TRUE(SourceTrust::sameSource(row.origin, row.origin)) << row.origin;
        }
    }
}

// The host of a source's name is the one the download reaches: libcurl's
// own reading of the address names the same host, however the address
// places a '@', '?' or '#'.
TEST(OriginNames, HostIsTheOneTheDownloadReaches) {
    const char* const addresses[] = {
        "http://h.example/s/",
        "http://user@h.example/s/",
        "http://user:p%40ss@h.example:8080/s/",
        "http://h.example#@other.example/s/",
        "http://h.example?@other.example/s/",
        "http://h.example:81#@other.example/s/",
        "http://u:p@h.example?x@other.example/s/",
        "https://h.example/s/?a@b/#c@d/",
    };
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        CURLU* parsed = curl_url();
        ASSERT_NE(parsed, nullptr);
        char* host = nullptr;
        ASSERT_EQ(curl_url_set(parsed, CURLUPART_URL, address, 0), CURLUE_OK);
        ASSERT_EQ(curl_url_get(parsed, CURLUPART_HOST, &host, 0), CURLUE_OK);
        const std::string reached = host;
        curl_free(host);
        curl_url_cleanup(parsed);
        const std::string name = SourceTrust::normalisedSource(address);
        const std::string::size_type start = name.find("://") + 3;
        EXPECT_EQ(name.substr(start, name.find_first_of(":/", start) - start), reached) << name;
    }
}

// Another source's genuine index, signed with the same key, does not stand
// in for this source's, with no Origin line or with its own: refused at the
// first contact and after, naming the line and the remedy, it leaves the
// record of the source's index as it was, though dated later. Accepted
// unauthenticated, it earns a warning and keeps no record either.
TEST_F(SourceTrustTest, IndexOfAnotherSourceNeitherStandsInNorMovesTheRecord) {
    const SourceUrl source(http().base() + "files/");
    const std::string here = source.getDirectory();
    const std::string dates = root.file("index-dates");
    const std::string noOrigin, sibling = "Origin: https://updates.example.com/loomsmith/\n";
    const std::string remedy = "Its publisher must sign it again with an \"Origin: " + here + "\" line";
    const struct {
        const char* what;
        const std::string* origins;
        std::string fault, remedy;
    } rows[] = {
        {"without an Origin line", &noOrigin, "it names no source in an Origin line", remedy},
        {"signed for its own source", &sibling,
         "it names its source https://updates.example.com/loomsmith/ in its Origin line, not this one",
         "publisher must sign the index again with an \"Origin: " + here + "\" line"},
    };
    for (const bool first : {true, false}) {
        ::unlink(dates.c_str());
        if (!first) {
            signIndex(trusted(), "Date: 2025-12-14T09:30:00Z\n");
            Options::instance().allowUnauthenticated = false;
            SourceTrust::establish(source, target);
            ASSERT_EQ(SourceTrust::kind(), SourceTrust::signed_index);
        }
        const std::string record = first ? "" : read_file(dates);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(first ? "first contact, " : "after the source's own, ") + row.what);
            signIndex(trusted(), "Date: 2025-12-20T09:30:00Z\n", row.origins);
            Options::instance().allowUnauthenticated = false;
            try {
                SourceTrust::establish(source, target);
                ADD_FAILURE() << "taken";
            } catch (const error& e) {
                EXPECT_TRUE(contains(e.message(), "The signed index " + here + "checksums.asc of the update source is "
                                                  "not trusted: " + row.fault + ". Nothing of the source is used."))
                    << e.message();
                EXPECT_TRUE(contains(e.message(), row.remedy)) << e.message();
                EXPECT_EQ(e.report(), e.message());
            }
            EXPECT_NE(SourceTrust::kind(), SourceTrust::signed_index);
            Options::instance().allowUnauthenticated = true;
            SourceTrust::establish(source, target);
            EXPECT_EQ(SourceTrust::kind(), SourceTrust::unauthenticated);
            if (first)
                EXPECT_FALSE(testsupport::present(dates));
            else
                EXPECT_EQ(read_file(dates), record);
        }
    }
    // The source's own index, as dated before, is still taken.
    signIndex(trusted(), "Date: 2025-12-14T09:30:00Z\n");
    Options::instance().allowUnauthenticated = false;
    EXPECT_EQ(failure([&] { SourceTrust::establish(source, target); }), "");
    EXPECT_EQ(SourceTrust::kind(), SourceTrust::signed_index);
}

}  // namespace signed_index_test
}  // namespace
