#include "sources/signed_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <openssl/evp.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "sources/key_folder.h"
#include "system/digest.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/progress.h"
#include "system/utils.h"

const char* const SignedIndex::file_name = "checksums.asc";

std::string gpgv_program = "gpgv";

namespace {

const std::uint64_t max_size = 0xffffffffffffULL;  // far above any file of a source

bool is_hex(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

error index_error(const std::string& text) {
    return error(class_repository, rep_none, sys_stable, supp_maybe) << text;
}

// The words of the line separated by blanks or tabs; the path, the last
// word, keeps its inner blanks.
bool split_line(const std::string& line, std::string& sum, std::string& size, std::string& path) {
    const std::string::size_type a = line.find_first_of(" \t");
    if (a == std::string::npos) return false;
    sum = line.substr(0, a);
    const std::string::size_type b = line.find_first_not_of(" \t", a);
    if (b == std::string::npos) return false;
    const std::string::size_type c = line.find_first_of(" \t", b);
    if (c == std::string::npos) return false;
    size = line.substr(b, c - b);
    const std::string::size_type d = line.find_first_not_of(" \t", c);
    if (d == std::string::npos) return false;
    path = line.substr(d);
    while (!path.empty() && (path.back() == ' ' || path.back() == '\t')) path.pop_back();
    return true;
}

struct ContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool decode_base64(const std::string& text, std::string& out) {
    out.clear();
    unsigned value = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding) return false;  // nothing after the padding
        const int v = base64_value(c);
        if (v < 0) return false;
        value = (value << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return padding <= 2 && !out.empty();
}

std::string read_whole(const std::string& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes the whole file; false with errno set when it cannot (a write cut
// short by a full disk goes on until the system says why).
bool write_whole(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    int reason = fileops::write_all(fd, bytes.data(), bytes.size()) == 0 ? 0 : errno;
    if (::close(fd) != 0 && reason == 0) reason = errno;
    errno = reason;
    return reason == 0;
}

bool is_full(int reason) {
    return reason == ENOSPC || reason == EDQUOT;
}

// A working folder that has no room left: a full disk is no fault of the
// index, and is told as what it is.
[[noreturn]] void folder_full(const std::string& work, int reason) {
    throw error(class_system, rep_none, sys_stable, supp_maybe)
        << (message_format("err_folder_full") % fileops::dirname(work) % std::strerror(reason)).str();
}

// Whether the file system of `path` has no block or no inode left.
bool no_room(const std::string& path) {
    struct statvfs fs;
    if (::statvfs(path.c_str(), &fs) != 0) return false;
    return fs.f_bfree == 0 || (fs.f_files > 0 && fs.f_ffree == 0);
}

// The clearsigned file is one signed message and nothing else: text before
// or after it, or a second message, would not be what gpgv vouches for.
std::string framing_fault(const std::string& file) {
    const std::string head = "-----BEGIN PGP SIGNED MESSAGE-----";
    const std::string begin = "-----BEGIN PGP SIGNATURE-----";
    const std::string end = "-----END PGP SIGNATURE-----";
    if (file.compare(0, head.size(), head) != 0) return "it is not a clearsigned file";
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (std::string::size_type at = file.find(what); at != std::string::npos; at = file.find(what, at + 1)) ++n;
        return n;
    };
    if (count(head) > 1 || count(begin) > 1 || count(end) > 1) return "it holds more than one signed message";
    // A file cut short loses its signature, or the signature's end.
    if (count(begin) == 0 || count(end) == 0 || file.find(end) < file.find(begin))
        return "it is truncated: its signature is missing or incomplete";
    const std::string::size_type tail = file.find(end) + end.size();
    if (file.find_first_not_of(" \t\r\n", tail) != std::string::npos) return "text follows its signature";
    return std::string();
}

// Whether the value of an Origin line is a source's address: an http,
// https or ftp address with a host, or an absolute local path (also as
// file:///...); nothing that holds a control character.
bool origin_address(const std::string& value) {
    if (value.empty()) return false;
    for (char c : value) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
    }
    if (value[0] == '/') return true;
    if (starts_with(value, "file:///")) return true;
    std::string scheme = value.substr(0, value.find("://"));
    if (scheme.size() == value.size()) return false;
    to_lower(scheme);
    if (scheme != "http" && scheme != "https" && scheme != "ftp") return false;
    const std::string rest = value.substr(scheme.size() + 3);
    std::string authority = rest.substr(0, rest.find('/'));
    authority.erase(0, authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
    return !authority.empty() && authority[0] != ':';
}

} // namespace

SignedIndex::SignedIndex(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string::size_type first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const std::string where = "Line " + std::to_string(number) + " of the signed index ";
        if (read_field(line.substr(first), where)) continue;
        std::string sum, size, path;
        if (!split_line(line.substr(first), sum, size, path))
            throw index_error(where + "does not hold a SHA-256 sum, a size and a path.");
        if (sum.size() != 64 || !is_hex(sum)) throw index_error(where + "holds no SHA-256 sum of 64 hexadecimal digits.");
        if (size.empty() || size.size() > 15 || !std::all_of(size.begin(), size.end(), ::isdigit))
            throw index_error(where + "holds no size in bytes.");
        Entry entry;
        entry.sha256 = sum;
        to_lower(entry.sha256);
        entry.size = std::stoull(size);
        if (entry.size > max_size) throw index_error(where + "holds no size in bytes.");
        const std::string name = normalise(path);
        if (name.empty()) throw index_error(where + "names no file below the source's root.");
        if (!entries_.emplace(name, entry).second) throw index_error(where + "lists " + name + " a second time.");
    }
}

bool SignedIndex::read_field(const std::string& line, const std::string& where) {
    // A field's name ends in ':'; an entry starts with its hexadecimal sum.
    const std::string::size_type colon = line.find(':');
    if (colon == std::string::npos || line.find_first_of(" \t") < colon) return false;
    const std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    const std::string::size_type a = value.find_first_not_of(" \t");
    value = a == std::string::npos ? std::string() : value.substr(a);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (name == "Origin") {
        if (!origin_address(value))
            throw index_error(where + "gives no Origin address of the form https://updates.example.com/torvi/ or "
                                      "/srv/torvi/.");
        origins_.push_back(value);
        return true;
    }
    std::int64_t* field = name == "Date" ? &date_ : name == "Valid-Until" ? &valid_until_ : nullptr;
    if (!field) throw index_error(where + "names an unknown field " + name + ".");
    if (*field) throw index_error(where + "gives its " + name + " a second time.");
    if (!parseDate(value, *field) || *field == 0)
        throw index_error(where + "gives no " + name + " of the form 2026-12-14T09:30:00Z.");
    return true;
}

bool SignedIndex::parseDate(const std::string& text, std::int64_t& seconds) {
    // YYYY-MM-DDTHH:MM:SSZ, nothing else.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return false;
    auto number = [&](std::size_t at, std::size_t length, int& out) {
        out = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second;
    if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !number(11, 2, hour) ||
        !number(14, 2, minute) || !number(17, 2, second))
        return false;
    if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > lengths[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    // Days since 1970-01-01 (civil calendar).
    std::int64_t days = 0;
    for (int y = 1970; y < year; ++y) days += ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) ? 366 : 365;
    for (int m = 1; m < month; ++m) days += lengths[m - 1] + (m == 2 && leap ? 1 : 0);
    days += day - 1;
    seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

std::string SignedIndex::formatDate(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts;
    char text[32];
    if (!::gmtime_r(&t, &parts) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
        return std::to_string(seconds);
    return text;
}

std::string SignedIndex::normalise(const std::string& path) {
    if (path.empty() || path[0] == '/') return std::string();
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::string();
    std::vector<std::string> segments;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type slash = path.find('/', start);
        const std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment == "..") {
            if (segments.empty()) return std::string();
            segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // A name must end in a file, not in a directory.
    if (segments.empty() || path.back() == '/') return std::string();
    std::string result = segments.front();
    for (std::size_t i = 1; i < segments.size(); ++i) result += "/" + segments[i];
    return result;
}

const SignedIndex::Entry* SignedIndex::find(const std::string& path) const {
    const std::string name = normalise(path);
    if (name.empty()) return nullptr;
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

bool sha256_file(const std::string& path, std::string& digest, std::uint64_t& size) {
    std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size = 0;
    unsigned char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), block, static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &length) != 1 || length != 32) return false;
    digest = hex_digest(out, length);
    return true;
}

std::string index_mismatch(const SignedIndex::Entry& entry, const std::string& path) {
    std::string digest;
    std::uint64_t size = 0;
    if (!sha256_file(path, digest, size)) return "it cannot be read: " + std::string(std::strerror(errno));
    if (size != entry.size)
        return "its size is " + std::to_string(size) + " bytes, the signed index gives " + std::to_string(entry.size);
    if (digest != entry.sha256) return "its SHA-256 sum is not the one the signed index gives";
    return std::string();
}

bool dearmor(const std::string& armoured, std::string& binary) {
    std::istringstream in(armoured);
    std::string line;
    bool begun = false, headers = false, ended = false;
    std::string body;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!begun) {
            if (line == "-----BEGIN PGP PUBLIC KEY BLOCK-----") begun = headers = true;
            continue;
        }
        if (headers) {
            // Armour headers ("Comment: ...") end at the first empty line.
            if (line.empty()) headers = false;
            continue;
        }
        if (line == "-----END PGP PUBLIC KEY BLOCK-----") {
            ended = true;
            break;
        }
        if (!line.empty() && line[0] == '=') continue;  // the checksum line
        body += line;
    }
    return begun && ended && decode_base64(body, binary);
}

