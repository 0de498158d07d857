#ifndef QV_SYSTEM_MAIL_H
#define QV_SYSTEM_MAIL_H

#include <string>

namespace mail {

// How long the mail command may take, in seconds (NOTIFY_EMAIL_SECONDS of
// the rc file): then it is stopped, as it is by a stop of the run, and the
// mail counts as not sent.
extern int bound_seconds;

// send_mail within `seconds`: true when the mail went. A mail that did not
// go is logged with the reason.
bool send(const std::string& recipient, const std::string& subject, const std::string& body,
          int seconds = bound_seconds);

} // namespace mail

#endif
