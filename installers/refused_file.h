#ifndef QV_INSTALLERS_REFUSED_FILE_H
#define QV_INSTALLERS_REFUSED_FILE_H

#include <string>

#include "common/error.h"

// What the package tools' checked reader of the product's repositories
// refused in this run: the first file that did not match what vouches for
// it, as the error that says why. A tool that was refused a file fails with
// a message of its own that names no reason; the installer reports this one
// instead. Safe to use from any thread.
namespace refused_file {

// Keeps `why` unless a refusal is kept already.
void record(const error& why);
// Forgets the refusal.
void clear();
// Throws the kept refusal, with `tool` (what the tool's failure means) as
// its newest line, when there is one.
void check(const std::string& tool);

} // namespace refused_file

#endif
