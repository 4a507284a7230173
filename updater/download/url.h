#pragma once
// An http or https address held in wide text. Nothing is percent-encoded or decoded:
// every field holds exactly the characters of the address.
#include <map>
#include <string>

class Url {
public:
    using QueryMap = std::map<std::wstring, std::wstring>;

    // Longest text Parse looks at; anything longer is no address. The regex engine
    // recurses per character (about 300 bytes of stack each, several times that under
    // ASan) and redirect targets come from a server.
    static constexpr size_t kMaxLength = 4 * 1024;

    Url() = default;
    explicit Url(const std::wstring& text);

    // Fills every field from the text; false, and nothing changed, when it does not match.
    bool Parse(const std::wstring& text);
    // The address as text; empty when not valid.
    std::wstring ToString() const;
    // The same with a password replaced by "***": the only form fit for logs and windows.
    std::wstring ToDisplayString() const;
    bool IsValid() const { return !m_scheme.empty() && !m_host.empty() && m_port != 0; }

    std::wstring GetFileName() const { return m_fileName; }
    void SetQueryParams(const QueryMap& params) { m_query = params; }

    const std::wstring& GetScheme() const { return m_scheme; }
    const std::wstring& GetHost() const { return m_host; }
    int GetPort() const { return m_port; }
    const std::wstring& GetPath() const { return m_path; }
    const std::wstring& GetDirectory() const { return m_directory; }
    const QueryMap& GetQuery() const { return m_query; }
    const std::wstring& GetFragment() const { return m_fragment; }
    const std::wstring& GetUser() const { return m_user; }
    const std::wstring& GetPassword() const { return m_password; }

private:
    bool ParseQuery(const std::wstring& query);
    bool SplitPath(const std::wstring& path);
    std::wstring GetBaseUrl(bool maskPassword) const;
    std::wstring GetPathAndQuery() const;

    std::wstring m_scheme;
    std::wstring m_host;
    int m_port = 0;
    std::wstring m_path;
    std::wstring m_directory;
    std::wstring m_fileName;
    QueryMap m_query;
    std::wstring m_fragment;
    std::wstring m_user;
    std::wstring m_password;
};
