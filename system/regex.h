#ifndef QV_SYSTEM_REGEX_H
#define QV_SYSTEM_REGEX_H

#include <string>
#include <vector>

// A POSIX extended regular expression (newline-sensitive), compiled once and
// shared by all copies. Built with `with_subexpr`, it can keep the texts of
// the whole match and of each parenthesised group of the last matchSub.
// A pattern that does not compile throws `error` ("err_bad_regexp").
// Copies of one expression belong to one thread at a time.
class Regexp {
public:
    struct rep;

    Regexp(const char* pattern, bool with_subexpr);
    Regexp(const Regexp& other);
    Regexp& operator=(const Regexp& other);
    ~Regexp();

    // Whether the expression matches anywhere in the text.
    bool match(const char* text) const;
    // The same, keeping the sub-match texts (only with `with_subexpr`).
    bool matchSub(const std::string& text);
    // Text i of the last successful matchSub (0: the whole match).
    std::string getMatch(unsigned index) const;
    // The number of texts a successful matchSub keeps: groups + 1.
    unsigned getNumSubexpr() const;

private:
    void release();

    rep* rep_;
    std::vector<std::string> matches_;
};

// Whether any expression of the list matches the text (stops at the first).
bool matchAny(const std::vector<Regexp>& list, const std::string& text);

#endif
