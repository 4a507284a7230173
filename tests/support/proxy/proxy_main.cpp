// sayloom_test_proxy: the test recognition proxy as a program, for the demo and for trying
// the bridge by hand. Prints what each connection does, one line per event:
//
//   listening 127.0.0.1:PORT
//   [c0] open /proxy/websocket
//   [c0] 1100 hello
//   [c0] auth {"asrmode":30,"audioType":"opus","author":{"app_id":"***",...},...}
//   [c0] ready sent
//   [c0] 50 frames/s, 4000 B/s, 440 Hz
//   [c0] result sent {"code":2300,"text":"..."}
//   [c0] rename "新名字"
//   [c0] 1200 bye
//   [c0] closed, code 1001
//
// Credentials in "author" are never printed: each member's value shows as "***".
// Options (all optional):
//   --port N             listen on 127.0.0.1:N (default 0: any free port)
//   --port-file PATH     write the port number there once listening (for scripts)
//   --ready-after MS     send ready MS ms after the authentication (default 0; -1 never)
//   --result-every N     send a result after every N audio frames (50 frames = 1 s)
//   --result-text TEXT   the result's "text" ("%n" becomes the result's number)
//   --close-after N --close-code C --drop-after N --stop-reading-after N --refuse
//   --quiet              no per-second audio lines
// Commands on standard input, one a line (connection ids as printed):
//   result ID TEXT | ready ID | send ID RAWTEXT | close ID CODE | drop ID | quit
// Ends on "quit", SIGINT or SIGTERM.
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "test_proxy.h"

namespace {

volatile std::sig_atomic_t g_quit = 0;
void OnSignal(int) { g_quit = 1; }

std::mutex g_print;
void Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_print);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += char(ch);
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += char(ch);
        }
    }
    return out + "\"";
}

std::string Compact(const Json::Value& v) {
    switch (v.type()) {
        case Json::objectValue: {
            std::string out = "{";
            bool first = true;
            for (const std::string& name : v.getMemberNames()) {
                if (!first) out += ",";
                first = false;
                out += JsonString(name) + ":" + Compact(v[name]);
            }
            return out + "}";
        }
        case Json::arrayValue: {
            std::string out = "[";
            for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
                if (i) out += ",";
                out += Compact(v[i]);
            }
            return out + "]";
        }
        case Json::stringValue:
            return JsonString(v.asString());
        default: {
            Json::StreamWriterBuilder b;
            b["indentation"] = "";
            return Json::writeString(b, v);
        }
    }
}

// The authentication message on one line, every value inside "author" replaced by "***".
std::string MaskedAuth(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors) || !v.isObject()) {
        return "(not a JSON object, " + std::to_string(text.size()) + " bytes)";
    }
    if (v.isMember("author")) {
        Json::Value& author = v["author"];
        if (author.isObject()) {
            for (const std::string& name : author.getMemberNames()) author[name] = "***";
        } else if (!author.isNull()) {
            author = "***";
        }
    }
    return Compact(v);
}

int ArgInt(const char* s) { return std::atoi(s); }

}  // namespace

