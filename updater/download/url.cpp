#include "updater/download/url.h"

// GCC's sanitizer builds report a false "maybe uninitialized" inside <regex>'s std::function.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <string_view>

namespace {

// The host ends at a ":" or "#", and user name and password end before a "/" or "?": a host
// reaching over a port or fragment, or credentials reaching into path and query (which may
// hold ":" and "@"), would read another host than the one the address names (and than
// libcurl connects to).
const std::wregex& UrlRegex() {
    static const std::wregex re(
        L"(https?):\\/\\/"
        L"(([^\\s@:/?]*):([^\\s@:/?]*)@)?([-a-zA-Z0-9@%._\\+~=]{2,256}\\.[a-z0-9]{1,4})"
        L"(:([0-9]{1,5}))?\\b([-a-zA-Z0-9@:%_\\+.~/=]*)(\\?([-a-zA-Z0-9@:%&_\\+.~/=]*))?"
        L"(#([-a-zA-Z0-9%_\\+.~/=]*))?",
        std::regex::ECMAScript);
    return re;
}

const std::wregex& QueryRegex() {
    static const std::wregex re(L"([^\\s=&]+=[^\\s=&]+&)*([^\\s=&]+=[^\\s=&]+)",
                                std::regex::ECMAScript);
    return re;
}

int DefaultPort(const std::wstring& scheme) {
    if (scheme == L"http") return 80;
    if (scheme == L"https") return 443;
    return 0;
}

// Whether a path written straight after the host would not be read back as that path: it
// would lengthen the host (a character the host may hold), turn host and path into
// credentials (":" and password characters up to an "@"), or read as a port (":" and one
// to five digits followed by the end or a character that is no word character).
bool PathNeedsPort(const std::wstring& path) {
    if (path.empty()) return false;
    if (std::wstring_view(L"-@%.+~=_").find(path[0]) != std::wstring_view::npos) return true;
    if (path[0] != L':') return false;
    const size_t end = path.find_first_of(L"@:/?", 1);
    if (end != std::wstring::npos && path[end] == L'@') return true;
    size_t n = 1;
    while (n < path.size() && path[n] >= L'0' && path[n] <= L'9') ++n;
    const size_t digits = n - 1;
    if (digits == 0 || digits > 5) return false;
    if (n == path.size()) return true;
    const wchar_t next = path[n];
    const bool word = (next >= L'a' && next <= L'z') || (next >= L'A' && next <= L'Z') ||
                      (next >= L'0' && next <= L'9') || next == L'_';
    return !word;
}

}  // namespace

Url::Url(const std::wstring& text) { Parse(text); }

bool Url::Parse(const std::wstring& text) {
    if (text.size() > kMaxLength) return false;
    // The fields come from the match of the whole text: a search may stop at an earlier,
    // shorter match that reads the same text with other groups (another host).
    std::wsmatch m;
    if (!std::regex_match(text, m, UrlRegex())) return false;
    m_scheme = m[1].str();
    m_user = m[3].str();
    m_password = m[4].str();
    m_host = m[5].str();
    const std::wstring port = m[7].str();
    m_port = port.empty() ? 0 : std::stoi(port);  // at most five digits
    if (m_port == 0) m_port = DefaultPort(m_scheme);
    m_path = m[8].str();
    m_fragment = m[12].str();
    ParseQuery(m[10].str());
    SplitPath(m_path);
    return true;
}

bool Url::ParseQuery(const std::wstring& query) {
    const bool matched = std::regex_match(query, QueryRegex());
    m_query.clear();
    if (!matched) return false;
    std::wstring rest = query;
    while (!rest.empty()) {
        size_t amp = rest.find(L'&');
        std::wstring pair = rest.substr(0, amp);
        rest = amp == std::wstring::npos ? std::wstring() : rest.substr(amp + 1);
        size_t eq = pair.find(L'=');
        m_query.emplace(pair.substr(0, eq),
                        eq == std::wstring::npos ? std::wstring() : pair.substr(eq + 1));
    }
    return true;
}

bool Url::SplitPath(const std::wstring& path) {
    size_t slash = path.rfind(L'/');
    if (slash == std::wstring::npos) {
        m_directory.clear();
        m_fileName = path;
    } else {
        m_directory = path.substr(0, slash);
        m_fileName = path.substr(slash + 1);
    }
    return true;
}

std::wstring Url::GetBaseUrl(bool maskPassword) const {
    std::wstring out = m_scheme + L"://";
    if (!m_user.empty() || !m_password.empty()) {
        out += m_user + L":";
        out += (maskPassword && !m_password.empty()) ? std::wstring(L"***") : m_password;
        out += L"@";
    }
    out += m_host;
    if (m_port != DefaultPort(m_scheme) || PathNeedsPort(m_path))
        out += L":" + std::to_wstring(m_port);
    return out;
}

std::wstring Url::GetPathAndQuery() const {
    std::wstring out = m_path;
    if (!m_query.empty()) {
        out += L"?";
        bool first = true;
        for (const auto& [key, value] : m_query) {
            if (!first) out += L"&";
            first = false;
            out += key + L"=" + value;
        }
    }
    if (!m_fragment.empty()) out += L"#" + m_fragment;
    return out;
}

std::wstring Url::ToString() const {
    if (!IsValid()) return std::wstring();
    return GetBaseUrl(false) + GetPathAndQuery();
}

std::wstring Url::ToDisplayString() const {
    if (!IsValid()) return std::wstring();
    return GetBaseUrl(true) + GetPathAndQuery();
}
