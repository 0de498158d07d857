/*
 * Judges one language's message table against the English one and returns each departure as a
 * finding that names a key, a rule and a message. check applies the rules for keys, directives,
 * characters, layout, prompts, markup and pinned texts, while take_inventory and parallel give
 * further findings that the caller appends to the same list. apply_exceptions then takes out what
 * the exception lines cover and marks those lines used, so it has to run after all findings of a
 * table are gathered. read_inventory and read_exceptions parse the files behind these steps and
 * stop at the first faulty line. No state is kept between calls apart from constant tables.
 */
#include "messages/tools/catalogue_rules.h"

#include "messages/tools/catalogue_format.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace catalogue_rules {

// read_exceptions walks this list up to the nullptr and refuses a rule name it does not find, so
// the nullptr must stay last and the spelling must match the rule strings put into findings.
const char* const kRules[] = {"keys",  "empty",     "directives", "encoding", "characters", "translation",
                              "pinned", "linefeeds", "edges",      "choices",  "placement",  "help",
                              "parallel", "inventory", nullptr};

namespace {

// The separator is added once out holds something, so empty pieces at the front get none: {"",
// "a"} gives "a".
std::string joined(const std::vector<std::string>& v, const char* sep = ", ") {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
    return out;
}

// A text shown in a finding: escapes as in the data files.
std::string shown(const std::string& text) {
    std::string out = "\"";
    // Other bytes pass through unchanged, so multi-byte UTF-8 characters stay readable in the
    // finding.
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out + "\"";
}

// ---------------------------------------------------------------------------
// UTF-8

// Decodes the text into code points; false at the first malformed sequence
// (overlong forms, surrogates and values past U+10FFFF included).
bool decode_utf8(const std::string& text, std::vector<char32_t>& out, size_t& bad_at) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n;
        char32_t cp;
        // The lead byte gives the sequence length and the top bits of the value. Bytes 0x80 to
        // 0xBF can only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and
        // 0xF5 upwards would pass U+10FFFF, so these all end in the last branch.
        if (c < 0x80) {
            n = 1;
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            cp = c & 0x07;
        } else {
            bad_at = i;
            return false;
        }
        if (i + n > text.size()) {
            bad_at = i;
            return false;
        }
        for (size_t k = 1; k < n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) {
                bad_at = i;
                return false;
            }
            // Each continuation byte adds six bits. For E3 81 82 the value goes from 3 to 0xC1 to
            // 0x3042.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Catches what the lead byte ranges leave open: E0 80 80 would give 0 in three bytes, and
        // F4 90 80 80 would give 0x110000. Two-byte forms need no test, since the lowest, C2 80,
        // is already 0x80.
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            bad_at = i;
            return false;
        }
        out.push_back(cp);
        i += n;
    }
    return true;
}

std::string code_point_name(char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    return buf;
}

// Selects the tests that depend on writing: which letters prove a translation, whether fragment
// edges are compared, and whether the Japanese typography rules run.
enum class Script { latin, cyrillic, japanese, chinese };

Script script_of(const std::string& locale) {
    if (locale == "ru_RU") return Script::cyrillic;
    if (locale == "ja_JP") return Script::japanese;
    if (locale.compare(0, 3, "zh_") == 0) return Script::chinese;
    // A locale not named above counts as Latin, so its texts are judged by their words and not by
    // a script of their own.
    return Script::latin;
}

// Characters a language's texts never use.
std::vector<char32_t> forbidden_characters(const std::string& locale) {
    if (locale == "de_DE") return {U'„', U'“', U'”', U'‚', U'‘', U'’', U'«', U'»', U'‹', U'›'};
    // U+00A0 and U+202F are the no-break blanks. They are written as numbers because as literals
    // they would look just like an ordinary blank.
    if (locale == "fr_FR") return {0x00A0, 0x202F, U'«', U'»', U'“', U'”', U'’'};
    if (locale == "es_ES") return {U'“', U'”', U'‘', U'’', U'–', U'—', U'…'};
    if (locale == "it_IT") return {U'’', U'‘', U'“', U'”', U'«', U'»', U'…'};
    if (locale == "nl_NL") return {U'’', U'‘', U'“', U'”', U'„', U'‚', U'‛', U'‟', U'«', U'»', U'‹', U'›', U'`', U'´'};
    if (locale == "ru_RU") return {U'ё', U'Ё', U'«', U'»', U'“', U'”', U'„'};
    if (locale == "ja_JP") return {U'？', U'“', U'”', U'‘', U'’'};
    // With an empty list the search in check finds nothing, so such a locale has no forbidden
    // characters.
    return {};
}

