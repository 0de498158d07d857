#ifndef QV_UI_WEB_SERVER_TEMPLATE_H
#define QV_UI_WEB_SERVER_TEMPLATE_H

// The web pages' templates.

#include <cstddef>
#include <map>
#include <ostream>
#include <string>

// The longest name of a placeholder.
constexpr size_t template_name_limit = 48;

// Writes the page made of the template: "{key}" becomes the current
// catalogue's text for the message key, as stored (the web texts are
// checked for what they may hold where they land); "{@name}" becomes the
// page value of that name escaped for HTML (an absent name is added with an
// empty value). Neither is searched again for placeholders. A "{" whose
// name meets white space or the template's end, or grows past
// template_name_limit characters, is copied unchanged and copying goes on
// after it.
void renderTemplate(const char* data, size_t length, std::map<std::string, std::string>& values, std::ostream& out);

// The text with &, <, >, " and ' written as character references.
std::string htmlEscape(const std::string& text);

#endif
