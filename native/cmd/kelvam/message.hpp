#pragma once

#include <string>

namespace kelvam {

// A modal message box with one OK button and the error or information icon;
// returns when the user has dismissed it. Without a display the text goes to
// standard error instead. Main thread only.
void showMessage(const std::string& title, const std::string& text, bool error);

}  // namespace kelvam
