/*
 * Builds the XML answer in one TinyXML document held by the object, and turns request elements
 * into plain structs, strings and maps. resetAnswer must run first: it creates the root with
 * status "ok", and the send methods reach that root through answerRoot, change its status or
 * append a body. The parsers of commands, selections and settings are static and touch no answer;
 * parsePreferences is different, since it writes its reasons into the request and copies the
 * annotated part into the answer. Bodies with several levels are put together in a local element
 * first and copied under the root as the last step. Icon bytes come from a local file or a
 * download, and both ways end in the same base64 step.
 */
#include "ui/web/session/backend_protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "catalogue/build_manager.h"
#include "catalogue/product.h"
#include "catalogue/releases_compatibility_checker.h"
#include "common/error.h"
#include "common/log.h"
#include "common/tinybind_required.h"
#include "components/vc_component.h"
#include "messages/messages.h"
#include "sources/download_url.h"
#include "system/digest.h"
#include "system/options.h"
#include "ui/web/session/answer_elements.h"

using namespace answer_elements;

// ------------------------------------------------------------- XML helpers

bool getBoolAttribute(const tinybind::Element& element, const std::string& name) {
    // The two word pairs are compared exactly, so "True" or "1" is refused like any other text.
    // The error names the row and column, which lets the fault be found in the request.
    const std::string value = tinybind::getRequiredAttribute(element, name);
    if (value == "true" || value == "yes") return true;
    if (value == "false" || value == "no") return false;
    const TiXmlElement* e = element.get();
    throw tinybind::err(1, "There is incorrect boolean attribute '" + name + "' in element " + e->ValueStr() +
                               " (row:" + std::to_string(e->Row()) + " col:" + std::to_string(e->Column()) +
                               "). Must be 'true' or 'false'.");
}

// Scans the siblings in document order and stops at the first match, so later duplicates are not
// seen. The handle itself is moved and returned, which lets calls be chained: once one lookup
// fails, the following ones return at the null test and the first reason stays in the text.
ElementLookup& getChildElement(ElementLookup& handle, const std::string& child, const std::string& attribute,
                               const std::string& value) {
    TiXmlElement* parent = handle.get();
    // Returning before anything is written keeps the reason left by an earlier failed lookup.
    if (!parent) return handle;
    if (child.empty()) {
        handle.reset(nullptr);
        handle.text = "not specified child element name";
        return handle;
    }
    for (TiXmlElement* e = parent->FirstChildElement(child); e; e = e->NextSiblingElement(child)) {
        if (!attribute.empty()) {
            // An absent attribute gives null and never matches, not even when the wanted value is
            // empty; an attribute that is present but empty does match an empty value.
            const std::string* found = e->Attribute(attribute);
            if (!found || *found != value) continue;
        }
        handle.reset(e);
        return handle;
    }
    // The message below still needs the parent, which was taken out of the handle before this
    // reset.
    handle.reset(nullptr);
    handle.text = "not found child element " + child + " in element " + parent->ValueStr();
    if (!attribute.empty()) handle.text += " with attribute " + attribute + "=\"" + value + "\"";
    return handle;
}

ElementLookup& getChildElement(ElementLookup& handle, const std::string& child) {
    // The empty attribute name switches the attribute test off, so the first child of that name is
    // taken.
    return getChildElement(handle, child, std::string(), std::string());
}

// Takes three bytes at a time as a 24-bit group and writes it as four 6-bit characters. A short
// group is filled with zero bits, and only the characters that carry data are written: the two
// bytes 4D 61 make the group 4D6100, three characters "TWE", then one "=" after the loop. Existing
// content of `out` is kept.
void base64Encode(const unsigned char* begin, const unsigned char* end, std::string& out) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int line = 0;
    std::size_t taken = 0;
    // The loop ends on the first group of fewer than three bytes. When the length is a multiple of
    // three, or zero, that is a last pass with nothing taken, which writes no characters and no
    // padding.
    do {
        taken = std::min<std::size_t>(3, static_cast<std::size_t>(end - begin));
        unsigned long group = 0;
        for (std::size_t i = 0; i < 3; ++i) group = (group << 8) | (i < taken ? begin[i] : 0u);
        begin += taken;
        const std::size_t chars = taken == 0 ? 0 : taken + 1;
        for (std::size_t i = 0; i < chars; ++i) out += alphabet[(group >> (18 - 6 * i)) & 0x3f];
        line += static_cast<int>(chars);
        // Full groups add four characters, so a line breaks at 19 groups, which is 76 characters
        // or 57 bytes. A short last group reaches 72 + 3 = 75 at most and so never breaks the line
        // before its padding.
        if (line > 75) {
            out += "\r\n";
            line = 0;
        }
    } while (taken == 3);
    if (taken == 1) out += "==";
    if (taken == 2) out += "=";
}

