// The answer bodies of the web protocol: the releases with their
// installation types, the component tree, the component settings and the
// installation progress.

#include "ui/web/session/backend_protocol.h"

#include <algorithm>
#include <memory>
#include <set>

#include "app/components_reporter.h"
#include "catalogue/build.h"
#include "catalogue/build_inf_file.h"
#include "catalogue/build_manager.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/log.h"
#include "components/param.h"
#include "components/param_types.h"
#include "components/vc_component.h"
#include "components/vc_group.h"
#include "sources/curl_downloader.h"
#include "sources/file_fetcher.h"
#include "sources/source_trust.h"
#include "system/secrets.h"
#include "system/fileops.h"
#include "system/opsys.h"
#include "ui/web/session/answer_elements.h"

using namespace answer_elements;

// ---------------------------------------------------------------- releases

bool BackendProtocol::sourceFailed(const FileFetcher& fetcher, const Release& release, const error& failure) {
    // A file the source's signed index lists and that did not come as
    // listed (withheld, swapped, emptied, cut short) was kept from the
    // installer: without it the release would look as if it did not exist.
    if (dynamic_cast<const http_error*>(&failure) || FileFetcher::listedFileFailed(failure)) return true;
    // For a source that is not local, an error of neither kind above means false, and sendReleases
    // then only logs it and leaves out that one release. A local source gets one more test:
    // whether the build's description file is there at all.
    if (!fetcher.getMainSource().isLocal()) return false;
    // The same choice of build as in sendInstallationTypes, so the file looked for is the one
    // whose reading just failed. The path is joined without adding separators, so each part has to
    // bring its own. A release without a build gives false.
    const boost::shared_ptr<Build> build = SelectBestBuild(release, Opsys());
    return build && !fileops::exists(fetcher.getSources().front() + fetcher.getSubdirs() + build->config);
}

