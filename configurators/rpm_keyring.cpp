#include "configurators/rpm_keyring.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "common/error.h"
#include "common/log.h"
#include "sources/source_trust.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/utils.h"

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The labels of the keys in rpm's keyring; rpm ends with status 1 when
// there is none.
std::set<std::string> installedKeys() {
    std::ostringstream output;
    executeCommand("rpm -q gpg-pubkey --qf '%{NAME}-%{VERSION}-%{RELEASE}\\n' 2>/dev/null", false, false, &output);
    std::set<std::string> labels;
    std::istringstream lines(output.str());
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 11, "gpg-pubkey-") == 0) labels.insert(line);
    return labels;
}

error importError(const std::string& file, const std::string& why) {
    return error(class_system, rep_none, sys_stable, supp_maybe)
           << "The key " + file + " of the trusted update sources cannot be given to rpm: " + why + ".";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) throw importError(path, std::strerror(errno));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t crc24(const std::string& data) {
    std::uint32_t crc = 0xB704CEu;
    for (unsigned char c : data) {
        crc ^= static_cast<std::uint32_t>(c) << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            if (crc & 0x1000000u) crc ^= 0x1864CFBu;
        }
    }
    return crc & 0xFFFFFFu;
}

std::string base64(const std::string& data) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const std::uint32_t n = (static_cast<unsigned char>(data[i]) << 16) |
                                (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += digits[(n >> 6) & 63];
        out += digits[n & 63];
    }
    if (i + 1 == data.size()) {
        const std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        const std::uint32_t n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += digits[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Removes an armoured copy and its directory.
void forget(const std::string& copy) {
    if (copy.empty()) return;
    ::unlink(copy.c_str());
    ::rmdir(fileops::dirname(copy).c_str());
}

} // namespace

bool sourceRepositoriesSigned() {
    return SourceTrust::kind() == SourceTrust::signed_index;
}

std::string RpmKeyring::armor(const std::string& binary) {
    const std::string body = base64(binary);
    std::string text = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n";
    for (std::size_t at = 0; at < body.size(); at += 64) text += body.substr(at, 64) + "\n";
    const std::uint32_t crc = crc24(binary);
    std::string sum;
    sum += static_cast<char>((crc >> 16) & 0xFF);
    sum += static_cast<char>((crc >> 8) & 0xFF);
    sum += static_cast<char>(crc & 0xFF);
    return text + "=" + base64(sum) + "\n-----END PGP PUBLIC KEY BLOCK-----\n";
}

std::vector<std::string> RpmKeyring::keyFiles() {
    std::vector<std::string> files;
    std::string dir = SourceTrust::keyring_directory;
    add_trailing(dir, '/');
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name[0] == '.' || !(endsWith(name, ".asc") || endsWith(name, ".gpg"))) continue;
            if (fileops::is_file(dir + name)) files.push_back(dir + name);
        }
        ::closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string RpmKeyring::keyUrls() {
    std::string urls;
    for (const std::string& file : keyFiles()) urls += (urls.empty() ? "file://" : " file://") + file;
    return urls;
}

void RpmKeyring::importSourceKeys() {
    const std::vector<std::string> files = keyFiles();
    if (files.empty())
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << "No key of the trusted update sources is in " + SourceTrust::keyring_directory +
                   ", so the signatures of the source's repositories cannot be checked.";
    const std::set<std::string> before = installedKeys();
    for (const std::string& file : files) {
        std::string path = file;
        std::string copy;
        if (endsWith(file, ".gpg")) {
            // rpm reads armoured keys only: the binary one is armoured into
            // a file of the installer's own first.
            const char* base = std::getenv("TMPDIR");
            std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/velocamp_key.XXXXXX";
            if (!::mkdtemp(&pattern[0])) throw importError(file, std::strerror(errno));
            copy = pattern + "/key.asc";
            try {
                fileops::write_private_file(copy, armor(readFile(file)));
            } catch (...) {
                ::rmdir(pattern.c_str());
                throw;
            }
            path = copy;
        }
        std::ostringstream output;
        int status = 0;
        try {
            status = executeCommand(("rpm --import " + shell_quote(path)).c_str(), false, false, &output);
        } catch (...) {
            forget(copy);
            throw;
        }
        forget(copy);
        if (status != 0) throw importError(file, "rpm --import ended with status " + std::to_string(status) + ": " + output.str());
    }
    for (const std::string& label : installedKeys())
        if (!before.count(label) && std::find(imported_.begin(), imported_.end(), label) == imported_.end()) {
            Log(2) << "The key " << label << " is in rpm's keyring for this run.\n";
            imported_.push_back(label);
        }
}

void RpmKeyring::removeImported() {
    for (const std::string& label : imported_) {
        try {
            if (executeCommand(("rpm -e --allmatches -- " + shell_quote(label)).c_str(), false, false, nullptr) != 0)
                Log(1) << "Warning: unable to remove the key " << label << " from rpm's keyring.\n";
        } catch (const error& e) {
            Log(1) << "Warning: unable to remove the key " << label << " from rpm's keyring: " << e.message();
        }
    }
    imported_.clear();
}
