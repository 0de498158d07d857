// The package-cache text format: reading one record (Package::createFromCache)
// and writing one (Package::dumpToCache).

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <unistd.h>

#include <boost/format.hpp>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/dependency.h"
#include "packages/dependency_file.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "packages/package_arena.h"
#include "packages/version.h"
#include "system/digest.h"
#include "system/utils.h"

namespace {

// A line buffer that grows to hold lines of any length.
class LineBuffer {
public:
    LineBuffer() : data_(nullptr), capacity_(0), length_(0) {}
    ~LineBuffer() { free(data_); }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    // Reads the next line without its line feed; false at the end of the file.
    bool read(FILE* f) {
        ssize_t n = getline(&data_, &capacity_, f);
        if (n < 0) return false;
        length_ = static_cast<size_t>(n);
        if (length_ > 0 && data_[length_ - 1] == '\n') data_[--length_] = '\0';
        return true;
    }

    // Trims white space at both ends. "(none)" (what query tools print for
    // an absent value) stands for nothing only as a whole value, or as the
    // whole line: inside a value it is part of the text, so that a name
    // such as "openssl(none)" cannot come back as another package's.
    void clean() {
        size_t begin = 0;
        while (begin < length_ && isspace(static_cast<unsigned char>(data_[begin]))) ++begin;
        size_t end = length_;
        while (end > begin && isspace(static_cast<unsigned char>(data_[end - 1]))) --end;
        if (begin > 0) memmove(data_, data_ + begin, end - begin);
        length_ = end - begin;
        data_[length_] = '\0';
        if (length_ == 6 && memcmp(data_, "(none)", 6) == 0) {
            truncate(0);
        } else if (length_ >= 8 && data_[1] == ':' && memcmp(data_ + length_ - 6, "(none)", 6) == 0) {
            size_t v = 2;
            while (v < length_ && isspace(static_cast<unsigned char>(data_[v]))) ++v;
            if (length_ - v == 6) truncate(2);
        }
    }

    char* data() const { return data_; }
    size_t length() const { return length_; }
    std::string text() const { return std::string(data_, length_); }

private:
    void truncate(size_t length) {
        length_ = length;
        data_[length_] = '\0';
    }

    char* data_;
    size_t capacity_;
    size_t length_;
};

error cache_error(const char* key) {
    error e(1, 1, 1, 3);
    e << Messages::get(key);
    return e;
}

// Checks a cleaned line's shape and returns where its value starts.
const char* field_value(const LineBuffer& line) {
    if (line.length() < 2) throw cache_error("err_cache_shortline");
    if (line.data()[1] != ':') throw cache_error("err_cache_semicolon");
    const char* v = line.data() + 2;
    while (*v && isspace(static_cast<unsigned char>(*v))) ++v;
    return v;
}

// Slots of the single tags, in the order of their tag characters.
enum single_slot { slot_A, slot_B, slot_E, slot_F, slot_L, slot_M, slot_N, slot_S, slot_V, slot_f, slot_s, slot_count };
const char slot_tags[slot_count] = {'A', 'B', 'E', 'F', 'L', 'M', 'N', 'S', 'V', 'f', 's'};

int single_slot_of(char tag) {
    switch (tag) {
    case 'A': return slot_A;
    case 'B': return slot_B;
    case 'E': return slot_E;
    case 'F': return slot_F;
    case 'L': return slot_L;
    case 'M': return slot_M;
    case 'N': return slot_N;
    case 'S': return slot_S;
    case 'V': return slot_V;
    case 'f': return slot_f;
    case 's': return slot_s;
    default: return -1;
    }
}

// The single tags of the record being read. The texts keep their capacity
// from record to record.
struct SingleTags {
    std::string value[slot_count];
    bool seen[slot_count] = {};

