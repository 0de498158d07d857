#include "messages/messages.h"

#include <algorithm>
#include <cassert>
#include <locale>

#include "common/log.h"

Messages::messages_rep* Messages::rep = nullptr;

namespace {

typedef void (*loader_t)(std::map<std::string, std::string>&);

struct Language {
    const char* code;
    const char* display;
    const char* name;  // the locale name that selects it
    loader_t general, web, error;
};

#define QV_LANGUAGE(code, display) \
    {#code, display, #code ".UTF-8", loadGeneralMessages_##code, loadWebMessages_##code, loadErrorMessages_##code}

const Language languages[] = {
    QV_LANGUAGE(en_US, "English"),   QV_LANGUAGE(de_DE, "German"),  QV_LANGUAGE(es_ES, "Spanish"),
    QV_LANGUAGE(fr_FR, "French"),    QV_LANGUAGE(it_IT, "Italian"), QV_LANGUAGE(ja_JP, "Japanese"),
    QV_LANGUAGE(nl_NL, "Dutch"),     QV_LANGUAGE(ru_RU, "Russian"), QV_LANGUAGE(zh_CN, "Chinese"),
    QV_LANGUAGE(zh_TW, "Chinese TW"),
};

#undef QV_LANGUAGE

} // namespace

Messages::messages_rep::messages_rep(const std::string& name) : locale_(name) {
    loadGeneralMessages_en_US(texts_);
    loadWebMessages_en_US(texts_);
    loadErrorMessages_en_US(texts_);

    if (name == "C" || name == "POSIX" || name == "en_US" || name == "en_US.UTF-8") return;

    for (const Language& lang : languages) {
        if (lang.general == loadGeneralMessages_en_US) continue;
        if (name == lang.name) {
            lang.general(texts_);
            lang.web(texts_);
            lang.error(texts_);
            return;
        }
    }

    Log(1) << "Warning: Locale " << name << " is not supported, used en_US." << std::endl;
    Log(1) << "Supported non-english locales is: en_US.UTF-8 de_DE.UTF-8 es_ES.UTF-8 fr_FR.UTF-8, "
              "it_IT.UTF-8 ja_JP.UTF-8, nl_NL.UTF8 ru_RU.UTF8 zh_CN.UTF-8, zh_TW.UTF-8"
           << std::endl;
    locale_ = "en_US";
}

// The catalogue shares the logger's recursive mutex: lookups may come from
// several threads, a miss inserts and logs, and a log statement in progress
// may look a text up. One lock for both keeps a single lock order.
const std::string& Messages::messages_rep::getMessage(const char* key) {
    assert(key != nullptr);
    boost::recursive_mutex::scoped_lock lock(Log::mutex);
    std::string k(key);
    auto it = texts_.find(k);
    if (it != texts_.end()) return it->second;
    Log(1) << "Warning: unlocalized key " << k << std::endl;
    return texts_[k] = k + "_(non_localized)";
}

void Messages::createRep() {
    boost::recursive_mutex::scoped_lock lock(Log::mutex);
    if (rep) return;
    std::string name;
    try {
        std::locale env("");
        name = env.name();
        Log(2) << "Environment locale name is '" << name << "'" << std::endl;
    } catch (...) {
        Log(1) << "Can't create locale object, check your locale settings.\nVelocamp will use en_US locale."
               << std::endl;
        name.clear();
    }
    rep = new messages_rep(name);
}

const std::string& Messages::get(const char* key) {
    boost::recursive_mutex::scoped_lock lock(Log::mutex);
    createRep();
    return rep->getMessage(key);
}

const std::string& Messages::getLocale() {
    boost::recursive_mutex::scoped_lock lock(Log::mutex);
    createRep();
    return rep->locale();
}

void Messages::setLocale(const std::string& requested) {
    boost::recursive_mutex::scoped_lock lock(Log::mutex);
    std::string name = requested;
    if (!name.empty() && name.find('.') == std::string::npos) name += ".UTF-8";
    Log(2) << "Messages::setLocale: try to create object for locale: " << name << std::endl;
    if (name.size() > 3 && name[2] == '-') name[2] = '_';

    // Texts handed out by reference may still be in use in other threads:
    // no catalogue is ever destroyed. Each locale is loaded once and kept,
    // so switching back and forth costs nothing and the number of tables
    // stays bounded by the languages known.
    static std::vector<messages_rep*> loaded;
    if (rep && std::find(loaded.begin(), loaded.end(), rep) == loaded.end()) loaded.push_back(rep);
    messages_rep* fresh = new messages_rep(name);
    for (messages_rep* known : loaded) {
        if (known->locale() == fresh->locale()) {
            delete fresh;  // not handed out yet
            rep = known;
            return;
        }
    }
    loaded.push_back(fresh);
    rep = fresh;
}

std::vector<std::pair<std::string, std::string>> Messages::getSupportedLocales() {
    std::vector<std::pair<std::string, std::string>> list;
    for (const Language& lang : languages) list.emplace_back(lang.code, lang.display);
    return list;
}
