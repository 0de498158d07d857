/*
 * Builds an error from lines of text and four flags, where 0 means not yet set. Callers can add
 * lines and flags to an existing error, and message() and report() turn the result into text.
 * Whether packages were touched is kept in one atomic value for the whole process, which report()
 * consults.
 */
#include "common/error.h"
#include "common/error_flags.h"

#include <atomic>

#include "messages/messages.h"

error::error(int c, int r, int s, int p) : lines(1), e_class(c), e_rep(r), e_sys(s), e_supp(p) {}

error::~error() = default;

void error::fill(int c, int r, int s, int p) {
    // A flag once set stays, so the code that raised the error outranks later callers; error(0, 0,
    // 0, 0) leaves all four to them.
    if (e_class == 0) e_class = c;
    if (e_rep == 0) e_rep = r;
    if (e_sys == 0) e_sys = s;
    if (e_supp == 0) e_supp = p;
}

error& error::push_back(int c, int r, int s, int p) {
    lines.emplace_back();
    fill(c, r, s, p);
    return *this;
}

error& error::push_front(int c, int r, int s, int p) {
    lines.emplace_front();
    fill(c, r, s, p);
    return *this;
}

std::string error::message() const {
    std::string text;
    // Runs backwards: lines added with push_back come out first, those added with push_front last.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        text += *it;
        text += '\n';
    }
    return text;
}

namespace {

std::atomic<bool> touched{false};

} // namespace

void set_packages_touched(bool value) { touched = value; }

bool packages_touched() { return touched; }

std::string error::report() const {
    std::string text = message();
    if (e_class == class_user) return text;

    static const char* const sys_keys[] = {"error_sys_stable", "error_sys_unsure", "error_sys_broken"};
    static const char* const supp_keys[] = {"error_supp_none", "error_supp_maybe", "error_supp_need"};
    // No newline goes before this text because message() already ends with one. The range test
    // keeps the index inside the table.
    if (e_sys >= 1 && e_sys <= 3 && packages_touched()) text += Messages::get(sys_keys[e_sys - 1]);
    if (flags.count(error_flags::own_remedy)) return text;
    if (e_rep == rep_again) text += "\n" + Messages::get("error_rep_again");
    if (e_supp >= 1 && e_supp <= 3) text += "\n" + Messages::get(supp_keys[e_supp - 1]);
    return text;
}

const char* error::class_name() const {
    switch (e_class) {
    case class_repository: return "repository";
    case class_user: return "user";
    case class_internal: return "internal";
    case class_system: return "system";
    case class_dependencies: return "dependencies";
    case class_packages: return "packages";
    default: return "e_class broken";
    }
}

error internal_error(const char* file, int line) {
    error e(class_internal, rep_none, sys_stable, supp_need);
    // The name is cut after its last slash: "a/b.cpp" becomes "b.cpp", while "SourceManager" is
    // kept whole.
    const char* slash = file;
    for (const char* p = file; *p; ++p)
        if (*p == '/') slash = p + 1;
    e << "An internal error occured in velocamp, rev." << QV_BUILD_REVISION << ' ' << slash << ", line " << line
      << ".";
    return e;
}
