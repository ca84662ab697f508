#include "cli/args.h"

// <shellapi.h> needs the types <windows.h> declares.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <utility>

#include "platform/windows/wide.h"

namespace kesto::cli {
namespace {

// An argument as UTF-8; an unpaired surrogate becomes U+FFFD rather than losing the argument.
std::string ToUTF8(const wchar_t* text) {
  Result<std::string> narrow =
      platform::windows::NarrowText(text, "command line", platform::windows::Invalid::kReplace);
  return narrow.ok() ? std::move(*narrow) : std::string();
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    // Without the wide form, the narrow arguments are the best there is.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(ToUTF8(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace kesto::cli
