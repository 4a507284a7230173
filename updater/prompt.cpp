/*
 * Holds the process-wide prompt: SetPrompt installs one atomically, and while none is set
 * GetPrompt falls back to writing caption and text to stderr.
 */
#include "updater/prompt.h"

#include <atomic>
#include <cstdio>

#include "platform/text.h"

namespace {

class StderrPrompt : public IPrompt {
public:
    PromptAnswer Ask(const PromptRequest& request) override {
        const std::string line =
            platform::WideToUtf8(request.caption + L": " + request.text) + "\n";
        fputs(line.c_str(), stderr);
        fflush(stderr);
        // With no one to ask, an Ok-only request is answered Ok and every other request No.
        return request.buttons == PromptButtons::Ok ? PromptAnswer::Ok : PromptAnswer::No;
    }
};

StderrPrompt g_stderrPrompt;
std::atomic<IPrompt*> g_prompt{nullptr};

}  // namespace

void SetPrompt(IPrompt* prompt) { g_prompt.store(prompt); }

IPrompt& GetPrompt() {
    IPrompt* p = g_prompt.load();
    return p ? *p : g_stderrPrompt;
}
