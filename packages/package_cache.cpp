// The package-cache text format: reading one record (Package::createFromCache)
// and writing one (Package::dumpToCache).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/dependency.h"
#include "packages/dependency_file.h"
#include "packages/package.h"
#include "packages/version.h"
#include "system/digest.h"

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

    // Trims white space at both ends and deletes every "(none)".
    void clean() {
        size_t begin = 0;
        while (begin < length_ && isspace(static_cast<unsigned char>(data_[begin]))) ++begin;
        size_t end = length_;
        while (end > begin && isspace(static_cast<unsigned char>(data_[end - 1]))) --end;
        if (begin > 0) memmove(data_, data_ + begin, end - begin);
        length_ = end - begin;
        data_[length_] = '\0';
        if (length_ >= 6 && memchr(data_, '(', length_) != nullptr) {
            char* hit;
            while ((hit = static_cast<char*>(memmem(data_, length_, "(none)", 6))) != nullptr) {
                size_t tail = length_ - (hit - data_) - 6;
                memmove(hit, hit + 6, tail + 1);
                length_ -= 6;
            }
        }
    }

    char* data() const { return data_; }
    size_t length() const { return length_; }
    std::string text() const { return std::string(data_, length_); }

private:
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

struct SingleTags {
    std::string value[slot_count];
    bool seen[slot_count] = {};
};

} // namespace

Package* Package::createFromCache(FILE* in, int* lineCounter) {
    // Makes the record object from the single tags.
    auto make_record = [](const SingleTags& t) -> Package* {
        std::string name = t.value[slot_N].empty() ? std::string("nameless") : t.value[slot_N];
        if (t.value[slot_V].empty()) {
            Log log(1);
            for (int i = 0; i < slot_count; ++i) {
                bool always = i == slot_F || i == slot_N || i == slot_E || i == slot_V || i == slot_L || i == slot_A;
                if (always || t.seen[i]) log << " '" << slot_tags[i] << "=" << t.value[i] << "'";
            }
            log << std::endl;
            throw cache_error("err_cache_pkgvers");
        }
        std::string version = t.value[slot_V];
        if (!t.value[slot_E].empty()) version = t.value[slot_E] + ":" + version;
        if (!t.value[slot_L].empty()) version += "-" + t.value[slot_L];
        std::string file = t.value[slot_F];
        if (file.empty()) file = "dummy_filename_" + name + "-" + version + ".rpm";

        std::unique_ptr<Package> p(Package::create(name, version, file));
        p->setArch(t.value[slot_A].empty() ? std::string("all") : t.value[slot_A]);
        if (!t.value[slot_f].empty()) p->fileTime_ = static_cast<int32_t>(str_to_int(t.value[slot_f]));
        if (!t.value[slot_B].empty()) p->buildTime_ = static_cast<int32_t>(str_to_int(t.value[slot_B]));
        if (!t.value[slot_s].empty()) p->setSize(t.value[slot_s]);
        if (!t.value[slot_M].empty()) p->setMD5(t.value[slot_M].c_str());
        return p.release();
    };

    LineBuffer line;
    SingleTags tags;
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
                tags.value[slot] = value;
                tags.seen[slot] = true;
                continue;
            }
            switch (tag) {
            case 'R':
                if (!record) record.reset(make_record(tags));
                record->addRequire(value);
                continue;
            case 'C':
                if (!record) record.reset(make_record(tags));
                record->addConflict(value);
                continue;
            case 'O':
                if (!record) record.reset(make_record(tags));
                record->addObsolete(value);
                continue;
            case 'X':
                if (!record) record.reset(make_record(tags));
                return record.release();
            case 'P': {
                if (!record) record.reset(make_record(tags));
                std::string text = value;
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
                Dependency* provide;
                if (!mode.empty() || !digest.empty()) {
                    int m = mode.empty() ? 0 : static_cast<int>(str_to_int(mode));
                    provide = new DependencyFile(text, m, digest, record.get());
                } else {
                    provide = new DependencyLogical(text, record.get());
                }
                record->addProvideDependency(provide);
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

void Package::dumpToCache(FILE* out, const char* fileName) const {
    const std::string& own_file = fileName_;
    if (getName().empty() || own_file.empty()) {
        Log(0) << "Cant dump package if name or filename is empty(name=" << getName() << " filename=" << own_file
               << std::endl;
        return;
    }
    if (getType() == 'n') {
        Log(0) << "skip dump package of no type\n";
        return;
    }
    fprintf(out, "F:%s\n", fileName ? fileName : own_file.c_str());
    fprintf(out, "N:%s\n", getName().c_str());
    const Version* v = getVersion();
    if (v->hasEpoch) fprintf(out, "E:%ld\n", static_cast<long>(v->epoch));
    fprintf(out, "V:%s\n", v->version.c_str());
    fprintf(out, "L:%s\n", v->release.c_str());
    fprintf(out, "A:%s\n", getArch().c_str());
    fprintf(out, "f:%ld\n", static_cast<long>(getFileTime()));
    fprintf(out, "s:%ld\n", static_cast<long>(getSize()));
    fprintf(out, "B:%lu\n", static_cast<unsigned long>(static_cast<uint32_t>(getBuildTime())));
    fprintf(out, "M:%s\n", getMD5String().c_str());

    std::ostringstream text;
    auto printed = [&text](const Dependency* d) {
        text.str(std::string());
        d->print(text);
        return text.str();
    };
    for (unsigned i = 0; const Dependency* d = getRequire(i); ++i) fprintf(out, "R:%s\n", printed(d).c_str());
    for (unsigned i = 0; const Dependency* d = getProvide(i); ++i) {
        fprintf(out, "P:%s\n", printed(d).c_str());
        if (const DependencyFile* file = dynamic_cast<const DependencyFile*>(d)) {
            fprintf(out, "m:%d\n", file->mode);
            std::string digest = file->getMd5OrLink();
            if (digest == "00000000000000000000000000000000")
                fprintf(out, "5:\n");
            else
                fprintf(out, "5:%s\n", digest.c_str());
        }
    }
    for (unsigned i = 0; const Dependency* d = getConflict(i); ++i) fprintf(out, "C:%s\n", printed(d).c_str());
    for (unsigned i = 0; const Dependency* d = getObsolete(i); ++i) fprintf(out, "O:%s\n", printed(d).c_str());
    fprintf(out, "X:\n");
    fflush(out);
}
