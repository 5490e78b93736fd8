// The narrow GUID conveniences. Both builds use the same parser, so a text that one build
// accepts the other accepts too (Windows' CLSIDFromString would also try a ProgID lookup
// for unbraced text, which the settings never want).
#include <cstring>

#include "platform/guid_text.h"
#include "platform/platform.h"

namespace plat {

bool guidToString(const GUID& guid, char (&text)[39]) {
    detail::formatGuid(guid, [&](int i, char c) { text[i] = c; });
    text[detail::kGuidTextLength] = 0;
    return true;
}

bool guidFromString(const char* text, GUID* guid) {
    if (!text || !guid) return false;
    // Bounded reads: at(i) never looks past the first NUL.
    const size_t len = strnlen(text, detail::kGuidTextLength + 1);
    return detail::parseGuid(
        [&](int i) -> char { return static_cast<size_t>(i) < len ? text[i] : 0; }, guid);
}

}  // namespace plat
