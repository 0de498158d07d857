#ifndef QV_UI_CONSOLE_TEXT_PACKAGE_PAGES_H
#define QV_UI_CONSOLE_TEXT_PACKAGE_PAGES_H

#include "ui/console/dialog.h"
#include "ui/console/text_dialog.h"

// The wizard's package page: the counts of the system packages to install,
// upgrade and remove. N leaves with result_next once the kernel question
// agrees, S shows the list in a pager, L goes back (result_back), Q quits.
class TextDlgPackages : public DlgPackages, private TextDialog {
public:
    TextDlgPackages(const cpkgs_t& packages, Repository* repository, bool kernel)
        : DlgPackages(packages, repository, kernel) {}
    int run() override;

    // The package list in "less", else in "/bin/more", else printed; the
    // last two wait for Enter afterwards.
    void showPackages() const;

private:
    void showPage() const;
};

// The wizard's disk-space page: the required against the free space,
// measured afresh on every drawing. N leaves only when the space suffices.
class TextDlgDiskSpace : public DlgDiskSpace, private TextDialog {
public:
    explicit TextDlgDiskSpace(const required_t& required) : DlgDiskSpace(required) {}
    int run() override;

private:
    void showPage() const;
};

#endif
