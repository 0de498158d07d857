#ifndef QV_UI_CONSOLE_TEXT_DIALOG_H
#define QV_UI_CONSOLE_TEXT_DIALOG_H

#include <climits>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"

// The console toolkit of the wizard's dialogs: the page header, the command
// reader, messages, passwords and typed prompts. It writes to the console's
// output, which is flushed before every read, and reads its input line by
// line. The console is the standard input and output unless redirected.
// The toolkit keeps no state between calls; an answer that is refused is
// asked again, end of input throws the "err_user_lost" error.
// Whether the header clears the screen is the options' noClear
// (--no-clear, rc key CLEAR_SCREEN).
class TextDialog {
public:
    // One wizard command: a letter (upper-cased) or a number.
    struct command_t {
        enum kind_t : std::int32_t { letter_kind = 0, number_kind = 1 };

        std::int32_t kind;
        std::int32_t number;  // 0 for a letter
        char letter;          // 0 for a number

        // Whether this is the letter `wanted` (letters are read upper-case).
        bool is(char wanted) const { return kind == letter_kind && letter == wanted; }
    };

    // askInteger without a default.
    static constexpr std::int32_t no_integer_default = INT32_MIN;
    // askItem without a default.
    static constexpr std::int32_t no_item_default = -1;

    // Clears the screen (or writes five line ends with noClear) and writes
    // the title over a rule of '='.
    static void showHeader(const std::string& title);

    // Reads one command; an empty line gives `default_key`. A word or a
    // number out of range is refused and read again. A pending termination
    // request stops the run.
    static command_t readCommand(char default_key);

    // Shows the text (and logs it as a warning), then waits for one
    // character; returns it.
    static int showMessage(const std::string& text);

    // The moves every wizard page reads the same way: N goes on when
    // `mayGoOn()` allows it, `back` (P, or L on the packages page) returns
    // to the previous page, Q quits; any other command is told it is not
    // listed. Returns the dialog result, or page_stays to show the page
    // again.
    static constexpr int page_stays = 0;
    static int pageMove(const command_t& command, char back, const std::function<bool()>& mayGoOn);

    // One line read without echo when the input is a terminal.
    static std::string readPassword();
    // A password typed twice; an empty entry keeps a non-empty default
    // (shown as stars) and is never accepted otherwise.
    static std::string readNewPassword(const std::string& prompt, const std::string& default_value);

    // The typed prompts: the prompt with the default in brackets, then one
    // line; an empty line gives the default, a refused line is asked again.
    static std::string askString(const std::string& prompt, const std::string& default_value);
    static std::string askUrl(const std::string& prompt, const std::string& default_value);
    static std::string askFile(const std::string& prompt, const std::string& default_value, bool must_exist);
    static std::string askHostname(const std::string& prompt, const std::string& default_value);
    static std::string askDomain(const std::string& prompt, const std::string& default_value);
    static std::string askEmail(const std::string& prompt, const std::string& default_value);
    static std::int32_t askInteger(const std::string& prompt, std::int32_t default_value);
    static float askFloat(const std::string& prompt, float default_value);
    // The index (from 0) of the item chosen from a numbered list; with
    // fewer than two items 0 at once.
    static std::int32_t askItem(const std::string& title, const std::vector<std::string>& items,
                                std::int32_t default_index);

    // The error of a console whose input ended.
    static error userLost();

    // The console's streams.
    static std::istream& input();
    static std::ostream& output();

    // Redirects the console to other streams for the object's lifetime
    // (a scripted operator); the previous ones come back afterwards.
    class Redirect {
    public:
        Redirect(std::istream& in, std::ostream& out);
        ~Redirect();
        Redirect(const Redirect&) = delete;
        Redirect& operator=(const Redirect&) = delete;

    private:
        std::istream* saved_in;
        std::ostream* saved_out;
    };
};

#endif