namespace {

// The key ids and fingerprints name the same key: a long key id is the
// tail (version 4) or the head (version 5) of the fingerprint.
bool same_key(std::string id, std::string fingerprint) {
    to_lower(id);
    to_lower(fingerprint);
    if (id.empty() || fingerprint.empty() || !is_hex(id) || !is_hex(fingerprint)) return false;
    if (id.size() == fingerprint.size()) return id == fingerprint;
    if (id.size() != 16 || fingerprint.size() < 32) return false;
    return fingerprint.compare(fingerprint.size() - 16, 16, id) == 0 || fingerprint.compare(0, 16, id) == 0;
}

// The fingerprints of the keys of a key file that was left out: read
// without waiting on anything but a regular file, and only when small
// enough to be a key file. A link is followed only when `follow` (to name
// the key behind it, never to use it).
std::vector<std::string> left_out_fingerprints(const std::string& path, bool follow) {
    const int fd = ::open(path.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::vector<std::string>();
    struct stat st;
    std::string bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 1024 * 1024) {
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string binary;
    if (ends_with(path, ".asc")) {
        if (!dearmor(bytes, binary)) return std::vector<std::string>();
    } else {
        binary.swap(bytes);
    }
    return key_fingerprints(binary);
}

// The refusal for a key that is not trusted, naming the key files of the
// folder that were left out; the fault becomes left_out_key when one of
// them holds the key gpgv asked for, linked_key when a link leads to it.
std::string with_left_out(const std::string& refusal, const KeyFolder& folder, const std::string& status,
                          SignatureFault* fault) {
    if (folder.left_out.empty()) return refusal;
    std::string wanted;
    const std::string::size_type at = status.find("NO_PUBKEY ");
    if (at != std::string::npos) std::istringstream(status.substr(at + 10)) >> wanted;
    std::string text = refusal;
    for (const auto& file : folder.left_out) {
        const bool link = file.second == symbolic_link_reason;
        bool holds = false;
        if (!wanted.empty())
            for (const std::string& fingerprint : left_out_fingerprints(file.first, link))
                holds = holds || same_key(wanted, fingerprint);
        if (holds && *fault != SignatureFault::left_out_key)
            *fault = link ? SignatureFault::linked_key : SignatureFault::left_out_key;
        const char* claim = !holds ? "" : link ? " leads to that key but" : " holds that key but";
        text += std::string("; the key file ") + file.first + claim + " is not used: " + file.second;
    }
    return text;
}

} // namespace

std::string gpgv_verdict(const std::string& status, int exit_status, SignatureFault* fault, std::string* signer) {
    SignatureFault kind = SignatureFault::other;
    auto result = [&](const std::string& why) {
        if (fault) *fault = why.empty() ? SignatureFault::none : kind;
        return why;
    };
    // One signature's report starts with NEWSIG: its GOODSIG and VALIDSIG
    // must name the same key.
    struct Signature {
        std::vector<std::string> good;   // key ids or fingerprints of GOODSIG
        std::vector<std::string> valid;  // fingerprints (signing and primary key) of VALIDSIG
        int valid_lines = 0;
    };
    std::vector<Signature> signatures(1);
    std::size_t plain = 0;
    std::string refusal;
    SignatureFault refusal_kind = SignatureFault::other;
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string prefix, keyword, first;
        words >> prefix >> keyword >> first;
        if (prefix != "[GNUPG:]") continue;
        Signature& current = signatures.back();
        if (keyword == "NEWSIG") {
            if (!current.good.empty() || current.valid_lines) signatures.emplace_back();
        } else if (keyword == "GOODSIG") {
            current.good.push_back(first);
        } else if (keyword == "VALIDSIG") {
            ++current.valid_lines;
            current.valid.push_back(first);
            std::string field;
            for (int i = 2; i <= 10 && words >> field; ++i)
                if (i == 10) current.valid.push_back(field);  // the primary key's fingerprint
        } else if (keyword == "PLAINTEXT") {
            ++plain;
        } else if (keyword == "NO_PUBKEY") {
            refusal = "it is signed by a key that is not trusted (" + line.substr(line.find("NO_PUBKEY")) + ")";
            refusal_kind = SignatureFault::untrusted_key;
        } else if (keyword == "BADSIG") {
            refusal = "its signature is bad: the text was changed after it was signed";
            refusal_kind = SignatureFault::damaged;
        } else if (keyword == "EXPKEYSIG" || keyword == "EXPSIG") {
            refusal = "its signature or signing key has expired";
            refusal_kind = SignatureFault::other;
        } else if (keyword == "REVKEYSIG") {
            refusal = "its signing key was revoked";
            refusal_kind = SignatureFault::other;
        } else if ((keyword == "ERRSIG" || keyword == "NODATA") && refusal.empty()) {
            refusal = "its signature cannot be checked";
            refusal_kind = keyword == "NODATA" ? SignatureFault::damaged : SignatureFault::other;
        }
    }
    if (!refusal.empty()) {
        kind = refusal_kind;
        return result(refusal);
    }
    bool good = false, mixed = false;
    for (const Signature& s : signatures) {
        if (s.good.empty() && !s.valid_lines) continue;
        bool paired = s.good.size() == 1 && s.valid_lines == 1;
        if (paired) {
            paired = false;
            for (const std::string& fingerprint : s.valid) paired = paired || same_key(s.good.front(), fingerprint);
        }
        if (paired) {
            good = true;
            if (signer) {
                // The primary key's fingerprint when gpgv gives it.
                *signer = s.valid.back();
                to_lower(*signer);
            }
        }
        else
            mixed = true;
    }
    if (mixed) return result("gpgv's good and valid signature do not name the same key");
    if (exit_status != 0 || !good)
        return result("gpgv did not accept its signature (exit status " + std::to_string(exit_status) + ")");
    if (plain != 1) {
        kind = SignatureFault::damaged;
        return result("it holds more than one signed message");
    }
    return result(std::string());
}

