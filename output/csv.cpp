#include "output/csv.hpp"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

constexpr char kLineEnd[] = "\r\n";
constexpr char kPcscError[] = "pcsc_error";
// The nested object's fields, each a column of its own: "pcsc_error_code", "pcsc_error_name".
constexpr const char* kPcscErrorFields[] = {"code", "name"};
// What spreadsheets (LibreOffice, Excel) start a formula with; OWASP's list.
constexpr char kFormulaStarts[] = "=+-@\t\r";
constexpr char kTextMark = '\'';

// A text as the JSON line writes it: a stray byte of a name that is not UTF-8 as U+FFFD.
Json AsWritten(const Json& value) {
    if (!value.is_string()) {
        return value;
    }
    return Json::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The record's fields as columns and texts, in the JSON object's order.
std::vector<std::pair<std::string, Json>> Fields(const Json& object) {
    std::vector<std::pair<std::string, Json>> fields;
    for (const auto& [name, value] : object.items()) {
        if (name != kPcscError) {
            fields.emplace_back(name, AsWritten(value));
            continue;
        }
        for (const char* part : kPcscErrorFields) {
            fields.emplace_back(name + "_" + part, value.is_object() && value.contains(part)
                                                       ? AsWritten(value[part])
                                                       : Json());
        }
    }
    return fields;
}

std::string Neutralised(const std::string& text) {
    if (text.size() > 1 && std::string_view(kFormulaStarts).find(text[0]) != std::string::npos) {
        return kTextMark + text;
    }
    return text;
}

std::string FieldText(const Json& value) {
    if (value.is_null()) {
        return "";
    }
    if (value.is_string()) {
        return Neutralised(value.get<std::string>());
    }
    return value.dump();
}

// RFC 4180: a field with a comma, a quote, a CR or an LF in quotes, its quotes doubled.
std::string Quoted(const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        return field;
    }
    std::string quoted = "\"";
    for (const char c : field) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

std::string Row(const std::vector<std::string>& fields) {
    std::string row;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            row += ',';
        }
        row += Quoted(fields[i]);
    }
    return row + kLineEnd;
}

}  // namespace

std::vector<std::string> CsvColumns(const Json& like) {
    std::vector<std::string> columns;
    for (const auto& field : Fields(like)) {
        columns.push_back(field.first);
    }
    return columns;
}

std::string CsvHeader(const std::vector<std::string>& columns) {
    return Row(columns);
}

std::string CsvRow(const Json& record, const std::vector<std::string>& columns) {
    std::map<std::string, Json> byName;
    for (auto& [name, value] : Fields(record)) {
        byName.emplace(name, std::move(value));
    }
    std::vector<std::string> fields;
    for (const std::string& column : columns) {
        const auto field = byName.find(column);
        fields.push_back(field == byName.end() ? "" : FieldText(field->second));
    }
    return Row(fields);
}
