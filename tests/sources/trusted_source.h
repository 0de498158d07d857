// For tests of what runs code from the update source as root: the run's
// source is a local directory that only root may change, so its code may
// run. The trust is forgotten again when the object goes.
#ifndef QV_TESTS_SOURCES_TRUSTED_SOURCE_H
#define QV_TESTS_SOURCES_TRUSTED_SOURCE_H

#include <memory>

#include <gtest/gtest.h>

#include "sources/source_trust.h"
#include "tests/support/test_support.h"

class TrustedSource {
public:
    TrustedSource() { SourceTrust::establish(SourceUrl(dir_.path() + "/"), dir_.path()); }
    ~TrustedSource() { SourceTrust::forget(); }
    TrustedSource(const TrustedSource&) = delete;
    TrustedSource& operator=(const TrustedSource&) = delete;

private:
    testsupport::TempDir dir_;
};

// The same for a whole test program whose tests run such code without
// reading a source: registered once, from a static initialiser.
class TrustedSourceEnvironment : public ::testing::Environment {
public:
    void SetUp() override { source_.reset(new TrustedSource()); }
    void TearDown() override { source_.reset(); }

    static bool add() {
        ::testing::AddGlobalTestEnvironment(new TrustedSourceEnvironment());
        return true;
    }

private:
    std::unique_ptr<TrustedSource> source_;
};

#endif
