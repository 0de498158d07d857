#ifndef QV_SYSTEM_UTILS_H
#define QV_SYSTEM_UTILS_H

#include <string>

// Small shared helpers: pauses, environment variables, trimming and case,
// version texts, quoting for the web pages, the settings files and the shell,
// and the notification mail. None of them keeps state or throws `error`.
// Character classes are those of the "C" locale.

void sleep_ms(int milliseconds);
void sleep_seconds(int seconds);

// Sets the variable, replacing a value it already has.
void set_env(const std::string& name, const std::string& value);
// The variable's value, or the empty text when it is not set.
std::string get_env(const std::string& name);

// The process's working directory, or the empty text when it cannot be
// found (errno then says why).
std::string working_directory();

// Removes leading and trailing white space in place; a null text is left alone.
void trim_inplace(char* text);
// A copy without leading and trailing " \f\n\r\t\v".
std::string trim(const std::string& text);
// A to Z replaced by a to z, in place.
void to_lower(std::string& text);
bool ends_with(const std::string& text, const std::string& suffix);
bool starts_with(const std::string& text, const std::string& prefix);
// The value of a hexadecimal digit (either case); -1 for any other byte.
int hex_digit_value(char c);
// The text before the second '.': 5.0.4 gives 5.0; 4.1 and 10 stay as they are.
std::string major_minor(const std::string& version);

// Console text for an HTML page: "&", "<", ">" and '"' become entities,
// a line feed becomes "<br />\n" and a carriage return is dropped.
std::string text_to_html(const std::string& text);
// A double-quoted JavaScript string literal whose value is the text as HTML.
std::string to_js_html_string(const std::string& text);
// A double-quoted text with backslash escapes (\\, \", \$, \`, \xhh for
// every byte outside 0x20..0x7E), as the settings files store values: a
// shell that reads the line expands nothing of it.
std::string quote_value(const std::string& text);
// The same as quote_value; used for saved command-line arguments.
std::string quote_string(const std::string& text);

// One word for a "/bin/sh" command line that stands for exactly the text:
// the text between single quotes, each single quote written as '\''.
std::string shell_quote(const std::string& text);

// The path of a URL with every byte percent-encoded ("%20", upper-case
// digits) except letters, digits, "/", "-._~" and the characters a path
// segment may hold as they are ("!$&'()*+,;=:@"). A "?", "#", "%" or blank
// of a file name thus stays part of the path.
std::string url_path_encode(const std::string& path);
// The text with each "%" and two hexadecimal digits replaced by the byte
// they give (once); any other "%" stays as it is.
std::string percent_decode(const std::string& text);

// Sends the body with the system's "mail" command; a failure is logged as a
// warning (or reported on standard error when the command cannot be started).
void send_mail(const std::string& recipient, const std::string& subject, const std::string& body);

#endif
