#ifndef QV_SYSTEM_SECRETS_H
#define QV_SYSTEM_SECRETS_H

#include <string>

// The one rule for what counts as a secret and how it is hidden wherever a
// setting, a source or a line that may hold one is logged, mailed in the
// summary or quoted in an error text.
namespace secrets {

// What a hidden secret looks like.
extern const char* const mask;

// Whether a setting, key or option name looks like one that holds a
// secret: it holds "pass", "pwd", "secret", "token" or "key" in any case
// (PROXY_PASSWORD, PROXY_PASS, admin_pass, api_token, api_key, ...).
bool looks_secret(const std::string& name);

// The text with the credentials of every "scheme://user:password@host" in
// it hidden: the password is masked and the user kept; a user part without
// a password (a token) is masked whole.
std::string mask_url_credentials(const std::string& text);

// One source address as it may be shown: the scheme, the host and the
// path; whatever stands before the last '@' (a user and its password, which
// may hold a raw '/', '?', '#' or blank) is hidden but the user's name, each
// value of the query is hidden, and a fragment is left out; an address
// without a scheme is read the same from its start. (A text that
// may hold several addresses goes through mask_url_credentials.)
std::string mask_source_url(const std::string& url);

// An additional source specification "type,priority,url[,user,password]"
// rebuilt from its parsed fields: the credentials of the URL, every field
// after the user and a lone fourth field (a user or a password) masked.
// A text that does not parse keeps its first three raw fields only.
std::string mask_source_spec(const std::string& spec);

// A whole setting line ("KEY = value" of the rc file, the component
// settings file or --set-option) for an error text: a line that looks like
// it holds a secret keeps only its leading name; URL credentials are masked
// in any line.
std::string mask_setting_line(const std::string& line);

// The credentials of a network URL ("scheme://user:password@host..."),
// taken out so that they can be kept in a file only root may read instead
// of the world-readable files and the command lines of the package tools.
struct UrlCredentials {
    std::string bare;      // the URL without its user part
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded
    std::string scheme;    // "http", "https", "ftp", ...
    std::string host;      // with its port when the URL gives one
    std::string path;      // from the first '/' after the host; may be empty
    bool present() const { return !user.empty() || !password.empty(); }
};

// Splits `url`; a URL without a user part comes back whole in `bare`, with
// no credentials.
UrlCredentials split_url_credentials(const std::string& url);

} // namespace secrets

#endif