    void clear() {
        for (int i = 0; i < slot_count; ++i) {
            value[i].clear();
            seen[i] = false;
        }
    }
};

// A plain decimal number of up to ten digits that fits 32 unsigned bits.
bool plain_unsigned32(const std::string& text, uint32_t& value) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > UINT32_MAX) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// An epoch in either written form: unsigned, or the signed 32-bit form the
// record writer uses for epochs above 2^31-1 (3000000000 is written as
// -1294967296).
bool plain_epoch32(const std::string& text, uint32_t& value) {
    if (plain_unsigned32(text, value)) return true;
    uint32_t magnitude;
    if (text.size() < 2 || text[0] != '-' || !plain_unsigned32(text.substr(1), magnitude)) return false;
    if (magnitude == 0 || magnitude > 0x80000000u) return false;
    value = static_cast<uint32_t>(0x100000000ull - magnitude);
    return true;
}

// A 32-bit time in either written form: signed, as the record writer
// writes it, or unsigned above 2^31-1, as query tools print times after
// January 2038. Anything else goes through str_to_int and its errors.
int32_t read_time32(const std::string& text) {
    uint32_t value;
    if (plain_unsigned32(text, value)) return static_cast<int32_t>(value);
    return static_cast<int32_t>(str_to_int(text));
}

// Reads one record; the lines and tags are the calling thread's, reused
// from record to record.
struct Reader {
    LineBuffer line;
    SingleTags tags;
};

Reader& reader() {
    static thread_local Reader instance;
    return instance;
}

// A record of class P with a version of class V made from its fields; with
// an arena both come from its blocks.
template <typename P, typename V>
P* made(PackageArena* arena, const std::string& name, uint32_t epoch, bool withEpoch, const std::string& version,
        const std::string& release) {
    std::unique_ptr<V> v(arena ? new (*arena) V(epoch, withEpoch, version, release)
                               : new V(epoch, withEpoch, version, release));
    P* p = arena ? new (*arena) P(name, v.get()) : new P(name, v.get());
    v.release();
    return p;
}

} // namespace

