// The start document: the conversion table, documents cut short or not JSON at all, members
// of the wrong type, and the credentials that must never reach a log.
#include "app/start_param.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/text.h"
#include "glog_capture.h"
#include "program/bridge_main.h"

namespace {

// Parsed resets the one shared StartParam, reads the text as a start document and, only when
// ReadStartDocument returns true, calls Parse on the root. It returns a reference to the
// singleton, so each call overwrites the fields an earlier caller still holds, and every test
// reads what it needs before calling it again. The usability check prints the text and the error
// when it differs from what the test expects.
ASR::StartParam& Parsed(const std::string& text, bool expectUsable = true) {
    ASR::StartParam& p = ASR::StartParam::Instance();
    p.Reset();
    Json::Value root;
    std::string error;
    const bool usable = ASR::ReadStartDocument(text, root, &error) && p.Parse(root, &error);
    EXPECT_EQ(usable, expectUsable) << text << ": " << error;
    return p;
}

// Every member of a complete document reaches its field. Members the bridge does not know, such as
// "other" and the author's "extra", do not make the document unusable.
TEST(StartParam, FullDocument) {
    const ASR::StartParam& p = Parsed(R"({
        "pipeName": {"sendPipe": "cmd", "receivePipe": "msg"},
        "author": {"app_id": "app", "license_id": "L", "pub_key": "P", "pri_key": "K",
                   "hardwareinfo": "H", "extra": [1]},
        "micConfigPath": "/etc/mic.ini", "audioPath": "/录音", "ipHost": "10.0.0.1:8080",
        "micType": 2, "enableFlowPunctuation": true, "isSimpleSingleMic": false, "other": 1})");
    EXPECT_EQ(p.sendPipe, "cmd");
    EXPECT_EQ(p.receivePipe, "msg");
    EXPECT_EQ(p.app_id, "app");
    EXPECT_EQ(p.micConfigPath, "/etc/mic.ini");
    // audioPath arrives in UTF-8 but the field holds it converted, so it is compared as bytes. The
    // copy in document keeps the UTF-8 form, which is checked at the end.
    EXPECT_EQ(p.audioPath, "/\xc2\xbc\xd2\xf4");  // GBK inside the bridge
    EXPECT_EQ(p.ipHost, "10.0.0.1:8080");
    // A numeric micType maps to the enum: 2 is WaveIn here, and the tests below map 4 to Iflytek
    // and 3 to Pandora.
    EXPECT_EQ(p.micType, ASR::MicType::WaveIn);
    EXPECT_TRUE(p.enableFlowPunctuation);
    EXPECT_FALSE(p.isSimpleSingleMic);
    // The document itself is kept as it came, "author" with every member, in UTF-8.
    EXPECT_EQ(p.document["author"]["extra"][0], 1);
    EXPECT_EQ(p.document["audioPath"], "/录音");
}

// Loosely typed members that Parse still accepts, and what each becomes, traced from the rows: a
// fractional micType is cut toward zero (2.9 gives 2, -2.9 gives -2), true counts as 1 and null as
// 0. isSimpleSingleMic is true for a non-empty string (even "false"), a nonzero number or a
// non-empty array, and false for 0, false, "" and {}. ipHost true becomes the text "true", and
// null leaves it empty.
TEST(StartParam, ConversionTable) {
    struct Row {
        const char* json;  // members of the document
        int32_t micType;
        bool simpleSingleMic;
        std::string ipHost;
    };
    // Each row sets one member, and the other two columns hold the defaults: micType 0, false and
    // an empty ipHost.
    const Row rows[] = {
        {R"("micType": 2.9)", 2, false, ""},
        {R"("micType": -2.9)", -2, false, ""},
        {R"("micType": true)", 1, false, ""},
        {R"("micType": null)", 0, false, ""},
        {R"("isSimpleSingleMic": "false")", 0, true, ""},
        {R"("isSimpleSingleMic": 1)", 0, true, ""},
        {R"("isSimpleSingleMic": 0.5)", 0, true, ""},
        {R"("isSimpleSingleMic": [0])", 0, true, ""},
        {R"("isSimpleSingleMic": 0)", 0, false, ""},
        {R"("isSimpleSingleMic": false)", 0, false, ""},
        {R"("isSimpleSingleMic": "")", 0, false, ""},
        {R"("isSimpleSingleMic": {})", 0, false, ""},
        {R"("ipHost": true)", 0, false, "true"},
        {R"("ipHost": null)", 0, false, ""},
    };
    for (const Row& r : rows) {
        // Each row is wrapped in braces to make a one-member object, and Parsed by default expects
        // every row to be usable.
        const ASR::StartParam& p = Parsed(std::string("{") + r.json + "}");
        EXPECT_EQ(static_cast<int32_t>(p.micType), r.micType) << r.json;
        EXPECT_EQ(p.isSimpleSingleMic, r.simpleSingleMic) << r.json;
        EXPECT_EQ(p.ipHost, r.ipHost) << r.json;
    }
}