int main(int argc, char** argv) {
    testsupport::ProxyScript script;
    script.keepMessages = false;
    script.resultMembers = R"("text":"测试结果 %n")";
    uint16_t port = 0;
    std::string portFile;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--refuse") {
            script.refuse = true;
        } else if (a == "--quiet") {
            quiet = true;
        } else if (hasValue && a == "--port") {
            port = uint16_t(ArgInt(argv[++i]));
        } else if (hasValue && a == "--port-file") {
            portFile = argv[++i];
        } else if (hasValue && a == "--ready-after") {
            script.readyAfterMs = ArgInt(argv[++i]);
        } else if (hasValue && a == "--result-every") {
            script.resultEveryFrames = ArgInt(argv[++i]);
        } else if (hasValue && a == "--result-text") {
            script.resultMembers = "\"text\":" + JsonString(argv[++i]);
        } else if (hasValue && a == "--close-after") {
            script.closeAfterFrames = ArgInt(argv[++i]);
        } else if (hasValue && a == "--close-code") {
            script.closeCode = uint16_t(ArgInt(argv[++i]));
        } else if (hasValue && a == "--drop-after") {
            script.dropAfterFrames = ArgInt(argv[++i]);
        } else if (hasValue && a == "--stop-reading-after") {
            script.stopReadingAfterFrames = ArgInt(argv[++i]);
        } else {
            std::fprintf(stderr, "sayloom_test_proxy: unknown or incomplete option %s\n",
                         a.c_str());
            return 2;
        }
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    testsupport::TestProxy proxy(script, port);
    auto tag = [](int id) { return "[c" + std::to_string(id) + "] "; };
    proxy.SetObserver([&](int id, const testsupport::ProxyMessage& m) {
        if (m.binary) return;
        if (m.payload.find("\"headtype\" : 1100") != std::string::npos) {
            Print(tag(id) + "1100 hello");
        } else if (m.payload.find("\"headtype\" : 1200") != std::string::npos) {
            Print(tag(id) + "1200 bye");
        }
    });
    proxy.SetEventObserver([&](int id, const std::string& event, const std::string& text) {
        if (event == "open") {
            Print(tag(id) + "open " + text);
        } else if (event == "auth") {
            Print(tag(id) + "auth " + MaskedAuth(text));
        } else if (event == "ready") {
            Print(tag(id) + "ready sent");
        } else if (event == "result") {
            Print(tag(id) + "result sent " + text);
        } else if (event == "rename") {
            Print(tag(id) + "rename " + JsonString(text));
        } else if (event == "close") {
            Print(tag(id) + "closed, code " + text);
        } else if (event == "drop") {
            Print(tag(id) + "dropped");
        } else if (event == "fail") {
            Print(tag(id) + "failed");
        } else if (event == "refused") {
            Print(tag(id) + "refused");
        } else if (event == "hotword") {
            Print("hotword upload, " + std::to_string(text.size()) + " bytes");
        }
    });
    if (!portFile.empty()) {
        std::ofstream(portFile) << proxy.Port() << "\n";
    }
    Print("listening " + proxy.Host());

    std::map<int, std::pair<size_t, size_t>> last;  // frames, bytes at the last tick
    auto nextTick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool stdinOpen = true;
    std::string pending;
    while (!g_quit) {
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        const int ready = stdinOpen ? poll(&pfd, 1, 100) : (usleep(100000), 0);
        if (ready > 0) {
            char buf[4096];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                stdinOpen = false;
            } else {
                pending.append(buf, size_t(n));
            }
            for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
                std::istringstream line(pending.substr(0, eol));
                pending.erase(0, eol + 1);
                std::string cmd;
                int id = -1;
                line >> cmd >> id;
                std::string rest;
                std::getline(line >> std::ws, rest);
                if (cmd == "quit") {
                    g_quit = 1;
                } else if (cmd == "result") {
                    proxy.SendResult(id, "\"text\":" + JsonString(rest));
                } else if (cmd == "ready") {
                    proxy.SendReady(id);
                } else if (cmd == "send") {
                    proxy.SendText(id, rest);
                } else if (cmd == "close") {
                    proxy.Close(id, uint16_t(rest.empty() ? 1000 : ArgInt(rest.c_str())));
                } else if (cmd == "drop") {
                    proxy.Drop(id);
                } else if (!cmd.empty()) {
                    Print("unknown command " + cmd);
                }
            }
        } else if (ready < 0 && errno != EINTR) {
            stdinOpen = false;
        }
        if (std::chrono::steady_clock::now() < nextTick) continue;
        nextTick += std::chrono::seconds(1);
        if (quiet) continue;
        for (const testsupport::ProxyConnection& c : proxy.Connections()) {
            auto& prev = last[c.id];
            if (c.audioFrames == prev.first) continue;
            const size_t frames = c.audioFrames - prev.first;
            const size_t bytes = c.audioBytes - prev.second;
            prev = {c.audioFrames, c.audioBytes};
            const size_t take = std::min<size_t>(c.audio.size(), 16000);
            const double hz =
                testsupport::DominantFrequency(c.audio.data() + c.audio.size() - take, take);
            char line[160];
            std::snprintf(line, sizeof line, "%zu frames/s, %zu B/s, %.0f Hz", frames, bytes, hz);
            Print(tag(c.id) + line);
        }
    }
    proxy.Stop();
    return 0;
}