bool is_cyrillic(char32_t cp) { return cp >= 0x0400 && cp <= 0x04FF; }
// Covers the main block of unified ideographs and Extension A. Ideographs beyond them, such as
// U+20000, are not counted, which matters to the parallel rule because they stay in the compared
// remainder.
bool is_han(char32_t cp) { return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF); }
// Spans the hiragana and katakana blocks, including the long-vowel mark U+30FC.
bool is_kana(char32_t cp) { return cp >= 0x3040 && cp <= 0x30FF; }
bool is_letter(char32_t cp) {
    // The test against 0x80 keeps the argument of isalpha within the range it accepts. U+00D7 and
    // U+00F7 are the multiplication and division signs, which lie among the accented letters.
    return (cp < 0x80 && std::isalpha(static_cast<int>(cp))) || (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7);
}

// The words of a Latin-script text, ASCII letters folded to lower case. A
// hyphen between two letters joins a compound ("Mirror-server") into one word.
std::set<std::u32string> words(const std::vector<char32_t>& cps) {
    std::set<std::u32string> out;
    std::u32string word;
    for (size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        // A hyphen at the start or end of a word, or before a digit, does not join.
        // "Mirror-server" becomes the single word "mirror-server", which an English "mirror
        // server" lacks, so such a compound counts as translated.
        if (cp == '-' && !word.empty() && i + 1 < cps.size() && is_letter(cps[i + 1])) {
            word += cp;
        } else if (is_letter(cp)) {
            // Letters beyond ASCII keep their case, so two words that differ only in the case of
            // an accented letter stay two entries.
            word += cp < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(cp))) : cp;
        } else if (!word.empty()) {
            out.insert(word);
            word.clear();
        }
    }
    // A word that runs to the end of the text meets no following character that would store it.
    if (!word.empty()) out.insert(word);
    return out;
}

// A malformed text yields the code points before its first bad sequence, and the position of the
// fault is dropped. Callers that must report bad encoding use decode_utf8 itself.
std::vector<char32_t> code_points(const std::string& text) {
    std::vector<char32_t> out;
    size_t bad = 0;
    decode_utf8(text, out, bad);
    return out;
}

// ---------------------------------------------------------------------------
// Shapes

size_t leading(const std::string& s, char c) {
    size_t n = 0;
    while (n < s.size() && s[n] == c) ++n;
    return n;
}

// A text made of c alone is counted whole here and in leading as well: "\n\n" has two leading and
// two trailing line feeds.
size_t trailing(const std::string& s, char c) {
    size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] == c) ++n;
    return n;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The closing that a fragment keeps: ": ", ":" or " ", or none.
std::string closing(const std::string& text) {
    // Line feeds at the end are set aside first, so "Path: \n" closes with ": ". The longer
    // closing is tested first, because a text ending in ": " also ends in " ".
    const std::string t = text.substr(0, text.size() - trailing(text, '\n'));
    if (ends_with(t, ": ")) return ": ";
    if (ends_with(t, ":")) return ":";
    if (ends_with(t, " ")) return " ";
    return "";
}

bool opens_with_blank(const std::string& text) {
    // The bound matters for a text of line feeds alone, where lf equals the size and no character
    // follows.
    const size_t lf = leading(text, '\n');
    return lf < text.size() && text[lf] == ' ';
}

// What the operator types at a console prompt: choice letters or digits
// before ")", the default in square brackets, and the words Yes and No.
std::vector<std::string> choices(const std::string& text, bool with_words) {
    // Collects the items in text order, since check compares the two lists position by position.
    // "U) Update C) Cancel [C]" gives "U)", "C)" and "[C]".
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A choice letter must start a word, so the "D)" in "(ID)" is not taken. A byte of 0x80 or
        // more counts as a boundary because a letter may directly follow a full-width mark or an
        // ideograph.
        const bool start = i == 0 || text[i - 1] == ' ' || text[i - 1] == '\n' || text[i - 1] == ';' ||
                           text[i - 1] == '(' || static_cast<unsigned char>(text[i - 1]) >= 0x80;
        if (start && (std::isupper(c) || std::isdigit(c)) && i + 1 < text.size() && text[i + 1] == ')') {
            out.push_back(text.substr(i, 2));
            ++i;
        } else if (c == '[') {
            size_t end = text.find(']', i);
            if (end == std::string::npos) continue;
            const std::string inside = text.substr(i + 1, end - i - 1);
            // Accepted are "[%s]" and one upper-case letter. Other bracketed text such as "[1]" is
            // no default, and as i stays at the bracket, the scan goes on inside it.
            if (inside == "%s" || (inside.size() == 1 && std::isupper(static_cast<unsigned char>(inside[0])))) {
                out.push_back("[" + inside + "]");
                i = end;
            }
        } else if (with_words && (text.compare(i, 3, "Yes") == 0 || text.compare(i, 2, "No") == 0)) {
            // The neighbours on both sides must not be letters, so "None" and "Note" do not count
            // as "No".
            const size_t n = text[i] == 'Y' ? 3 : 2;
            const bool before = i == 0 || !std::isalpha(static_cast<unsigned char>(text[i - 1]));
            const bool after = i + n >= text.size() || !std::isalpha(static_cast<unsigned char>(text[i + n]));
            if (before && after) {
                out.push_back(text.substr(i, n));
                i += n - 1;
            }
        }
    }
    return out;
}