// Makes one pass over the releases and opens a new product row whenever the product id changes, so
// the releases of a product have to stand next to each other: ids A, A, B give two rows, but A, B,
// A would give three. All rows collect in a local element that reaches the answer only at the end,
// so an exception on the way leaves no partial list in it.
void BackendProtocol::sendReleases(BuildManager& catalogue, FileFetcher& fetcher) {
    TiXmlElement* root = answerRoot().get();
    const Opsys os;
    TiXmlElement products("products");
    std::string currentProduct;
    std::unique_ptr<TiXmlElement> product;
    std::unique_ptr<TiXmlElement> releases;
    // Hands the open product over to the list. LinkEndChild takes ownership of the pointer it is
    // given, hence release() on both, which also leaves them empty for the next product. On the
    // first call there is no product yet and nothing happens.
    auto close = [&] {
        if (!product) return;
        product->LinkEndChild(releases.release());
        products.LinkEndChild(product.release());
    };

    for (const boost::shared_ptr<Release>& entry : catalogue.releases) {
        const Release& release = *checked_pointer<Release>(entry.get());
        const Product& owner = *checked_pointer<Product>(release.prod().get());
        // The test for a missing product covers the first entry, which must open a row even if its
        // id equals the still empty currentProduct.
        if (!product || owner.id != currentProduct) {
            currentProduct = owner.id;
            // Must come before the reset below, which would otherwise delete the previous
            // product's row instead of listing it.
            close();
            product.reset(new TiXmlElement("product"));
            product->SetAttribute("name", owner.name);
            product->SetAttribute("id", owner.id);
            const std::string installed = catalogue.getInstalledVersion(owner.id);
            if (!installed.empty()) product->SetAttribute("current_version", installed);
            if (catalogue.isProductSelected(owner.id)) product->SetAttribute("selected", "true");
            if (!owner.product_site.empty()) append(product.get(), "product_site")->SetAttribute("src", owner.product_site);
            releases.reset(new TiXmlElement("releases"));
        }
        // Checked only after the product's row was opened, so a product whose releases are all
        // skipped here still appears, with an empty list of releases.
        if (!IsBestBuildNotDeprecated(release, os)) continue;

        TiXmlElement element("release");
        element.SetAttribute("id", release.id);
        element.SetAttribute("version", release.version.version);
        element.SetAttribute("name", release.name);
        if (release.selected) element.SetAttribute("selected", "true");
        element.SetAttribute("action", release.update_mode());
        if (release.is_installed())
            element.SetAttribute("num_of_not_installed_components",
                                 static_cast<int>(release.installed_components().size()));
        const std::string details = release.details_url();
        if (!details.empty()) element.SetAttribute("details_url", details);

        // The release element joins the list only after this succeeds, so skipping to the next
        // entry leaves no half-filled release behind. A failure of the source itself is rethrown
        // and ends the whole list, because the other releases could not be relied on to be
        // complete either.
        try {
            sendInstallationTypes(element, release, fetcher);
        } catch (const error& e) {
            if (sourceFailed(fetcher, release, e)) throw source_failure(e);
            Log(0) << "Can't get installation types for " << release.id << "\n: " << e.message() << "\n";
            continue;
        } catch (const tinybind::err& e) {
            Log(0) << "Can't get installation types for " << release.id << "\n: " << e.text << "\n";
            continue;
        }
        // InsertEndChild stores a copy, unlike LinkEndChild above, so the local element may go out
        // of scope.
        releases->InsertEndChild(element);
    }
    // The last product has no change of id after it that would close its row.
    close();
    // A product whose releases were left out for a conflict with an
    // installed one (an incompatible product) keeps its row, without a
    // release to offer.
    std::set<std::string> listed;
    // Starts with the products that already have a row, so that a dropped release does not give
    // one of them a second.
    for (const TiXmlElement* e = products.FirstChildElement("product"); e; e = e->NextSiblingElement("product"))
        listed.insert(e->Attribute("id") ? e->Attribute("id") : "");
    for (const boost::shared_ptr<Release>& entry : catalogue.droppedReleases()) {
        if (!entry || !entry->is_actual() || !entry->prod()) continue;
        const Product& owner = *entry->prod();
        // One insert does both checks: it fails for a product listed above and for one added by an
        // earlier dropped release. With two dropped releases of the same unlisted product, the
        // first adds the row and the second is passed over.
        if (!listed.insert(owner.id).second) continue;
        TiXmlElement* element = append(&products, "product");
        element->SetAttribute("name", owner.name);
        element->SetAttribute("id", owner.id);
        const std::string installed = catalogue.getInstalledVersion(owner.id);
        if (!installed.empty()) element->SetAttribute("current_version", installed);
        if (!owner.product_site.empty()) append(element, "product_site")->SetAttribute("src", owner.product_site);
        append(element, "releases");
    }
    root->InsertEndChild(products);
    // Whoever stands between such a source and this machine may have chosen
    // what the list holds: the pages say so, naming the source.
    if (SourceTrust::kind() == SourceTrust::unauthenticated)
        append(root, "unauthenticated_source")
            ->SetAttribute("url", xmlChars(secrets::mask_url_credentials(SourceTrust::root())));
}

// Reads the types from the description file of the release's best build. Fetching or parsing may
// throw; the parent is touched only in the last step, so it then stays without any types, and
// sendReleases decides what the failure means.
void BackendProtocol::sendInstallationTypes(TiXmlElement& parent, const Release& release, FileFetcher& fetcher) {
    TiXmlElement types("installation_types");
    const boost::shared_ptr<Build> build = SelectBestBuild(release, Opsys());
    if (!build) throw QV_INTERNAL_ERROR();
    const BuildInfFile description(fetcher.getFile(build->config, "", FileFetcher::catalogue_max_size), build->config);
    for (const BuildInfFile::installation_type_t& type : description.installation_types)
        appendType(&types, type.name, type.description);
    // Added after the build's own types for every release, so there are two to choose from even
    // when the description names none.
    appendType(&types, "Full", "Install all components.");
    appendType(&types, "Custom", "Custom components selection. Recommended only for experienced users.");
    parent.InsertEndChild(types);
}

