#ifndef QV_TESTS_UI_CONSOLE_SCRIPT_H
#define QV_TESTS_UI_CONSOLE_SCRIPT_H

#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "common/error.h"
#include "messages/messages.h"
#include "ui/console/text_dialog.h"

namespace consoletest {

// The console redirected to a scripted operator for the object's lifetime:
// `input` is what the operator types, out() what the console showed.
class Script {
public:
    explicit Script(const std::string& input) : in(input), redirect(in, shown) {}

    std::string out() const { return shown.str(); }
    // The input nothing has read yet.
    std::string rest() {
        in.clear();
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::istringstream in;
    std::ostringstream shown;
    TextDialog::Redirect redirect;
};

inline std::string msg(const char* key) {
    return Messages::get(key);
}

// The message of the `error` a call threw, or "" when it threw none;
// `classification` gets its four values.
inline std::string error_of(const std::function<void()>& call, std::string* classification = nullptr) {
    try {
        call();
    } catch (const error& e) {
        if (classification)
            *classification = std::to_string(e.e_class) + "," + std::to_string(e.e_rep) + "," +
                              std::to_string(e.e_sys) + "," + std::to_string(e.e_supp);
        return e.message();
    }
    return "";
}

// The end-of-input error's message and classification.
inline std::string user_lost() {
    return msg("err_user_lost") + "\n";
}
constexpr const char* user_lost_class = "4,2,1,1";

} // namespace consoletest

#endif
