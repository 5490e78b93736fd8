// A JSON file read back (the virtual DAC's summary): nlohmann's parser, and fields by their
// JSON pointer ("/dop/channels/0/frames"). A missing file, a file that is no JSON, a field
// that is absent or of another type all read as nothing (null, 0, ""), so a check fails on
// the value it finds, never on an exception.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/common/read_text.h"

// null when the text is no JSON.
inline nlohmann::json parseJson(const std::string& text) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

// null when the file cannot be read or is no JSON.
inline nlohmann::json readJson(const std::string& path) { return parseJson(readText(path)); }

inline const nlohmann::json& jsonAt(const nlohmann::json& j, const std::string& pointer) {
    static const nlohmann::json none;
    try {
        const nlohmann::json::json_pointer p(pointer);
        return j.contains(p) ? j.at(p) : none;
    } catch (const nlohmann::json::exception&) {
        return none;
    }
}

// A count: a whole number of at least 0, else 0.
inline uint64_t jsonCount(const nlohmann::json& j, const std::string& pointer) {
    const nlohmann::json& v = jsonAt(j, pointer);
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
    return 0;
}

inline double jsonNumber(const nlohmann::json& j, const std::string& pointer) {
    const nlohmann::json& v = jsonAt(j, pointer);
    return v.is_number() ? v.get<double>() : 0.0;
}

inline std::string jsonText(const nlohmann::json& j, const std::string& pointer) {
    const nlohmann::json& v = jsonAt(j, pointer);
    return v.is_string() ? v.get<std::string>() : std::string();
}

inline bool jsonFlag(const nlohmann::json& j, const std::string& pointer) {
    const nlohmann::json& v = jsonAt(j, pointer);
    return v.is_boolean() && v.get<bool>();
}
