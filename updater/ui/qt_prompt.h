#pragma once
// The prompt as real message boxes (QMessageBox). The owner of a request, when given, is
// the QWidget that owns the box.
#include "updater/prompt.h"

class QtPrompt : public IPrompt {
public:
    PromptAnswer Ask(const PromptRequest& request) override;
};

// Shorthands for the dialog: a yes/no question with the question icon, and a message box
// with an OK button.
bool PromptYesNo(void* owner, const std::wstring& text, const std::wstring& caption);
void PromptMessage(void* owner, const std::wstring& text, const std::wstring& caption,
                   PromptIcon icon);
