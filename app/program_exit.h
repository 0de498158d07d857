#ifndef QV_APP_PROGRAM_EXIT_H
#define QV_APP_PROGRAM_EXIT_H

// The ends of every road of the program: each sends the --notify-email
// outcome mail, logs the end and exits.

// Exit status 0; after an error answer was printed, exit_with_error's.
[[noreturn]] void exit_with_success();
// Exit status 1; 0 in XML-output mode, where the answer document already
// carries the failure.
[[noreturn]] void exit_with_error();
// Mails the outcome and the log's summary of errors and warnings to the
// --notify-email address; nothing when none is set. Never throws.
void notify_by_email(bool success);

#endif
