/*
 * Turns a path, a mode and a digest-or-link text into a file dependency, and supplies the hex
 * helpers that read and write digests. The constructor splits the path into two interned handles
 * and stores the mode, which then decides whether the text is decoded into a digest cell or kept
 * as a link target. Objects and digest cells are carved from two growing pools, so a delete
 * returns no memory to them. The pools take no lock, so only one thread at a time may create these
 * objects.
 */
#include "packages/dependency_file.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <vector>

#include <rpm/rpmfi.h>

#include "common/error.h"
#include "common/log.h"

namespace {

const std::size_t kCellsPerBlock = 16384;

// A pool of cells of one size, taken in blocks and never given back while
// the process runs; the blocks go when it ends.
struct CellPool {
    char* next = nullptr;
    std::size_t left = 0;
    std::vector<void*> blocks;
    // Must fit the way the blocks were obtained: free for malloc, ::operator delete for ::operator
    // new. It is null only while `blocks` is empty, so the destructor never calls a null pointer.
    void (*release)(void*) = nullptr;

    // Releases raw memory only; no destructor runs for objects still living in the cells.
    ~CellPool() {
        for (void* block : blocks) release(block);
    }
};

void releaseMalloced(void* block) {
    std::free(block);
}
void releaseNewed(void* block) {
    ::operator delete(block);
}

CellPool fileCells;
CellPool digestCells;

error md5Error(const char* what) {
    return error(class_internal, rep_none, sys_stable, supp_need) << what;
}

} // namespace

// ------------------------------------------------------------------- pools

void* DependencyFile::operator new(std::size_t size) {
    // A larger derived class inheriting this operator would run over into the next cell, so any
    // other size is refused.
    if (size != sizeof(DependencyFile)) throw internal_error("DependencyFile", 177);
    if (fileCells.left == 0) {
        // With the room reserved first, the push_back below cannot throw and lose the new block.
        fileCells.blocks.reserve(fileCells.blocks.size() + 1);
        void* block = std::malloc(kCellsPerBlock * sizeof(DependencyFile));
        if (!block) throw std::bad_alloc();
        fileCells.blocks.push_back(block);
        fileCells.release = releaseMalloced;
        fileCells.next = static_cast<char*>(block);
        fileCells.left = kCellsPerBlock;
    }
    void* cell = fileCells.next;
    fileCells.next += sizeof(DependencyFile);
    --fileCells.left;
    return cell;
}

void DependencyFile::operator delete(void*) {
    // The cell stays allocated and is not reused.
}

void* DependencyFile::md5rep_t::operator new(std::size_t size) {
    if (size != sizeof(md5rep_t)) throw internal_error("md5rep", 8);
    if (digestCells.left == 0) {
        digestCells.blocks.reserve(digestCells.blocks.size() + 1);
        // At 16 bytes a cell, one block takes 16384 * 16 = 262144 bytes.
        char* block = static_cast<char*>(::operator new(kCellsPerBlock * sizeof(md5rep_t)));
        digestCells.blocks.push_back(block);
        digestCells.release = releaseNewed;
        std::memset(block, 0, kCellsPerBlock * sizeof(md5rep_t));
        digestCells.next = block;
        digestCells.left = kCellsPerBlock;
    }
    void* cell = digestCells.next;
    digestCells.next += sizeof(md5rep_t);
    --digestCells.left;
    return cell;
}

void DependencyFile::md5rep_t::operator delete(void*, std::size_t) {
    // The cell stays allocated and is not reused.
    Log(3) << "void DependencyFile::md5rep_t::operator delete " << std::endl;
}

// ---------------------------------------------------------- DependencyFile

DependencyFile::DependencyFile(const std::string& path, int m, const std::string& md5OrLink, Package* master)
    : Dependency(master), dir(), name(), mode(0), md5(nullptr), link() {
    splitPath(path);
    // The mode must be set before the text is handed on, because setMd5OrLink asks isRegularFile
    // where the text belongs.
    setMode(m);
    setMd5OrLink(md5OrLink);
}

DependencyFile::DependencyFile(const DependencyFile& other)
    : Dependency(other), dir(other.dir), name(other.name), mode(mode_not_set), md5(nullptr), link() {}

