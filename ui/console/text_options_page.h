#ifndef QV_UI_CONSOLE_TEXT_OPTIONS_PAGE_H
#define QV_UI_CONSOLE_TEXT_OPTIONS_PAGE_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "components/param_manager.h"
#include "ui/console/dialog.h"
#include "ui/console/text_dialog.h"

class Param;
class Repository;
class VcComponent;

// The wizard's settings page: tells how many components need settings and
// walks the settings of the checked components, asking each by its kind.
// N asks them all (or skips when all are defined), R redefines them all, U
// asks those not set yet, L goes back, Q quits.
class TextDlgOptions : public DlgOptions, private TextDialog {
public:
    TextDlgOptions(ParamManager* param_manager, Repository* unused);
    int run() override;

    // Draws the page and sets `mode`.
    void showPage();
    // Walks the settings; `only_unset` 1 asks only those without a value.
    int askParams(int only_unset);

    // 1: no component has all its settings; 0: every one has; 2: some have.
    int mode;

    // The walk that asks the settings, component by component, offering to
    // redefine each component's values after its last setting.
    class Asker : public ParamManager::Visitor, private TextDialog {
    public:
        explicit Asker(bool only_unset = false);
        ~Asker() override;

        void visit(boost::shared_ptr<Param> param) override;
        void endVisit() override;

        void askParam(boost::shared_ptr<Param> param);
        void componentDone();
        // Clears the state of a pass before the walk.
        void startPass();

        VcComponent* currentComponent;
        int componentCount;
        boost::shared_ptr<Param> startParam;
        bool redo;

    private:
        bool passedOver(const Param& param) const;

        bool onlyUnset;
        // The component whose values the operator chose to redefine: asked
        // in full even when only unset settings are asked.
        VcComponent* redoComponent;
        // The owner of the setting visited last and the first setting of
        // its run, also when that one was passed over: where a
        // redefinition starts.
        VcComponent* lastOwner;
        boost::shared_ptr<Param> ownerStart;
    };
};

#endif