bool has_word(const std::string& text, const char* word) {
    const size_t n = std::char_traits<char>::length(word);
    // The search resumes one byte after a rejected hit, so in "None, No" the first match fails and
    // the second is still found.
    for (size_t i = text.find(word); i != std::string::npos; i = text.find(word, i + 1)) {
        const bool before = i == 0 || !std::isalpha(static_cast<unsigned char>(text[i - 1]));
        const bool after = i + n >= text.size() || !std::isalpha(static_cast<unsigned char>(text[i + n]));
        if (before && after) return true;
    }
    return false;
}

// Each tag is kept with its attributes, exactly as written. A '<' that is never closed yields the
// rest of the text, so it shows up in the comparison with English.
std::vector<std::string> tags(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = text.find('<'); i != std::string::npos; i = text.find('<', i + 1)) {
        size_t end = text.find('>', i);
        if (end == std::string::npos) {
            out.push_back(text.substr(i));
            break;
        }
        out.push_back(text.substr(i, end - i + 1));
    }
    return out;
}

// Every '&' begins a whole character reference.
bool whole_references(const std::string& text) {
    // Checks the form and not the name: "&amp;", "&#39;" and "&#x27;" pass, and so would an
    // unknown name, while "&", "&#;", "&#x;" and "&amp" without its semicolon fail.
    for (size_t i = text.find('&'); i != std::string::npos; i = text.find('&', i + 1)) {
        size_t j = i + 1;
        if (j < text.size() && text[j] == '#') {
            ++j;
            const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
            if (hex) ++j;
            const size_t digits = j;
            while (j < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[j]))
                                           : std::isdigit(static_cast<unsigned char>(text[j]))))
                ++j;
            if (j == digits) return false;
        } else {
            const size_t letters = j;
            while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) ++j;
            if (j == letters) return false;
        }
        if (j >= text.size() || text[j] != ';') return false;
    }
    return true;
}

// Quotation marks of a language that writes none: an apostrophe anywhere, a
// straight double quote outside markup (where it quotes an attribute value).
std::string quote_problem(const std::string& locale, const std::string& text) {
    if (locale != "nl_NL") return "";
    // The markup state excuses double quotes only. An apostrophe is reported inside a tag too.
    bool in_tag = false;
    for (char c : text) {
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (c == '\'') return "an apostrophe; this language's texts hold none";
        else if (c == '"' && !in_tag) return "a double quote outside markup; this language's texts hold none";
    }
    return "";
}

// Japanese typography. Latin words, numbers and directives stand apart from
// kana and kanji by one ASCII blank; an ASCII colon is followed by a blank
// (or a line feed) before Japanese text; remarks that open with Japanese
// take the full-width parentheses; quoted words take the corner brackets, so
// straight quotes stand only inside markup and on the help page; a
// backslash only continues an example command line of the help page.
bool is_japanese(char32_t cp) {
    // Wider than letters: it adds CJK punctuation and the full-width forms. The colon rule uses
    // it, so a colon directly before a corner bracket is reported, whereas the blank between words
    // is asked for next to kana and kanji only.
    return is_kana(cp) || is_han(cp) || (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFF00 && cp <= 0xFFEF);
}

// '%' counts as Latin because it opens a directive, so Japanese text running straight into "%s" is
// noticed.
bool is_latin_word(char32_t cp) { return cp < 0x80 && (std::isalnum(static_cast<int>(cp)) || cp == '%'); }