// The digest is not deleted here; its cell remains with digestCells.
DependencyFile::~DependencyFile() = default;

void DependencyFile::splitPath(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir = "";
        name = path;
        return;
    }
    // For "/usr/bin/ls" the last slash is at 8, giving "/usr/bin/" and "ls"; "/usr/" gives an
    // empty name.
    dir = path.substr(0, slash + 1);
    name = path.c_str() + slash + 1;
}

bool DependencyFile::isDirectory() const {
    // Keeping the low 16 bits undoes a sign extension: -32348 becomes 33188, which is octal
    // 0100644.
    return rpmfiWhatis(static_cast<rpm_mode_t>(static_cast<std::uint16_t>(mode))) == XDIR;
}

bool DependencyFile::isRegularFile() const {
    // rpmfiWhatis answers REG for whatever is no directory, device, link, socket or pipe, so a
    // mode of 0 counts as regular.
    return rpmfiWhatis(static_cast<rpm_mode_t>(static_cast<std::uint16_t>(mode))) == REG;
}

void DependencyFile::setMd5OrLink(const std::string& text) {
    if (text.empty()) return;
    if (!isRegularFile()) {
        link = text;
        return;
    }
    md5rep_t* cell = new md5rep_t;
    const char* t = text.c_str();
    // Counts up to the first NUL, so it can be 0 although `text` is not empty.
    const std::size_t length = std::strlen(t);
    if (length != 0 && length != 32 && length != 64) {
        delete cell;
        throw md5Error("MD5 string size is not 32- ") << length << ' ' << t;
    }
    if (length != 0) {
        try {
            // Two digits make a byte: "a7" gives 16 * 10 + 7 = 167. Only t[0] to t[31] are read,
            // even from 64 digits.
            for (int i = 0; i < 16; ++i)
                cell->bytes[i] = static_cast<unsigned char>(16 * hexDigitValue(t[2 * i]) + hexDigitValue(t[2 * i + 1]));
        } catch (...) {
            delete cell;
            throw;
        }
    }
    // Assigned only after every digit has been read, so a bad text leaves the previous digest in
    // place.
    md5 = cell;
}

std::string DependencyFile::getMd5OrLink() const {
    if (md5) return md5ToText(md5->bytes);
    return link.str();
}

std::string DependencyFile::getKey() const {
    std::string key = dir.c_str();
    key += name.c_str();
    return key;
}

bool DependencyFile::matches(const Dependency* other) const {
    // The cast gives null for a null pointer or another kind of dependency, and both count as no
    // match.
    const DependencyFile* f = dynamic_cast<const DependencyFile*>(other);
    return f && dir == f->dir && name == f->name;
}

std::uint32_t DependencyFile::hash() const {
    // Must use nothing beyond the fields that matches compares; otherwise equal dependencies could
    // hash differently.
    return rotateLeft(internedId(dir), 21) * 5u + rotateLeft(internedId(name), 19) * 3u;
}

bool DependencyFile::sameKey(const Dependency* other) const {
    // The qualified name bypasses virtual dispatch, so an override of matches does not change
    // this, whereas equals does follow an override of sameKey.
    return DependencyFile::matches(other);
}

bool DependencyFile::equals(const Dependency* other) const {
    return sameKey(other);
}

Dependency* DependencyFile::clone() const {
    return new DependencyFile(*this);
}

std::ostream& DependencyFile::print(std::ostream& out) const {
    return out << dir.c_str() << name.c_str();
}

// --------------------------------------------------------------- helpers

int hexDigitValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    // Bytes above 127 become negative: 0xE9 is -23, logged in hex as ffffffe9. The stream's flags
    // are put back so that later output is not in hex.
    const int code = static_cast<int>(static_cast<signed char>(ch));
    std::ios::fmtflags flags = std::clog.flags();
    std::clog << std::hex << code << std::endl;
    std::clog.flags(flags);
    throw md5Error("MD5 string contains non-hex symbol: ") << ch << " (" << code << ")";
}

std::string md5ToText(const unsigned char bytes[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

std::string cachedDigest(const DependencyFile& file) {
    std::string digest = file.getMd5OrLink();
    if (digest == "00000000000000000000000000000000") digest.clear();
    return digest;
}
