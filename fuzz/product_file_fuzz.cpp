// The input as the product file named by the root catalogue file.
#include "fuzz/catalogue_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    catalogue_fuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return catalogue_fuzz::run(catalogue_fuzz::Role::product, data, size);
}
