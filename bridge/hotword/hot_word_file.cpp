#include "hotword/hot_word_file.h"

#include <cstring>
#include <string_view>

namespace ASR {

size_t CompactHotWords(std::string& bytes) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    size_t out = 0;
    size_t count = 0;
    size_t pos = 0;
    const size_t size = bytes.size();
    while (pos < size) {
        size_t end = bytes.find('\n', pos);
        if (end == std::string::npos) end = size;
        size_t from = pos;
        size_t to = end;
        pos = end + 1;
        if (to > from && bytes[to - 1] == '\r') --to;
        if (to == from) continue;
        if (std::string_view(bytes).substr(from, to - from).substr(0, kBom.size()) == kBom)
            from += kBom.size();
        // The word never lies before `out`: each takes at most its line's bytes.
        std::memmove(&bytes[out], bytes.data() + from, to - from);
        out += to - from;
        // Only a last line without a line end, kept whole, has no byte left for its "\n".
        if (out < size)
            bytes[out] = '\n';
        else
            bytes.push_back('\n');
        ++out;
        ++count;
    }
    bytes.resize(out);
    return count;
}

std::vector<std::string> SplitHotWords(const std::string& fileBytes) {
    std::string words = fileBytes;
    std::vector<std::string> out;
    out.reserve(CompactHotWords(words));
    for (size_t pos = 0; pos < words.size();) {
        const size_t end = words.find('\n', pos);
        out.emplace_back(words, pos, end - pos);
        pos = end + 1;
    }
    return out;
}

}  // namespace ASR
