#pragma once
// Message boxes behind a small interface: the process-wide prompt writes to stderr
// until the dialog installs one that shows real boxes (and tests install one that answers).
#include <string>

enum class PromptButtons { Ok, YesNo };
enum class PromptIcon { None, Information, Question, Warning, Stop };
enum class PromptAnswer { Ok, Yes, No };

struct PromptRequest {
    void* owner = nullptr;  // the owning window, when there is one
    std::wstring text;
    std::wstring caption;
    PromptButtons buttons = PromptButtons::Ok;
    PromptIcon icon = PromptIcon::None;
};

class IPrompt {
public:
    virtual ~IPrompt() = default;
    // Blocks until answered.
    virtual PromptAnswer Ask(const PromptRequest& request) = 0;
};

// The caller keeps ownership and keeps the prompt alive while it is installed;
// null restores the stderr prompt (which answers Ok, or No to a question).
void SetPrompt(IPrompt* prompt);
IPrompt& GetPrompt();

inline PromptAnswer ShowPrompt(const PromptRequest& request) { return GetPrompt().Ask(request); }
