#include "installers/refused_file.h"

#include <memory>
#include <mutex>

namespace {

std::mutex guard;
std::unique_ptr<error> kept;
// Held while the query runs, so that its owner cannot end meanwhile.
std::mutex stall_guard;
const void* stall_owner = nullptr;
std::function<std::string()> stall_query;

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
        why.reset(new error(*kept));
    }
    why->push_back(class_repository, rep_none, sys_stable, supp_maybe) << tool;
    throw *why;
}

std::string stalled() {
    std::lock_guard<std::mutex> lock(stall_guard);
    return stall_query ? stall_query() : std::string();
}

void set_stall_query(const void* owner, std::function<std::string()> query) {
    std::lock_guard<std::mutex> lock(stall_guard);
    if (query) {
        stall_owner = owner;
        stall_query = std::move(query);
    } else if (stall_owner == owner) {
        stall_owner = nullptr;
        stall_query = nullptr;
    }
}

} // namespace refused_file
