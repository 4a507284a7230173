/*
 * Parses JSON through a per-thread jsoncpp reader and writes it back with a copy of jsoncpp's
 * StyledWriter layout in which string bytes above 0x7F are copied unescaped. StyledWriter appends
 * to a caller's string and decides each line break from what that string ends with past m_base.
 * For arrays, IsMultilineArray first renders the children into m_childValues to measure whether
 * one line fits. Member and the JsonTo helpers switch on the value's type before any conversion,
 * so each jsoncpp accessor they call meets a value of matching type.
 */
#include "app/json_text.h"

#include <json/reader.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace ASR {

namespace {

// An array whose one-line form would reach 74 characters is written one element per line.
constexpr unsigned kRightMargin = 74;
constexpr const char* kIndent = "   ";

std::unique_ptr<Json::CharReader> MakeReader() {
    Json::CharReaderBuilder builder;
    // Comments are accepted while parsing but not attached to the values.
    builder["collectComments"] = false;
    builder["allowComments"] = true;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

bool NeedsEscape(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        // Only control bytes, quote and backslash need escaping; bytes from 0x80 up pass through,
        // so UTF-8 stays raw.
        if (c < 0x20 || c == '"' || c == '\\') return true;
    }
    return false;
}

void AppendQuoted(std::string& out, const char* p, size_t n) {
    out += '"';
    // Fast path: text with nothing to escape is copied in one append.
    if (!NeedsEscape(p, n)) {
        out.append(p, n);
        out += '"';
        return;
    }
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        const char c = p[i];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20) {
                const char esc[6] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 0xF]};
                out.append(esc, 6);
            } else {
                out += c;
            }
        }
        }
    }
    out += '"';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    AppendQuoted(out, text.data(), text.size());
}