// ---------------------------------------------------------- component tree

void BackendProtocol::sendComponents(const ComponentManager* components,
                                     const std::vector<std::string>& leftOutProducts) {
    {
        Log log(3);
        log << "DEBUG: BackendProtocol::sendComponents: show_prod_ids: ";
        for (const std::string& id : leftOutProducts) log << " '" << id << "'";
        log << "\n";
    }
    if (!components) throw QV_INTERNAL_ERROR();
    ComponentSender sender(answerRoot(), leftOutProducts);
    // productNode looks this element up and does not create it, so it must exist before the
    // visitor starts. It also stays in the answer, empty, when nothing is visited.
    append(answerRoot().get(), "products");
    components->accept(sender);
}

BackendProtocol::ComponentSender::ComponentSender(const tinybind::Element& root,
                                                  const std::vector<std::string>& leftOutProducts)
    : root(root), leftOut(leftOutProducts.begin(), leftOutProducts.end()) {}

// Finds or makes the product's row and returns the element the next child belongs in: the
// product's component list while no group is open, otherwise the innermost open group.
TiXmlElement* BackendProtocol::ComponentSender::productNode(const Release& release) {
    const Product& owner = *checked_pointer<Product>(release.prod().get());
    TiXmlElement* products = tinybind::getChild(root, "products").get();
    TiXmlElement* product = childWithId(products, "product", owner.id);
    if (!product) {
        TiXmlElement made("product");
        made.SetAttribute("id", owner.id);
        made.SetAttribute("name", owner.name);
        made.SetAttribute("action", release.update_mode());
        append(&made, "components");
        // The tree keeps a copy, so the pointer has to come from the return value; the address of
        // the local element would dangle after this block. The component list was appended before,
        // so that the copy has it too.
        product = products->InsertEndChild(made)->ToElement();
    }
    TiXmlElement* components = product->FirstChildElement("components");
    if (!components) throw QV_INTERNAL_ERROR();
    if (path.empty()) return components;
    // The innermost open group, which must belong to this product.
    TiXmlElement* node = path.back().node;
    // Climbs from the open group towards the root. Meeting this product's component list proves
    // that the group lies inside it; otherwise a component of one product would be filed under a
    // group of another, and the error below is thrown instead.
    for (TiXmlNode* up = node; up; up = up->Parent())
        if (up == components) return node;
    throw QV_INTERNAL_ERROR();
}

void BackendProtocol::ComponentSender::visit(VcComponent* component) {
    const Release& release = *checked_pointer<Release>(checked_pointer<Build>(component->getBuild().get())->parent.get());
    // Has to precede productNode, which would create a row for the product as a side effect.
    if (leftOut.count(checked_pointer<Product>(release.prod().get())->id)) return;
    TiXmlElement* node = productNode(release);
    TiXmlElement element("component");
    setComponentStateAttributes(element, *component);
    element.SetAttribute("selected", flag(component->isChecked()));
    // Written only for a checked component; a required one that is not checked carries no such
    // mark.
    if (component->isChecked() && component->isRequired()) element.SetAttribute("required", "true");
    appendText(&element, "description", component->description);
    node->InsertEndChild(element);
}

// The parent is looked up while the path still ends at the outer group; only then does the new
// group become the innermost. With a group G1 that holds G2 the path is G1, G2, and a component
// visited now lands in G2 until endSubGroup removes it.
void BackendProtocol::ComponentSender::beginSubGroup(VcSubGroup* group) {
    TiXmlElement* node = productNode(*checked_pointer<Release>(group->release.get()));
    TiXmlElement* element = append(node, "group");
    element->SetAttribute("name", group->name);
    element->SetAttribute("description", group->description);
    path.push_back(step_t{"group", group->name, element});
}

