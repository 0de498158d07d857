#ifndef QV_MESSAGES_MESSAGES_H
#define QV_MESSAGES_MESSAGES_H

#include <map>
#include <boost/format.hpp>
#include <string>
#include <utility>
#include <vector>

// The operator's texts, fetched by key from one process-wide catalogue. The
// catalogue is made on first use for the environment's locale and replaced
// only by setLocale. A key that no table holds yields the key followed by
// "_(non_localized)" and one warning in the log.
class Messages {
public:
    static const std::string& get(const char* key);
    static const std::string& get(const std::string& key) { return get(key.c_str()); }
    static const std::string& getLocale();
    static void setLocale(const std::string& name);
    static std::vector<std::pair<std::string, std::string>> getSupportedLocales();

    class messages_rep {
    public:
        explicit messages_rep(const std::string& name);
        const std::string& getMessage(const char* key);
        const std::string& locale() const { return locale_; }
        const std::map<std::string, std::string>& texts() const { return texts_; }

    private:
        std::map<std::string, std::string> texts_;
        std::string locale_;
    };

private:
    static void createRep();
    static messages_rep* rep;
};

// The catalogue text of `key` as a format whose argument count is not
// enforced: a translation that drops or adds a directive still gives a
// readable text instead of a formatting exception on an error path.
inline boost::format message_format(const char* key) {
    boost::format f(Messages::get(key));
    f.exceptions(boost::io::no_error_bits);
    return f;
}

// The table loaders, one per language and table: each assigns its texts
// into the map, replacing what a key already has.
#define QV_DECLARE_LOADERS(loc)                                                \
    void loadGeneralMessages_##loc(std::map<std::string, std::string>& texts); \
    void loadWebMessages_##loc(std::map<std::string, std::string>& texts);     \
    void loadErrorMessages_##loc(std::map<std::string, std::string>& texts);
QV_DECLARE_LOADERS(en_US)
QV_DECLARE_LOADERS(de_DE)
QV_DECLARE_LOADERS(es_ES)
QV_DECLARE_LOADERS(fr_FR)
QV_DECLARE_LOADERS(it_IT)
QV_DECLARE_LOADERS(ja_JP)
QV_DECLARE_LOADERS(nl_NL)
QV_DECLARE_LOADERS(ru_RU)
QV_DECLARE_LOADERS(zh_CN)
QV_DECLARE_LOADERS(zh_TW)
#undef QV_DECLARE_LOADERS

#endif
