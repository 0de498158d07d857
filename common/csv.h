#ifndef QV_COMMON_CSV_H
#define QV_COMMON_CSV_H

#include <string>
#include <vector>

// A list split from one comma-separated text. Items holding white space
// must be enclosed in double quotes; \" inside quotes is a quote. An empty
// place between two commas, or a comma at the start, yields no item.
// Throws `error` ("err_csv_no_quote") for white space inside an unquoted item.
class CommaSeparatedValues : public std::vector<std::string> {
public:
    CommaSeparatedValues() = default;
    explicit CommaSeparatedValues(const std::string& text);
};

#endif