// Nests like a plain group and shares the same path, but also reports whether the group has a
// checked member.
void BackendProtocol::ComponentSender::beginRadioGroup(VcRadioGroup* group) {
    TiXmlElement* node = productNode(*checked_pointer<Release>(group->release.get()));
    TiXmlElement* element = append(node, "alternative_components");
    element->SetAttribute("name", group->name);
    element->SetAttribute("description", group->description);
    element->SetAttribute("selected", flag(group->hasChecked()));
    path.push_back(step_t{"alternative_components", group->name, element});
}

// Removes the last step without comparing it with the group passed in, so begin and end calls must
// be strictly nested. The check stops an end without a begin, since pop_back on an empty vector is
// undefined.
void BackendProtocol::ComponentSender::endSubGroup(VcSubGroup*) {
    if (path.empty()) throw QV_INTERNAL_ERROR();
    path.pop_back();
}

void BackendProtocol::ComponentSender::endRadioGroup(VcRadioGroup*) {
    if (path.empty()) throw QV_INTERNAL_ERROR();
    path.pop_back();
}

// -------------------------------------------------------------- settings

void BackendProtocol::sendComponentParams(const ParamManager* settings) {
    Log(3) << "DEBUG: BackendProtocol::sendComponentParams entry\n";
    if (!settings) throw QV_INTERNAL_ERROR();
    ParamSender sender(answerRoot());
    settings->accept(sender, boost::shared_ptr<Param>(), true);
}

// Adds the container that nodeFor later looks up without creating it, so it has to be in place
// before the first visit.
BackendProtocol::ParamSender::ParamSender(const tinybind::Element& root) : root(root) {
    append(&*checked_pointer<TiXmlElement>(root.get()), "products");
}

// Finds the element that output for this parameter goes into, in two stages: the owners give the
// product and the starting settings element, then the open steps in path are followed down from
// there. Product and component elements are made on demand, but the steps of the path must already
// exist. The first owner alone decides the product.
TiXmlElement* BackendProtocol::ParamSender::nodeFor(const Param& param) {
    const Param::owners_t& owners = param.getOwners();
    if (owners.empty()) throw QV_INTERNAL_ERROR();
    const VcComponent& owner = *checked_pointer<VcComponent>(owners.front().get());
    const Build& build = *checked_pointer<Build>(owner.getBuild().get());
    const Release& release = *checked_pointer<Release>(build.parent.get());
    const Product& product = *checked_pointer<Product>(release.prod().get());

    TiXmlElement* products = tinybind::getChild(root, "products").get();
    TiXmlElement* productElement = childWithId(products, "product", product.id);
    if (!productElement) {
        productElement = append(products, "product");
        productElement->SetAttribute("id", product.id);
        productElement->SetAttribute("name", product.name);
    }
    TiXmlElement* node = nullptr;
    // A parameter with a single owner goes under that component. One shared by two or more goes
    // into the settings of the product itself, so it is shown once and not repeated under each
    // component.
    if (owners.size() == 1) {
        TiXmlElement* components = firstOrNew(productElement, "components");
        TiXmlElement* component = childWithId(components, "component", owner.name);
        if (!component) {
            component = append(components, "component");
            component->SetAttribute("id", owner.name);
            appendText(component, "description", owner.getTitle());
        }
        node = firstOrNew(component, "settings");
    } else {
        node = firstOrNew(productElement, "settings");
    }

    // Follows the path by searching each step among the children of the element before it. Inside
    // branch b of an enumeration m, the steps are the setting with id m, the choice with id b, and
    // its settings element, which is where the nested parameter lands.
    for (const step_t& step : path) {
        if (step.group) {
            // A group carries no id to search by, so its step holds the element itself and the
            // walk jumps there, whatever the earlier steps had led to.
            node = step.group;
            continue;
        }
        ElementLookup handle(node);
        node = getChildElement(handle, step.element, step.attribute, step.value).get();
        // Reached when a step was pushed whose element was never written, for example when nested
        // parameters are announced before visit has written the setting that contains them.
        if (!node) {
            std::string described = "<" + step.element;
            if (!step.attribute.empty()) described += "[" + step.attribute + "]='" + step.value + "'";
            throw error(class_internal, rep_none, sys_stable, supp_need)
                << "in iterate tag stack: can't find node " << described << ">";
        }
    }
    return node;
}

