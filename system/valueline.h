#ifndef QV_SYSTEM_VALUELINE_H
#define QV_SYSTEM_VALUELINE_H

#include <string>
#include <vector>

// The values of one line, separated by white space. A value may be put in
// single quotes (taken literally) or in double quotes (a backslash takes the
// next character literally), so that it can hold white space. A closing
// quote followed directly by anything but white space throws `error`
// ("err_spsepval") quoting the whole line.
class SpaceSeparatedValues : public std::vector<std::string> {
public:
    explicit SpaceSeparatedValues(const std::string& line);
};

#endif
