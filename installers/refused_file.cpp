/*
 * Keeps one error for the whole process behind a mutex: record fills the empty slot, clear empties
 * it, and check throws from it without emptying it.
 */
#include "installers/refused_file.h"

#include <memory>
#include <mutex>

namespace {

std::mutex guard;
std::unique_ptr<error> kept;

} // namespace

namespace refused_file {

void record(const error& why) {
    std::lock_guard<std::mutex> lock(guard);
    if (!kept) kept.reset(new error(why));
}

void clear() {
    std::lock_guard<std::mutex> lock(guard);
    kept.reset();
}

void check(const std::string& tool) {
    std::unique_ptr<error> why;
    {
        std::lock_guard<std::mutex> lock(guard);
        if (!kept) return;
        // The tool's line goes onto a copy, so a second check does not carry it twice.
        why.reset(new error(*kept));
    }
    why->push_back(class_repository, rep_none, sys_stable, supp_maybe) << tool;
    throw *why;
}

} // namespace refused_file
