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
// secret: it holds "pass", "pwd", "secret" or "token" in any case
// (PROXY_PASSWORD, PROXY_PASS, admin_pass, api_token, ...).
bool looks_secret(const std::string& name);

// The text with the credentials of every "scheme://user:password@host" in
// it hidden: the password is masked and the user kept; a user part without
// a password (a token) is masked whole.
std::string mask_url_credentials(const std::string& text);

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

} // namespace secrets

#endif
