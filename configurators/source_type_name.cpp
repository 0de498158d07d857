/*
 * A stateless lookup, case-sensitive, so 'B' gives "unkn" and not "dist".
 */
#include "configurators/source_type_name.h"

std::string sourceTypeName(char kind)
{
    switch (kind) {
    case 'b': return "dist";
    case 'u': return "updates";
    case 't': return "thirdparty";
    default: return "unkn";
    }
}