std::vector<std::string> japanese_problems(const std::string& key, const std::vector<char32_t>& cps) {
    std::vector<std::string> out;
    const bool help = key.compare(0, 5, "usage") == 0;
    bool in_tag = false;
    for (size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        // The last character gets 0 as its neighbour, which belongs to none of the classes, so the
        // end of the text raises no spacing problem.
        const char32_t next = i + 1 < cps.size() ? cps[i + 1] : 0;
        if (cp == '<') in_tag = true;
        else if (cp == '>') in_tag = false;
        // The pair is tested in both directions: "PCを" lacks the blank after C, and "をPC" lacks it
        // before P. Looking at each character with its successor covers both edges of a Latin
        // word.
        const bool letters = (is_kana(cp) || is_han(cp)) && is_latin_word(next);
        const bool latin = is_latin_word(cp) && (is_kana(next) || is_han(next));
        if (letters || latin) out.push_back("no blank between Latin text and Japanese letters");
        else if (cp == ':' && is_japanese(next)) out.push_back("an ASCII colon is followed by a blank before Japanese text");
        else if (cp == '(' && (is_kana(next) || is_han(next))) out.push_back("a remark in ASCII parentheses; Japanese remarks take full-width ones");
        else if ((cp == '\'' || cp == '"') && !in_tag && !help) out.push_back("a straight quote outside markup; Japanese quotes take corner brackets");
        else if (cp == '\\' && !(help && (next == '\n' || (next == ' ' && i + 2 < cps.size() && cps[i + 2] == '\n'))))
            out.push_back("a backslash that continues no help page line");
    }
    // The agreed spellings: loanwords of English -er and -or words without
    // the final long-vowel mark, requests in 下さい (four texts were agreed
    // with ください).
    static const std::set<std::string> kudasai{"err_bad_src_nargs", "err_bad_ports_url", "source_enter_path",
                                               "mirroring_mode_is_deprecated"};
    // Searching a string of code points compares whole characters, so a match cannot begin inside
    // a multi-byte sequence.
    const std::u32string text(cps.begin(), cps.end());
    for (const char32_t* word : {U"サーバー", U"インストーラー", U"ユーザー", U"フォルダー", U"マネージャー", U"パラメーター"})
        if (text.find(word) != std::u32string::npos)
            out.push_back("a loanword of an -er or -or word with the final long-vowel mark");
    if (!kudasai.count(key) && text.find(U"ください") != std::u32string::npos)
        out.push_back("a request in ください; requests end in 下さい");
    // The same problem may occur at many places in one text. It is reported once per key, in a
    // stable order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Where a web text lands on the pages decides what it may hold.
enum class Place { content, confirmation, counter, plain, unshown };

Place place_of(const std::string& key) {
    static const std::set<std::string> confirmations{"web_ac_cancel_confirm", "web_install_cancel_confirm",
                                                     "web_iup_cancel_confirm", "web_uc_cancel_confirm"};
    static const std::set<std::string> counters{"web_compcount1", "web_compcount2", "web_compcount3"};
    static const std::set<std::string> plain{"web_caption", "web_official_server", "web_mirror_server",
                                             "web_local_media"};
    static const std::set<std::string> unshown{"web_err_pl_responce", "web_err_pl_responce_no_prodid",
                                               "web_err_pl_responce_no_products", "web_global_params",
                                               "web_ports_product_sn"};
    if (confirmations.count(key)) return Place::confirmation;
    if (counters.count(key)) return Place::counter;
    if (plain.count(key)) return Place::plain;
    if (unshown.count(key)) return Place::unshown;
    // A key not listed above is treated as page content, so a new web text has its tags and
    // character references checked until it is placed elsewhere.
    return Place::content;
}

std::string placement_problem(const std::string& key, const std::string& text, const std::string& english) {
    switch (place_of(key)) {
    case Place::confirmation:
        if (text.find_first_of("'\"&\n") != std::string::npos)
            return "a confirmation holds no ' \" & or line feed";
        // The step of two passes over an accepted pair. A backslash at the end is refused, and so
        // are two backslashes before an n, because the first is not followed by n.
        for (size_t i = text.find('\\'); i != std::string::npos; i = text.find('\\', i + 2))
            if (i + 1 >= text.size() || text[i + 1] != 'n') return "a confirmation holds a backslash only in \\n";
        return "";
    case Place::counter:
        if (text.find_first_of("\"\\<&\n") != std::string::npos)
            return "a counter piece holds no \" \\ < & or line feed";
        return "";
    case Place::plain:
        if (text.find_first_of("<&") != std::string::npos) return "a title or source option holds no < or &";
        return "";
    case Place::unshown:
        return "";
    case Place::content:
        break;
    }
    // The lists are compared in order and with attributes, so a translation that reorders tags or
    // alters a link target is reported as well as one that drops a tag.
    if (tags(text) != tags(english))
        return "tags [" + joined(tags(text), " ") + "] where English has [" + joined(tags(english), " ") + "]";
    if (!whole_references(text)) return "an & that begins no whole character reference";
    return "";
}

// The option heads of the help page, in order: lines that begin, after at
// most four blanks, with "--". Languages indent the heads differently (some
// put every line at the first column); descriptions stand further in. The
// lines that show the order of the selecting options are no heads: all but
// the last end with a backslash, and the last follows such a line.
std::vector<std::string> option_heads(const std::string& page) {
    std::vector<std::string> out;
    std::istringstream in(page);
    std::string line;
    bool continued = false;
    while (std::getline(in, line)) {
        const size_t last = line.find_last_not_of(' ');
        const bool follows_order = continued;
        // Has to be set before any line is skipped: a line that is no head may still end in a
        // backslash, and the line after it must then be left out. Blanks after the backslash are
        // ignored.
        continued = last != std::string::npos && line[last] == '\\';
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || start > 4 || line.compare(start, 2, "--") != 0) continue;
        if (continued || follows_order) continue;
        // Keeps the option up to its first blank, so "  --help   text" gives "--help". When no
        // blank follows, the length is huge and substr cuts it at the end of the line.
        out.push_back(line.substr(start, line.find(' ', start) - start));
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------

std::vector<std::string> directives(const std::string& text, std::string* bad) {
    std::vector<std::string> found;
    // Knows two directives, %s and %.2f, and returns them in text order, because arguments are
    // bound by position. "%s of %.2f MB" gives both, and any other '%' is a fault, including "%%".
    for (size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i)) {
        if (text.compare(i, 2, "%s") == 0) {
            found.push_back("%s");
            i += 2;
        } else if (text.compare(i, 4, "%.2f") == 0) {
            found.push_back("%.2f");
            i += 4;
        } else {
            // Keeps the first fault only, as at most six bytes from the '%'. Callers that just
            // compare directives pass no string for it.
            if (bad && bad->empty()) *bad = text.substr(i, 6);
            // Moves on by one byte, so in "%%s" the first '%' is reported and the "%s" after it is
            // still found.
            ++i;
        }
    }
    return found;
}

// Tests a text against the scan in directives and against boost::format itself, so the two
// readings cannot drift apart. Returns an empty string when the text passes, otherwise the key, ":
// " and the reason, a prefix that check relies on.
std::string census_problem(const std::string& key, const std::string& text) {
    std::string bad;
    const std::vector<std::string> dirs = directives(text, &bad);
    if (!bad.empty()) return key + ": '%' that is no directive near \"" + bad + "\"";
    try {
        boost::format f(text);
        if (f.expected_args() != static_cast<int>(dirs.size()))
            return key + ": boost::format expects " + std::to_string(f.expected_args()) +
                   " arguments, the text has " + std::to_string(dirs.size()) + " directives";
        // Feeds one number per directive and renders the text, so a format that parses but cannot
        // be filled is caught here too.
        for (size_t i = 0; i < dirs.size(); ++i) f % 1.5;
        (void)f.str();
    } catch (const std::exception& e) {
        return key + ": boost::format refuses the text: " + e.what();
    }
    try {
        boost::format f(text);
        // The loop deliberately feeds one argument more than there are directives. With one "%s"
        // the first is accepted and the second must throw too_many_args, which is the good outcome
        // and so is caught without action. Reaching the return means the extra argument was taken.
        for (size_t i = 0; i <= dirs.size(); ++i) f % 1;
        return key + ": boost::format takes an argument beyond the directives";
    } catch (const boost::io::too_many_args&) {
    }
    return std::string();
}

std::vector<std::string> census_problems(const Table& table) {
    std::vector<std::string> out;
    for (const auto& entry : table) {
        std::string p = census_problem(entry.first, entry.second);
        if (!p.empty()) out.push_back(p);
    }
    return out;
}

// A text that fails the census is reported once and not compared further. A key that English lacks
// gets the census alone, and the same directives in another order count as a mismatch.
std::vector<std::string> directive_mismatches(const Table& english, const Table& other) {
    std::vector<std::string> out;
    for (const auto& entry : other) {
        auto en = english.find(entry.first);
        std::string p = census_problem(entry.first, entry.second);
        if (!p.empty()) {
            out.push_back(p);
            continue;
        }
        if (en == english.end()) continue;
        if (directives(entry.second) != directives(en->second))
            out.push_back(entry.first + ": directives [" + joined(directives(entry.second)) +
                          "] where English has [" + joined(directives(en->second)) + "]");
    }
    return out;
}

std::set<std::string> expected_keys(const std::string& kind, const Table& english, const std::string& locale) {
    // These two tables are expected to hold this single key, so check reports any other key in
    // them as foreign.
    if (kind == "error" && (locale == "fr_FR" || locale == "es_ES")) return {"err_rc_param"};
    std::set<std::string> keys;
    for (const auto& e : english) keys.insert(e.first);
    if (kind == "web") {
        // These keys may stand in the English table but not in a translated one, where check
        // reports them as "not a key".
        for (const char* k : {"web_component_asterisk", "web_downgrade_warning_for_torvi_10_line1",
                              "web_downgrade_warning_for_torvi_10_line2", "web_products_installed_success"})
            keys.erase(k);
    } else if (kind == "general") {
        // Four English keys give way to three body keys. As English need not hold the three, check
        // may find no English text to compare them with.
        for (const char* k : {"diskspace_page_dir_required", "diskspace_page_need_free",
                              "diskspace_page_required_in_dirs", "diskspace_page_total_required"})
            keys.erase(k);
        for (const char* k : {"diskspace_page_body1", "diskspace_page_body2", "diskspace_page_body3"}) keys.insert(k);
    }
    return keys;
}

// Runs from the whole table to the single text and back: key set, directives, the rules per text,
// pinned texts, help page. One key can collect findings from several rules. texts and english must
// be set, while pinned may be null.
std::vector<Finding> check(const TableCheck& t) {
    std::vector<Finding> out;
    auto add = [&](const std::string& key, const char* rule, const std::string& message) {
        out.push_back({key, rule, message});
    };
    const Table& texts = *t.texts;
    const Table& english = *t.english;
    const Script script = script_of(t.locale);
    const std::vector<char32_t> forbidden = forbidden_characters(t.locale);

    // Key set.
    const std::set<std::string> keys = expected_keys(t.kind, english, t.locale);
    for (const auto& k : keys)
        if (!texts.count(k)) add(k, "keys", "missing");
    for (const auto& e : texts)
        if (!keys.count(e.first)) add(e.first, "keys", "not a key of the " + t.kind + " table");

    // Directives: census of every text, then parity with English.
    for (const auto& e : texts) {
        const std::string p = census_problem(e.first, e.second);
        if (!p.empty()) {
            // Cuts off the key and the ": " that census_problem puts in front, two characters
            // beyond the key, since a finding carries its key separately.
            add(e.first, "directives", p.substr(e.first.size() + 2));
            continue;
        }
        auto en = english.find(e.first);
        if (en != english.end() && directives(e.second) != directives(en->second))
            add(e.first, "directives",
                "[" + joined(directives(e.second)) + "] where English has [" + joined(directives(en->second)) + "]");
    }

    for (const auto& e : texts) {
        const std::string& key = e.first;
        const std::string& text = e.second;

        // Encoding and the language's characters.
        std::vector<char32_t> cps;
        size_t bad_at = 0;
        if (!decode_utf8(text, cps, bad_at)) {
            add(key, "encoding", "not valid UTF-8 at byte " + std::to_string(bad_at));
            // The rules below work on code points, so a malformed text gets no findings from them
            // until its encoding is repaired.
            continue;
        }
        // Adds a finding for each occurrence, so a forbidden character used three times gives
        // three. A single exception for the key and rule covers them all.
        for (char32_t cp : cps) {
            if (cp == 0xFEFF) add(key, "encoding", "byte order mark");
            else if (cp == '\r') add(key, "encoding", "carriage return");
            else if (cp == '\t') add(key, "encoding", "tab");
            else if ((cp < 0x20 && cp != '\n') || cp == 0x7F) add(key, "encoding", "control character " + code_point_name(cp));
            else if (std::find(forbidden.begin(), forbidden.end(), cp) != forbidden.end())
                add(key, "characters", code_point_name(cp) + " is not used in this language's texts");
        }

        // Only the Dutch web texts go without quotation marks; the error and
        // general texts quote names and values where English does.
        const std::string quotes = t.kind == "web" ? quote_problem(t.locale, text) : std::string();
        if (!quotes.empty()) add(key, "characters", quotes);
        if (script == Script::japanese) {
            // A confirmation's backslash and n is the dialog's line break.
            std::vector<char32_t> shown_cps;
            const bool confirmation = t.kind == "web" && place_of(key) == Place::confirmation;
            for (size_t i = 0; i < cps.size(); ++i) {
                // Without this replacement the backslash itself would be reported, and the n would
                // look like a Latin word touching the Japanese letter after it.
                const bool pair = confirmation && cps[i] == '\\' && i + 1 < cps.size() && cps[i + 1] == 'n';
                shown_cps.push_back(pair ? U'\n' : cps[i]);
                if (pair) ++i;
            }
            for (const std::string& p : japanese_problems(key, shown_cps)) add(key, "characters", p);
        }

        auto en = english.find(key);
        // Nothing to compare with. A foreign key was already reported with the key set, and a key
        // expected without an English text ends here rightly.
        if (en == english.end()) continue;
        const std::string& eng = en->second;

        // Empty exactly where English is.
        if (text.empty() != eng.empty()) {
            add(key, "empty", text.empty() ? "empty where English is not" : "English is empty, this is not");
            continue;
        }
        if (text.empty()) continue;

        // A translation, not the English text.
        if (text == eng) {
            add(key, "translation", "same as English");
        } else {
            bool translated = false;
            if (script == Script::cyrillic) {
                // One letter of the script is enough, as names and directives in a translated text
                // stay Latin.
                translated = std::any_of(cps.begin(), cps.end(), is_cyrillic);
            } else if (script == Script::japanese) {
                translated = std::any_of(cps.begin(), cps.end(), [](char32_t c) { return is_kana(c) || is_han(c); });
            } else if (script == Script::chinese) {
                translated = std::any_of(cps.begin(), cps.end(), is_han);
            } else {
                // One word that English lacks is enough. "Server %s" against "server: %s" has
                // none, because case is folded and the s of the directive counts as a word on both
                // sides.
                const std::set<std::u32string> own = words(cps), theirs = words(code_points(eng));
                translated = std::any_of(own.begin(), own.end(), [&](const std::u32string& w) { return !theirs.count(w); });
            }
            if (!translated)
                add(key, "translation",
                    script == Script::latin ? "no word that the English text lacks" : "no letter of the language's script");
        }

        // Line feeds.
        const size_t lf = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        const size_t elf = static_cast<size_t>(std::count(eng.begin(), eng.end(), '\n'));
        // The total is needed besides the two ends because it also counts line feeds within the
        // text: "\nA\nB\n" has 1 leading, 1 trailing and 3 in all.
        if (leading(text, '\n') != leading(eng, '\n') || trailing(text, '\n') != trailing(eng, '\n') || lf != elf)
            add(key, "linefeeds",
                std::to_string(leading(text, '\n')) + " leading, " + std::to_string(trailing(text, '\n')) +
                    " trailing, " + std::to_string(lf) + " in all where English has " +
                    std::to_string(leading(eng, '\n')) + ", " + std::to_string(trailing(eng, '\n')) + ", " +
                    std::to_string(elf));

        // Fragment edges, where the script spaces its words.
        if (script == Script::latin || script == Script::cyrillic) {
            // The edge rules work one way: the translation must keep a blank or closing that
            // English has, but one that it adds is not reported.
            if (opens_with_blank(eng) && !opens_with_blank(text)) add(key, "edges", "English opens with a blank");
            const std::string close = closing(eng);
            if (!close.empty() && closing(text) != close)
                add(key, "edges", "English closes with \"" + close + "\"");
        }

        // What the operator types.
        // The words Yes and No are typed only where no choice letters are
        // offered (the strong question); beside letters they are labels.
        const bool words_matter =
            has_word(eng, "Yes") && has_word(eng, "No") && choices(eng, false).empty();
        // Whether the words count is decided from the English text and applied to both, so where
        // they count, a translation must keep the literal "Yes" and "No" and their order.
        const std::vector<std::string> mine = choices(text, words_matter), theirs = choices(eng, words_matter);
        if (mine != theirs)
            add(key, "choices", "[" + joined(mine, " ") + "] where English has [" + joined(theirs, " ") + "]");

        // Where a web text lands.
        if (t.kind == "web") {
            const std::string p = placement_problem(key, text, eng);
            if (!p.empty()) add(key, "placement", p);
        }
    }

    // Pinned texts, byte for byte.
    if (t.pinned) {
        for (const auto& p : *t.pinned) {
            auto it = texts.find(p.first);
            if (it == texts.end()) continue;  // reported as a missing key
            if (it->second != p.second)
                add(p.first, "pinned", shown(it->second) + " where the pinned text is " + shown(p.second));
        }
    }

    // The help page: option heads in the English order.
    if (t.kind == "general" && texts.count("usage10") && texts.count("usage20") && texts.count("usage30") &&
        english.count("usage10") && english.count("usage20") && english.count("usage30")) {
        // The three parts are joined before they are split into lines, so a line that runs across
        // two parts is judged as one.
        const auto mine = option_heads(texts.at("usage10") + texts.at("usage20") + texts.at("usage30"));
        const auto theirs = option_heads(english.at("usage10") + english.at("usage20") + english.at("usage30"));
        if (mine != theirs) {
            // Finds the first head that departs and reports it counted from 1. If one page simply
            // ends earlier, its side reads "(none)". The finding is filed under usage10 whichever
            // part holds the head, so an exception must name that key.
            size_t i = 0;
            while (i < mine.size() && i < theirs.size() && mine[i] == theirs[i]) ++i;
            add("usage10", "help",
                "option heads differ from English at head " + std::to_string(i + 1) + ": " +
                    (i < mine.size() ? mine[i] : "(none)") + " where English has " +
                    (i < theirs.size() ? theirs[i] : "(none)"));
        }
    }
    return out;
}

// An empty result tells the caller that the locale has no model and the parallel rule does not
// apply.
std::string parallel_model(const std::string& locale) { return locale == "zh_TW" ? "zh_CN" : std::string(); }

std::vector<Finding> parallel(const Table& texts, const Table& model, const std::string& model_locale) {
    // A text with its ideographs taken out.
    const auto frame = [](const std::string& text) {
        // With the ideographs gone, what remains is punctuation, blanks, Latin text, directives
        // and line feeds, which must agree in order. "安裝 %s" and "安装 %s" both leave " %s" and
        // match, even if one text used more ideographs than the other.
        std::vector<char32_t> out;
        for (char32_t cp : code_points(text))
            if (!is_han(cp)) out.push_back(cp);
        return out;
    };
    std::vector<Finding> out;
    for (const auto& entry : texts) {
        auto other = model.find(entry.first);
        if (other == model.end()) continue;  // a missing key is the key rule's finding
        const std::vector<char32_t> mine = frame(entry.second), theirs = frame(other->second);
        if (mine == theirs) continue;
        size_t i = 0;
        while (i < mine.size() && i < theirs.size() && mine[i] == theirs[i]) ++i;
        out.push_back({entry.first, "parallel",
                       "outside the ideographs the text departs from the " + model_locale + " text at its " +
                           std::to_string(i + 1) + ". other character: " + shown(other->second)});
    }
    return out;
}

// ---------------------------------------------------------------------------

bool read_inventory(std::istream& in, Inventory& out, std::string& error) {
    std::string line;
    int number = 0;
    auto fault = [&](const std::string& what) {
        error = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::istringstream fields(line);
        Count c;
        c.line = number;
        // A field that is absent stays empty and is refused by the tests below.
        fields >> c.table >> c.measure;
        if (c.table != "web" && c.table != "error" && c.table != "general")
            return fault("table must be web, error or general");
        if (c.measure == "counted") {
            std::string key;
            bool any = false;
            while (fields >> key) {
                if (!catalogue_format::valid_key(key)) return fault("bad key '" + key + "'");
                // Several counted lines for one table add up to one set, and a key named twice
                // counts once.
                out.counted[c.table].insert(key);
                any = true;
            }
            if (!any) return fault("counted names no key");
            continue;
        }
        if (c.measure != "ends" && c.measure != "holds" && c.measure != "occurs")
            return fault("measure must be ends, holds, occurs or counted");
        // The text runs from the first to the last double quote of the line, as in the data files.
        // Equal positions mean that there is just one quote.
        const size_t q1 = line.find('"'), q2 = line.rfind('"');
        if (q1 == std::string::npos || q2 == q1) return fault("expected: <table> <measure> \"<text>\" <count>");
        std::string why;
        if (!catalogue_format::decode(line.substr(q1 + 1, q2 - q1 - 1), c.text, why)) return fault(why);
        if (c.text.empty()) return fault("an empty text counts nothing");
        std::istringstream rest(line.substr(q2 + 1));
        std::string extra;
        // Refuses a missing number, a negative one and anything after it, so "12 texts" is a fault
        // rather than a silent 12.
        if (!(rest >> c.expected) || c.expected < 0 || (rest >> extra)) return fault("expected a count after the text");
        // Counts read before a later fault stay in out, so a caller must not use it after a false
        // return.
        out.counts.push_back(c);
    }
    return true;
}

std::vector<Finding> take_inventory(const std::string& kind, const Table& texts, const Inventory& inventory) {
    const auto counted = inventory.counted.find(kind);
    std::vector<Finding> out;
    for (const Count& c : inventory.counts) {
        if (c.table != kind) continue;
        int found = 0;
        std::vector<std::string> keys;
        for (const auto& e : texts) {
            // When the inventory names counted keys for this table, texts outside that set are
            // left out. Without such a set the whole table is counted.
            if (counted != inventory.counted.end() && !counted->second.count(e.first)) continue;
            const std::string& text = e.second;
            int n = 0;
            if (c.measure == "ends") {
                n = ends_with(text, c.text) ? 1 : 0;
            } else {
                // Moves on by the length of the text, so matches do not overlap: ".." in "....."
                // occurs twice. The same text adds 1 under holds, however often it matches.
                for (size_t i = text.find(c.text); i != std::string::npos; i = text.find(c.text, i + c.text.size()))
                    ++n;
                if (c.measure == "holds") n = n ? 1 : 0;
            }
            if (n) keys.push_back(e.first);
            found += n;
        }
        if (found == c.expected) continue;
        const std::string what = c.measure == "ends"    ? "texts end with "
                                 : c.measure == "holds" ? "texts hold "
                                                        : "occurrences of ";
        // A count belongs to the table and to no single text, hence the empty key. The message
        // lists the keys that matched so that the surplus or missing one can be traced.
        out.push_back({"", "inventory",
                       std::to_string(found) + " " + what + shown(c.text) + " where the inventory (line " +
                           std::to_string(c.line) + ") counts " + std::to_string(c.expected) + ": " +
                           joined(keys, " ")});
    }
    return out;
}

// ---------------------------------------------------------------------------

bool read_exceptions(std::istream& in, std::vector<Exception>& out, std::string& error) {
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        std::istringstream fields(line);
        Exception e;
        e.line = number;
        // Three fields separated by blanks, and the rest of the line is the reason, which may
        // itself hold blanks.
        fields >> e.table >> e.key >> e.rule;
        std::getline(fields, e.reason);
        // For a reason of blanks alone the search gives npos and erase clears it all. In the next
        // line npos + 1 wraps to 0, so the reason stays empty and is refused below.
        e.reason.erase(0, e.reason.find_first_not_of(" \t"));
        e.reason.erase(e.reason.find_last_not_of(" \t\r") + 1);
        bool known = false;
        for (const char* const* r = kRules; *r; ++r) known = known || e.rule == *r;
        if (e.table != "web" && e.table != "error" && e.table != "general") {
            error = "line " + std::to_string(number) + ": table must be web, error or general";
            return false;
        }
        if (!known) {
            error = "line " + std::to_string(number) + ": unknown rule '" + e.rule + "'";
            return false;
        }
        if (e.reason.empty()) {
            error = "line " + std::to_string(number) + ": an exception gives its reason";
            return false;
        }
        out.push_back(e);
    }
    return true;
}

std::vector<Finding> apply_exceptions(const std::string& table, const std::vector<Finding>& findings,
                                      std::vector<Exception>& exceptions) {
    std::vector<Finding> left;
    for (const Finding& f : findings) {
        bool covered = false;
        // The loop does not stop at the first match, so an exception written twice has both lines
        // marked used. One line covers each finding with its table, key and rule. Marks are set
        // and never cleared here, which lets the caller run table after table and then look for
        // unused lines.
        for (Exception& e : exceptions) {
            if (e.table == table && e.key == f.key && e.rule == f.rule) {
                e.used = true;
                covered = true;
            }
        }
        if (!covered) left.push_back(f);
    }
    return left;
}

} // namespace catalogue_rules
