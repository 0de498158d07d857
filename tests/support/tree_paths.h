#ifndef QV_TESTS_SUPPORT_TREE_PATHS_H
#define QV_TESTS_SUPPORT_TREE_PATHS_H

// Where the trees a test program reads lie: the source tree and its test
// data, the build tree and what the build made in it. The test code names
// them by the macros QV_SOURCE_DIR, QV_TEST_DATA_DIR, ... which stand for
// these; the build writes their values into one small unit of each test
// program (qv_test_paths in cmake/QvLibrary.cmake), so every other unit
// compiles the same wherever the checkout lies and a copy of the tree finds
// it in the compiler cache. A program defines only those it names.
namespace testsupport::tree {

extern const char* const source_dir;
extern const char* const test_data_dir;
extern const char* const build_dir;
extern const char* const sample_source_dir;
extern const char* const sample_work_dir;
extern const char* const sample_headers_tool;
extern const char* const installer_binary;
extern const char* const installer_test_3_10_1;
extern const char* const installer_web_loop;
extern const char* const qzlink_shim;
extern const char* const e2e_golden_dir;

}  // namespace testsupport::tree

#endif