// ---------------------------------------------------------------- envelope

BackendProtocol::BackendProtocol() = default;
BackendProtocol::~BackendProtocol() = default;

// The new document is complete before it replaces the old one, so an exception on the way leaves
// the previous answer in place. Elements and handles obtained from the previous answer are
// dangling after this call.
void BackendProtocol::resetAnswer() {
    std::unique_ptr<TiXmlDocument> fresh(new TiXmlDocument);
    fresh->LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", "yes"));
    TiXmlElement* root = append(fresh.get(), "velocamp");
    root->SetAttribute("status", "ok");
    document = std::move(fresh);
}

TiXmlDocument& BackendProtocol::answer() const {
    if (!document) throw QV_INTERNAL_ERROR();
    return *document;
}

// The handle points into the document this object owns, so it must not be kept beyond the next
// resetAnswer.
tinybind::Element BackendProtocol::answerRoot() const {
    if (!document || !document->RootElement()) throw QV_INTERNAL_ERROR();
    return tinybind::Element(document->RootElement());
}

// Nothing is left to do, because resetAnswer has already set status "ok".
void BackendProtocol::sendOk() {}

// ----------------------------------------------------------------- parsers

std::string BackendProtocol::parseCommandName(const tinybind::Element& request) {
    if (!request.get())
        throw error(class_internal, rep_none, sys_stable, supp_need) << "no XML root node in request package";
    if (request->ValueStr() != "request")
        throw error(class_internal, rep_none, sys_stable, supp_need)
            << "XML root node in request must have named 'request'.";
    return tinybind::getAttribute(tinybind::getChild(request, "command"), "value");
}

// Keeps the order of the request and does not merge: a product listed twice gives two entries.
std::vector<BackendProtocol::product_selection_t> BackendProtocol::parseProductSelection(
    const tinybind::Element& request) {
    std::vector<product_selection_t> result;
    const tinybind::Element products = tinybind::getChild(request, "products");
    for (tinybind::ChildIterator it = tinybind::children(products, "product"); it != tinybind::ChildIterator(); ++it) {
        const tinybind::Element product = *it;
        product_selection_t entry;
        entry.product_id = tinybind::getAttribute(product, "id");
        entry.release_id = tinybind::getAttribute(product, "release_id");
        entry.installation_type = tinybind::getAttribute(product, "installation_type");
        // The attribute is optional, but getBoolAttribute throws on a missing one, so its presence
        // is tested first. Without it the entry keeps false; with a bad value the whole parse
        // fails.
        if (product->Attribute("customize")) entry.customize = getBoolAttribute(product, "customize");
        result.push_back(entry);
    }
    return result;
}

BackendProtocol::component_selection_t BackendProtocol::parseComponentSelection(const tinybind::Element& request) {
    component_selection_t result;
    const tinybind::Element products = tinybind::getChild(request, "products");
    for (tinybind::ChildIterator it = tinybind::children(products, "product"); it != tinybind::ChildIterator(); ++it) {
        // A fresh entry for each product keeps component ids apart. A product given twice makes
        // two entries here, while parseComponentParams joins them in its map.
        component_selection_entry_t entry;
        entry.product_id = tinybind::getAttribute(*it, "id");
        const tinybind::Element components = tinybind::getChild(*it, "components");
        for (tinybind::ChildIterator c = tinybind::children(components, "component"); c != tinybind::ChildIterator();
             ++c)
            entry.component_ids.push_back(tinybind::getAttribute(*c, "id"));
        result.push_back(entry);
    }
    return result;
}

