// An XML document loaded through the XML helpers; every element is read
// with the getters, and every `package` element becomes a record that must
// survive the package-cache round trip.

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/tinybind.h"
#include "fuzz/fuzz_support.h"
#include "packages/package.h"

namespace {
std::string document_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    document_file = fuzz::scratch_dir() + "/document.xml";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::write_file(document_file, data, size);
    try {
        tinybind::Document doc(document_file);
        tinybind::Element root = doc.root("");
        // Walks the tree without recursion, so a deep document costs no stack here.
        std::vector<TiXmlElement*> todo{root.get()};
        unsigned seen = 0;
        while (!todo.empty() && seen < 10000) {
            tinybind::Element e(todo.back());
            todo.pop_back();
            ++seen;
            tinybind::getElementName(e);
            tinybind::getAttribute(e, "name");
            try {
                tinybind::getElementText(e, true);
            } catch (const tinybind::err&) {
            }
            if (e->ValueStr() == "package") {
                try {
                    std::unique_ptr<Package> p(Package::createFromXml(e.get()));
                    fuzz::check_cache_round_trip(*p);
                } catch (const error&) {
                }
            }
            for (tinybind::ChildIterator it = tinybind::children(e, ""); it != tinybind::ChildIterator(); ++it)
                todo.push_back((*it).get());
        }
    } catch (const tinybind::err&) {
    }
    fuzz::clear_log();
    return 0;
}