// Writes one setting at the place nodeFor gives. Groups are passed over because beginSubParams
// writes them. The value is the parameter's own if set, else its default, else empty; the
// qualified call to isSet uses the base class's version even where a subclass overrides it.
void BackendProtocol::ParamSender::visit(boost::shared_ptr<Param> param) {
    if (boost::dynamic_pointer_cast<ParamGroup>(param)) return;
    TiXmlElement* node = nodeFor(*param);

    // The setting's own value, also while a setting of the branch it chose
    // is still unset: the page must show the choice the operator made.
    const std::string value =
        param->Param::isSet() ? param->getValue() : param->getHasDefault() ? param->getDefault() : "";
    // Both messages are joined with a dash when a check message exists. The text always goes out
    // as error-message; the separate error element is added only while the value is invalid.
    std::string errorText = param->getErrorMessage();
    if (!param->getCheckMessage().empty()) errorText += " - " + param->getCheckMessage();

    // A password never goes back to the browser: the page shows it empty,
    // and an empty answer keeps the one in force.
    const bool secret = std::string(param->getTypeName()) == "password";
    TiXmlElement setting("setting");
    setting.SetAttribute("id", param->getId());
    setting.SetAttribute("type", param->getTypeName());
    setting.SetAttribute("value", secret ? std::string() : value);
    appendText(&setting, "name", param->getName());
    appendText(&setting, "description", param->getDescription());
    appendText(&setting, "error-message", errorText);
    // One invalid setting is enough to mark the entire answer. The value written above is replaced
    // by the offered one, so a password has to be blanked a second time here.
    if (!param->isValid()) {
        root->SetAttribute("status", "bad_values");
        appendText(&setting, "error", errorText);
        setting.SetAttribute("value", secret ? std::string() : param->getOfferedValue());
    }
    if (const ParamEnum* choices = dynamic_cast<const ParamEnum*>(param.get())) {
        for (const auto& choice : choices->getChoices()) {
            // Set again with the same value on each pass, so an enumeration without choices gets
            // no default. It keeps the value worked out above, even when the value attribute now
            // shows a rejected offer.
            setting.SetAttribute("default", value);
            TiXmlElement* element = append(&setting, "choice");
            // beginBranch searches for the choice by this id, so it must equal the key passed
            // there.
            element->SetAttribute("id", choice.first);
            appendText(element, "name", choice.second);
        }
    }
    // Inserts a copy, so later changes to the local element would be lost. For an enumeration or a
    // boolean this must happen before beginSubParams, whose steps look the setting up by its id.
    node->InsertEndChild(setting);
}

// Opens the level for nested parameters by pushing steps onto path: one for a group, one for an
// enumeration, two for a boolean, none for other kinds. endSubParams removes the same numbers, so
// the two must be changed together.
void BackendProtocol::ParamSender::beginSubParams(boost::shared_ptr<SubParams> param) {
    if (boost::dynamic_pointer_cast<ParamGroup>(param)) {
        // nodeFor runs before the push and so gives the surrounding element, in which the group is
        // then created.
        TiXmlElement* group = append(nodeFor(*param), "group");
        appendText(group, "description", param->getDescription());
        path.push_back(step_t{"group", "", "", group});
    } else if (boost::dynamic_pointer_cast<ParamEnum>(param)) {
        // Only the setting is entered here; each choice has a settings element of its own, which
        // beginBranch adds.
        path.push_back(step_t{"setting", "id", param->getId(), nullptr});
    } else if (boost::dynamic_pointer_cast<ParamBool>(param)) {
        path.push_back(step_t{"setting", "id", param->getId(), nullptr});
        // With the step just pushed, nodeFor leads to the boolean's own setting, and the container
        // is created inside it. Pushing the next step first would make nodeFor search for an
        // element that does not exist yet and throw.
        append(nodeFor(*param), "settings");
        path.push_back(step_t{"settings", "", "", nullptr});
    }
}

