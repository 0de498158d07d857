#include "configurators/source_type_name.h"

#include <gtest/gtest.h>

namespace {
namespace source_type_name_test {

TEST(SourceTypeName, KindLettersAndAnyOther)
{
    const struct { char kind; const char* name; } cases[] = {
        {'b', "dist"}, {'u', "updates"}, {'t', "thirdparty"},
        {'x', "unkn"}, {'B', "unkn"}, {'\0', "unkn"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sourceTypeName(c.kind), c.name) << "kind " << int(c.kind);
}

}  // namespace source_type_name_test
}  // namespace
