// The rules that every translated message table keeps against the English
// table of its kind. The checker (catalogue_check.cpp) applies them to the
// compiled loaders of each language; the tests apply them to small tables.
#ifndef QV_MESSAGES_TOOLS_CATALOGUE_RULES_H
#define QV_MESSAGES_TOOLS_CATALOGUE_RULES_H

#include <istream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace catalogue_rules {

typedef std::map<std::string, std::string> Table;

// One broken rule: the key (empty for the table as a whole), the rule's name
// as exception files name it, and what is wrong.
struct Finding {
    std::string key;
    std::string rule;
    std::string message;
};

// The rules' names, as exception files use them.
extern const char* const kRules[];

struct TableCheck {
    std::string kind;          // "web", "error" or "general"
    std::string locale;        // "it_IT"
    const Table* english;      // the English table of the same kind
    const Table* texts;        // the table under check
    const Table* pinned;       // texts it must hold byte for byte; may be null
};

std::vector<Finding> check(const TableCheck& table);

// The Traditional Chinese tables follow the Simplified Chinese ones text for
// text: outside the CJK ideographs each text holds exactly the characters of
// the other table's text of the same key, in the same order (punctuation,
// blanks, line feeds, directives, letters, digits). Findings under the rule
// "parallel" for every key both tables hold whose texts differ there.
std::vector<Finding> parallel(const Table& texts, const Table& model, const std::string& model_locale);

// The locale whose table of the same kind a locale's table runs parallel to;
// empty when none.
std::string parallel_model(const std::string& locale);

// The keys a translated table of this kind holds, given the English table.
// French and Spanish have no error table of their own but for err_rc_param,
// which their general tables also hold and which the error table decides.
std::set<std::string> expected_keys(const std::string& kind, const Table& english,
                                    const std::string& locale = std::string());

// ---------------------------------------------------------------------------
// Format directives. A catalogue text is a boost::format string fed one
// argument per directive; the only directives in use are "%s" and "%.2f".

// The directives of a text in order. A '%' that starts anything else is
// reported through `bad` (boost::format would read "% d" or "%1%" as
// directives of its own, so they must not slip in as prose).
std::vector<std::string> directives(const std::string& text, std::string* bad = nullptr);

// Problems of one text on its own: a stray '%', or boost::format not taking
// exactly as many arguments as the text has directives. Empty when sound.
std::string census_problem(const std::string& key, const std::string& text);
std::vector<std::string> census_problems(const Table& table);

// For every key both tables hold: the other text passes the census and
// carries the English directives in the English order.
std::vector<std::string> directive_mismatches(const Table& english, const Table& other);

// ---------------------------------------------------------------------------
// Inventory: how many texts of a table show a mark, as the language's
// register counts them, so that an edit cannot drift from the agreed counts.
// One count a line, '#' comments:
//   <table> ends "<text>" <n>     n texts end with the text
//   <table> holds "<text>" <n>    n texts hold it
//   <table> occurs "<text>" <n>   it occurs n times in all the texts
// The text is written as in the data files (\n, \", \\ ...). Lines
//   <table> counted <key>...
// name the keys whose texts are counted (several such lines add up); keys
// added to the table later stay out of the counts. Without them every text
// of the table is counted.

struct Count {
    std::string table, measure, text;
    int expected = 0;
    int line = 0;
};

struct Inventory {
    std::vector<Count> counts;
    std::map<std::string, std::set<std::string>> counted;  // by table
};

bool read_inventory(std::istream& in, Inventory& out, std::string& error);

// The counts of this table that its texts miss, under the rule "inventory"
// (the table as a whole: no key).
std::vector<Finding> take_inventory(const std::string& kind, const Table& texts, const Inventory& inventory);

// ---------------------------------------------------------------------------
// Exceptions: "<table> <key> <rule> <reason in words>" per line, '#' comments.

struct Exception {
    std::string table, key, rule, reason;
    int line = 0;
    bool used = false;
};

bool read_exceptions(std::istream& in, std::vector<Exception>& out, std::string& error);

// Drops the findings that an exception of this table covers, marking it used.
std::vector<Finding> apply_exceptions(const std::string& table, const std::vector<Finding>& findings,
                                      std::vector<Exception>& exceptions);

} // namespace catalogue_rules

#endif
