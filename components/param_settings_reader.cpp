// The `settings` part of a build description: the settings each component
// asks the operator for, nested in groups and in the branches of booleans
// and enumerations.
#include <boost/pointer_cast.hpp>

#include "common/error.h"
#include "common/log.h"
#include "common/tinybind_required.h"
#include "components/param.h"
#include "components/param_manager.h"
#include "components/param_types.h"
#include "components/vc_component.h"
#include "messages/messages.h"
#include "system/regex.h"

namespace {

const char* const id_expression = "^[a-zA-Z0-9_-]+$";

error config_error() { return error(class_repository, rep_none, sys_stable, supp_need); }

// The expression is matched line by line, so an id with a line break in it
// would pass it on its first line alone; every byte is tested as well.
bool valid_id(const std::string& id) {
    // The + in the expression refuses an empty id, which the loop below would let through. The
    // loop goes by the string's size, so it also sees bytes after a NUL, where c_str() ends for
    // the matcher.
    if (!Regexp(id_expression, false).match(id.c_str())) return false;
    for (char c : id) {
        const unsigned char b = static_cast<unsigned char>(c);
        const bool ok =
            (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' || b == '-';
        if (!ok) return false;
    }
    return true;
}

std::string place(const tinybind::Element& element) {
    return " (row:" + std::to_string(element->Row()) + " col:" + std::to_string(element->Column()) + ")";
}

// "true"/"yes" or "false"/"no"; the attribute is required.
bool required_bool(const tinybind::Element& element, const char* name) {
    const std::string text = tinybind::getRequiredAttribute(element, name);
    if (text == "true" || text == "yes") return true;
    if (text == "false" || text == "no") return false;
    throw tinybind::err(1, std::string("There is incorrect boolean attribute '") + name + "' in element " +
                               tinybind::getElementName(element) + place(element) + ". Must be 'true' or 'false'.");
}

boost::shared_ptr<VcComponent> shared_owner(VcComponent* owner) {
    // shared_from_this needs a component that a shared_ptr already owns; a null owner gives an
    // empty pointer instead of a call through null.
    return owner ? owner->shared_from_this() : boost::shared_ptr<VcComponent>();
}

// Lets create step over the name, description and similar children below the top level.
// addComponentSettings has no such filter, so another tag there ends in the throw of create.
bool nests_settings(const std::string& tag) { return tag == "setting" || tag == "group"; }

} // namespace

void ParamManager::addComponentSettings(VcComponent* owner, const tinybind::Element& settings) {
    for (tinybind::ChildIterator it = tinybind::children(settings, ""); it != tinybind::ChildIterator(); ++it)
        create(owner, *it, boost::shared_ptr<Param>(), "");
}

// Builds one setting or group, hangs it in the list or in the parent's branch named key, then
// calls itself for the settings nested in it. With an empty parent the key is not used.
void ParamManager::create(VcComponent* owner, const tinybind::Element& element, const boost::shared_ptr<Param>& parent,
                          const std::string& key) {
    const std::string tag = tinybind::getElementName(element);
    boost::shared_ptr<Param> param;
    if (tag == "group") {
        param.reset(new ParamGroup(shared_owner(owner)));
        param->setTexts("__group_cant_have_name__", get_localized_text_from_subnode(element, "description"),
                        "__group_cant_have_errmsg__");
    } else if (tag == "setting") {
        param = createSetting(owner, element);
    } else {
        throw config_error() << "Unsupported tag <" << tag << "> in config.";
    }

    if (!parent) {
        Log(3) << "ParamManager::create: push back " << param->getId() << "\n";
        params.push_back(param);
    } else {
        boost::shared_ptr<SubParams> branches = boost::dynamic_pointer_cast<SubParams>(parent);
        // The recursion below hands a parent on only after its cast to SubParams has succeeded, so
        // another kind of parent is a mistake in the program, not in the config.
        if (!branches) throw QV_INTERNAL_ERROR();
        branches->addToBranch(key, param);
    }

    // A setting without branches ends here, so setting or group elements nested in an integer or a
    // string are not read.
    if (!boost::dynamic_pointer_cast<SubParams>(param)) return;
    const std::string type = tinybind::getAttribute(element, "type");
    if (type == "enum") {
        for (tinybind::ChildIterator choice = tinybind::children(element, "choice");
             choice != tinybind::ChildIterator(); ++choice) {
            // The choice id becomes the branch key. It is the same text ParamEnum::check accepts
            // as a value, so Walk finds the branch by comparing the two.
            const std::string choiceId = tinybind::getAttribute(*choice, "id");
            for (tinybind::ChildIterator it = tinybind::children(*choice, ""); it != tinybind::ChildIterator(); ++it)
                if (nests_settings(tinybind::getElementName(*it))) create(owner, *it, param, choiceId);
        }
        return;
    }
    // Settings nested in a boolean belong to its "true" branch, the word ParamBool::store writes.
    // Once the value is "false", Walk finds no equal key and passes over them. A group without a
    // type puts its settings under the empty key.
    const std::string branch = type == "boolean" ? "true" : "";
    for (tinybind::ChildIterator it = tinybind::children(element, ""); it != tinybind::ChildIterator(); ++it)
        if (nests_settings(tinybind::getElementName(*it))) create(owner, *it, param, branch);
}

// Picks the class from the type, then applies texts, behaviour and default in that order. A bad
// id, type or behaviour throws before the setting is returned, so create attaches nothing for it.
boost::shared_ptr<Param> ParamManager::createSetting(VcComponent* owner, const tinybind::Element& element) {
    const std::string id = tinybind::getAttribute(element, "id");
    const std::string type = tinybind::getAttribute(element, "type");
    if (!valid_id(id)) throw config_error() << "ERROR: invalid '<setting id=' in config: '" << id << "'";

    const std::string name = get_localized_text_from_subnode(element, "name");
    const std::string description = get_localized_text_from_subnode(element, "description");
    const std::string errorMessage = get_localized_text_from_subnode(element, "error-message");

    const boost::shared_ptr<VcComponent> o = shared_owner(owner);
    // The limits go to the constructors as plain text. An empty one means no limit to the checks,
    // which turn the text into a number when a value is checked.
    auto attr = [&element](const char* attribute) { return tinybind::getAttribute(element, attribute); };
    boost::shared_ptr<Param> param;
    if (type == "integer") {
        param.reset(new ParamInteger(o, id, attr("min"), attr("max")));
    } else if (type == "boolean") {
        param.reset(new ParamBool(o, id));
    } else if (type == "string") {
        param.reset(new ParamString(o, id, attr("min-length"), attr("max-length"), attr("regex")));
    } else if (type == "password") {
        param.reset(new ParamPassword(o, id, attr("min-length"), attr("max-length"), attr("regex"),
                                      attr("validate-with-login")));
    } else if (type == "float") {
        param.reset(new ParamFloat(o, id, attr("min"), attr("max")));
    } else if (type == "email") {
        param.reset(new ParamEmail(o, id));
    } else if (type == "domain-name") {
        param.reset(new ParamDomain(o, id));
    } else if (type == "host-name") {
        param.reset(new ParamHostname(o, id));
    } else if (type == "static-text") {
        param.reset(new ParamStatic(o, id));
    } else if (type == "hidden") {
        param.reset(new ParamHidden(o, id));
    } else if (type == "enum") {
        ParamEnum::choices_t choices;
        for (tinybind::ChildIterator it = tinybind::children(element, "choice"); it != tinybind::ChildIterator(); ++it)
            choices.emplace_back(tinybind::getAttribute(*it, "id"), get_localized_text_from_subnode(*it, "name"));
        boost::shared_ptr<ParamEnum> choice(new ParamEnum(o, id));
        choice->setChoices(choices);
        param = choice;
    } else if (type == "path") {
        const bool mustExist = required_bool(element, "exists");
        param.reset(new ParamPath(o, id, mustExist));
    } else if (type == "url") {
        param.reset(new ParamUrl(o, id));
    } else {
        throw config_error() << "Unsupported 'setting type' in config: " << type;
    }

    param->setTexts(name, description, errorMessage);

    // Empty and "regular" leave the behaviour the constructor gave; a word outside the ones tested
    // here throws.
    const std::string behaviour = attr("behaviour");
    if (behaviour == "secure") {
        param->setBehaviour(Param::behaviour_secure);
    } else if (behaviour == "detectable") {
        param->setBehaviour(Param::behaviour_detectable);
        tinybind::getChild(element, "read-setting-value");
    } else if (!behaviour.empty() && behaviour != "regular") {
        throw config_error() << "Unsupported attribute 'behaviour' value " << behaviour;
    }

    // Attribute gives null for a missing attribute, so default-value="" still sets an empty
    // default, while an absent one leaves setDefault uncalled.
    if (element->Attribute("default-value")) param->setDefault(attr("default-value"));
    return param;
}

std::string ParamManager::get_localized_text_from_subnode(const tinybind::Element& element, const std::string& name) {
    std::string lang = Messages::getLocale();
    // Cuts the encoding off the locale: "de_DE.UTF-8" becomes "de_DE". Without a dot, find gives
    // npos and substr keeps the whole text.
    lang = lang.substr(0, lang.find('.'));
    Log(3) << "DEBUG: ParamManager::get_localized_text_from_subnode. Find for lang=" << lang << "\n";

    std::string result;
    for (tinybind::ChildIterator it = tinybind::children(element, name); it != tinybind::ChildIterator(); ++it) {
        // The first text that is not empty serves as a fallback, and an element in the wanted
        // language replaces it. For de_DE, the elements en_US "Port" and de_DE "Anschluss" give
        // "Anschluss"; with en_US alone the result is "Port". The language is compared whole, so
        // lang="de" does not match de_DE. With no element the result is empty.
        if (result.empty()) result = tinybind::getElementText(*it, false);
        if (tinybind::getAttribute(*it, "lang") == lang) result = tinybind::getElementText(*it, false);
    }
    return result;
}