std::string verify_clearsigned(const std::string& signed_file, const std::string& keyring_dir, const std::string& work,
                               std::string& text, SignatureFault* fault_kind, std::string* signer) {
    SignatureFault ignored;
    SignatureFault* fault = fault_kind ? fault_kind : &ignored;
    *fault = SignatureFault::other;
    // A step of the check that failed for errno: a full working folder is
    // told as what it is, anything else as the step's fault.
    const auto cannot = [&work](const std::string& step) {
        const int reason = errno;
        if (is_full(reason)) folder_full(work, reason);
        return step + ": " + std::strerror(reason);
    };
    const std::string file = read_whole(signed_file);
    const std::string framing = framing_fault(file);
    if (!framing.empty()) {
        *fault = SignatureFault::damaged;
        return framing;
    }

    // One keyring a key file; armoured keys are handed to gpgv in their
    // binary form.
    const KeyFolder folder = trusted_key_files(keyring_dir);
    if (!folder.fault.empty()) return folder.fault;
    std::vector<std::string> keyrings;
    for (const std::string& path : folder.files) {
        if (ends_with(path, ".gpg")) {
            keyrings.push_back(path);
            continue;
        }
        std::string bytes;
        if (!dearmor(read_whole(path), bytes)) {
            Log(1) << "Warning: the key file " << path << " is not used: it holds no armoured public key" << std::endl;
            continue;
        }
        const std::string copy = work + "/key" + std::to_string(keyrings.size()) + ".gpg";
        if (!write_whole(copy, bytes)) return cannot("the key " + path + " cannot be prepared");
        keyrings.push_back(copy);
    }
    std::string none_installed;
    if (keyrings.empty()) {
        std::string dir = keyring_dir;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        *fault = SignatureFault::untrusted_key;
        none_installed = "no trusted key is installed in " + dir;
        // With key files left out, gpgv still names the key it needs.
        if (folder.left_out.empty()) return none_installed;
    }

    const std::string home = work + "/home", output = work + "/signed-text", input = work + "/index";
    if (::mkdir(home.c_str(), 0700) != 0) return cannot("gpgv's home cannot be made");
    if (!write_whole(input, file)) return cannot("the index cannot be copied");
    std::string command = shell_quote(gpgv_program) + " --homedir " + shell_quote(home) + " --status-fd 1";
    for (const std::string& keyring : keyrings) command += " --keyring " + shell_quote(keyring);
    command += " --output " + shell_quote(output) + " " + shell_quote(input);
    std::ostringstream status;
    int rc = -1;
    try {
        rc = executeCommand(command.c_str(), false, false, &status);
        // A gpgv that heard the stop and ended on its own account.
        checkTermination();
    } catch (const error& e) {
        // gpgv ended by the run's own stop: the run was stopped, nothing
        // was found wrong with the index.
        if (isTerminated()) throw;
        return "gpgv could not be run: " + e.message();
    }

    // gpgv that could not write the signed text into a full folder.
    if (rc != 0 && no_room(work)) folder_full(work, ENOSPC);
    const std::string verdict = gpgv_verdict(status.str(), rc, fault, signer);
    if (!none_installed.empty()) {
        *fault = SignatureFault::untrusted_key;
        return with_left_out(none_installed, folder, status.str(), fault);
    }
    if (!verdict.empty())
        return *fault == SignatureFault::untrusted_key ? with_left_out(verdict, folder, status.str(), fault) : verdict;
    text = read_whole(output);
    return std::string();
}
