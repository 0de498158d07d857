#ifndef QV_PACKAGES_RPM_ADAPTER_H
#define QV_PACKAGES_RPM_ADAPTER_H

#include <cstdint>
#include <string>
#include <vector>

// A thin layer over the RPM library: the few calls the package readers make
// (configuration, reading one package header, typed tag access, file types),
// in the shape the readers expect whatever the library's own API generation.
namespace rpmadapter {

// Tag numbers and data types as the package header stores them.
enum tag_t : int32_t {
    TAG_NAME = 1000,
    TAG_VERSION = 1001,
    TAG_RELEASE = 1002,
    TAG_EPOCH = 1003,
    TAG_SUMMARY = 1004,
    TAG_BUILDTIME = 1006,
    TAG_ARCH = 1022,
    TAG_FILEMODES = 1030,
    TAG_FILEMD5S = 1035,
    TAG_FILELINKTOS = 1036,
    TAG_PROVIDENAME = 1047,
    TAG_REQUIREFLAGS = 1048,
    TAG_REQUIRENAME = 1049,
    TAG_REQUIREVERSION = 1050,
    TAG_CONFLICTFLAGS = 1053,
    TAG_CONFLICTNAME = 1054,
    TAG_CONFLICTVERSION = 1055,
    TAG_OBSOLETENAME = 1090,
    TAG_PROVIDEFLAGS = 1112,
    TAG_PROVIDEVERSION = 1113,
    TAG_OBSOLETEFLAGS = 1114,
    TAG_OBSOLETEVERSION = 1115,
    TAG_DIRINDEXES = 1116,
    TAG_BASENAMES = 1117,
    TAG_DIRNAMES = 1118
};

// Results of reading a package file, as the library reports them.
enum read_result_t { READ_OK = 0, READ_NOTFOUND = 1, READ_FAIL = 2, READ_NOTTRUSTED = 3, READ_NOKEY = 4 };

// File types of a mode, the numbering the package data uses.
enum file_type_t { FT_PIPE = 1, FT_CDEV = 2, FT_DIR = 4, FT_BDEV = 6, FT_REG = 8, FT_LINK = 10, FT_SOCK = 12 };

// Reads the library's configuration (default files, default target).
// Returns 0 on success, as the library does.
int readConfigFiles();

// The file type of a mode (one of file_type_t, or another value for an
// unknown type).
int whatis(uint16_t mode);

// Writes a line on the library's log at error priority.
void logError(const std::string& text);
// The library's last log message.
std::string lastLogMessage();

// The folder of the database the installed rpm is configured with (its
// macro _dbpath, after reading rpm's configuration); empty when it names
// none.
std::string databaseFolder();

// Compares two version (or release) texts exactly as rpm does (rpmvercmp,
// with its '~' that sorts before anything, even the end, and its '^' that
// sorts after the end but before anything else): <0, 0 or >0.
int versionCompare(const std::string& a, const std::string& b);

// One package header read from a file. Owns the library's transaction set
// and header and releases both when it goes.
class PackageHeader {
public:
    PackageHeader();
    ~PackageHeader();
    PackageHeader(const PackageHeader&) = delete;
    PackageHeader& operator=(const PackageHeader&) = delete;

    // Opens the file and reads its header. Returns false when the file
    // cannot be opened; otherwise true, with the library's result in `result`
    // (READ_OK or READ_NOKEY mean a usable header).
    bool read(const std::string& path, int& result);

    // Typed tag access. Each returns false, leaving the output empty, when
    // the tag is absent or holds another data type. A localised string
    // counts as a string.
    bool getString(int32_t tag, std::string& value) const;
    bool getInt32(int32_t tag, std::vector<int32_t>& values) const;
    bool getInt16(int32_t tag, std::vector<uint16_t>& values) const;
    bool getStringArray(int32_t tag, std::vector<std::string>& values) const;

    // Releases the header and the transaction set now.
    void release();

private:
    void* ts_;
    void* header_;
};

} // namespace rpmadapter

#endif