Package* Package::createFromCache(FILE* in, int* lineCounter, PackageArena* arena) {
    // Makes the record object from the single tags.
    auto make_record = [](const SingleTags& t, PackageArena* arena) -> Package* {
        const std::string& given_name = t.value[slot_N];
        const std::string name = given_name.empty() ? std::string("nameless") : given_name;
        const std::string& E = t.value[slot_E];
        const std::string& V = t.value[slot_V];
        const std::string& L = t.value[slot_L];
        // A version text may be empty when an epoch is given ("2:" is written
        // as E:2 and an empty V).
        if (V.empty() && E.empty()) {
            Log log(1);
            for (int i = 0; i < slot_count; ++i) {
                bool always = i == slot_F || i == slot_N || i == slot_E || i == slot_V || i == slot_L || i == slot_A;
                if (always || t.seen[i]) log << " '" << slot_tags[i] << "=" << t.value[i] << "'";
            }
            log << std::endl;
            throw cache_error("err_cache_pkgvers");
        }

        // With an L line the V value is the version alone, even when it holds a
        // '-' (a version text that ended in '-' is written so); without one
        // (dpkg's query prints the whole version in V) it is read as a version
        // text of its own.
        const bool vHasDash = V.find('-') != std::string::npos;
        const bool keepV = t.seen[slot_L] && L.empty() && vHasDash;

        // The fields go straight into the version when the text would be read
        // back into exactly them: a plain epoch (up to 2^32-1, the form query
        // tools print for large epochs), no colon in V without an epoch, and no
        // '-' that the text's last-'-' split would find elsewhere.
        uint32_t epoch = 0;
        const bool plainEpoch = plain_epoch32(E, epoch);
        const bool direct = (E.empty() || plainEpoch) && (!E.empty() || V.find(':') == std::string::npos) &&
                            (!vHasDash || t.seen[slot_L]) && L.find('-') == std::string::npos;

        std::string text;  // the version text, when it is needed
        auto version_text = [&]() -> const std::string& {
            if (text.empty()) {
                if (plainEpoch)
                    text = std::to_string(epoch) + ":";
                else if (!E.empty())
                    text = E + ":";
                text += V;
                if (!L.empty())
                    text += "-" + L;
                else if (keepV)
                    text += "-";
            }
            return text;
        };

        std::string file = t.value[slot_F];
        if (file.empty()) file = "dummy_filename_" + name + "-" + version_text() + ".rpm";

        std::unique_ptr<Package> p;
        if (!direct) {
            p.reset(Package::create(name, version_text(), file));
        } else {
            const bool withEpoch = !E.empty();
            if (ends_with(file, ".rpm")) {
                p.reset(made<RPMPackage, Version>(arena, name, epoch, withEpoch, V, L));
            } else if (ends_with(file, ".deb")) {
                p.reset(made<DebPackage, DebVersion>(arena, name, epoch, withEpoch, V, L));
            } else if (ends_with(file, ".sh")) {
                p.reset(made<StdPackage, Version>(arena, name, epoch, withEpoch, V, L));
            } else {
                throw error() << "Unable to create package object from file " << file;
            }
            p->setFileName(file);
        }
        p->setArena(arena);
        p->setArch(t.value[slot_A].empty() ? std::string("all") : t.value[slot_A]);
        if (!t.value[slot_f].empty()) p->fileTime_ = read_time32(t.value[slot_f]);
        if (!t.value[slot_B].empty()) p->buildTime_ = read_time32(t.value[slot_B]);
        if (!t.value[slot_s].empty()) p->setSize(t.value[slot_s]);
        if (!t.value[slot_M].empty()) p->setMD5(t.value[slot_M].c_str());
        return p.release();
    };
    // Dependencies of the record: with an arena, logical ones share their
    // versions through it.
    auto add_dependency = [](Package* p, DependencyList& list, const char* text, std::size_t length) {
        if (length == 0) return;
        if (!p->arena_ || text[0] == '/') {
            list.push_back(p->createDependency(std::string(text, length)));
            return;
        }
        std::unique_ptr<Dependency> d(new (*p->arena_) DependencyLogical(text, length, *p->arena_, p));
        list.push_back(d.get());
        d.release();
    };
    Reader& r = reader();
    LineBuffer& line = r.line;
    SingleTags& tags = r.tags;
    tags.clear();
    std::unique_ptr<Package> record;

    for (;;) {
        if (!line.read(in)) {
            Log(1) << "createFromCache(): package must terminated with 'X' " << std::endl;
            throw cache_error("err_cache_unexpend");
        }
        ++*lineCounter;
        try {
            line.clean();
            if (line.length() > 0 && line.data()[0] == '#') continue;
            const char* value = field_value(line);
            const std::size_t length = line.length() - static_cast<std::size_t>(value - line.data());
            const char tag = line.data()[0];
            int slot = single_slot_of(tag);
            if (slot >= 0) {
                if (record) {
                    Log(1) << "Invalid cache format: multi-occured fields mixed with single-occured fields" << std::endl;
                    Log(2) << "Error in Package::createFromCache: input line  " << *lineCounter << ":" << line.text() << std::endl;
                    throw cache_error("err_cache_descend");
                }
                if (!tags.value[slot].empty()) {
                    Log(1) << "Invalid cache format: tag '" << tag << "' occured twice," << " second in '"
                           << line.text() << "'" << std::endl;
                    throw cache_error("err_cache_multitag");
                }
                tags.value[slot].assign(value, length);
                tags.seen[slot] = true;
                continue;
            }
            switch (tag) {
            case 'R':
                if (!record) record.reset(make_record(tags, arena));
                if (Dependency::isRpmlib(value)) continue;
                add_dependency(record.get(), record->requires_, value, length);
                continue;
            case 'C':
                if (!record) record.reset(make_record(tags, arena));
                add_dependency(record.get(), record->conflicts_, value, length);
                continue;
            case 'O':
                if (!record) record.reset(make_record(tags, arena));
                add_dependency(record.get(), record->obsoletes_, value, length);
                continue;
            case 'X':
                if (!record) record.reset(make_record(tags, arena));
                if (arena) {
                    record->requires_.settle(*arena);
                    record->provides_.settle(*arena);
                    record->conflicts_.settle(*arena);
                    record->obsoletes_.settle(*arena);
                }
                return record.release();
            case 'P': {
                if (!record) record.reset(make_record(tags, arena));
                std::string text(value, length);
                std::string mode, digest;
                for (;;) {
                    int c = getc(in);
                    if (c == EOF) throw cache_error("err_cache_descend");
                    ungetc(c, in);
                    if (c != 'm' && c != '5') break;
                    if (!line.read(in)) throw cache_error("err_cache_descend");
                    ++*lineCounter;
                    line.clean();
                    const char* v = field_value(line);
                    (c == 'm' ? mode : digest) = v;
                }
                std::unique_ptr<Dependency> provide;
                if (!mode.empty() || !digest.empty()) {
                    int m = mode.empty() ? 0 : static_cast<int>(str_to_int(mode));
                    provide.reset(new DependencyFile(text, m, digest, record.get()));
                } else if (arena && !text.empty()) {
                    provide.reset(new (*arena) DependencyLogical(text.data(), text.size(), *arena, record.get()));
                } else {
                    provide.reset(new DependencyLogical(text, record.get()));
                }
                record->addProvideDependency(provide.get());
                provide.release();
                continue;
            }
            default:
                Log(0) << "Warning: unknow tag in cache, whole line is: " << line.text() << "'" << std::endl;
                continue;
            }
        } catch (error& e) {
            e.push_back() << "Error in Package::createFromCache: input line  " << *lineCounter << ": " << line.text();
            throw;
        }
    }
}

