#include "harness/typing.hpp"

#include <utility>

#include "harness/stop.hpp"
#include "output/read_result.hpp"

std::string ReadTyping::Type(const nlohmann::ordered_json& record) const {
    return keyboard->Type(ExpandTypeTemplate(typeTemplate, record));
}

std::vector<std::string> RecordFields(bool watch) {
    // Every field is in every record, null when its value is not known (the station and the id
    // as well); a watch's place is in its records only.
    RecordPlace place;
    if (watch) {
        place.sequence = 1;
    }
    const nlohmann::ordered_json record = ReadResultObject(ReadResult{}, place);
    std::vector<std::string> fields;
    for (const auto& [field, value] : record.items()) {
        fields.push_back(field);
    }
    return fields;
}

TypingStart StartTyping(const RunSettings& settings, const KeyboardEnvironment& environment) {
    TypingStart start;
    if (!settings.typeTemplate) {
        return start;
    }
    // "--type=" alone would type nothing after every read.
    if (settings.typeTemplate->empty()) {
        start.refusal = std::string("--type: the template is empty (--type alone types ") +
                        kDefaultTypeTemplate + ")";
        return start;
    }
    const std::vector<std::string> fields = RecordFields(settings.watch);
    TemplateParse parse = ParseTypeTemplate(*settings.typeTemplate, fields);
    if (!parse.parsed) {
        start.refusal = parse.refusal;
        return start;
    }
    // A stop leaves the typing the reads' bound, as it leaves a read in progress.
    KeyboardOpening opening =
        OpenKeyboard(KeyboardSettings{settings.typeDelay, PauseWithinStopBound}, environment);
    if (!opening.keyboard) {
        start.refusal = opening.refusal;
        return start;
    }
    // What the template types whatever the record holds must be typable at all.
    const std::string cannot = CannotTypeText(*opening.keyboard, TemplateOwnKeys(*parse.parsed));
    if (!cannot.empty()) {
        start.refusal = "--type: " + cannot;
        return start;
    }
    start.typing = ReadTyping{std::move(*parse.parsed), std::move(opening.keyboard)};
    return start;
}
