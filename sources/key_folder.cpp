/*
 * Selects the key files in a folder that pass the root-ownership and link checks, turns a key file
 * into binary OpenPGP data and computes the fingerprints of the keys in it. The three public
 * functions share no state: a path from the first suits the second, whose output feeds the third.
 * The fingerprint step walks the data packet by packet, and a header that cannot be read ends the
 * walk without an error.
 */
#include "sources/key_folder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <openssl/sha.h>

#include "common/log.h"
#include "sources/signed_index.h"
#include "system/digest.h"
#include "system/fileops.h"
#include "system/utils.h"

namespace {

// One OpenPGP packet: its tag and where its body lies in the data.
struct Packet {
    int tag = 0;
    std::size_t body = 0;
    std::size_t length = 0;
};

// Reads the packet header at `at`; false when the data ends or the header
// is damaged. Partial lengths do not occur in key material.
bool next_packet(const std::string& data, std::size_t at, Packet& packet) {
    // Plain char may be signed, so without the cast a byte such as 0x99 would turn negative and
    // spoil the comparisons and shifts below.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
    if (at >= data.size() || !(byte(at) & 0x80)) return false;
    const unsigned char head = byte(at);
    std::size_t pos = at + 1;
    std::size_t length = 0;
    if (head & 0x40) {
        packet.tag = head & 0x3f;
        if (pos >= data.size()) return false;
        const unsigned char first = byte(pos);
        if (first < 192) {
            length = first;
            pos += 1;
        } else if (first < 224) {
            if (pos + 1 >= data.size()) return false;
            // First byte 193 and second byte 10 give (1 << 8) + 10 + 192 = 458.
            length = ((first - 192) << 8) + byte(pos + 1) + 192;
            pos += 2;
        } else if (first == 255) {
            if (pos + 4 >= data.size()) return false;
            // The top byte is widened before the shift because 128 or more shifted by 24 does not
            // fit a 32-bit int.
            length = (static_cast<std::size_t>(byte(pos + 1)) << 24) | (byte(pos + 2) << 16) |
                     (byte(pos + 3) << 8) | byte(pos + 4);
            pos += 5;
        } else {
            return false;
        }
    } else {
        // The older header form: 0x99 gives tag 6 and type 1, so two length bytes follow.
        packet.tag = (head >> 2) & 0x0f;
        const int type = head & 3;
        if (type == 3) return false;
        const std::size_t bytes = type == 0 ? 1 : type == 1 ? 2 : 4;
        if (pos + bytes > data.size()) return false;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | byte(pos + i);
        pos += bytes;
    }
    // The checks above keep pos within the data, so the subtraction cannot wrap, whereas pos +
    // length might.
    if (length > data.size() - pos) return false;
    packet.body = pos;
    packet.length = length;
    return true;
}

} // namespace

const char* const symbolic_link_reason = "a symbolic link, and links are not followed";

KeyFolder trusted_key_files(const std::string& given) {
    KeyFolder folder;
    // Trailing slashes are cut, so "/keys//" becomes "/keys", but "/" alone stays.
    std::string dir = given;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string above = fileops::unsafe_above(dir);
    if (!above.empty()) {
        folder.fault = "the folder of trusted keys " + dir + " cannot be used: another user may put another "
                       "folder in its place (" + above + ")";
        return folder;
    }
    const std::string unsafe = fileops::unsafe_for_root(dir, true);
    if (!unsafe.empty()) {
        folder.fault = "the folder of trusted keys " + dir + " cannot be used: " + unsafe;
        return folder;
    }
    // A folder that cannot be opened gives no names: the result then has no files and an empty
    // fault.
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) names.push_back(e->d_name);
        ::closedir(d);
    }
    // readdir promises no order; both result lists are filled in this one and so come out sorted.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name[0] == '.' || !(ends_with(name, ".gpg") || ends_with(name, ".asc"))) continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat looks at the link itself, where stat would report on its target.
        const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        const std::string bad = link ? std::string(symbolic_link_reason) : fileops::unsafe_for_root(path, false);
        if (!bad.empty()) {
            Log(1) << "Warning: the key file " << path << " is not used: " << bad << std::endl;
            folder.left_out.emplace_back(path, bad);
            continue;
        }
        folder.files.push_back(path);
    }
    return folder;
}

bool read_key_file(const std::string& path, std::string& binary) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) return false;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    if (ends_with(path, ".asc")) return dearmor(bytes, binary);
    binary.swap(bytes);
    return true;
}

std::vector<std::string> key_fingerprints(const std::string& binary) {
    std::vector<std::string> fingerprints;
    Packet packet;
    for (std::size_t at = 0; next_packet(binary, at, packet); at = packet.body + packet.length) {
        // A version 4 public key: its fingerprint is the SHA-1 of 0x99,
        // the body's length in two bytes, and the body.
        if (packet.tag != 6 || packet.length == 0 || packet.length > 0xffff || binary[packet.body] != 4) continue;
        // The prefix is rebuilt, not copied from the packet, so a key gets the same fingerprint
        // whichever header form it was stored with. A body of 269 bytes adds 0x01 and 0x0d after
        // the 0x99.
        std::string hashed;
        hashed += static_cast<char>(0x99);
        hashed += static_cast<char>((packet.length >> 8) & 0xff);
        hashed += static_cast<char>(packet.length & 0xff);
        hashed.append(binary, packet.body, packet.length);
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size(), digest);
        fingerprints.push_back(hex_digest(digest, sizeof digest));
    }
    return fingerprints;
}
