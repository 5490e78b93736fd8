// The tools' JSON reading (the virtual DAC's summary as kl_soak and kl_render read it) over
// any text: no exception escapes, and every field reads as its type or as nothing.
//
// Input: the JSON text; a first line that begins with '/' is instead a field's pointer to
// read as well (a pointer of any shape is input too).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/common/json_read.h"

namespace {

// Every accessor at one pointer: each agrees with what jsonAt finds there.
void readField(const nlohmann::json& j, const std::string& pointer) {
    const nlohmann::json& v = jsonAt(j, pointer);
    const uint64_t count = jsonCount(j, pointer);
    if (count != 0 && !v.is_number_integer()) std::abort();
    const double number = jsonNumber(j, pointer);
    if (number != 0 && !v.is_number()) std::abort();
    const std::string text = jsonText(j, pointer);
    if (!text.empty() && !v.is_string()) std::abort();
    if (jsonFlag(j, pointer) && !v.is_boolean()) std::abort();
    (void)std::isnan(number);
}

// The fields kl_soak and kl_render take from a summary, per channel as kl_soak walks them.
void readSummary(const nlohmann::json& summary) {
    for (const char* pointer :
         {"/frames", "/sample_rate", "/dop/scheme", "/edges/runs", "/edges/start_frames",
          "/edges/start_non_idle", "/edges/end_frames", "/edges/end_non_idle", "", "/", "/~", "/~2",
          "/dop/channels/0/frames", "/dop/channels/-"})
        readField(summary, pointer);
    const nlohmann::json& channels = jsonAt(summary, "/dop/channels");
    if (channels.is_array())
        for (const nlohmann::json& channel : channels)
            for (const char* pointer : {"/frames", "/valid_frames", "/marker_breaks"})
                readField(channel, pointer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size), pointer;
    if (!text.empty() && text[0] == '/') {
        const size_t end = text.find('\n');
        pointer = text.substr(0, end);
        text = end == std::string::npos ? std::string() : text.substr(end + 1);
    }
    const nlohmann::json j = parseJson(text);
    if (j.is_discarded()) std::abort();  // a text that is no JSON reads as null
    readSummary(j);
    if (!pointer.empty()) readField(j, pointer);
    return 0;
}
