// The command-line option parser and the update model's option step. The input is an
// argument vector, arguments separated by NUL bytes. When it starts with byte 0x01 an option
// table of its own comes first (see ReadTable), else the updater's table is used.
// Properties: a parse error leaves no records; without one, every option record comes from
// the table and carries a value exactly as its rule allows, all options come before the
// non-options, and parsing in order gives the same options and non-options, interleaved.
// UpdateModel::ParseArgs gives the last value of each option, or nothing after an error.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/text.h"
#include "updater/arg_parser.h"
#include "updater/update_model.h"

namespace {

struct Table {
    std::vector<std::string> names;
    std::vector<ArgOption> rows;
};

// Up to 6 rows of: code byte (0 becomes 'a'), rule byte (mod 3), name length byte
// (mod 8, 7 meaning no long name), the name's bytes.
size_t ReadTable(const uint8_t* data, size_t size, Table& table) {
    size_t pos = 1;
    const size_t rows = pos < size ? data[pos++] % 7 : 0;
    table.names.reserve(rows);
    std::vector<bool> hasName;
    for (size_t r = 0; r < rows && pos + 3 <= size; ++r) {
        const int code = data[pos] ? data[pos] : 'a';
        const int rule = data[pos + 1] % 3;
        const size_t len = data[pos + 2] % 8;
        pos += 3;
        std::string name;
        if (len != 7) {
            for (size_t i = 0; i < len && pos < size; ++i) name += static_cast<char>(data[pos++]);
            name = name.substr(0, name.find('\0'));
        }
        table.names.push_back(name);
        hasName.push_back(len != 7);
        table.rows.push_back({code, nullptr, rule});
    }
    for (size_t r = 0; r < table.rows.size(); ++r)
        if (hasName[r]) table.rows[r].name = table.names[r].c_str();
    table.rows.push_back({0, nullptr, 0});
    return pos;
}

const ArgOption* FindRow(const ArgOption* table, int code) {
    for (const ArgOption* o = table; o->code != 0; ++o)
        if (o->code == code) return o;
    return nullptr;
}

// Whether some row with the code (a table may repeat one) allows the value.
bool ValueAllowed(const ArgOption* table, int code, const std::string& value) {
    for (const ArgOption* o = table; o->code != 0; ++o) {
        if (o->code != code) continue;
        if (o->rule == kArgNone && value.empty()) return true;
        if (o->rule == kArgRequired && !value.empty()) return true;
        if (o->rule == kArgOptional) return true;
    }
    return false;
}

void CheckParser(const std::vector<std::string>& args, const ArgOption* table) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    const int argc = static_cast<int>(argv.size());
    const Arg_parser parser(argc, argv.data(), table);
    const Arg_parser inOrder(argc, argv.data(), table, true);

    FUZZ_CHECK(parser.ErrorText() == inOrder.ErrorText());
    const int n = parser.RecordCount();
    FUZZ_CHECK(parser.CodeAt(-1) == 0 && parser.CodeAt(n) == 0);
    FUZZ_CHECK(parser.ArgumentAt(n) == parser.ErrorText());
    FUZZ_CHECK(parser.ArgumentAt(-1) == parser.ErrorText());
    if (!parser.ErrorText().empty()) {
        FUZZ_CHECK(n == 0 && inOrder.RecordCount() == 0);
        return;
    }

    std::vector<std::pair<int, std::string>> options, nonOptions;
    bool seenNonOption = false;
    for (int i = 0; i < n; ++i) {
        const int code = parser.CodeAt(i);
        if (code == 0) {
            seenNonOption = true;
            nonOptions.emplace_back(code, parser.ArgumentAt(i));
            continue;
        }
        FUZZ_CHECK(!seenNonOption);
        const std::string& value = parser.ArgumentAt(i);
        FUZZ_CHECK(ValueAllowed(table, code, value));
        options.emplace_back(code, value);
    }
    // Every non-option record is one of the arguments as written.
    for (const auto& rec : nonOptions) {
        bool found = false;
        for (size_t i = 1; i < args.size() && !found; ++i) found = args[i] == rec.second;
        FUZZ_CHECK(found);
    }

    std::vector<std::pair<int, std::string>> options2, nonOptions2;
    for (int i = 0; i < inOrder.RecordCount(); ++i)
        (inOrder.CodeAt(i) == 0 ? nonOptions2 : options2)
            .emplace_back(inOrder.CodeAt(i), inOrder.ArgumentAt(i));
    FUZZ_CHECK(options == options2);
    FUZZ_CHECK(nonOptions == nonOptions2);
}

void CheckModelOptions(const std::vector<std::string>& args) {
    std::vector<std::wstring> wide;
    std::vector<std::string> ansi;
    for (const std::string& a : args) {
        wide.push_back(platform::AnsiToWide(a));
        ansi.push_back(platform::WideToAnsi(wide.back()));
    }
    // ParseArgs reports a parse error on standard error: keep the fuzzer's log readable.
    static const int savedStderr = [] {
        const int fd = dup(2);
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
        return fd;
    }();
    static const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devNull, 2);
    const std::unique_ptr<CommandLineArgs> parsed = UpdateModel::ParseArgs(wide);
    dup2(savedStderr, 2);
    FUZZ_CHECK(parsed != nullptr);

    std::vector<const char*> argv;
    for (const std::string& a : ansi) argv.push_back(a.c_str());
    const Arg_parser parser(static_cast<int>(argv.size()), argv.data(), kUpdaterOptions);
    std::map<std::wstring, std::wstring> expected;
    for (int i = 0; i < parser.RecordCount(); ++i) {
        const ArgOption* row = FindRow(kUpdaterOptions, parser.CodeAt(i));
        if (row)
            expected[platform::AnsiToWide(row->name)] = platform::AnsiToWide(parser.ArgumentAt(i));
    }
    FUZZ_CHECK(parsed->GetAll() == expected);
    for (const auto& [name, value] : expected) {
        bool found = false;
        FUZZ_CHECK(parsed->GetArgValue(name, &found) == value && found);
        FUZZ_CHECK(parsed->ArgExists(name));
    }
    bool found = true;
    FUZZ_CHECK(parsed->GetArgValue(L"no-such-option", &found).empty() && !found);
}

std::vector<std::string> SplitArgs(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"VelmoraAutoUpdate"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (size > 0) args.push_back(current);
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0 && data[0] == 0x01) {
        Table table;
        const size_t used = ReadTable(data, size, table);
        CheckParser(SplitArgs(data + used, size - used), table.rows.data());
        return 0;
    }
    const std::vector<std::string> args = SplitArgs(data, size);
    CheckParser(args, kUpdaterOptions);
    CheckModelOptions(args);
    return 0;
}
