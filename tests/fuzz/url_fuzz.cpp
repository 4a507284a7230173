// Url::Parse of any text (UTF-8 input). Properties: a text that does not parse leaves the
// object as it was; one that parses is valid, and parsing its ToString gives the same fields.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/text.h"
#include "updater/download/url.h"

namespace {

bool SameFields(const Url& a, const Url& b) {
    return a.GetScheme() == b.GetScheme() && a.GetHost() == b.GetHost() &&
           a.GetPort() == b.GetPort() && a.GetPath() == b.GetPath() &&
           a.GetDirectory() == b.GetDirectory() && a.GetFileName() == b.GetFileName() &&
           a.GetQuery() == b.GetQuery() && a.GetFragment() == b.GetFragment() &&
           a.GetUser() == b.GetUser() && a.GetPassword() == b.GetPassword();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring text =
        platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));

    // A failed parse must not touch what an earlier one left.
    static const Url kPrevious(L"https://u:p@prev.example.com:8443/a/b.zip?k=v#frag");
    Url url = kPrevious;
    if (!url.Parse(text)) {
        FUZZ_CHECK(SameFields(url, kPrevious));
        FUZZ_CHECK(Url(text).ToString().empty());
        FUZZ_CHECK(!Url(text).IsValid());
        return 0;
    }
    // Every field is overwritten: parsing into a used object equals parsing into a new one.
    const Url fresh(text);
    FUZZ_CHECK(SameFields(url, fresh));
    FUZZ_CHECK(url.IsValid());

    const std::wstring out = url.ToString();
    FUZZ_CHECK(!out.empty());
    Url again;
    FUZZ_CHECK(again.Parse(out));
    FUZZ_CHECK(SameFields(url, again));
    FUZZ_CHECK(again.ToString() == out);

    // The display form differs only by the masked password.
    const std::wstring shown = url.ToDisplayString();
    if (url.GetPassword().empty()) FUZZ_CHECK(shown == out);
    return 0;
}
