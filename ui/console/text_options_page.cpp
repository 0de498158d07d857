/*
 * Shows how many components have all their settings defined, then asks for the settings one at a
 * time on the console. run() redraws the page through showPage(), which leaves in `mode` the state
 * that decides what each command does, and goes to askParams() once the operator chooses to enter
 * values. That method passes an Asker to the parameter manager's accept(); the Asker groups
 * settings by first owner and, when a group ends, asks whether to go on or redo it. A redo cuts
 * the pass short, and the next one is given the setting remembered in `startParam`.
 */
#include "ui/console/text_options_page.h"

#include <boost/format.hpp>

#include "common/checked_pointer"
#include "common/log.h"
#include "components/param.h"
#include "components/param_types.h"
#include "components/vc_component.h"
#include "messages/messages.h"

namespace {


// The value the setting itself holds, else its default, else "".
std::string current_value(const Param& param) {
    // The qualified call uses Param's own isSet() even when a derived class overrides it.
    if (param.Param::isSet()) return param.getValue();
    if (param.getHasDefault()) return param.getDefault();
    return std::string();
}

std::string refusal_text(const Param& param) {
    std::string text = param.getErrorMessage();
    if (!param.getCheckMessage().empty()) text += " - " + param.getCheckMessage();
    return text;
}

// A setting with several owners counts, for grouping, under the first in its list.
VcComponent* first_owner(const Param& param) {
    const Param::owners_t& owners = param.getOwners();
    return checked_pointer<VcComponent>(owners.empty() ? nullptr : owners.front().get()).operator->();
}

} // namespace

TextDlgOptions::TextDlgOptions(ParamManager* param_manager, Repository*) : DlgOptions(param_manager), mode(0) {}

// Sets `mode` for run(): 1 when no component is fully defined, 0 when all are, 2 in between. With
// 5 components and 3 defined it reports 2 left and picks mode 2. Zero components give mode 1,
// because `defined == 0` is tested first.
void TextDlgOptions::showPage() {
    std::ostream& out = output();
    showHeader(Messages::get("options_page_hdr"));
    checked_pointer<ParamManager> manager(param_manager);
    const int total = manager->countComponentsWithParams();
    const int defined = manager->countComponentsWithAllParamsSet();
    out << total << Messages::get("options_page_body1");
    if (defined == 0) {
        out << Messages::get("options_page_body3") << "\n" << Messages::get("options_page_bottom");
        mode = 1;
    } else if (defined == total) {
        out << Messages::get("options_page_body4") << "\n" << Messages::get("options_page_bottom3");
        mode = 0;
    } else {
        out << boost::format(Messages::get("options_page_body2")) % (total - defined)
            << Messages::get("options_page_bottom2");
        mode = 2;
    }
}

int TextDlgOptions::run() {
    for (;;) {
        showPage();
        const command_t command = readCommand('N');
        if (command.is('N')) {
            if (mode == 0) return result_next;
            return askParams(0);
        }
        if (command.is('R') && mode == 0) return askParams(0);
        // Only mode 2 limits the questions to unset settings; in mode 0 this asks everything, as R
        // does.
        if (command.is('U') && mode != 1) return askParams(mode == 2 ? 1 : 0);
        if (command.is('L')) return result_back;
        if (command.is('Q')) return result_quit;
        showMessage(Messages::get("wizard_listed_only"));
    }
}

int TextDlgOptions::askParams(int only_unset) {
    Asker asker(only_unset == 1);
    checked_pointer<ParamManager> manager(param_manager);
    do {
        asker.startPass();
        // A copy, because visit() assigns `startParam` again during the pass. It is null on the
        // first pass.
        const boost::shared_ptr<Param> start = asker.startParam;
        manager->accept(asker, start, true);
    } while (asker.redo);
    return result_next;
}

TextDlgOptions::Asker::Asker(bool only_unset)
    : currentComponent(nullptr),
      componentCount(0),
      redo(false),
      onlyUnset(only_unset),
      redoComponent(nullptr),
      lastOwner(nullptr) {}

// Clears what belongs to a single pass. `startParam` and `redoComponent` are left alone, since
// they carry the redo into the next pass.
void TextDlgOptions::Asker::startPass() {
    redo = false;
    currentComponent = nullptr;
    componentCount = 0;
    lastOwner = nullptr;
    ownerStart.reset();
}

TextDlgOptions::Asker::~Asker() {
    startParam.reset();
    ownerStart.reset();
}

// A setting of a component being upgraded keeps its value: it is neither
// asked nor stored. When only unset settings are asked, those with a value
// of their own are passed over too, unless their component is redefined.
bool TextDlgOptions::Asker::passedOver(const Param& param) const {
    if (param.is_readonly()) return true;
    if (!onlyUnset) return false;
    // After a redo the component's settings already hold the answers just given, so without this
    // test they would be passed over instead of asked again.
    if (first_owner(param) == redoComponent) return false;
    if (dynamic_cast<const ParamGroup*>(&param)) return param.isSet();
    return param.Param::isSet();
}