// A document holding only micType is usable: a missing author or pipeName leaves those fields
// empty and document["author"] null.
TEST(StartParam, WithoutAuthorOrPipes) {
    const ASR::StartParam& p = Parsed(R"({"micType": 4})");
    EXPECT_TRUE(p.app_id.empty());
    EXPECT_TRUE(p.sendPipe.empty());
    EXPECT_TRUE(p.document["author"].isNull());
    EXPECT_EQ(p.micType, ASR::MicType::Iflytek);
}

// The text stops inside a key yet counts as usable. Members read in full before the cut are kept
// (the pipes, and micType 3 as Pandora), and the unfinished ipHost stays empty.
TEST(StartParam, TruncatedDocumentKeepsWhatWasRead) {
    const ASR::StartParam& p =
        Parsed(R"({"pipeName": {"sendPipe": "cmd", "receivePipe": "msg"}, "micType": 3, "ipH)");
    EXPECT_EQ(p.sendPipe, "cmd");
    EXPECT_EQ(p.receivePipe, "msg");
    EXPECT_EQ(p.micType, ASR::MicType::Pandora);
    EXPECT_TRUE(p.ipHost.empty());
}

// None of these texts is an object, yet each counts as usable and leaves the fields as Reset set
// them: empty pipes, micType 0 and punctuation off.
TEST(StartParam, TextThatIsNoJsonLeavesTheDefaults) {
    for (const char* text : {"", "hello", "[1, 2", "{{", "[{\"micType\": 1"}) {
        const ASR::StartParam& p = Parsed(text);
        EXPECT_TRUE(p.sendPipe.empty()) << text;
        EXPECT_EQ(static_cast<int32_t>(p.micType), 0) << text;
        EXPECT_FALSE(p.enableFlowPunctuation) << text;
    }
}

// Each text must be refused. The cases cover members of the wrong shape, a micType beyond int32
// (2147483648 is one past INT32_MAX, and 1e10), paths that are not strings or that hold characters
// with no conversion, a top-level array, a number followed by other text, a bare string, and bytes
// that are not well-formed UTF-8 in any value or key. The last call shows that two-, three- and
// four-byte UTF-8 sequences pass.
TEST(StartParam, UnusableDocuments) {
    for (const char* text : {
             R"({"pipeName": "cmd"})", R"({"pipeName": {"sendPipe": 5}})",
             R"({"author": "secret"})", R"({"author": {"app_id": {"x": 1}}})",
             R"({"micType": "2"})", R"({"micType": 2147483648})", R"({"micType": 1e10})",
             R"({"micType": [2]})", R"({"audioPath": 5})", R"({"micConfigPath": ["/a"]})",
             R"({"audioPath": "/\u00e9\u0301\ud83d\ude00"})",  // no GBK for these: another path
             R"([{"micType": 1}])",
             "12 then no JSON",  // the reader takes the number and stops
             R"("text")",
             // Text that is no UTF-8 (GBK from a client that did not convert), anywhere.
             "{\"author\": {\"hardwareinfo\": \"\xb1\xed\"}}",
             "{\"author\": {\"\xb1\xed\": \"x\"}}",
             "{\"ipHost\": \"h\xc0\xaf\"}",      // an overlong "/"
             "{\"extra\": [\"\xed\xa0\x80\"]}",  // a surrogate
         })
        Parsed(text, false);
    // Well-formed UTF-8 of every length passes.
    Parsed("{\"author\": {\"hardwareinfo\": \"é审\xf0\x9f\x98\x80\"}}", true);
}

