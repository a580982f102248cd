// The read's record as a CSV row (RFC 4180): the fields of its JSON object by the same names
// and in the same order, UTF-8, CR LF line ends, a header row that names the columns.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The columns of records like this one (ReadResultObject): the JSON object's fields, with the PC/SC
// error in two columns, pcsc_error_code and pcsc_error_name.
std::vector<std::string> CsvColumns(const nlohmann::ordered_json& like);
// The header row, with its line end.
std::string CsvHeader(const std::vector<std::string>& columns);
// The record's row under these columns, with its line end: a value not known is an empty
// field, true and false are written so, numbers in decimal. A text that a spreadsheet would
// take for a formula (one that begins with "=", "+", "-", "@", a tab or a carriage return and
// has more after it) gets an apostrophe before it, so that it shows as the text it is.
std::string CsvRow(const nlohmann::ordered_json& record, const std::vector<std::string>& columns);
