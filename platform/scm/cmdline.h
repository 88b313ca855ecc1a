#pragma once
// Splitting of a Windows command line into program and arguments, by the rules of
// CommandLineToArgvW and the C run time:
// - the program (first word) is everything up to the next double quote when it begins
//   with one, else up to the first blank or tab; backslashes are plain there;
// - later words are separated by blanks and tabs; a double quote toggles quoting;
//   2n backslashes before a quote give n backslashes (the quote toggles), 2n+1 give n
//   backslashes and a literal quote; backslashes before anything else stay as they are;
//   inside quotes, two double quotes give one literal quote;
// - a quote left open runs to the end of the line.
#include <string>
#include <string_view>
#include <vector>

namespace kivo::scm {

std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

}  // namespace kivo::scm
