#pragma once
// Sets (or unsets) one environment variable for a scope and puts back what was there, so a
// test leaves the process environment as it found it.
#include <stdlib.h>
#include <time.h>

#include <map>
#include <optional>
#include <string>

namespace testsupport {

class ScopedEnv {
public:
    // `value` nullptr unsets the variable for the scope.
    ScopedEnv(std::string name, const char* value) : m_name(std::move(name)) {
        if (const char* old = ::getenv(m_name.c_str())) m_old = old;
        Set(value);
    }
    ScopedEnv(std::string name, const std::string& value)
        : ScopedEnv(std::move(name), value.c_str()) {}
    ~ScopedEnv() { Set(m_old ? m_old->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // A new value within the same scope; the one from before the scope still comes back.
    void Set(const char* value) {
        if (value)
            ::setenv(m_name.c_str(), value, 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Variables set for a scope as a test goes along, each put back as it was before its first
// change.
class ScopedEnvs {
public:
    void Set(const std::string& name, const char* value) {
        auto [it, added] = m_vars.try_emplace(name, name, value);
        if (!added) it->second.Set(value);
    }
    void Set(const std::string& name, const std::string& value) { Set(name, value.c_str()); }

private:
    std::map<std::string, ScopedEnv> m_vars;
};

// The time zone for a scope; the C library rereads TZ on each change.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) : m_tz("TZ", tz) { tzset(); }

private:
    struct Reread {
        ~Reread() { tzset(); }
    } m_reread;  // goes after m_tz: rereads the zone put back
    ScopedEnv m_tz;
};

}  // namespace testsupport
