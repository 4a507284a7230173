// The words of the hot-word file: one a line, LF or CRLF line ends, empty lines skipped, a
// leading UTF-8 byte-order mark dropped from every line (after the empty-line check, so a
// line holding only the mark gives an empty word). Bytes are kept as they are.
#pragma once

#include <string>
#include <vector>

namespace ASR {

std::vector<std::string> SplitHotWords(const std::string& fileBytes);

}  // namespace ASR