namespace {

void AppendReal(std::string& out, double v) {
    if (!std::isfinite(v)) {
        // Non-finite reals have no JSON form: NaN becomes null, and infinities become the
        // overflowing literal 1e+9999 with their sign.
        out += std::isnan(v) ? "null" : (v < 0 ? "-1e+9999" : "1e+9999");
        return;
    }
    char buf[64];
    // %.17g, as jsoncpp writes reals (to_chars' general format with a precision is printf's).
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    const size_t len = static_cast<size_t>(r.ptr - buf);
    // ".0" is added when the text has neither point nor exponent, so a real stays a real when
    // parsed again: 3.0 prints "3" and becomes "3.0", while 1e20 prints "1e+20" and is left.
    bool pointOrExp = false;
    for (size_t i = 0; i < len; ++i)
        if (buf[i] == '.' || buf[i] == 'e') pointOrExp = true;
    out.append(buf, len);
    if (!pointOrExp) out += ".0";
}

template <typename Int>
void AppendInt(std::string& out, Int v) {
    // 24 bytes hold any 64-bit integer with its sign (at most 20 characters).
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// jsoncpp's StyledWriter, step for step: the layout depends on what the text written so far
// ends with, so the same decisions are taken on the same text.
class StyledWriter {
public:
    // m_base is out's length on entry, so the layout checks ignore text the caller appended before
    // this document.
    explicit StyledWriter(std::string& out) : m_doc(out), m_base(out.size()) {}

    void Write(const Json::Value& root) {
        WriteValue(root);
        m_doc += '\n';
    }

private:
    void Push(const std::string& text) {
        // While an array is being measured, m_addChildValues diverts each child's text into
        // m_childValues instead of the document.
        if (m_addChildValues)
            m_childValues.push_back(text);
        else
            m_doc += text;
    }

    void PushScalar(const Json::Value& v) {
        if (m_addChildValues) {
            std::string text;
            AppendScalar(text, v);
            m_childValues.push_back(std::move(text));
        } else {
            AppendScalar(m_doc, v);
        }
    }

    static void AppendScalar(std::string& out, const Json::Value& v) {
        switch (v.type()) {
        case Json::nullValue: out += "null"; break;
        case Json::intValue: AppendInt(out, v.asLargestInt()); break;
        case Json::uintValue: AppendInt(out, v.asLargestUInt()); break;
        case Json::realValue: AppendReal(out, v.asDouble()); break;
        case Json::booleanValue: out += v.asBool() ? "true" : "false"; break;
        case Json::stringValue: {
            const char* b = nullptr;
            const char* e = nullptr;
            if (v.getString(&b, &e)) AppendQuoted(out, b, static_cast<size_t>(e - b));
            break;
        }
        default: break;
        }
    }

    void WriteIndent() {
        // At the start of this document there is no previous character, so the indent is written
        // directly.
        if (m_doc.size() > m_base) {
            const char last = m_doc.back();
            if (last == ' ') return;  // already indented
            // Any other last character means something was just written on the current line, so
            // the indent starts a new line.
            if (last != '\n') m_doc += '\n';
        }
        m_doc += m_indent;
    }

    void WriteWithIndent(const char* text) {
        WriteIndent();
        m_doc += text;
    }

    void WriteValue(const Json::Value& v) {
        switch (v.type()) {
        case Json::arrayValue: WriteArray(v); break;
        case Json::objectValue: WriteObject(v); break;
        default: PushScalar(v); break;
        }
    }

    void WriteObject(const Json::Value& v) {
        if (v.empty()) {
            Push("{}");
            return;
        }
        // After " : " the text ends in a space, so the brace stays on the member's line instead of
        // opening a new one.
        WriteWithIndent("{");
        m_indent += kIndent;
        const auto end = v.end();
        for (auto it = v.begin(); it != end;) {
            const char* nameEnd = nullptr;
            const char* name = it.memberName(&nameEnd);
            WriteIndent();
            AppendQuoted(m_doc, name, static_cast<size_t>(nameEnd - name));
            m_doc += " : ";
            WriteValue(*it);
            if (++it == end) break;
            m_doc += ',';
        }
        // Removes the three spaces this level added before the closing brace is placed on a new
        // line.
        m_indent.resize(m_indent.size() - 3);
        WriteWithIndent("}");
    }

    void WriteArray(const Json::Value& v) {
        const unsigned size = v.size();
        if (size == 0) {
            Push("[]");
            return;
        }
        if (IsMultilineArray(v)) {
            WriteWithIndent("[");
            m_indent += kIndent;
            // Children were already rendered only when IsMultilineArray measured them and the
            // total came out too long; then their texts are reused. They can only be scalars or
            // empty containers, since a non-empty one skips measurement.
            const bool hasChildValues = !m_childValues.empty();
            // The texts of the children are kept: writing a child may fill m_childValues anew.
            std::vector<std::string> children;
            if (hasChildValues) children.swap(m_childValues);
            for (unsigned i = 0;;) {
                if (hasChildValues) {
                    WriteIndent();
                    m_doc += children[i];
                } else {
                    WriteIndent();
                    WriteValue(v[i]);
                }
                if (++i == size) break;
                m_doc += ',';
            }
            m_indent.resize(m_indent.size() - 3);
            WriteWithIndent("]");
        } else {
            // One-line form joins the measured texts: [1,2,3] gives "[ 1, 2, 3 ]".
            m_doc += "[ ";
            for (unsigned i = 0; i < size; ++i) {
                if (i > 0) m_doc += ", ";
                m_doc += m_childValues[i];
            }
            m_doc += " ]";
        }
    }

    bool IsMultilineArray(const Json::Value& v) {
        const unsigned size = v.size();
        // Each element needs at least one character plus ", ", so 25 or more elements (25 * 3 =
        // 75) can never fit on one line and are not measured.
        bool multiLine = size * 3 >= kRightMargin;
        m_childValues.clear();
        for (unsigned i = 0; i < size && !multiLine; ++i) {
            const Json::Value& child = v[i];
            multiLine = (child.isArray() || child.isObject()) && !child.empty();
        }
        if (!multiLine) {
            m_childValues.reserve(size);
            m_addChildValues = true;
            // For [1,2,3]: 4 + 2 * 2 + 3 = 11 characters, below 74, so the array stays on one
            // line.
            size_t lineLength = 4 + (size - 1) * 2;  // "[ " + ", " * (n-1) + " ]"
            for (unsigned i = 0; i < size; ++i) {
                WriteValue(v[i]);
                lineLength += m_childValues[i].size();
            }
            m_addChildValues = false;
            multiLine = lineLength >= kRightMargin;
        }
        return multiLine;
    }

    std::string& m_doc;
    const size_t m_base;  // where this document begins in m_doc
    std::string m_indent;
    std::vector<std::string> m_childValues;
    bool m_addChildValues = false;
};

// Never destroyed, so the references Member returns stay valid during static destruction.
const Json::Value& NullValue() {
    static const Json::Value* null = new Json::Value;
    return *null;
}

}  // namespace

bool ParseJson(std::string_view text, Json::Value& root) {
    // root is reset first, so after a failure it holds only what this parse built.
    root = Json::Value();
    // One reader per thread, built on first use, so concurrent parses never share reader state.
    thread_local std::unique_ptr<Json::CharReader> reader = MakeReader();
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, nullptr);
    } catch (const std::exception&) {
        // Nesting beyond the reader's limit: what was built so far stays.
        return false;
    }
}

