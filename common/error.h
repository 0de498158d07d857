#ifndef QV_COMMON_ERROR_H
#define QV_COMMON_ERROR_H

#include <deque>
#include <set>
#include <sstream>
#include <string>

#include <boost/format.hpp>

// Classification of a failure. 0 always means "not given".
enum error_class {
    not_given = 0,
    class_repository = 1,
    class_user = 2,
    class_internal = 3,
    class_system = 4,
    class_dependencies = 5,
    class_packages = 6
};
enum retry_advice { rep_none = 1, rep_again = 2 };
enum system_state { sys_stable = 1, sys_unsure = 2, sys_broken = 3 };
enum support_need { supp_none = 1, supp_maybe = 2, supp_need = 3 };

// The build revision printed in internal errors.
#define QV_BUILD_REVISION 300417

// The one exception type of the installer: the operator-facing message lines
// (newest context last in `lines`, first in `message()`) and the four
// classification values. The first thrower's classification wins.
class error {
public:
    // flag_source_failed: the update source did not give what the step
    // needed (away, refusing, without the file); trying again once it
    // answers may mend it.
    enum { flag_no_log = 0, flag_source_failed = 1 };

    std::deque<std::string> lines;
    int e_class;
    int e_rep;
    int e_sys;
    int e_supp;
    std::set<int> flags;

    explicit error(int e_class = 0, int e_rep = 0, int e_sys = 0, int e_supp = 0);
    virtual ~error();

    error& push_back(int e_class = 0, int e_rep = 0, int e_sys = 0, int e_supp = 0);
    error& push_front(int e_class = 0, int e_rep = 0, int e_sys = 0, int e_supp = 0);

    std::string message() const;
    std::string report() const;
    const char* class_name() const;

    // Appends text to the last line.
    error& append(const std::string& text) {
        lines.back() += text;
        return *this;
    }

private:
    void fill(int c, int r, int s, int p);
};

// Every insertion is rendered through a fresh string stream with default
// formatting and appended to the last line.
template <typename T>
error& operator<<(error& e, const T& value) {
    std::ostringstream out;
    out << value;
    return e.append(out.str());
}
template <typename T>
error&& operator<<(error&& e, const T& value) {
    std::ostringstream out;
    out << value;
    e.append(out.str());
    return std::move(e);
}

// Whether this run has begun to change the system's packages (a package
// tool or a bootstrapper action ran and may have changed something). Until
// it has, a report leaves out the line on the system's state ("Not all
// packages were installed." and the like): nothing was touched. Off at the
// start of the process.
void set_packages_touched(bool touched);
bool packages_touched();

// An internal error (a state that must not occur), naming the place.
error internal_error(const char* file, int line);
#define QV_INTERNAL_ERROR() ::internal_error(__FILE__, __LINE__)

#endif
