#pragma once
// POSIX/GNU-style command-line option parser: short options after "-" (groupable),
// long options after "--" with unique-prefix matching, values attached or in the next
// argument, "--" ending the options. Never prints or throws: bad input leaves one
// error text and no records.
#include <string>
#include <vector>

enum ArgRule : int {
    kArgNone = 0,      // takes no value
    kArgRequired = 1,  // takes a value
    kArgOptional = 2,  // takes a value only when one is attached
};

// One row of the option table; the table ends with a row whose code is 0.
struct ArgOption {
    int code;          // the short option character, or any other non-zero code
    const char* name;  // long name without "--"; null for no long form
    int rule;          // ArgRule
};

class Arg_parser {
public:
    struct Record {
        int code = 0;  // 0 for a non-option argument
        std::string argument;
    };

    Arg_parser(int argc, const char* const argv[], const ArgOption options[], bool inOrder = false);

    const std::string& ErrorText() const { return m_error; }
    int RecordCount() const { return static_cast<int>(m_records.size()); }
    int CodeAt(int i) const;
    // The record's argument; the error text for an index out of range.
    const std::string& ArgumentAt(int i) const;

private:
    bool ParseLongOpt(const char* opt, const char* arg, const ArgOption options[], int& argind);
    bool ParseShortOpt(const char* opt, const char* arg, const ArgOption options[], int& argind);

    std::string m_error;
    std::vector<Record> m_records;
};
