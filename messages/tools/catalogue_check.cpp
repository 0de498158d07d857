// Checks the compiled message tables of one or more languages against the
// English tables: key sets, directives, encoding and characters, that each
// text is translated, pinned texts, line feeds and fragment edges, console
// choices, where web texts land, the help page's option order, and the
// language's counted marks.
//
// Usage: qv_catalogue_check [--source <source tree>] <locale>...
//
// A table whose data file messages/catalogues/<table>_<locale>.txt does not
// exist is not yet written and is skipped. Pinned texts come from
// tests/messages/pinned/<table>_<locale>.txt, exceptions from
// tests/messages/exceptions/<locale>.txt ("<table> <key> <rule> <reason>");
// an exception that covers no finding is itself a fault. The counts of
// marks come from tests/messages/inventory/<locale>.txt, when it exists
// (see catalogue_rules.h for its lines). Traditional Chinese
// tables also run parallel to the Simplified Chinese tables of their kind,
// once those are written.
// Exit status: 0 clean, 1 findings, 2 usage or unreadable input.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "messages/messages.h"
#include "messages/tools/catalogue_format.h"
#include "messages/tools/catalogue_rules.h"

namespace {

namespace fs = std::filesystem;
using catalogue_rules::Table;
typedef void (*Loader)(Table&);

struct Loaders {
    const char* locale;
    Loader general, web, error;
};

#define QV_LOCALE(code) \
    Loaders { #code, loadGeneralMessages_##code, loadWebMessages_##code, loadErrorMessages_##code }
const Loaders kLocales[] = {
    QV_LOCALE(en_US), QV_LOCALE(de_DE), QV_LOCALE(es_ES), QV_LOCALE(fr_FR), QV_LOCALE(it_IT),
    QV_LOCALE(ja_JP), QV_LOCALE(nl_NL), QV_LOCALE(ru_RU), QV_LOCALE(zh_CN), QV_LOCALE(zh_TW),
};
#undef QV_LOCALE

const Loaders* find_loaders(const std::string& locale) {
    for (const Loaders& l : kLocales)
        if (locale == l.locale) return &l;
    return nullptr;
}

Table load(Loader loader) {
    Table t;
    loader(t);
    return t;
}

Loader loader_of(const Loaders& l, const std::string& kind) {
    return kind == "general" ? l.general : kind == "web" ? l.web : l.error;
}

// Reads a pinned file; false when it exists but cannot be read.
bool read_pinned(const fs::path& path, Table& pinned, std::string& error) {
    if (!fs::exists(path)) return true;
    std::ifstream in(path, std::ios::binary);
    catalogue_format::Entries entries;
    if (!in || !catalogue_format::read_entries(in, entries, error)) {
        error = path.string() + ": " + (error.empty() ? "cannot read" : error);
        return false;
    }
    for (const auto& e : entries) {
        if (pinned.count(e.first)) {
            error = path.string() + ": " + e.first + " pinned twice";
            return false;
        }
        pinned[e.first] = e.second;
    }
    return true;
}

int check_locale(const fs::path& source, const Loaders& lang, const Loaders& english) {
    const std::string locale = lang.locale;
    std::vector<catalogue_rules::Exception> exceptions;
    const fs::path exception_file = source / "tests" / "messages" / "exceptions" / (locale + ".txt");
    if (fs::exists(exception_file)) {
        std::ifstream in(exception_file);
        std::string error;
        if (!in || !catalogue_rules::read_exceptions(in, exceptions, error)) {
            std::cerr << exception_file.string() << ": " << (error.empty() ? "cannot read" : error) << "\n";
            return 2;
        }
    }

    catalogue_rules::Inventory inventory;
    const fs::path inventory_file = source / "tests" / "messages" / "inventory" / (locale + ".txt");
    if (fs::exists(inventory_file)) {
        std::ifstream in(inventory_file);
        std::string error;
        if (!in || !catalogue_rules::read_inventory(in, inventory, error)) {
            std::cerr << inventory_file.string() << ": " << (error.empty() ? "cannot read" : error) << "\n";
            return 2;
        }
    }

    int faults = 0;
    for (const std::string kind : {"web", "error", "general"}) {
        const std::string table = kind + "_" + locale;
        if (!fs::exists(source / "messages" / "catalogues" / (table + ".txt"))) {
            std::cout << table << ": No data file: not yet written\n";
            continue;
        }
        Table pinned;
        std::string error;
        if (!read_pinned(source / "tests" / "messages" / "pinned" / (table + ".txt"), pinned, error)) {
            std::cerr << error << "\n";
            return 2;
        }
        const Table english_texts = load(loader_of(english, kind));
        const Table texts = load(loader_of(lang, kind));
        const catalogue_rules::TableCheck check{kind, locale, &english_texts, &texts, &pinned};
        std::vector<catalogue_rules::Finding> found = catalogue_rules::check(check);
        for (auto& f : catalogue_rules::take_inventory(kind, texts, inventory)) found.push_back(f);
        const std::string model = catalogue_rules::parallel_model(locale);
        if (!model.empty()) {
            if (fs::exists(source / "messages" / "catalogues" / (kind + "_" + model + ".txt"))) {
                const Table model_texts = load(loader_of(*find_loaders(model), kind));
                for (auto& f : catalogue_rules::parallel(texts, model_texts, model)) found.push_back(f);
            } else {
                // Nothing to run parallel to yet: the rule's exceptions wait.
                std::cout << table << ": No " << kind << "_" << model << " data file: parallel rule not applied\n";
                for (auto& e : exceptions)
                    if (e.table == kind && e.rule == "parallel") e.used = true;
            }
        }
        const auto findings = catalogue_rules::apply_exceptions(kind, found, exceptions);
        for (const auto& f : findings)
            std::cout << table << ": " << (f.key.empty() ? "(table)" : f.key) << ": [" << f.rule << "] " << f.message
                      << "\n";
        faults += static_cast<int>(findings.size());
        std::cout << table << ": " << texts.size() << " texts, " << pinned.size() << " pinned, " << findings.size()
                  << " findings\n";
    }
    for (const auto& e : exceptions) {
        if (e.used) continue;
        std::cout << exception_file.string() << ":" << e.line << ": unused exception " << e.table << " " << e.key
                  << " " << e.rule << "\n";
        ++faults;
    }
    return faults ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    fs::path source = QV_SOURCE_DIR;
    std::vector<std::string> locales;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--source" && i + 1 < argc) {
            source = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            std::cerr << "usage: qv_catalogue_check [--source <source tree>] <locale>...\n";
            return 2;
        } else {
            locales.push_back(arg);
        }
    }
    if (locales.empty()) {
        std::cerr << "usage: qv_catalogue_check [--source <source tree>] <locale>...\n";
        return 2;
    }
    int status = 0;
    for (const std::string& locale : locales) {
        const Loaders* lang = nullptr;
        for (const Loaders& l : kLocales)
            if (locale == l.locale && locale != "en_US") lang = &l;
        if (!lang) {
            std::cerr << "qv_catalogue_check: " << locale << " is no translated language\n";
            return 2;
        }
        status = std::max(status, check_locale(source, *lang, kLocales[0]));
    }
    return status;
}