BackendProtocol::component_params_t BackendProtocol::parseComponentParams(const tinybind::Element& request) {
    ElementLookup products(request);
    // The lookup moves the handle itself, so from here on `products` stands for the "products"
    // element and no longer for the request.
    if (!getChildElement(products, "products").get()) throw QV_INTERNAL_ERROR();
    component_params_t result;
    for (tinybind::ChildIterator it = tinybind::children(products, "product"); it != tinybind::ChildIterator(); ++it) {
        const std::string product = tinybind::getAttribute(*it, "id");
        ElementLookup settings(*it);
        if (!getChildElement(settings, "settings").get()) throw QV_INTERNAL_ERROR();
        // Indexing creates the entry, so a product with an empty "settings" is still in the
        // result. A product listed twice adds to the same map, and for a repeated setting id the
        // last value wins.
        std::map<std::string, std::string>& values = result[product];
        for (tinybind::ChildIterator s = tinybind::children(settings, "setting"); s != tinybind::ChildIterator(); ++s)
            values[tinybind::getAttribute(*s, "id")] = tinybind::getAttribute(*s, "value");
    }
    return result;
}

std::string BackendProtocol::parseLocale(const tinybind::Element& request) {
    ElementLookup locale(request);
    // On failure the handle carries the reason of the lookup, which becomes part of the message.
    if (!getChildElement(locale, "locale").get())
        throw error(class_internal, rep_none, sys_stable, supp_need) << "Invalid 'set_locale' request: " << locale.text;
    return tinybind::getAttribute(locale, "name");
}

long BackendProtocol::parseLogRequest(const tinybind::Element& request) {
    const std::string size = tinybind::getAttribute(tinybind::getChild(request, "command"), "size");
    // Tested apart from the conversion, so a missing size is an internal error and not a number
    // that cannot be read.
    if (size.empty()) throw QV_INTERNAL_ERROR();
    const long limit = str_to_int(size);
    // No excerpt can be asked for with a limit of nothing.
    if (limit <= 0) throw QV_INTERNAL_ERROR();
    return limit;
}

// Unlike "customize" in a product selection, "enabled" is required: without it getBoolAttribute
// throws.
BackendProtocol::product_icon_request_t BackendProtocol::parseProductIconRequest(const tinybind::Element& request) {
    const tinybind::Element command = tinybind::getChild(request, "command");
    product_icon_request_t result;
    result.product_id = tinybind::getAttribute(command, "prod_id");
    result.enabled = getBoolAttribute(command, "enabled");
    return result;
}

// ------------------------------------------------------------- preferences

void BackendProtocol::sendPreferences(const std::string& source, const std::string& target,
                                      const Downloader::Proxy& proxy) {
    // Taken first, so a call without an answer fails before anything is built. The body grows in a
    // local element and reaches the answer only when complete.
    TiXmlElement* root = answerRoot().get();
    TiXmlElement preferences("preferences");

    TiXmlElement* sourceElement = append(&preferences, "source");
    // The kind of source is derived from its text, since it is stored as one string: the default
    // address first, then a leading "/" for a local directory, and anything else, an empty string
    // included, as a mirror. parsePreferences turns the three types back into one string.
    if (source == Options::default_source_url) {
        sourceElement->SetAttribute("type", "torvi");
    } else if (!source.empty() && source[0] == '/') {
        sourceElement->SetAttribute("type", "local");
        append(sourceElement, "source")->SetAttribute("path", source);
    } else {
        sourceElement->SetAttribute("type", "mirror");
        append(sourceElement, "mirror")->SetAttribute("src", source);
    }
    // The target directory is placed inside "source", which is where parsePreferences looks for
    // it.
    append(sourceElement, "target")->SetAttribute("path", target);

    TiXmlElement* proxyElement = append(&preferences, "proxy");
    if (!proxy.host.empty()) {
        proxyElement->SetAttribute("use", "true");
        proxyElement->SetAttribute("host", proxy.host);
        proxyElement->SetAttribute("port", proxy.port);
        if (!proxy.user.empty()) {
            // The password stays with the installer: the page shows that one
            // is set, and sends an empty one back to keep it.
            TiXmlElement* auth = append(proxyElement, "auth");
            auth->SetAttribute("user", proxy.user);
            auth->SetAttribute("password", "");
        }
    } else {
        proxyElement->SetAttribute("use", "false");
    }
    // InsertEndChild stores a deep copy, so the local element may go out of scope.
    root->InsertEndChild(preferences);
}

