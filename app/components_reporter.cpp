/*
 * Answers with the components of the loaded tree, as indented text or as an XML document,
 * depending on xml_output. Both forms hand a small local visitor to the component manager. The
 * text form makes one pass over the components and, with options asked for, starts a walk of the
 * settings with an OptionsPrinter for each component. The XML form makes one pass per selected
 * release and keeps only that release's components, building the whole document before putXml
 * writes it. OptionsPrinter carries its state, the indent and the printing flag, from one callback
 * of the settings walk to the next.
 */
#include "app/components_reporter.h"

#include <iomanip>
#include <ostream>

#include <tinyxml.h>

#include "catalogue/build.h"
#include "catalogue/build_manager.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "components/component_manager.h"
#include "components/param.h"
#include "components/param_types.h"
#include "components/vc_component.h"
#include "system/options.h"

namespace {

// A setting with this id only groups others: visit prints no option line for it, and beginBranch
// uses its description as a heading.
const char* const group_id = "__SUBGROUP";

// The clamp matters: a negative count would turn into a huge unsigned length and make the string
// constructor throw.
std::string blanks(int n) {
    return std::string(n > 0 ? n : 0, ' ');
}

} // namespace

void setComponentStateAttributes(TiXmlElement& element, const VcComponent& component) {
    element.SetAttribute("id", component.name);
    element.SetAttribute("action", component.getStatusName());
    // The build times go in as decimal text, so the value is not narrowed to the int that
    // TinyXML's numeric attributes take.
    element.SetAttribute("serverbuildtime", std::to_string(component.getAvblTime()));
    element.SetAttribute("localbuildtime", std::to_string(component.getInstTime()));
    element.SetAttribute("serverversion", component.getAvailVer());
    element.SetAttribute("localversion", component.getInstVer());
    element.SetAttribute("kernelupdate", "false");
}

ComponentsReporter::ComponentsReporter(Repository* repository, BuildManager* catalogue, ComponentManager* components,
                                       ParamManager* settings)
    : repository(repository), catalogue(catalogue), components(components), settings(settings) {}

std::ostream& ComponentsReporter::put(std::ostream& out) const {
    const bool showOptions = Options::instance().showOptions;

    if (!xml_output) {
        // Prints each visited component whatever its release, while the XML form leaves out
        // components of releases that are not selected.
        class TextComponentsReporter : public ComponentManager::Visitor {
        public:
            TextComponentsReporter(std::ostream& out, checked_pointer<ParamManager> settings, bool showOptions)
                : out(out), settings(settings), showOptions(showOptions) {}

            void visit(VcComponent* component) override {
                // The width pads the name to 18 columns and holds for this one output only; a
                // longer name is printed whole and shifts the rest of the line.
                out << "  " << std::left << std::setw(18) << component->name;
                out << "[" << component->getStatusName() << "]" << " - " << component->description << "\n";
                if (showOptions) {
                    // A new printer for each component starts with a fresh indent and flag.
                    // Component lines stand at column 2, options at 4, and their choices and
                    // values at 6.
                    OptionsPrinter printer(component, out, 4);
                    settings->accept(printer, boost::shared_ptr<Param>(), false);
                }
            }

        private:
            std::ostream& out;
            checked_pointer<ParamManager> settings;
            bool showOptions;
        };

        (void)*settings;  // required here even without --show-options
        TextComponentsReporter reporter(out, settings, showOptions);
        components->accept(reporter);
        return out;
    }

    // Adds to one release's "components" element. It holds references to that element and the
    // release, so it must not outlive the loop round that made it.
    class CompNodeInserter : public ComponentManager::Visitor {
    public:
        CompNodeInserter(TiXmlElement& components, const Release& release, bool showOptions)
            : components(components), release(release), showOptions(showOptions) {}

        void visit(VcComponent* component) override {
            if (component->getBuild()->getRelease()->id != release.id) return;
            TiXmlElement element(component->component_1 ? "component_1" : "component");
            // "legacy" and "required" are written only when true; a reader takes a missing
            // attribute as false.
            if (component->legacy) element.SetAttribute("legacy", "true");
            setComponentStateAttributes(element, *component);
            if (component->isRequired()) element.SetAttribute("required", "true");

            TiXmlElement description("description");
            description.InsertEndChild(TiXmlText(component->description));
            element.InsertEndChild(description);

            // The element is inserted even when the component depends on nothing. A name found in
            // both lists appears twice, once with each type.
            TiXmlElement dependencies("dependencies");
            for (const std::string& name : component->hardwired_with) {
                TiXmlElement d("dependency");
                d.SetAttribute("id", name);
                d.SetAttribute("type", "hardwired");
                dependencies.InsertEndChild(d);
            }
            for (const std::string& name : component->requires) {
                TiXmlElement d("dependency");
                d.SetAttribute("id", name);
                d.SetAttribute("type", "required");
                dependencies.InsertEndChild(d);
            }
            element.InsertEndChild(dependencies);
            // InsertEndChild stores a copy, so the element must be complete by now; later changes
            // to the local object would not reach the document.
            components.InsertEndChild(element);

            if (showOptions)
                throw error(class_internal, rep_none, sys_stable, supp_need)
                    << "ComponentsReporter: --show-options with --enable-xml-output is not implemented.";
        }

    private:
        TiXmlElement& components;
        const Release& release;
        bool showOptions;
    };

    TiXmlElement list("releases");
    for (size_t i = 0; i < catalogue->releases.size(); ++i) {
        const boost::shared_ptr<Release>& release = catalogue->releases[i];
        // The position in the catalogue decides the order of the answer. A selected release
        // without components still appears, with an empty "components" element.
        if (!release->selected) continue;
        TiXmlElement element("release");
        element.SetAttribute("id", release->id);
        TiXmlElement description("description");
        description.InsertEndChild(TiXmlText(release->name));
        element.InsertEndChild(description);
        TiXmlElement releaseComponents("components");
        CompNodeInserter inserter(releaseComponents, *release, showOptions);
        // The walk fills releaseComponents through the inserter's reference, so it has to run
        // before the element is copied into its release below.
        components->accept(inserter);
        element.InsertEndChild(releaseComponents);
        list.InsertEndChild(element);
    }
    return putXml(out, &list);
}