std::string StyledJson(const Json::Value& value) {
    std::string out;
    AppendStyledJson(out, value);
    return out;
}

void AppendStyledJson(std::string& out, const Json::Value& value) {
    StyledWriter(out).Write(value);
}

const Json::Value& Member(const Json::Value& object, std::string_view key) {
    if (!object.isObject()) return NullValue();
    // find looks the key up as a byte range and, unlike the non-const operator[], never adds a
    // member.
    const Json::Value* found = object.find(key.data(), key.data() + key.size());
    return found ? *found : NullValue();
}

bool JsonToText(const Json::Value& value, std::string& out) {
    switch (value.type()) {
    case Json::nullValue: out.clear(); return true;
    case Json::booleanValue: out = value.asBool() ? "true" : "false"; return true;
    case Json::stringValue: {
        const char* b = nullptr;
        const char* e = nullptr;
        if (value.getString(&b, &e))
            out.assign(b, static_cast<size_t>(e - b));
        else
            out.clear();
        return true;
    }
    // Numbers, arrays and objects are refused rather than formatted, and out is left as it was.
    default: return false;
    }
}

bool JsonToInt64(const Json::Value& value, int64_t& out) {
    switch (value.type()) {
    case Json::nullValue: out = 0; return true;
    case Json::booleanValue: out = value.asBool() ? 1 : 0; return true;
    case Json::intValue: out = value.asLargestInt(); return true;
    case Json::uintValue:
        // Unsigned values above INT64_MAX, such as 2^63, are refused.
        if (value.asLargestUInt() > static_cast<uint64_t>(INT64_MAX)) return false;
        out = static_cast<int64_t>(value.asLargestUInt());
        return true;
    case Json::realValue: {
        const double d = value.asDouble();
        // Within range after truncation toward zero: -2^63 <= trunc(d) < 2^63.
        if (!(d > -9223372036854775809.0 && d < 9223372036854775808.0)) return false;
        out = static_cast<int64_t>(d);
        return true;
    }
    default: return false;
    }
}

bool JsonToInt32(const Json::Value& value, int32_t& out) {
    // Values for which isDouble is true are range-checked as doubles: 2147483647.9 truncates to
    // 2147483647 and is accepted, 2147483648.0 is refused.
    if (value.isDouble()) {
        const double d = value.asDouble();
        if (!(d > -2147483649.0 && d < 2147483648.0)) return false;
        out = static_cast<int32_t>(d);
        return true;
    }
    // Everything else goes through the 64-bit conversion and then the 32-bit range check.
    int64_t wide = 0;
    if (!JsonToInt64(value, wide)) return false;
    if (wide < INT32_MIN || wide > INT32_MAX) return false;
    out = static_cast<int32_t>(wide);
    return true;
}

bool JsonToFlag(const Json::Value& value) {
    switch (value.type()) {
    case Json::nullValue: return false;
    case Json::booleanValue: return value.asBool();
    case Json::intValue: return value.asLargestInt() != 0;
    case Json::uintValue: return value.asLargestUInt() != 0;
    case Json::realValue: return value.asDouble() != 0.0;
    case Json::stringValue: {
        const char* b = nullptr;
        const char* e = nullptr;
        // A string is true when it has at least one byte, so "0" and "false" are both true.
        return value.getString(&b, &e) && e != b;
    }
    case Json::arrayValue:
    case Json::objectValue: return !value.empty();
    }
    // Reached only for a type value outside the cases listed above.
    return false;
}

}  // namespace ASR