void TextDlgOptions::Asker::visit(boost::shared_ptr<Param> param) {
    // Once a redo is requested, further visits in this pass do nothing.
    if (redo) return;
    VcComponent* owner = first_owner(*checked_pointer<Param>(param.get()));
    // Recorded before passedOver(), so a redo starts at the component's first setting even if that
    // one was skipped. If a1 is set and a2 is not, a2 is the first asked, yet `startParam` becomes
    // a1.
    if (owner != lastOwner) {
        lastOwner = owner;
        ownerStart = param;
    }
    if (passedOver(*param)) return;
    if (owner != currentComponent) {
        if (currentComponent) {
            componentDone();
            // Leaves before `startParam` moves on, so it still points into the component to be
            // redone, not the one just reached.
            if (redo) return;
        }
        ++componentCount;
        currentComponent = owner;
        startParam = ownerStart;
        output() << "\n\n" << componentCount << ") Component: " << owner->name << "\n\n";
    }
    askParam(param);
}

// No later component follows the last one to trigger its closing question, so it is asked here.
void TextDlgOptions::Asker::endVisit() {
    if (!redo) componentDone();
}

void TextDlgOptions::Asker::componentDone() {
    // Without a current component, when every setting was passed over, nothing is asked.
    while (currentComponent) {
        output() << boost::format(Messages::get("options_page_body5")) % currentComponent->name;
        const command_t command = readCommand('N');
        if (command.is('N')) return;
        if (command.is('R')) {
            redo = true;
            redoComponent = currentComponent;
            return;
        }
        showMessage(Messages::get("wizard_listed_only"));
    }
}

namespace {

// Asks until the setting accepts the answer; `ask` reads one answer.
template <typename Ask>
void answer_loop(Param& param, Ask ask) {
    for (;;) {
        if (param.setValue(ask())) return;
        TextDialog::output() << refusal_text(param) << "\n";
    }
}

} // namespace

// Picks the way of asking by the setting's dynamic type; a kind not matched by any cast is read as
// plain text at the end.
void TextDlgOptions::Asker::askParam(boost::shared_ptr<Param> param) {
    std::ostream& out = output();
    Param& p = *checked_pointer<Param>(param.get());
    const std::string name = p.getName();

    if (ParamEnum* choice_param = dynamic_cast<ParamEnum*>(&p)) {
        const ParamEnum::choices_t& choices = choice_param->getChoices();
        if (choices.empty()) {
            Log(1) << "Warning: the setting " << p.getId() << " offers no choices; it is not asked.\n";
            return;
        }
        // The setting's name heads its choices, as it heads the prompt of
        // every other setting.
        if (!p.getDescription().empty()) out << p.getDescription() << "\n";
        out << name << ":\n";
        const std::string current = current_value(p);
        // Stays at the first choice when the current value matches none. If the second of three
        // matches, it becomes 2 and an empty line picks that one.
        std::size_t preselected = 1;
        for (std::size_t i = 0; i < choices.size(); ++i) {
            out << "  " << i + 1 << ") " << choices[i].second << "\n";
            if (choices[i].first == current) preselected = i + 1;
        }
        for (;;) {
            out << boost::format(Messages::get("options_page_body7")) % preselected;
            const command_t command = readCommand('N');
            // 0 means no valid pick, which is why the number typed must be at least 1.
            std::size_t picked = 0;
            if (command.kind == command_t::number_kind && command.number >= 1 &&
                static_cast<std::size_t>(command.number) <= choices.size())
                picked = static_cast<std::size_t>(command.number);
            else if (command.is('N'))
                picked = preselected;
            if (picked) {
                p.setValue(choices[picked - 1].first);
                return;
            }
            showMessage(Messages::get("wizard_listed_only"));
        }
    }
    if (dynamic_cast<ParamBool*>(&p)) {
        out << p.getDescription() << "\n";
        std::string offered = current_value(p);
        if (offered == "true") offered = "yes";
        if (offered == "false") offered = "no";
        // An empty line returns `offered`, so setValue() receives "yes" or "no" here rather than
        // "true" or "false".
        answer_loop(p, [&] { return askString(name, offered); });
        return;
    }
    if (dynamic_cast<SubParams*>(&p)) {
        out << "\n\n --- " << p.getDescription() << " ---\n\n";
        return;
    }
    if (dynamic_cast<ParamPassword*>(&p)) {
        out << p.getDescription() << "\n";
        const std::string current = current_value(p);
        // An empty entry keeps a non-empty current value; with none, readNewPassword() goes on
        // asking.
        answer_loop(p, [&] { return readNewPassword(name, current); });
        return;
    }
    if (dynamic_cast<ParamStatic*>(&p)) {
        const std::string text = p.getHasDefault() ? p.getDefault() : std::string();
        out << "\n" << p.getDescription() << "\n" << name << ": " << text << "\n\n";
        // Stores the default without asking, replacing any value set before.
        p.setValue(text);
        return;
    }
    if (dynamic_cast<ParamHidden*>(&p)) {
        p.setValue(p.getHasDefault() ? p.getDefault() : std::string());
        return;
    }
    out << p.getDescription() << "\n";
    const std::string current = current_value(p);
    answer_loop(p, [&] { return askString(name, current); });
}
