#include "catalogue/placeholders.h"

#include "messages/messages.h"

void expandPlaceholders(std::string& text, const PlaceholderLookup& lookup) {
    std::string::size_type position = 0;
    std::string value;
    for (;;) {
        const std::string::size_type open = text.find('[', position);
        if (open == std::string::npos) return;
        const std::string::size_type close = text.find(']', open);
        if (close == std::string::npos) return;
        value.clear();
        if (lookup(text.substr(open + 1, close - open - 1), value)) {
            text.replace(open, close - open + 1, value);
            position = value.empty() ? open : open + value.size() - 1;
        } else {
            position = close;
        }
    }
}

namespace {

std::string locale_variable() {
    std::string locale = Messages::getLocale();
    const std::string::size_type dot = locale.find('.');
    if (dot != std::string::npos) locale.erase(dot);
    if (locale.size() > 3 && locale[2] == '_') locale[2] = '-';
    return locale;
}

} // namespace

void expandGlobalPlaceholders(std::string& text) {
    // The table holds one variable, taken afresh at every expansion, so it is
    // made here rather than kept where two threads could write it at once.
    const std::string locale = locale_variable();
    expandPlaceholders(text, [&locale](const std::string& name, std::string& value) {
        if (name != "LOCALE") return false;
        value = locale;
        return true;
    });
}
