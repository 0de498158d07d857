/*
 * Checks how renderTemplate fills page text: {name} takes a catalogue text, {@name} a value from
 * the caller's map, escaped for HTML. The table's rows go through render(), which gathers the
 * output in a string to compare exactly. Malformed placeholders must come out unchanged, while a
 * well-formed value name missing from the map renders as nothing and is added to it.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "messages/messages.h"
#include "ui/web/server/template.h"

namespace {
namespace template_test {

namespace {

// The map is taken by non-const reference because rendering adds the names it doesn't find.
std::string render(const std::string& text, std::map<std::string, std::string>& values) {
    std::ostringstream out;
    renderTemplate(text.data(), text.size(), values, out);
    return out.str();
}

TEST(RenderTemplate, PlaceholdersTextsAndValues) {
    const std::string login = Messages::get("web_login");
    // These two straddle the length limit: a name of 48 characters is replaced, one of 49 is
    // copied with its braces although the map holds it.
    const std::string name48(48, 'n');
    const std::string name49(49, 'n');
    struct Case {
        const char* what;
        std::string text;
        std::map<std::string, std::string> values;
        std::string expected;
    } cases[] = {
        {"catalogue text", "<b>{web_login}</b>", {}, "<b>" + login + "</b>"},
        {"text beside a value", "{web_login}:{@v}.", {{"v", "x"}}, login + ":x."},
        {"script in a value", "<p>{@v}</p>", {{"v", "<script>alert(\"x\")</script>"}},
         "<p>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;</p>"},
        {"quotes and ampersand in an attribute value", "<input value=\"{@v}\">", {{"v", "it's \"q\" & co"}},
         "<input value=\"it&#39;s &quot;q&quot; &amp; co\">"},
        {"unknown value name", "[{@missing}]", {}, "[]"},
        {"value not searched again", "{@v}", {{"v", "{web_login}{@v}"}}, "{web_login}{@v}"},
        {"white space ends the name", "{web login} {@a b}", {{"a", "A"}}, "{web login} {@a b}"},
        {"line break ends the name", "{web_login\n}", {}, "{web_login\n}"},
        {"template end", "x {web_login", {}, "x {web_login"},
        {"template end after @", "x {@", {}, "x {@"},
        {"empty names", "{} {@}", {}, "{} {@}"},
        {"48 characters", "{@" + name48 + "}", {{name48, "long"}}, "long"},
        {"49 characters", "{@" + name49 + "}", {{name49, "long"}}, "{@" + name49 + "}"},
        {"copying goes on after a bad brace", "{ {@v}", {{"v", "<"}}, "{ &lt;"},
        {"no placeholder", "plain text", {}, "plain text"},
        {"empty template", "", {}, ""},
    };
    // Not const, since rendering may add to the row's own map.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(render(c.text, c.values), c.expected);
    }
}

TEST(RenderTemplate, AbsentNamesAreAdded) {
    std::map<std::string, std::string> values{{"given", "1"}};
    render("{@given}{@absent}", values);
    // Count first: operator[] below would itself insert a missing name and hide the failure.
    ASSERT_EQ(values.count("absent"), 1u);
    EXPECT_EQ(values["absent"], "");
    EXPECT_EQ(values["given"], "1");
}

// Escaping isn't idempotent: "&amp;" becomes "&amp;amp;". Backslashes, control characters and
// UTF-8 bytes pass unchanged.
TEST(RenderTemplate, EscaperForPages) {
    struct Case {
        std::string text, html;
    } cases[] = {
        {"plain", "plain"},
        {"</script><b a='1'>&amp;", "&lt;/script&gt;&lt;b a=&#39;1&#39;&gt;&amp;amp;"},
        {"q\"b\\\n\t", "q&quot;b\\\n\t"},
        {"\xc3\xa4", "\xc3\xa4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(htmlEscape(c.text), c.html);
    }
}

} // namespace

}  // namespace template_test
}  // namespace