// The credentials ("author") never reach glog, standard output or standard error, whether
// the document is used or refused.
TEST(StartParam, CredentialsNeverLogged) {
    // A distinctive string is put inside the credentials, and once inside ipHost's user part, so
    // any copy of it in glog, stdout or stderr can be found by search.
    const std::string sentinel = "SENTINEL-c0ffee";
    const std::vector<std::string> docs = {
        R"({"author": {"app_id": "a", "pri_key": ")" + sentinel + R"("}, "micType": 1})",
        R"({"author": {"pri_key": ")" + sentinel + R"("}, "micType": "bad"})",
        R"({"author": ")" + sentinel + R"("})",
        R"({"author": {"pri_key": ")" + sentinel + R"("}, "ipHost": "h)",
        R"([{"author": {"pri_key": ")" + sentinel + R"("}}])",
        R"({"author": {"pri_key": ")" + sentinel + "\xb1\xed" + R"("}, "micType": 1})",
        R"({"ipHost": "admin:)" + sentinel + R"(@proxy.example:9", "micType": 1})",
    };
    // Each document goes to LoadStartDocument as argv[1], the way the process receives it. A copy
    // is passed because the loader writes over its argument, as checked below, and Reset clears
    // the fields of the previous document.
    for (const std::string& doc : docs) {
        ASR::StartParam::Instance().Reset();
        bridgetest::GlogCapture log;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        char program[] = "Sayloom";
        std::string arg = doc;
        char* argv[] = {program, arg.data(), nullptr};
        ASR::LoadStartDocument(2, argv);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        // The log must hold the start-parameter line for every document, whether used or refused.
        // This way the missing sentinel shows that the credentials were filtered out, not that
        // nothing was logged.
        EXPECT_TRUE(log.Contains("启动参数")) << log.Text();
        EXPECT_FALSE(log.Contains(sentinel)) << log.Text();
        EXPECT_EQ(out.find(sentinel), std::string::npos) << out;
        EXPECT_EQ(err.find(sentinel), std::string::npos) << err;
    }
    // The rest of the document is logged.
    bridgetest::GlogCapture log;
    // An ipHost without credentials is logged in full. The length is saved before the call because
    // the argument is overwritten with zeros once it has been read.
    std::string arg = R"({"author": {"pri_key": "x"}, "ipHost": "proxy.example:9"})";
    char program[] = "Sayloom";
    char* argv[] = {program, arg.data(), nullptr};
    const size_t length = arg.size();
    EXPECT_TRUE(ASR::LoadStartDocument(2, argv));
    EXPECT_TRUE(log.Contains("\"ipHost\" : \"proxy.example:9\"")) << log.Text();
    // Read, the argument is wiped where it lies (the process's command line shows it).
    EXPECT_EQ(std::string(length, '\0'), arg);
    // Credentials in the address are masked, not left out.
    bridgetest::GlogCapture masked;
    // With a user and password in ipHost, everything before the @ is logged as ***, so the host
    // and port stay readable.
    std::string withUser = R"({"ipHost": "admin:pw@proxy.example:9"})";
    char* argv2[] = {program, withUser.data(), nullptr};
    EXPECT_TRUE(ASR::LoadStartDocument(2, argv2));
    EXPECT_TRUE(masked.Contains("\"ipHost\" : \"***@proxy.example:9\"")) << masked.Text();
}

// With argc 1 there is no document, and LoadStartDocument returns false.
TEST(StartParam, MissingArgumentIsUnusable) {
    char program[] = "Sayloom";
    char* argv[] = {program, nullptr};
    EXPECT_FALSE(ASR::LoadStartDocument(1, argv));
}

}  // namespace
