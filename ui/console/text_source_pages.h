#ifndef QV_UI_CONSOLE_TEXT_SOURCE_PAGES_H
#define QV_UI_CONSOLE_TEXT_SOURCE_PAGES_H

#include <cstdint>
#include <string>

#include "ui/console/dialog.h"
#include "ui/console/text_dialog.h"

// The wizard's source page: where products come from (S) and where
// downloads are stored (T). N, P and Q leave with result_next, result_back
// and result_quit; the caller reads `source` and `target` afterwards.
class TextDlgSource : public DlgSource, private TextDialog {
public:
    TextDlgSource(const std::string& source, const std::string& target) : DlgSource(source, target) {}
    int run() override;

private:
    void showPage() const;
    void changeSource();
};

// The wizard's proxy page: host and port (S), user and password (A). The
// password is never shown.
class TextDlgProxy : public DlgProxy, private TextDialog {
public:
    TextDlgProxy(const std::string& host, std::int32_t port, const std::string& user, const std::string& password)
        : DlgProxy(host, port, user, password) {}
    int run() override;

private:
    void showPage() const;
};

#endif