// Reads three independent sections into `values` and counts the faults, so one answer can report
// several at once. Values are written as they are read: when the result is false, `values` may
// already hold part of the request, and the caller must not take it as unchanged.
bool BackendProtocol::parsePreferences(preferences_t& values, const tinybind::Element& preferences) {
    int failures = 0;
    // A structural fault stops its section only, and is reported in it.
    auto section = [&](const char* name, const std::function<void(const tinybind::Element&)>& read) {
        // A section the request lacks is no fault; its values stay as the caller filled them.
        TiXmlElement* element = preferences.get() ? preferences->FirstChildElement(name) : nullptr;
        if (!element) return;
        try {
            read(tinybind::Element(element));
        } catch (const tinybind::err& e) {
            // The reason goes into the request's own element, beside the value it concerns, and
            // reaches the answer with the copy made at the end. Values read before the throw are
            // kept, and the rest of that section is skipped.
            ++failures;
            appendText(element, "error", "XML error: " + e.text);
        }
    };

    section("source", [&](const tinybind::Element& source) {
        const std::string type = tinybind::getAttribute(source, "type");
        if (type == "torvi") {
            values.source = Options::default_source_url;
        } else if (type == "mirror") {
            values.source = tinybind::getAttribute(tinybind::getChild(source, "mirror"), "src");
        } else if (type == "local") {
            values.source = tinybind::getAttribute(tinybind::getChild(source, "source"), "path");
        } else {
            // An unknown type is counted without a throw, so the target below is still read and
            // the previous source stays.
            ++failures;
            appendText(source.get(), "error",
                       type.empty() ? std::string("Attribute 'type' is empty") : "Invalid source type: " + type);
        }
        values.target = tinybind::getAttribute(tinybind::getChild(source, "target"), "path");
    });

    section("proxy", [&](const tinybind::Element& proxy) {
        // With the proxy switched off the section ends here and the proxy fields keep what the
        // caller put in them.
        if (tinybind::getAttribute(proxy, "use") != "true") return;
        values.proxy_host = tinybind::getAttribute(proxy, "host");
        // A port that is no number is refused in its field, as a setting
        // is; the other values of the section are still taken.
        try {
            values.proxy_port = static_cast<int>(str_to_int(tinybind::getAttribute(proxy, "port")));
        } catch (const error& e) {
            // Caught here and not in `section`, which handles only tinybind::err; an `error` would
            // otherwise leave parsePreferences.
            ++failures;
            std::string text = e.message();
            // One trailing line feed of the message is dropped, since the text is shown at a
            // field.
            if (!text.empty() && text.back() == '\n') text.pop_back();
            appendText(proxy.get(), "error", text)->SetAttribute("field", "port");
        }
        TiXmlElement* auth = proxy->FirstChildElement("auth");
        // The user and password are taken only from an "auth" marked use="true"; otherwise both
        // stay as they were.
        if (!auth || tinybind::getAttribute(auth, "use") != "true") return;
        values.proxy_user = tinybind::getAttribute(auth, "user");
        // The page never receives the password: an empty one keeps it.
        const std::string password = tinybind::getAttribute(auth, "password");
        if (!password.empty()) values.proxy_password = password;
    });

    section("ports", [&](const tinybind::Element& ports) {
        // The order matters on a fault: a throw from a later lookup leaves the fields above it
        // already changed and those below it untouched.
        values.ports_use = tinybind::getAttribute(ports, "use");
        if (values.ports_use == "custom")
            values.ports_tarball = tinybind::getAttribute(tinybind::getChild(ports, "tarball"), "src");
        else
            values.ports_tarball.clear();
        const tinybind::Element cvsup = tinybind::getChild(ports, "cvsup");
        // Without use="true" the host keeps its value, while the tarball above is cleared whenever
        // the use is not "custom".
        if (tinybind::getAttribute(cvsup, "use") == "true") values.cvsup_host = tinybind::getAttribute(cvsup, "from");
        values.master_site_override = tinybind::getElementText(tinybind::getChild(ports, "master_site_override"), true);
        values.ports_dir = tinybind::getAttribute(tinybind::getChild(ports, "target"), "path");
    });

    if (failures == 0) return true;
    TiXmlElement* root = answerRoot().get();
    root->SetAttribute("status", "bad_values");
    // A failure can only have been counted inside an existing section, so `preferences` is not
    // null here. InsertEndChild copies the annotated element, and keepXmlChars then works on that
    // copy, because the request's text comes from outside and may hold characters or names the
    // answer cannot carry.
    keepXmlChars(root->InsertEndChild(*preferences.get())->ToElement());
    return false;
}

