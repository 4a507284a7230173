/*
 * Parses argv against a table of ArgOption rows that ends at code 0, appending records in the
 * order options are met. The constructor hands each argument that looks like an option to
 * ParseLongOpt or ParseShortOpt, which push records and advance the shared index. Non-options are
 * recorded in place when inOrder is set, and otherwise held and appended after all options. The
 * first error stops the walk, and all records are then discarded.
 */
#include "updater/arg_parser.h"

#include <cstring>

Arg_parser::Arg_parser(int argc, const char* const argv[], const ArgOption options[],
                       bool inOrder) {
    // Fewer than two arguments leaves no records and no error.
    if (argc < 2 || !argv || !options) return;

    std::vector<std::string> nonOptions;
    int argind = 1;
    while (argind < argc) {
        const char* opt = argv[argind];
        const char* arg = argind + 1 < argc ? argv[argind + 1] : nullptr;
        // A lone "-" falls through to the non-option branch.
        if (opt[0] == '-' && opt[1] != '\0') {
            if (opt[1] == '-') {
                // After "--", every remaining argument becomes a code-0 record, even one that
                // starts with "-".
                if (opt[2] == '\0') {
                    ++argind;
                    break;
                }
                if (!ParseLongOpt(opt, arg, options, argind)) break;
            } else if (!ParseShortOpt(opt, arg, options, argind)) {
                break;
            }
        } else {
            if (inOrder)
                m_records.push_back({0, opt});
            else
                nonOptions.emplace_back(opt);
            ++argind;
        }
    }

    if (!m_error.empty()) {
        m_records.clear();
        return;
    }
    // Held non-options come before those that follow "--".
    for (std::string& s : nonOptions) m_records.push_back({0, std::move(s)});
    while (argind < argc) m_records.push_back({0, argv[argind++]});
}

int Arg_parser::CodeAt(int i) const {
    return i >= 0 && i < RecordCount() ? m_records[static_cast<size_t>(i)].code : 0;
}

const std::string& Arg_parser::ArgumentAt(int i) const {
    // On a successful parse m_error is empty, so an out-of-range index yields an empty string.
    return i >= 0 && i < RecordCount() ? m_records[static_cast<size_t>(i)].argument : m_error;
}

bool Arg_parser::ParseLongOpt(const char* opt, const char* arg, const ArgOption options[],
                              int& argind) {
    const char* name = opt + 2;
    // Length of the name up to any "=": "--out=x" gives 3.
    const size_t len = std::strcspn(name, "=");
    int index = -1;
    bool exact = false;
    bool ambiguous = false;
    for (int i = 0; options[i].code != 0; ++i) {
        const char* longName = options[i].name;
        if (!longName || std::strncmp(longName, name, len) != 0) continue;
        if (std::strlen(longName) == len) {
            index = i;
            exact = true;
            break;
        }
        // A prefix match keeps the first candidate. A later one with a different code or rule
        // marks it ambiguous, but an exact match found afterwards still wins.
        if (index < 0)
            index = i;
        else if (options[index].code != options[i].code || options[index].rule != options[i].rule)
            ambiguous = true;
    }

    if (ambiguous && !exact) {
        m_error = std::string("option '") + opt + "' is ambiguous";
        return false;
    }
    if (index < 0) {
        m_error = std::string("unrecognized option '") + opt + "'";
        return false;
    }

    const ArgOption& row = options[index];
    ++argind;
    m_records.push_back({row.code, std::string()});

    if (name[len] == '=') {
        const char* value = name + len + 1;
        if (row.rule == kArgNone) {
            m_error = std::string("option '--") + row.name + "' doesn't allow an argument";
            return false;
        }
        // An optional-value option given "--name=" records an empty argument.
        if (row.rule == kArgRequired && value[0] == '\0') {
            m_error = std::string("option '--") + row.name + "' requires an argument";
            return false;
        }
        m_records.back().argument = value;
        return true;
    }

    // An optional value is never taken from the next argument.
    if (row.rule == kArgRequired) {
        if (!arg || arg[0] == '\0') {
            m_error = std::string("option '--") + row.name + "' requires an argument";
            return false;
        }
        ++argind;
        m_records.back().argument = arg;
    }
    return true;
}

bool Arg_parser::ParseShortOpt(const char* opt, const char* arg, const ArgOption options[],
                               int& argind) {
    int pos = 1;
    // pos walks a group such as "-abc"; 0 means the whole element has been consumed.
    while (pos > 0) {
        const unsigned char c = static_cast<unsigned char>(opt[pos]);
        int index = -1;
        for (int i = 0; options[i].code != 0; ++i) {
            if (options[i].code == c) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            m_error = std::string("invalid option -- '") + static_cast<char>(c) + "'";
            return false;
        }

        const ArgOption& row = options[index];
        m_records.push_back({row.code, std::string()});
        // Reaching the end of the group consumes this element.
        if (opt[++pos] == '\0') {
            ++argind;
            pos = 0;
        }

        // The rest of the group is the value: "-ofile" gives "file".
        if (row.rule != kArgNone && pos > 0) {
            m_records.back().argument = opt + pos;
            ++argind;
            pos = 0;
        } else if (row.rule == kArgRequired) {
            if (!arg || arg[0] == '\0') {
                m_error =
                    std::string("option requires an argument -- '") + static_cast<char>(c) + "'";
                return false;
            }
            m_records.back().argument = arg;
            // argind was already advanced at the group's end; this skips the value argument too.
            ++argind;
            pos = 0;
        }
    }
    return true;
}
