#ifndef QV_COMMON_TINYBIND_REQUIRED_H
#define QV_COMMON_TINYBIND_REQUIRED_H

#include <string>

#include "common/tinybind.h"

// Lookups of parts an element must have, for readers of documents whose
// shape is fixed: a missing part is thrown, never read as empty.
namespace tinybind {

// The first child element named `name`; none throws notfound (code 1)
// "There is no child element '<name>' in tag '<parent>'".
Element getRequiredChild(const Element& parent, const std::string& name);

// The attribute's text (empty when present with an empty value). A null
// handle throws err (code 0) "no element pointer"; an absent attribute err
// (code 1) naming the attribute, the element and its 1-based row and column.
std::string getRequiredAttribute(const Element& element, const std::string& name);

} // namespace tinybind

#endif
