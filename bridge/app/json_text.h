// JSON as the bridge reads and writes it. Every JSON text the bridge writes (to the client,
// the proxy, the hot-word service) has jsoncpp's styled layout (indent 3, short arrays on one
// line, members in key order, a closing line feed) with raw UTF-8: jsoncpp's own writers
// escape every byte above 0x7F, which the client does not expect.
// jsoncpp throws where a conversion does not fit (asBool of a string, a member of an array):
// read values through the checked helpers here or with type checks of your own, never
// through a non-const operator[] (it adds members).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ASR {

// Parses `text` (comments allowed, not kept). On failure returns false and `root` holds what
// the reader built before the error (null when nothing). Never throws.
bool ParseJson(std::string_view text, Json::Value& root);

// The styled text of `value`, ending in a line feed.
std::string StyledJson(const Json::Value& value);
void AppendStyledJson(std::string& out, const Json::Value& value);
// `text` as a JSON string in that layout: quote, backslash and control characters escaped,
// every other byte (UTF-8 included) as it is.
void AppendJsonString(std::string& out, std::string_view text);

// Member `key` of `object`, or a null value when `object` is no object or lacks it. Never adds.
const Json::Value& Member(const Json::Value& object, std::string_view key);

// Conversions with the JSON library's meaning but without its exceptions. Each returns
// false, leaving `out` alone, when the value's type does not convert:
//  text:    a string as is, a boolean as "true"/"false", null as empty;
//  integer: an integer in range, a boolean as 0/1, a real truncated toward zero in range,
//           null as 0;
//  flag:    a boolean, a number that is not zero, a string/array/object that is not empty
//           (so "false" is true), null as false; every type converts.
bool JsonToText(const Json::Value& value, std::string& out);
bool JsonToInt32(const Json::Value& value, int32_t& out);
bool JsonToInt64(const Json::Value& value, int64_t& out);
bool JsonToFlag(const Json::Value& value);

}  // namespace ASR
