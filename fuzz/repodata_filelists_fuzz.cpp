// The filelists reader: the input is the filelists file, read after a
// fixed primary file of two packages.
#include "fuzz/repodata_fuzz_common.h"

namespace {
const char* const primary =
    "<metadata xmlns:rpm=\"x\"><package><name>one</name><arch>noarch</arch><version ver=\"1\" rel=\"1\"/>"
    "<checksum type=\"sha256\">id1</checksum><time file=\"1\" build=\"1\"/><size package=\"1\"/>"
    "<location href=\"one.rpm\"/><format/></package><package><name>two</name><arch>noarch</arch>"
    "<version epoch=\"1\" ver=\"2\" rel=\"2\"/><checksum type=\"sha256\">id2</checksum><time file=\"1\" build=\"1\"/>"
    "<size package=\"1\"/><location href=\"two.rpm\"/><format/></package></metadata>";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    repodata_fuzz::write_metadata(primary, std::string(reinterpret_cast<const char*>(data), size));
    repodata_fuzz::guarded([](SourceRepodata& s) { s.getFull(); });
    return 0;
}