// ----------------------------------------------------------- small answers

void BackendProtocol::sendError(const std::string& message, const char* class_name) {
    Log(3) << "BackendProtocol::sendError: " << message << "\n";
    TiXmlElement* root = answerRoot().get();
    root->SetAttribute("status", "error");
    // The message may quote outside text such as a path or a server's reply, so it passes through
    // xmlChars; the log line above gets it unchanged.
    root->SetAttribute("error_message", answer_elements::xmlChars(message));
    root->SetAttribute("error_class", class_name ? class_name : "");
}

void BackendProtocol::sendSourceError(const std::string& message, const char* class_name) {
    sendError(message, class_name);
    // Must follow sendError, which writes the status and the message; this only adds the mark to
    // the same root.
    answerRoot().get()->SetAttribute("source", "failed");
}

void BackendProtocol::sendRefusedSourceError(const std::string& message, const char* class_name) {
    sendError(message, class_name);
    answerRoot().get()->SetAttribute("source", "refused");
}

void BackendProtocol::sendBadPage(const std::string& page) {
    TiXmlElement* root = answerRoot().get();
    root->SetAttribute("status", "bad_page");
    append(root, "page")->SetAttribute("id", page);
}

void BackendProtocol::sendCurrentPage(const std::string& page) {
    append(answerRoot().get(), "page")->SetAttribute("id", page);
}

void BackendProtocol::sendStartSelfUpgrade() {
    answerRoot()->SetAttribute("status", "start_self_upgrade");
}

void BackendProtocol::sendPrepareSelfUpgrade() {
    answerRoot()->SetAttribute("status", "prepare_self_upgrade");
}

void BackendProtocol::sendWarning(const std::string& text) {
    TiXmlElement* root = answerRoot().get();
    // appendText cleans the text with xmlChars, so callers pass it as it is.
    appendText(root, "warning", text);
    root->SetAttribute("status", "warning");
}

void BackendProtocol::sendBestWithWarnings(const std::vector<BestWithInfo>& notices) {
    TiXmlElement* root = answerRoot().get();
    root->SetAttribute("status", "warning");
    // One "product" is written per notice and one "bestwith" per item, with the recommended
    // version beside the selected one it would replace.
    TiXmlElement info("bestwith_info");
    for (const BestWithInfo& notice : notices) {
        TiXmlElement* product = append(&info, "product");
        product->SetAttribute("id", notice.product_id);
        product->SetAttribute("description", notice.product_name);
        product->SetAttribute("version", notice.version);
        for (const BestWithInfo::Item& item : notice.items) {
            TiXmlElement* bestwith = append(product, "bestwith");
            bestwith->SetAttribute("id", item.product_id);
            bestwith->SetAttribute("description", item.product_name);
            bestwith->SetAttribute("version", item.recommended_version);
            bestwith->SetAttribute("instead_of", item.selected_version);
        }
    }
    root->InsertEndChild(info);
}

