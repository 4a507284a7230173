// The words of the hot-word file: one a line, LF or CRLF line ends, empty lines skipped, a
// leading UTF-8 byte-order mark dropped from every line (after the empty-line check, so a
// line holding only the mark gives an empty word). Bytes are kept as they are.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ASR {

std::vector<std::string> SplitHotWords(const std::string& fileBytes);

// The same words in place of the file's bytes, each followed by "\n" (no word holds one), in
// the memory the file took; returns how many. A list of any length costs no more than its file.
size_t CompactHotWords(std::string& fileBytes);

}  // namespace ASR
