#include "configurators/rpm_keyring.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>

#include "common/error.h"
#include "common/log.h"
#include "configurators/restore_steps.h"
#include "sources/key_folder.h"
#include "sources/source_trust.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/private_dir.h"
#include "system/progress.h"
#include "system/tool_wait.h"
#include "system/utils.h"

namespace {

// rpm on its own database, or on the one of `dbpath`, with `arguments`.
std::string rpm(const std::string& dbpath, const std::string& arguments) {
    return "rpm " + (dbpath.empty() ? std::string() : "--dbpath " + shell_quote(dbpath) + " ") + arguments;
}

// The labels of the keys in rpm's keyring, or in the database of
// `dbpath`; rpm ends with status 1 when there is none.
std::set<std::string> installedKeys(const std::string& dbpath = std::string()) {
    std::ostringstream output;
    executeCommand(rpm(dbpath, "-q gpg-pubkey --qf '%{NAME}-%{VERSION}-%{RELEASE}\\n' 2>/dev/null").c_str(), false,
                   false, &output);
    std::set<std::string> labels;
    std::istringstream lines(output.str());
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 11, "gpg-pubkey-") == 0) labels.insert(line);
    return labels;
}

// Whether the line is a key's label: "gpg-pubkey-", then two groups of
// lower-case hexadecimal digits joined by '-'.
bool isLabel(const std::string& line) {
    if (line.compare(0, 11, "gpg-pubkey-") != 0) return false;
    const std::string rest = line.substr(11);
    const std::string::size_type dash = rest.find('-');
    return dash != std::string::npos && dash > 0 && dash + 1 < rest.size() && rest.rfind('-') == dash &&
           rest.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

// The labels the record holds; none when there is no record. Whoever may
// change the record could have the installer erase any key.
std::set<std::string> readRecord(const std::string& path) {
    std::set<std::string> labels;
    for (const std::string& line : SourceTrust::root_only_lines(path, "The record of the keys in rpm's keyring"))
        if (isLabel(line)) labels.insert(line);
    return labels;
}

// Writes the record, or removes it when it holds no key.
void writeRecord(const std::string& path, const std::set<std::string>& labels) {
    if (labels.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw error(class_system, rep_none, sys_stable, supp_maybe)
                << "The record of the keys in rpm's keyring " + path + " cannot be removed: " +
                       std::strerror(errno) + ".";
        return;
    }
    std::string text = "# The keys this installer added to rpm's keyring for a run; the next start erases them.\n";
    for (const std::string& label : labels) text += label + "\n";
    fileops::write_private_file(path, text);
}

// Erases one key from rpm's keyring; false (and a warning) when that fails.
bool erase(const std::string& label) {
    try {
        if (executeCommand(rpm(std::string(), "-e --allmatches -- " + shell_quote(label)).c_str(), false, false,
                           nullptr) == 0)
            return true;
        Log(1) << "Warning: unable to remove the key " << label << " from rpm's keyring.\n";
    } catch (const error& e) {
        Log(1) << "Warning: unable to remove the key " << label << " from rpm's keyring: " << e.message();
    }
    return false;
}

error importError(const std::string& file, const std::string& why) {
    return error(class_system, rep_none, sys_stable, supp_maybe)
           << "The key " + file + " of the trusted update sources cannot be given to rpm: " + why + ".";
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

std::string RpmKeyring::recordFile() {
    std::string dir = SourceTrust::keyring_directory;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return fileops::dirname(dir) + "/rpm-keys";
}

std::vector<std::string> RpmKeyring::keyFiles() {
    const KeyFolder folder = trusted_key_files(SourceTrust::keyring_directory);
    if (!folder.fault.empty())
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << "The keys of the trusted update sources cannot be given to rpm: " + folder.fault + ".";
    const std::string& signer = SourceTrust::signingKey();
    if (signer.empty()) return folder.files;
    // Only the key that verified the source's index.
    std::vector<std::string> files;
    for (const std::string& file : folder.files) {
        std::string binary;
        if (!read_key_file(file, binary)) continue;
        const std::vector<std::string> keys = key_fingerprints(binary);
        if (std::find(keys.begin(), keys.end(), signer) != keys.end()) files.push_back(file);
    }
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
    fileops::PrivateDir work(fileops::temp_base() + "/qv-rpm-keys-XXXXXX", "giving the source's keys to rpm");
    // rpm reads armoured keys only: each key is armoured into the
    // installer's own directory and handed on through its descriptor, so
    // that what rpm reads is what was read from the folder of keys.
    std::vector<std::string> paths;
    for (const std::string& file : files) {
        std::string binary;
        if (!read_key_file(file, binary)) throw importError(file, "it cannot be read");
        const std::string name = "key" + std::to_string(paths.size()) + ".asc";
        work.write(name, armor(binary));
        paths.push_back(work.handOn(name));
    }
    auto import = [&](const std::string& dbpath, std::size_t i) {
        std::ostringstream output;
        // The machine's keyring is rpm's database: another tool at work is
        // waited for, named.
        if (dbpath.empty()) package_locks::wait_while_busy();
        const int status =
            executeCommand(rpm(dbpath, "--import " + shell_quote(paths[i])).c_str(), false, false, &output);
        // An rpm that a stop of the run ended failed for the stop: the run
        // says that it was stopped, not that the key was refused.
        if (status != 0) checkTermination();
        if (status != 0)
            throw importError(files[i],
                              "rpm --import ended with status " + std::to_string(status) + ": " + output.str());
    };
    // All or nothing: every key goes into a scratch database first, which
    // also names the keys before rpm's keyring takes one.
    const std::string scratch = work.path + "/db";
    if (::mkdir(scratch.c_str(), 0700) != 0) throw importError(files.front(), std::strerror(errno));
    for (std::size_t i = 0; i < paths.size(); ++i) import(scratch, i);
    const std::set<std::string> before = installedKeys();
    std::set<std::string> record = readRecord(recordFile());
    for (const std::string& label : installedKeys(scratch))
        if (!before.count(label) && record.insert(label).second) recorded_.push_back(label);
    writeRecord(recordFile(), record);

    try {
        for (std::size_t i = 0; i < paths.size(); ++i) import(std::string(), i);
    } catch (...) {
        for (const std::string& label : installedKeys())
            if (!before.count(label)) erase(label);
        throw;
    }
    for (const std::string& label : installedKeys())
        if (!before.count(label) && std::find(imported_.begin(), imported_.end(), label) == imported_.end()) {
            Log(2) << "The key " << label << " is in rpm's keyring for this run.\n";
            imported_.push_back(label);
        }
}

void RpmKeyring::removeImported() {
    const std::vector<std::string> added = imported_;
    std::set<std::string> gone;
    for (const std::string& label : imported_)
        if (erase(label)) gone.insert(label);
    // What was recorded but never reached the keyring goes from the record
    // too; a key that stays is erased by the next start.
    for (const std::string& label : recorded_)
        if (std::find(imported_.begin(), imported_.end(), label) == imported_.end()) gone.insert(label);
    imported_.clear();
    recorded_.clear();
    try {
        std::set<std::string> record = readRecord(recordFile());
        for (const std::string& label : gone) record.erase(label);
        writeRecord(recordFile(), record);
    } catch (const error& e) {
        Log(1) << "Warning: " << e.message() << "\n";
    }
    // Each key the run added is gone, or named with its remedy.
    if (added.empty()) return;
    const std::set<std::string> held = installedKeys();
    for (const std::string& label : added)
        if (held.count(label))
            restore_steps::left("The key " + label + " that this run added to rpm's keyring",
                                "rpm -e --allmatches -- " + shell_quote(label));
}

void RpmKeyring::removeLeftovers() {
    const std::string path = recordFile();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    try {
        std::set<std::string> record = readRecord(path);
        const std::set<std::string> held = installedKeys();
        for (auto it = record.begin(); it != record.end();) {
            if (held.count(*it)) {
                if (!erase(*it)) {
                    ++it;
                    continue;
                }
                Log(1) << "The key " << *it << " that an earlier run left in rpm's keyring is removed.\n";
            }
            it = record.erase(it);
        }
        writeRecord(path, record);
    } catch (const error& e) {
        Log(0) << "Warning: " << e.message() << "\n";
    }
}