// Groups the pairs by their first component, even when they are not adjacent: (a, b), (c, d), (a,
// e) give component a with b and e, then component c with d. A repeated pair is written twice.
void BackendProtocol::sendDependenciesWarning(const std::vector<dependency_pair_t>& pairs) {
    TiXmlElement* root = answerRoot().get();
    root->SetAttribute("status", "warning");
    TiXmlElement info("dependencies_info");
    for (const dependency_pair_t& pair : pairs) {
        // A null pointer throws before the list is copied into the answer, but the status is
        // already "warning" by then.
        if (!pair.first || !pair.second) throw QV_INTERNAL_ERROR();
        TiXmlElement* component = childWithId(&info, "component", pair.first->name);
        if (!component) {
            component = append(&info, "component");
            component->SetAttribute("id", pair.first->name);
            component->SetAttribute("description", pair.first->getTitle());
        }
        TiXmlElement* requires = append(component, "requires");
        requires->SetAttribute("id", pair.second->name);
        requires->SetAttribute("description", pair.second->getTitle());
    }
    root->InsertEndChild(info);
}

void BackendProtocol::sendLog(const std::string& excerpt) {
    appendText(answerRoot().get(), "log", excerpt);
}

void BackendProtocol::sendProductIcon(const std::vector<char>& icon) {
    TiXmlElement* root = answerRoot().get();
    // Tested here because base64Encode accepts an empty range and would give an empty "data"
    // element.
    if (icon.empty()) throw QV_INTERNAL_ERROR();
    std::string text;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(icon.data());
    base64Encode(bytes, bytes + icon.size(), text);
    TiXmlElement* data = appendText(root, "data", text);
    data->SetAttribute("encoding", "base64");
}

namespace {

// The icon of a local update source, bounded and failing as a download
// into memory does. Only a regular file is read: a pipe or a device on the
// source must not hold up the command loop.
std::vector<char> readLocalIcon(const std::string& path) {
    // Builds the error without throwing it, so the failure paths share one message form with the
    // path and the reason.
    const auto failed = [&path](const std::string& why) {
        return error(class_system, rep_none, sys_stable, supp_maybe) << (message_format("err_pkg_dwnld") % path % why);
    };
    // O_NONBLOCK keeps the open of a pipe without a writer from waiting, before the file type can
    // be known; for a regular file it changes nothing. O_NOCTTY keeps a terminal device from
    // becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw failed(std::strerror(errno));
    std::vector<char> icon;
    std::string why;
    struct stat st;
    // The open descriptor is examined, not the path, so the file tested is the file read. From
    // here to the close, failures are only noted in `why`, so that the descriptor is closed before
    // the throw.
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // The reason is copied at once, because the later close may change errno.
            if (n < 0) why = std::strerror(errno);
            if (n <= 0) break;
            icon.insert(icon.end(), buffer, buffer + n);
            // Stops at the first block that passes the limit, so a huge or growing file costs at
            // most one buffer of 16384 bytes beyond it. A file of exactly the limit is accepted.
            if (icon.size() > DownloadUrl::limit) break;
        }
    }
    ::close(fd);
    if (!why.empty()) throw failed(why);
    if (icon.size() > DownloadUrl::limit)
        throw error(class_system, rep_none, sys_stable, supp_maybe) << Messages::get("err_no_space2");
    return icon;
}

} // namespace

void BackendProtocol::sendProductIcon(const BuildManager& catalogue, const product_icon_request_t& request) {
    const boost::shared_ptr<Product> product = catalogue.findProduct(request.product_id);
    if (!product)
        throw error(class_repository, rep_none, sys_stable, supp_none)
            << "There is no product with ID '" << request.product_id << "' in the catalogue.";
    // There is no fallback between the two icons: if the requested one is empty, the error is
    // thrown even when the other exists.
    const std::string& url = request.enabled ? product->active_icon : product->disabled_icon;
    if (url.empty())
        throw error(class_repository, rep_none, sys_stable, supp_none) << "A URL for a product icon is not defined.";
    // The catalogue gives a path for the icon of a local source.
    if (url[0] == '/') {
        sendProductIcon(readLocalIcon(url));
        return;
    }
    const DownloadUrl icon(url);
    // A status of 0 passes this test; otherwise only 200 to 299 do, so 204 is accepted while 304
    // and 404 throw. The message shows the address without its password, since it may end up in an
    // answer or a log.
    if (icon.status != 0 && (icon.status < 200 || icon.status > 299))
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_pkg_dwnld") % url_without_password(url) %
                ("HTTP status " + std::to_string(icon.status)));
    // Calls the overload that takes the bytes, so a download that succeeded but is empty ends in
    // its internal error.
    sendProductIcon(icon);
}
