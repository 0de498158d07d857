#ifndef QV_CONFIGURATORS_SOURCE_TYPE_NAME_H
#define QV_CONFIGURATORS_SOURCE_TYPE_NAME_H

#include <string>

// The name the yum, zypper and up2date configurators give a product package
// source's kind letter in repository ids and labels: 'b' (build directory)
// "dist", 'u' "updates", 't' "thirdparty", any other letter "unkn".
std::string sourceTypeName(char kind);

#endif