namespace {

// A value the reader would not give back as it is: a control character (a
// line break would end the line and start a forged field), or the whole
// value "(none)", which stands for nothing.
bool unwritable(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return length == 6 && std::memcmp(text, "(none)", 6) == 0;
}

// A text for the log with control characters shown as \xNN.
std::string loggable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The file behind a stream, for messages.
std::string stream_name(FILE* out) {
    int fd = fileno(out);
    if (fd < 0) return "(stream)";
    char link[64], target[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0) return "(descriptor " + std::to_string(fd) + ")";
    return std::string(target, static_cast<std::size_t>(n));
}

} // namespace

namespace {

bool same_dependencies(const Package& a, const Package& b, Dependency* (Package::*get)(unsigned) const,
                       bool withFileFacts = false) {
    for (unsigned i = 0;; ++i) {
        const Dependency* x = (a.*get)(i);
        const Dependency* y = (b.*get)(i);
        if (!x || !y) return !x && !y;
        if (!x->equals(y) || !y->equals(x)) return false;
        // A provided file carries its mode and digest (or link target) too.
        if (!withFileFacts) continue;
        const DependencyFile* fx = dynamic_cast<const DependencyFile*>(x);
        const DependencyFile* fy = dynamic_cast<const DependencyFile*>(y);
        if (!fx != !fy) return false;
        if (fx && (fx->mode != fy->mode || cachedDigest(*fx) != cachedDigest(*fy))) return false;
    }
}

} // namespace

// An empty architecture is written empty and read as the reader's default
// ("all"), which is what every load makes of it.
bool Package::readsBackAs(const std::string& record, const std::string& file) const {
    FILE* in = fmemopen(const_cast<char*>(record.data()), record.size(), "r");
    if (!in) return false;
    std::unique_ptr<Package> back;
    int lines = 0;
    try {
        back.reset(Package::createFromCache(in, &lines));
    } catch (const error&) {
        fclose(in);
        return false;
    }
    fclose(in);
    if (!back) return false;
    const Version* a = getVersion();
    const Version* b = back->getVersion();
    return back->getName() == getName() && a->hasEpoch == b->hasEpoch && (!a->hasEpoch || a->epoch == b->epoch) &&
           a->version == b->version && a->release == b->release && back->fileName_ == file &&
           (back->getArch() == getArch() || (getArch().empty() && (back->getArch().str() == "all" || back->getArch().str() == "noarch"))) && back->getFileTime() == getFileTime() && back->getSize() == getSize() &&
           back->getBuildTime() == getBuildTime() && back->getMD5String() == getMD5String() &&
           same_dependencies(*this, *back, &Package::getRequire) && same_dependencies(*this, *back, &Package::getProvide, true) &&
           same_dependencies(*this, *back, &Package::getConflict) &&
           same_dependencies(*this, *back, &Package::getObsolete);
}

