/*
 * Wraps Boost's POSIX-style regex calls in a value type whose copies share one compiled expression
 * through a reference count. The constructor compiles the pattern; match answers yes or no, while
 * matchSub also stores texts in the object it is called on, where getMatch reads them. The calls
 * that deal with sub-matches throw an internal error unless the expression was built for them.
 */
#include "system/regex.h"

#include <boost/cregex.hpp>

#include "common/error.h"
#include "messages/messages.h"

struct Regexp::rep {
    // A plain int, not atomic, which is why copies must stay on one thread.
    int refs;
    bool with_subexpr;
    boost::regex_tA compiled;

    rep(const char* pattern, bool with_subexpr);
    ~rep() { boost::regfreeA(&compiled); }
    rep(const rep&) = delete;
    rep& operator=(const rep&) = delete;
};

namespace {

boost::format catalogue_format(const char* key) {
    boost::format f(Messages::get(key));
    // A catalogue text with too few or too many placeholders is then formatted as far as it goes
    // instead of throwing.
    f.exceptions(boost::io::no_error_bits);
    return f;
}

error internal(const char* key) {
    error e(class_internal, rep_none, sys_stable, supp_need);
    e << Messages::get(key);
    return e;
}

} // namespace

Regexp::rep::rep(const char* pattern, bool with) : refs(1), with_subexpr(with) {
    int flags = boost::REG_EXTENDED | boost::REG_NEWLINE;
    if (!with) flags |= boost::REG_NOSUB;
    int rc = boost::regcompA(&compiled, pattern, flags);
    if (rc != 0) {
        char explanation[4096];
        boost::regerrorA(rc, &compiled, explanation, sizeof explanation);
        throw error(not_given, rep_none, sys_stable, supp_maybe)
            << (catalogue_format("err_bad_regexp") % pattern % explanation);
    }
}

Regexp::Regexp(const char* pattern, bool with_subexpr) : rep_(nullptr) {
    if (!pattern) throw QV_INTERNAL_ERROR();
    rep_ = new rep(pattern, with_subexpr);
}

// matches_ is not copied: the copy has no texts until its own matchSub succeeds.
Regexp::Regexp(const Regexp& other) : rep_(other.rep_) {
    ++rep_->refs;
}

Regexp& Regexp::operator=(const Regexp& other) {
    // Objects already sharing a rep, self-assignment included, need no change of count.
    if (rep_ != other.rep_) {
        ++other.rep_->refs;
        release();
        rep_ = other.rep_;
    }
    return *this;
}

Regexp::~Regexp() {
    release();
}

void Regexp::release() {
    if (rep_ && --rep_->refs == 0) delete rep_;
    rep_ = nullptr;
}

bool Regexp::match(const char* text) const {
    if (!text) throw internal("err_bad_match_arg");
    int rc = boost::regexecA(&rep_->compiled, text, 0, nullptr, 0);
    if (rc == 0) return true;
    if (static_cast<boost::reg_error_t>(rc) == boost::REG_ESPACE)
        throw error(not_given, rep_none, sys_stable, supp_maybe) << Messages::get("err_regexp_nomem");
    return false;
}

bool Regexp::matchSub(const std::string& text) {
    if (!rep_->with_subexpr) throw internal("err_bad_subexpr2");
    // Cleared first, so after a failed match getMatch throws rather than returning older texts.
    matches_.clear();

    const size_t n = rep_->compiled.re_nsub + 1;
    std::vector<boost::regmatch_t> slots(n);
    // The text up to its first NUL character.
    const char* subject = text.c_str();
    int rc = boost::regexecA(&rep_->compiled, subject, n, slots.data(), 0);
    if (rc == 0) {
        matches_.reserve(n);
        for (const boost::regmatch_t& slot : slots) {
            // A group that took no part or matched nothing still gets an empty entry, so index and
            // group number agree: "(a)(b)?" on "a" keeps "a", "a" and "".
            if (slot.rm_so >= 0 && slot.rm_eo > slot.rm_so)
                matches_.emplace_back(subject + slot.rm_so, static_cast<size_t>(slot.rm_eo - slot.rm_so));
            else
                matches_.emplace_back();
        }
        return true;
    }
    if (static_cast<boost::reg_error_t>(rc) == boost::REG_ESPACE)
        throw error(not_given, rep_none, sys_stable, supp_need) << Messages::get("err_regexp_nomem2");
    return false;
}

std::string Regexp::getMatch(unsigned index) const {
    if (!rep_->with_subexpr) throw internal("err_bad_submatch");
    if (matches_.empty()) throw internal("err_badmatch");
    // An index beyond the last group makes at() throw std::out_of_range.
    return matches_.at(index);
}

unsigned Regexp::getNumSubexpr() const {
    if (!rep_->with_subexpr) throw internal("err_bad_subexpr");
    return static_cast<unsigned>(rep_->compiled.re_nsub + 1);
}

bool matchAny(const std::vector<Regexp>& list, const std::string& text) {
    for (const Regexp& expression : list) {
        if (expression.match(text.c_str())) return true;
    }
    return false;
}