// Enters one choice of an enumeration and gives it a settings element, in the same order of push,
// append, push. A boolean has no level of choices, so its branches leave the path alone.
void BackendProtocol::ParamSender::beginBranch(boost::shared_ptr<SubParams> param, const std::string& key) {
    if (!boost::dynamic_pointer_cast<ParamEnum>(param)) return;
    path.push_back(step_t{"choice", "id", key, nullptr});
    append(nodeFor(*param), "settings");
    path.push_back(step_t{"settings", "", "", nullptr});
}

void BackendProtocol::ParamSender::endBranch(boost::shared_ptr<SubParams> param, const std::string&) {
    if (!boost::dynamic_pointer_cast<ParamEnum>(param)) return;
    if (path.size() < 2) throw QV_INTERNAL_ERROR();
    // Drops the choice and its settings but keeps the enumeration's setting for the next branch: a
    // path of three steps shrinks to one.
    path.resize(path.size() - 2);
}

void BackendProtocol::ParamSender::endSubParams(boost::shared_ptr<SubParams> param) {
    std::size_t steps = 0;
    if (boost::dynamic_pointer_cast<ParamGroup>(param) || boost::dynamic_pointer_cast<ParamEnum>(param))
        steps = 1;
    else if (boost::dynamic_pointer_cast<ParamBool>(param))
        steps = 2;
    // The sizes are unsigned: with one step left and two to remove, the subtraction would wrap
    // round to a huge number instead of going negative.
    if (path.size() < steps) throw QV_INTERNAL_ERROR();
    path.resize(path.size() - steps);
}

// ---------------------------------------------------------------- progress

void BackendProtocol::sendProgress(const std::string& console, bool finished, bool succeeded,
                                   checked_pointer<BuildManager> catalogue,
                                   checked_pointer<ComponentManager> components) {
    // Takes the rows as they are at this moment and leaves the writing to the overload below,
    // which works on any rows handed to it.
    ProductsProgress* progress = ProductsProgress::get_instance();
    if (!progress) throw QV_INTERNAL_ERROR();
    std::vector<ProductsProgress::release_progress_t> rows;
    progress->get_progress(rows);
    sendProgress(rows, console, finished, succeeded, catalogue, components);
}

// The attribute is present only when the source is to blame; its absence stands for every other
// cause.
void BackendProtocol::sendFailureReason(const std::string& reason, bool sourceFailed) {
    TiXmlElement* failure = appendText(answerRoot().get(), "failure", reason);
    if (sourceFailed) failure->SetAttribute("source", "failed");
}

// This and the next four send an empty element whose mere presence is the message.
void BackendProtocol::sendStopping() { append(answerRoot().get(), "stopping"); }

void BackendProtocol::sendStepsNotRun() { append(answerRoot().get(), "steps_not_run"); }
void BackendProtocol::sendStepsRun() { append(answerRoot().get(), "steps_run"); }
void BackendProtocol::sendStepsRunning() { append(answerRoot().get(), "steps_running"); }

void BackendProtocol::sendStartCancelled() { append(answerRoot().get(), "start_cancelled"); }

// Takes release ids but marks product rows, found through the release's product. It works on rows
// already in the answer, so they have to be written first; without them it does nothing. Ids that
// match no release of the catalogue are ignored.
void BackendProtocol::markNotFinished(const BuildManager& catalogue, const std::vector<std::string>& ids,
                                      const std::string& remedy) {
    TiXmlElement* products = answerRoot().get()->FirstChildElement("products");
    if (!products) return;
    for (const boost::shared_ptr<Release>& release : catalogue.releases) {
        if (!release || !release->prod() || std::find(ids.begin(), ids.end(), release->id) == ids.end()) continue;
        // Does not stop at the first match, so every row with this product id is marked. The
        // attribute is tested first because comparing a string with a null pointer is undefined.
        for (TiXmlElement* e = products->FirstChildElement("product"); e; e = e->NextSiblingElement("product"))
            if (e->Attribute("id") && release->prod()->id == e->Attribute("id")) e->SetAttribute("not_finished", remedy);
    }
}