void Package::dumpToCache(FILE* out, const char* fileName) const {
    const std::string& own_file = fileName_;
    if (getName().empty() || own_file.empty()) {
        Log(0) << "Cant dump package if name or filename is empty(name=" << loggable(getName().str())
               << " filename=" << loggable(own_file) << std::endl;
        return;
    }
    if (getType() == 'n') {
        Log(0) << "skip dump package of no type\n";
        return;
    }

    // The whole record is made first, so that a refused value leaves
    // nothing written.
    std::string record;
    bool refused = false;
    auto field = [&record, &refused](char tag, const char* value, std::size_t length) {
        if (unwritable(value, length)) refused = true;
        record += tag;
        record += ':';
        record.append(value, length);
        record += '\n';
    };
    auto text_field = [&field](char tag, const std::string& value) { field(tag, value.data(), value.size()); };
    auto number_field = [&record](char tag, long value) {
        record += tag;
        record += ':';
        record += std::to_string(value);
        record += '\n';
    };

    const std::string file = fileName ? std::string(fileName) : own_file;
    // The reader makes records only of these file names.
    if (!file.empty() && !ends_with(file, ".rpm") && !ends_with(file, ".deb") && !ends_with(file, ".sh")) refused = true;
    text_field('F', file);
    text_field('N', getName().str());
    const Version* v = getVersion();
    // Epochs and build times are written as signed 32-bit numbers, the form
    // the reader (and str_to_int) takes back for every 32-bit value.
    if (v->hasEpoch) number_field('E', static_cast<int32_t>(v->epoch));
    if (v->version.empty() && !v->hasEpoch) refused = true;  // would read back as no version
    text_field('V', v->version);
    text_field('L', v->release);
    if (v->release.find('-') != std::string::npos) refused = true;  // the split would move it
    text_field('A', getArch().str());
    number_field('f', getFileTime());
    number_field('s', getSize());
    number_field('B', getBuildTime());
    text_field('M', getMD5String());

    std::ostringstream text;
    auto printed = [&text, &refused](const Dependency* d) {
        // An empty dependency version prints as the marker "no_versioning_data",
        // which would read back as another version.
        if (const DependencyLogical* l = dynamic_cast<const DependencyLogical*>(d))
            if (l->version.get() && l->version.get()->version.empty()) refused = true;
        text.str(std::string());
        d->print(text);
        return text.str();
    };
    for (unsigned i = 0; const Dependency* d = getRequire(i); ++i) text_field('R', printed(d));
    for (unsigned i = 0; const Dependency* d = getProvide(i); ++i) {
        text_field('P', printed(d));
        if (const DependencyFile* file = dynamic_cast<const DependencyFile*>(d)) {
            number_field('m', file->mode);
            text_field('5', cachedDigest(*file));
        }
    }
    for (unsigned i = 0; const Dependency* d = getConflict(i); ++i) text_field('C', printed(d));
    for (unsigned i = 0; const Dependency* d = getObsolete(i); ++i) text_field('O', printed(d));
    record += "X:\n";

    // Whatever is written must read back as this record: values with odd
    // blanks, versions the text split would move, dependencies that print
    // into another one are refused instead of changing on the next load.
    if (!refused && !readsBackAs(record, file)) refused = true;

    if (refused) {
        std::ostringstream name;
        print(name);
        Log(0) << "Cant dump package " << loggable(name.str())
               << ": a value holds a control character or reads back otherwise" << std::endl;
        return;
    }

    errno = 0;
    const bool written = fwrite(record.data(), 1, record.size(), out) == record.size();
    if (!written || fflush(out) != 0 || ferror(out)) {
        const int code = errno ? errno : EIO;
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << boost::format(Messages::get("err_filewrite2")) % stream_name(out) % strerror(code);
    }
}
