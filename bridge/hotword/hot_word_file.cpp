#include "hotword/hot_word_file.h"

namespace ASR {

std::vector<std::string> SplitHotWords(const std::string& fileBytes) {
    static const std::string kBom = "\xEF\xBB\xBF";
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < fileBytes.size()) {
        size_t end = fileBytes.find('\n', pos);
        if (end == std::string::npos) end = fileBytes.size();
        std::string line = fileBytes.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line.compare(0, kBom.size(), kBom) == 0) line.erase(0, kBom.size());
        words.push_back(std::move(line));
    }
    return words;
}

}  // namespace ASR
