// The small answers, the preferences in both directions and the base64
// form of the icons.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/releases_compatibility_checker.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/options.h"
#include "tests/components/component_fixture.h"
#include "tests/ui/web/session/protocol_fixture.h"
#include "ui/web/session/answer_elements.h"

namespace {
namespace small_answers_test {

namespace {

using protocol::Request;

// Checks the documents BackendProtocol writes, the preferences it reads, and the base64 form used
// for icons. The answers are compared as whole printed texts, so attribute order and escaping
// count as well. This helper gives each send its own protocol object and calls resetAnswer first,
// because a send needs a document to write into. Reading preferences has two results, a record
// changed in place and an answer that explains refusals, and the tests compare both. The base64
// texts are measured against those of a Python script run during the test.
std::string answered(const std::function<void(BackendProtocol&)>& send) {
    BackendProtocol p;
    p.resetAnswer();
    send(p);
    return protocol::compact(p);
}

// A send may make several calls on the same answer, which is how the rows test their order. Rows
// that capture by reference use the locals of the test, so the table must not outlive them.
struct SendCase {
    const char* what;
    std::function<void(BackendProtocol&)> send;
    std::string body;  // after the declaration
};

// Each row fixes the complete document after its calls. Together they show that a later call
// replaces the status but keeps the children already added.
TEST(SmallAnswers, EachSendWritesItsDocument) {
    // Lines are added oldest first, but message() gives the newest first and ends each with a line
    // feed. The class appears in the answer as the word "repository".
    error twoLines(class_repository, rep_none, sys_stable, supp_none);
    twoLines << "older line";
    twoLines.push_back() << "newest line";

    // The items are id, description, new version and the version replaced. The second has nothing
    // to replace, and its instead_of attribute is still written, as an empty value. The markup in
    // the name checks that descriptions are escaped.
    BestWithInfo torvi;
    torvi.product_id = "torvi";
    torvi.product_name = "Torvi <panel>";
    torvi.version = "10.1";
    torvi.items = {{"dorvel", "Dorvel", "2.1", "2.0"}, {"loomsmith", "Loomsmith", "5.2", ""}};
    // Has no items, so its product element is written without children instead of being left out.
    BestWithInfo dorvel;
    dorvel.product_id = "dorvel";
    dorvel.product_name = "Dorvel";
    dorvel.version = "2.0";

    // The expected texts follow TinyXML's printing: a value containing a double quote is put
    // between single quotes, and a line feed becomes a character reference. In the icon row the
    // three bytes of "GIF" are 24 bits, which split into the values 17, 52, 37 and 6 and give
    // "R0lG", with no padding and no line end.
    const SendCase cases[] = {
        {"error after a page", [](BackendProtocol& p) {
             // The page goes in first, and the error that follows must keep it: the user interface
             // is told of the failure and still gets the page id.
             p.sendCurrentPage("params");
             p.sendError("Disk full\n", "system");
         },
         "<velocamp status=\"error\" error_message=\"Disk full&#x0A;\" error_class=\"system\"><page id=\"params\" />"
         "</velocamp>"},
        {"two-line message, newest first", [&](BackendProtocol& p) { p.sendError(twoLines.message(), twoLines.class_name()); },
         "<velocamp status=\"error\" error_message=\"newest line&#x0A;older line&#x0A;\" error_class=\"repository\" />"},
        {"markup stays text", [](BackendProtocol& p) { p.sendError("<b a=\"1\">&'", "user"); },
         "<velocamp status=\"error\" error_message='&lt;b a=&quot;1&quot;&gt;&amp;&apos;' error_class=\"user\" />"},
        {"the source's failure is marked", [](BackendProtocol& p) { p.sendSourceError("gone\n", "repository"); },
         "<velocamp status=\"error\" error_message=\"gone&#x0A;\" error_class=\"repository\" source=\"failed\" />"},
        {"bad page with an empty stack", [](BackendProtocol& p) { p.sendBadPage(""); },
         "<velocamp status=\"bad_page\"><page id=\"\" /></velocamp>"},
        {"current page keeps the status", [](BackendProtocol& p) { p.sendCurrentPage("releases"); },
         "<velocamp status=\"ok\"><page id=\"releases\" /></velocamp>"},
        {"start self-upgrade", [](BackendProtocol& p) { p.sendStartSelfUpgrade(); },
         "<velocamp status=\"start_self_upgrade\" />"},
        {"prepare self-upgrade", [](BackendProtocol& p) { p.sendPrepareSelfUpgrade(); },
         "<velocamp status=\"prepare_self_upgrade\" />"},
        {"warning", [](BackendProtocol& p) { p.sendWarning("Check <this> & that"); },
         "<velocamp status=\"warning\"><warning>Check &lt;this&gt; &amp; that</warning></velocamp>"},
        {"last setter of status wins", [](BackendProtocol& p) {
             // Sets the status directly on the root, as other code can do through answerRoot, to
             // show that sendWarning overwrites it and does not keep an earlier value.
             p.answerRoot()->SetAttribute("status", "bad_values");
             p.sendWarning("w");
         },
         "<velocamp status=\"warning\"><warning>w</warning></velocamp>"},
        {"error after a warning", [](BackendProtocol& p) {
             // The reverse order of status changes: the error takes over the status, while the
             // warning element stays in the document.
             p.sendWarning("w");
             p.sendError("e", "user");
         },
         "<velocamp status=\"error\" error_message=\"e\" error_class=\"user\"><warning>w</warning></velocamp>"},
        {"empty best-with list", [](BackendProtocol& p) { p.sendBestWithWarnings({}); },
         "<velocamp status=\"warning\"><bestwith_info /></velocamp>"},
        {"best-with notices", [&](BackendProtocol& p) { p.sendBestWithWarnings({torvi, dorvel}); },
         "<velocamp status=\"warning\"><bestwith_info>"
         "<product id=\"torvi\" description=\"Torvi &lt;panel&gt;\" version=\"10.1\">"
         "<bestwith id=\"dorvel\" description=\"Dorvel\" version=\"2.1\" instead_of=\"2.0\" />"
         "<bestwith id=\"loomsmith\" description=\"Loomsmith\" version=\"5.2\" instead_of=\"\" /></product>"
         "<product id=\"dorvel\" description=\"Dorvel\" version=\"2.0\" /></bestwith_info></velocamp>"},
        {"log", [](BackendProtocol& p) { p.sendLog("line 1\nline <2>\n"); },
         "<velocamp status=\"ok\"><log>line 1&#x0A;line &lt;2&gt;&#x0A;</log></velocamp>"},
        {"icon", [](BackendProtocol& p) { p.sendProductIcon(std::vector<char>{'G', 'I', 'F'}); },
         "<velocamp status=\"ok\"><data encoding=\"base64\">R0lG</data></velocamp>"},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The comparison is exact, so an additional attribute or child fails the row too.
        EXPECT_EQ(answered(c.send), protocol::declaration + c.body);
    }
}

// Outside text goes into an answer only as characters XML allows, each in
// its shortest UTF-8 form; every other byte becomes '?', so that any XML
// reader takes the answer.
TEST(SmallAnswers, OutsideTextKeepsOnlyCharactersXmlAllows) {
    // Control characters that XML forbids disappear without a mark, while a bad sequence gives one
    // question mark for each of its bytes. The three overlong rows all spell 0x3C, the less-than
    // sign, which must not come through in a longer form. F4 90 80 80 would be 0x110000, one past
    // the highest code point. The row with a zero byte gives its length, 5, because a plain
    // literal would end at that byte.
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } rows[] = {
        {"tab, line feed and carriage return kept", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"other control characters left out", std::string("a\x01\x1f\0b", 5), "ab"},
        {"two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"the edges allowed: U+D7FF, U+E000, U+FFFD, U+10FFFF", "\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf4\x8f\xbf\xbf",
         "\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
        {"a surrogate", "x\xed\xa0\x80y", "x???y"},
        {"the last surrogate", "\xed\xbf\xbf", "???"},
        {"an overlong two-byte form", "\xc0\xbc", "??"},
        {"an overlong three-byte form", "\xe0\x80\xbc", "???"},
        {"an overlong four-byte form", "\xf0\x80\x80\xbc", "????"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "????"},
        {"U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf", "??????"},
        {"a sequence cut short", "a\xe2\x82", "a??"},
        {"a lone continuation byte", "\x80z", "?z"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(answer_elements::xmlChars(row.in), row.out);
    }
    // Shows that sendWarning puts its text through the same filter: three marks for the surrogate
    // and three for U+FFFE. The expected literal is split between question marks because two of
    // them followed by a less-than sign form a trigraph in C++ before C++17.
    EXPECT_EQ(answered([](BackendProtocol& p) { p.sendWarning("x\xed\xa0\x80y\xef\xbf\xbe"); }),
              std::string(protocol::declaration) + "<velocamp status=\"warning\"><warning>x???y??" "?</warning></velocamp>");
}

TEST(SmallAnswers, ErrorIsLoggedForDebugging) {
    // The level is shared by the whole program, so it is saved here and put back at the end for
    // the tests that run later.
    const int saved = Log::file_level;
    Log::file_level = 3;
    // Other tests may already have left text in the pending log. Searching only from this position
    // makes sure that the line found comes from the call below.
    const size_t before = Log::pending.str().size();
    answered([](BackendProtocol& p) { p.sendError("no space", "system"); });
    EXPECT_NE(Log::pending.str().substr(before).find("BackendProtocol::sendError: no space\n"), std::string::npos);
    Log::file_level = saved;
}

// An icon without bytes is refused before the answer is touched: the document afterwards is still
// the plain ok one, with no data element.
TEST(SmallAnswers, EmptyIconIsAnInternalError) {
    BackendProtocol p;
    p.resetAnswer();
    // The send returns nothing, so an empty string stands for success here and would not match the
    // expected error.
    protocol::expect_outcome(protocol::internal, protocol::outcome([&] {
                                 p.sendProductIcon(std::vector<char>());
                                 return std::string();
                             }));
    EXPECT_EQ(protocol::compact(p), std::string(protocol::declaration) + "<velocamp status=\"ok\" />");
}

// Each pair is a selecting component and the one it requires. Groups appear in the order their
// component is first met, and the pairs in a group keep their order: "fourth" comes third in the
// list but is written under "first". The pair given twice is written twice, so nothing removes
// duplicates.
TEST(SmallAnswers, DependenciesAreGroupedBySelectingComponent) {
    fixture::Catalogue cat;
    // The results are kept in locals because the pairs below take plain pointers from them. A
    // component made without a text gets its id followed by "text" as its description.
    auto first = cat.component("first", "First <one>");
    auto second = cat.component("second");
    auto third = cat.component("third");
    auto fourth = cat.component("fourth");
    const std::string body = answered([&](BackendProtocol& p) {
        p.sendDependenciesWarning({{first.get(), second.get()}, {third.get(), second.get()}, {first.get(), fourth.get()},
                                   {third.get(), second.get()}});
    });
    EXPECT_EQ(body, protocol::declaration +
                        std::string("<velocamp status=\"warning\"><dependencies_info>"
                                    "<component id=\"first\" description=\"First &lt;one&gt;\">"
                                    "<requires id=\"second\" description=\"second text\" />"
                                    "<requires id=\"fourth\" description=\"fourth text\" /></component>"
                                    "<component id=\"third\" description=\"third text\">"
                                    "<requires id=\"second\" description=\"second text\" />"
                                    "<requires id=\"second\" description=\"second text\" /></component>"
                                    "</dependencies_info></velocamp>"));
    // An empty list still gives the warning status and an empty dependencies_info element, not an
    // ok answer.
    EXPECT_EQ(answered([](BackendProtocol& p) { p.sendDependenciesWarning({}); }),
              protocol::declaration + std::string("<velocamp status=\"warning\"><dependencies_info /></velocamp>"));
}

// ------------------------------------------------------------ preferences

Downloader::Proxy proxy(const std::string& host, int port, const std::string& user, const std::string& password) {
    // Lets each table row build its proxy in place; the order is host, port, user, password.
    Downloader::Proxy p;
    p.host = host;
    p.port = port;
    p.user = user;
    p.password = password;
    return p;
}

// The body is what stands inside the root element. The ok status and the root tags are added by
// the comparison, unlike in the table of sends.
struct GetCase {
    const char* what;
    std::string source;
    std::string target;
    Downloader::Proxy proxy;
    std::string body;
};

// The source type is worked out from the text of the source: the built-in address, a local
// directory, or a mirror for other addresses. The proxy counts as used if it has a host. Without
// one, the port and the user are left out as well.
TEST(Preferences, AnswerShowsSourceTargetAndProxyButNoPassword) {
    // Only the exact built-in address is shown as type "torvi". The last row adds one letter to it
    // and gets a mirror.
    const std::string standard = Options::default_source_url;
    const GetCase cases[] = {
        {"built-in source, no proxy", standard, "/var/cache/qv", proxy("", 0, "", ""),
         "<preferences><source type=\"torvi\"><target path=\"/var/cache/qv\" /></source><proxy use=\"false\" />"
         "</preferences>"},
        {"local directory, empty target", "/srv/mirror", "", proxy("proxy.lan", 3128, "", ""),
         "<preferences><source type=\"local\"><source path=\"/srv/mirror\" /><target path=\"\" /></source>"
         "<proxy use=\"true\" host=\"proxy.lan\" port=\"3128\" /></preferences>"},
        {"ftp mirror, proxy with user", "ftp://m.example/a&b", "/t", proxy("p", 8080, "alice", "s3cret"),
         "<preferences><source type=\"mirror\"><mirror src=\"ftp://m.example/a&amp;b\" /><target path=\"/t\" />"
         "</source><proxy use=\"true\" host=\"p\" port=\"8080\"><auth user=\"alice\" password=\"\" /></proxy>"
         "</preferences>"},
        {"user without host", standard + "x", "/t", proxy("", 8080, "alice", "s3cret"),
         "<preferences><source type=\"mirror\"><mirror src=\"" + standard + "x\" /><target path=\"/t\" /></source>"
         "<proxy use=\"false\" /></preferences>"},
    };
    for (const GetCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = answered([&](BackendProtocol& p) { p.sendPreferences(c.source, c.target, c.proxy); });
        // An auth element appears when there is a user. Its password attribute is written but
        // empty, so the page can show that a login is stored without receiving the password.
        EXPECT_EQ(text, protocol::declaration + std::string("<velocamp status=\"ok\">") + c.body + "</velocamp>");
        // Independent of the expected bodies: it still fails if someone changes a body to match an
        // answer that contains the password.
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
    }
}

// Puts the whole record on one line so that a row also notices changes to fields it is not about.
// A field added to preferences_t has to be added here, or no row will check it.
std::string fields(const BackendProtocol::preferences_t& v) {
    return "source=" + v.source + " target=" + v.target + " proxy=" + v.proxy_host + ":" + std::to_string(v.proxy_port) +
           " auth=" + v.proxy_user + "/" + v.proxy_password + " ports=" + v.ports_use + " tarball=" + v.ports_tarball +
           " cvsup=" + v.cvsup_host + " mso=" + v.master_site_override + " dir=" + v.ports_dir;
}

// The record before each request. Its values differ from those in the requests, so the result
// shows whether a field was kept, replaced or emptied.
BackendProtocol::preferences_t current() {
    BackendProtocol::preferences_t v;
    v.source = "http://old.example/";
    v.target = "/old";
    v.proxy_host = "oldproxy";
    v.proxy_port = 1;
    v.proxy_user = "olduser";
    v.proxy_password = "oldpass";
    v.ports_use = "product";
    v.ports_tarball = "old.tgz";
    v.cvsup_host = "oldcvsup";
    v.master_site_override = "oldmso";
    v.ports_dir = "/usr/oldports";
    return v;
}

// The fields column is checked for refused requests as well, because a refusal can leave part of
// the request in the record.
struct SetCase {
    const char* what;
    std::string preferences;  // the request's "preferences" element
    std::string fields;       // of the record afterwards
    std::string body;         // of the answer, after the declaration; empty: an ok answer
};

// The sections are read independently. In the row with two failing sections, source and ports are
// refused but the proxy between them is still taken as h:8. A refusal does not undo earlier steps
// either: with cvsup missing, the ports mode is already "system" and the tarball already empty,
// while the override and the directory keep their old values.
TEST(Preferences, RequestsFillTheRecordOrAnswerBadValues) {
    const std::string unchanged = fields(current());
    const std::string standard = Options::default_source_url;
    const std::string ok = "<velocamp status=\"ok\" />";
    // A ports section that passes. The cvsup host is switched off, which keeps the stored one,
    // whereas the empty override clears the stored override.
    const std::string ports = "<ports use='system'><cvsup use='false' from='c'/><master_site_override/>"
                              "<target path='/usr/ports'/></ports>";
    // What is absent or switched off keeps the stored value, as with "auth off". An empty password
    // in an active auth also keeps the stored one, because the page never receives it and so sends
    // it back empty. For use='true' the spelling matters: "True" counts as off and is no error. A
    // bad source type does not stop the target from being read, but a missing mirror element does.
    // Refused answers repeat the sections that were sent and append each error to the section it
    // belongs to.
    const SetCase cases[] = {
        {"nothing", "<preferences/>", unchanged, ok},
        {"built-in source", "<preferences><source type='torvi'><target path='/new'/></source></preferences>",
         "source=" + standard + " target=/new proxy=oldproxy:1 auth=olduser/oldpass ports=product tarball=old.tgz "
         "cvsup=oldcvsup mso=oldmso dir=/usr/oldports", ok},
        {"mirror", "<preferences><source type='mirror'><mirror src='http://m/'/><target path='/t'/></source>"
                   "</preferences>",
         "source=http://m/ target=/t proxy=oldproxy:1 auth=olduser/oldpass ports=product tarball=old.tgz "
         "cvsup=oldcvsup mso=oldmso dir=/usr/oldports", ok},
        {"local", "<preferences><source type='local'><source path='/srv/m'/><target path=''/></source></preferences>",
         "source=/srv/m target= proxy=oldproxy:1 auth=olduser/oldpass ports=product tarball=old.tgz "
         "cvsup=oldcvsup mso=oldmso dir=/usr/oldports", ok},
        {"mirror without its child", "<preferences><source type='mirror'><target path='/t'/></source></preferences>",
         unchanged,
         "<velocamp status=\"bad_values\"><preferences><source type=\"mirror\"><target path=\"/t\" />"
         "<error>XML error: There is no child element &apos;mirror&apos; in tag &apos;source&apos;</error></source>"
         "</preferences></velocamp>"},
        {"empty type, valid target", "<preferences><source><target path='/t'/></source></preferences>",
         "source=http://old.example/ target=/t proxy=oldproxy:1 auth=olduser/oldpass ports=product tarball=old.tgz "
         "cvsup=oldcvsup mso=oldmso dir=/usr/oldports",
         "<velocamp status=\"bad_values\"><preferences><source><target path=\"/t\" />"
         "<error>Attribute &apos;type&apos; is empty</error></source></preferences></velocamp>"},
        {"unknown type, valid target", "<preferences><source type='ftp'><target path='/t'/></source></preferences>",
         "source=http://old.example/ target=/t proxy=oldproxy:1 auth=olduser/oldpass ports=product tarball=old.tgz "
         "cvsup=oldcvsup mso=oldmso dir=/usr/oldports",
         "<velocamp status=\"bad_values\"><preferences><source type=\"ftp\"><target path=\"/t\" />"
         "<error>Invalid source type: ftp</error></source></preferences></velocamp>"},
        {"unknown type and no target", "<preferences><source type='ftp'/></preferences>", unchanged,
         "<velocamp status=\"bad_values\"><preferences><source type=\"ftp\"><error>Invalid source type: ftp</error>"
         "<error>XML error: There is no child element &apos;target&apos; in tag &apos;source&apos;</error></source>"
         "</preferences></velocamp>"},
        {"two failing sections", "<preferences><source type=''><target path='/t'/></source>"
                                 "<proxy use='true' host='h' port='8'/>"
                                 "<ports use='custom'><cvsup use='false'/><master_site_override/><target path='/p'/>"
                                 "</ports></preferences>",
         "source=http://old.example/ target=/t proxy=h:8 auth=olduser/oldpass ports=custom tarball=old.tgz "
         "cvsup=oldcvsup mso=oldmso dir=/usr/oldports",
         "<velocamp status=\"bad_values\"><preferences><source type=\"\"><target path=\"/t\" />"
         "<error>Attribute &apos;type&apos; is empty</error></source><proxy use=\"true\" host=\"h\" port=\"8\" />"
         "<ports use=\"custom\"><cvsup use=\"false\" /><master_site_override /><target path=\"/p\" />"
         "<error>XML error: There is no child element &apos;tarball&apos; in tag &apos;ports&apos;</error></ports>"
         "</preferences></velocamp>"},
        {"proxy off keeps the proxy", "<preferences><proxy use='false' host='h' port='8'/></preferences>", unchanged,
         ok},
        {"proxy True is off", "<preferences><proxy use='True' host='h' port='8'/></preferences>", unchanged, ok},
        {"proxy on without auth", "<preferences><proxy use='true' host='h' port='8'/></preferences>",
         "source=http://old.example/ target=/old proxy=h:8 auth=olduser/oldpass ports=product tarball=old.tgz "
         "cvsup=oldcvsup mso=oldmso dir=/usr/oldports", ok},
        {"auth off", "<preferences><proxy use='true' host='h' port='8'><auth use='no' user='u' password='p'/>"
                     "</proxy></preferences>",
         "source=http://old.example/ target=/old proxy=h:8 auth=olduser/oldpass ports=product tarball=old.tgz "
         "cvsup=oldcvsup mso=oldmso dir=/usr/oldports", ok},
        {"auth with a new password", "<preferences><proxy use='true' host='h' port='+8'><auth use='true' user='u' "
                                     "password='p'/></proxy></preferences>",
         "source=http://old.example/ target=/old proxy=h:8 auth=u/p ports=product tarball=old.tgz "
         "cvsup=oldcvsup mso=oldmso dir=/usr/oldports", ok},
        {"empty auth password keeps the stored one", "<preferences><proxy use='true' host='h' port='8'><auth "
                                                     "use='true' user='u' password=''/></proxy></preferences>",
         "source=http://old.example/ target=/old proxy=h:8 auth=u/oldpass ports=product tarball=old.tgz "
         "cvsup=oldcvsup mso=oldmso dir=/usr/oldports", ok},
        {"ports system with a tarball", "<preferences><ports use='system'><tarball src='x.tgz'/>"
                                        "<cvsup use='true' from='cvsup.example'/><master_site_override>"
                                        "http://dist/</master_site_override><target path='/usr/ports'/></ports>"
                                        "</preferences>",
         "source=http://old.example/ target=/old proxy=oldproxy:1 auth=olduser/oldpass ports=system tarball= "
         "cvsup=cvsup.example mso=http://dist/ dir=/usr/ports", ok},
        {"ports custom", "<preferences><ports use='custom'><tarball src='mine.tgz'/><cvsup use='false' from='x'/>"
                         "<master_site_override/><target path='/p'/></ports></preferences>",
         "source=http://old.example/ target=/old proxy=oldproxy:1 auth=olduser/oldpass ports=custom tarball=mine.tgz "
         "cvsup=oldcvsup mso= dir=/p", ok},
        {"ports without cvsup", "<preferences><ports use='system'><master_site_override/><target path='/p'/></ports>"
                                "</preferences>",
         "source=http://old.example/ target=/old proxy=oldproxy:1 auth=olduser/oldpass ports=system tarball= "
         "cvsup=oldcvsup mso=oldmso dir=/usr/oldports",
         "<velocamp status=\"bad_values\"><preferences><ports use=\"system\"><master_site_override />"
         "<target path=\"/p\" /><error>XML error: There is no child element &apos;cvsup&apos; in tag &apos;ports&apos;"
         "</error></ports></preferences></velocamp>"},
        {"sections read in order", "<preferences>" + ports + "<source type='local'><source path='/s'/>"
                                   "<target path='/t'/></source></preferences>",
         "source=/s target=/t proxy=oldproxy:1 auth=olduser/oldpass ports=system tarball= cvsup=oldcvsup mso= "
         "dir=/usr/ports", ok},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The preferences stand beside the command, not inside it, and are fetched from the root
        // further down.
        Request request("<request><command value='set_preferences'/>" + c.preferences + "</request>");
        BackendProtocol p;
        // Has to come before the parse, which writes its refusals into the answer.
        p.resetAnswer();
        // A new record for every row, since parsePreferences changes it in place and one row would
        // otherwise start from the result of another.
        BackendProtocol::preferences_t values = current();
        const bool accepted =
            p.parsePreferences(values, tinybind::getChild(request.root(), "preferences"));
        // Compared before the return value is looked at, because the fields matter for accepted
        // and refused requests alike.
        EXPECT_EQ(fields(values), c.fields);
        EXPECT_EQ(protocol::compact(p), protocol::declaration + c.body);
        // The return value needs no column of its own: it must be true exactly when the row
        // expects the plain ok answer.
        EXPECT_EQ(accepted, c.body == ok);
    }
}

// A port that is no number is refused in its field, as a refused setting
// is; the page marks that field.
TEST(Preferences, NonNumericProxyPortIsRefusedInItsField) {
    // The first value contains a letter. The second has only digits, but is beyond 2147483647, the
    // largest 32-bit int. Both get the same message.
    for (const char* port : {"80a", "99999999999"}) {
        SCOPED_TRACE(port);
        // The source section is valid, so the expected answer shows it repeated without an error
        // and the refusal appears in the proxy section alone.
        Request request(std::string("<request><preferences><source type='torvi'><target path='/t'/></source>"
                                    "<proxy use='true' host='h' port='") + port + "'/></preferences></request>");
        BackendProtocol p;
        p.resetAnswer();
        BackendProtocol::preferences_t values = current();
        EXPECT_FALSE(p.parsePreferences(values, tinybind::getChild(request.root(), "preferences")));
        // The error names its field in an attribute, unlike the errors of the table above. The
        // port is repeated as it was typed. The message goes into the expected text without
        // escaping, so it must not contain characters that XML escapes.
        EXPECT_EQ(protocol::compact(p),
                  protocol::declaration + std::string("<velocamp status=\"bad_values\"><preferences><source "
                                                      "type=\"torvi\"><target path=\"/t\" /></source><proxy "
                                                      "use=\"true\" host=\"h\" port=\"") +
                      port + "\"><error field=\"port\">" + Messages::get("err_non_digit") +
                      "</error></proxy></preferences></velocamp>");
    }
}

// ----------------------------------------------------------------- base64

// Bytes of every value, in an order that differs from their own.
std::vector<unsigned char> bytes(size_t n) {
    // Because 131 is odd, 256 successive indexes give 256 different values, starting 7, 138, 13,
    // 144. Only sizes from 256 up contain them all. The Python script repeats this formula, so
    // both must be changed together.
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131 + 7) % 256);
    return b;
}

// Python's MIME form (76 characters a line) with CR LF line ends; the last
// line has none unless it holds exactly 57 bytes. One text per size, each
// ended by '|'.
std::vector<std::string> python_base64(const std::vector<size_t>& sizes) {
    // Each number is followed by a comma, the last one too, which Python accepts in a list.
    std::string list;
    for (size_t n : sizes) list += std::to_string(n) + ",";
    // Python ends every line with a line feed, including the last, and the script turns each into
    // CR LF. A line of 76 characters holds 57 bytes, so for a size that is not a multiple of 57
    // the final two characters are cut off. For 114 bytes both lines keep their ends, and for 0
    // there is nothing to cut.
    const std::string script =
        "import base64,sys\n"
        "for n in [" + list + "]:\n"
        "    d=bytes((i*131+7)%256 for i in range(n))\n"
        "    t=base64.encodebytes(d).replace(b'\\n',b'\\r\\n')\n"
        "    if n%57: t=t[:-2]\n"
        "    sys.stdout.write(t.decode()+'|')\n";
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("b64.py"), script);
    // Starts as a failure, so a call that never sets the status does not count as a success.
    int status = -1;
    const std::string out = testsupport::shell("python3 '" + dir.file("b64.py") + "'", &status);
    // Does not stop the helper. If Python cannot be run, this reports it, and the count of texts
    // checked by the caller ends the test.
    EXPECT_EQ(status, 0);
    std::vector<std::string> texts;
    size_t from = 0;
    // Each text runs from the last bar to the next. Size 0 gives an empty text before the first
    // bar, which must be kept so that the texts stay lined up with the sizes. The bar is not a
    // base64 character and cannot occur inside a text.
    for (size_t bar = out.find('|'); bar != std::string::npos; from = bar + 1, bar = out.find('|', from))
        texts.push_back(out.substr(from, bar - from));
    return texts;
}

TEST(Base64, MatchesPythonWithCrLfLines) {
    // Sizes 1, 2 and 3 end with two, one and no padding characters. 56, 57 and 58 lie around the
    // end of the first line, 114 fills two lines exactly, and 1000 gives 17 full lines and a rest
    // of 31 bytes.
    const std::vector<size_t> sizes{0, 1, 2, 3, 56, 57, 58, 114, 1000};
    const std::vector<std::string> expected = python_base64(sizes);
    // Has to stop the test, because the loop reads expected with the indexes of sizes.
    ASSERT_EQ(expected.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        const std::vector<unsigned char> b = bytes(sizes[i]);
        // The text already in the string must survive: base64Encode appends to its output and does
        // not replace it. For size 0 the prefix is all that remains.
        std::string out = "prefix:";
        base64Encode(b.data(), b.data() + b.size(), out);
        EXPECT_EQ(out, "prefix:" + expected[i]);
    }
    std::string out;
    const std::vector<unsigned char> b = bytes(58);
    base64Encode(b.data(), b.data() + b.size(), out);
    // Checks the layout by numbers alone, without Python: the first 57 bytes give 76 characters,
    // then come the two of CR LF, and the last byte gives four.
    ASSERT_EQ(out.size(), 76u + 2 + 4);
    EXPECT_EQ(out.substr(76, 2), "\r\n");
    // The one byte on the second line takes two characters, at 78 and 79, and two padding signs.
    // The string ends there, with no CR LF after the short line.
    EXPECT_EQ(out.substr(80), "==");
}

} // namespace

}  // namespace small_answers_test
}  // namespace