// Printing starts as false, so a branch that opens before the component's first setting writes no
// heading and leaves the indent alone.
ComponentsReporter::OptionsPrinter::OptionsPrinter(VcComponent* component, std::ostream& output, int indent)
    : component(component), output(output), indent(indent), printing(false) {}

// Only the first owner counts: a setting shared by several components is listed under the first of
// them and passed over for the others. A setting without an owner is an internal error.
void ComponentsReporter::OptionsPrinter::visit(boost::shared_ptr<Param> param) {
    const Param::owners_t& owners = param->getOwners();
    if (owners.empty()) throw QV_INTERNAL_ERROR();
    if (owners.front().get() != component.get()) {
        // Clearing the flag also silences the headings of branches that open under another
        // component's setting.
        printing = false;
        return;
    }
    // Set before the return below, so that the branches of a group or a hidden setting are still
    // printed although the setting itself gets no line.
    printing = true;
    if (param->getId() == group_id || dynamic_cast<ParamHidden*>(param.get())) return;

    output << blanks(indent) << "Option: " << param->getId() << " - " << param->getDescription() << "\n";
    if (const ParamEnum* choices = dynamic_cast<const ParamEnum*>(param.get())) {
        for (const auto& choice : choices->getChoices())
            output << blanks(indent + 2) << choice.first << " - " << choice.second << "\n";
    }
    printValue(param);
}

// A value that was set wins over the default; with neither, no line is printed.
void ComponentsReporter::OptionsPrinter::printValue(const boost::shared_ptr<Param>& param) {
    std::string label;
    std::string value;
    if (param->isSet()) {
        label = "Current: ";
        value = param->getValue();
    } else if (param->getHasDefault()) {
        label = "Default: ";
        value = param->getDefault();
    } else {
        return;
    }
    // Applies to current and default values alike. A boolean setting holding any text but "true"
    // or "false" is an internal error.
    if (dynamic_cast<const ParamBool*>(param.get())) {
        if (value == "true")
            value = "yes";
        else if (value == "false")
            value = "no";
        else
            throw QV_INTERNAL_ERROR();
    } else if (dynamic_cast<const ParamPassword*>(param.get())) {
        // Each character becomes an asterisk, so a value of "abc" is shown as "***"; a default is
        // masked in the same way.
        value.assign(value.size(), '*');
    }
    output << blanks(indent + 2) << label << value << "\n";
}

// Relies on the flag left by the last visit. The heading is printed at the current indent and the
// settings below it two columns deeper: a heading at 4 puts its options at 6 and their values at
// 8.
void ComponentsReporter::OptionsPrinter::beginBranch(boost::shared_ptr<SubParams> owner, const std::string& key) {
    if (!printing) return;
    if (owner->getId() == group_id)
        output << blanks(indent) << "=== " << owner->getDescription() << " ===" << "\n";
    else if (dynamic_cast<const ParamBool*>(owner.get()))
        output << blanks(indent) << "For variant '" << "yes" << "' following sub-options available:" << "\n";
    else
        output << blanks(indent) << "For variant '" << key << "' following sub-options available:" << "\n";
    indent += 2;
}

// Takes back the step made by beginBranch. Both consult printing, so they match where a branch's
// settings have the same first owner as the setting that opens it.
void ComponentsReporter::OptionsPrinter::endBranch(boost::shared_ptr<SubParams>, const std::string&) {
    if (printing) indent -= 2;
}