// Says the same for the answer as a whole, without needing any product row.
void BackendProtocol::sendNotFinished(const std::string& remedy) {
    appendText(answerRoot().get(), "not_finished", remedy);
}

// Finds the rows as markNotFinished does, but records which release is concerned. If two of the
// given releases belong to one product, the later one in catalogue order overwrites the earlier.
void BackendProtocol::markUnfinished(const BuildManager& catalogue, const std::vector<std::string>& ids) {
    TiXmlElement* products = answerRoot().get()->FirstChildElement("products");
    if (!products) return;
    for (const boost::shared_ptr<Release>& release : catalogue.releases) {
        if (!release || !release->prod() || std::find(ids.begin(), ids.end(), release->id) == ids.end()) continue;
        for (TiXmlElement* e = products->FirstChildElement("product"); e; e = e->NextSiblingElement("product"))
            if (e->Attribute("id") && release->prod()->id == e->Attribute("id")) e->SetAttribute("unfinished", release->id);
    }
}

// Reports from the progress rows when there are any, and otherwise from the releases selected in
// the catalogue. The console text is sent only in the first case.
void BackendProtocol::sendProgress(const std::vector<ProductsProgress::release_progress_t>& rows,
                                   const std::string& console, bool finished, bool succeeded,
                                   checked_pointer<BuildManager> catalogue,
                                   checked_pointer<ComponentManager> components) {
    TiXmlElement* root = answerRoot().get();
    TiXmlElement products("products");
    // Adds one product element per release, without merging releases of the same product, and
    // returns its progress child for the caller to fill in.
    auto product = [&](const Release& release) {
        const Product& owner = *checked_pointer<Product>(release.prod().get());
        TiXmlElement* element = append(&products, "product");
        element->SetAttribute("id", owner.id);
        element->SetAttribute("name", owner.name);
        element->SetAttribute("action", release.update_mode());
        element->SetAttribute("version", release.version.version);
        return append(element, "progress");
    };
    const char* outcome = succeeded ? "completed" : "failed";
    // The job's end is told apart from rows that failed while it runs (a
    // patch that failed before the others ran): the page ends on it alone.
    if (finished) append(root, "job_ended");

    if (!rows.empty()) {
        for (const ProductsProgress::release_progress_t& row : rows) {
            TiXmlElement* progress = product(*checked_pointer<Release>(row.release.get()));
            // Once the job has ended, its overall outcome replaces the state of each row, so after
            // a failed job even a row that had gone well reads failed. The percentage still comes
            // from the row.
            if (finished) {
                progress->SetAttribute("status", outcome);
            } else {
                switch (row.state) {
                case ProductsProgress::state_waiting: progress->SetAttribute("status", "waiting"); break;
                case ProductsProgress::state_started: progress->SetAttribute("status", "started"); break;
                case ProductsProgress::state_in_progress: progress->SetAttribute("status", "in_progress"); break;
                case ProductsProgress::state_failed: progress->SetAttribute("status", "failed"); break;
                // An unknown state is only logged: the row goes out with its percentage but
                // without a status.
                default: Log(0) << "ERROR: Internal error: product progress state=" << row.state << "\n";
                }
            }
            progress->SetAttribute("percentage", row.percent);
        }
        root->InsertEndChild(products);
        appendText(root, "console", console);
        return;
    }

    for (const boost::shared_ptr<Release>& entry : catalogue->releases) {
        const Release& release = *checked_pointer<Release>(entry.get());
        // A selected release is listed only if the component manager also reports a selection from
        // it.
        if (!release.selected || !components->isSelectedFromRelease(&release)) continue;
        TiXmlElement* progress = product(release);
        progress->SetAttribute("percentage", "0");
        // A job that ends before any row exists still reports its outcome here, for example failed
        // at 0 percent.
        progress->SetAttribute("status", finished ? outcome : "waiting");
    }
    root->InsertEndChild(products);
}
