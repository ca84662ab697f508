/*
 * Builds on the platform's own process and environment functions: a short form of RunProcess that
 * fills a ProcessRequest and passes it on, the shared failure sentinel, and the path of
 * PowerShell.
 */
#include "platform/process.h"

#include <filesystem>

namespace kesto::platform {

const Error& ErrProcessFailed() {
  // Built on the first call and shared by later ones, so the returned reference stays good.
  static const Error error = Error::Sentinel("process failed");
  return error;
}

Error RunProcess(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                 std::string_view input, size_t max_output, std::string* output) {
  ProcessRequest request;
  request.program = program;
  request.args = args;
  // Only a view is stored: the caller's bytes must last until the call returns. Capture and
  // environment keep their defaults.
  request.input = input;
  request.max_output = max_output;
  return RunProcess(ctx, request, output);
}

std::string PowerShellPath() {
  std::optional<std::string> root = GetEnvironment("SystemRoot");
  if (!root || root->empty()) root = "C:\\Windows";
  // Through char8_t, so that the text is taken and given back as UTF-8 on every platform.
  const std::filesystem::path path = std::filesystem::path(std::u8string(root->begin(), root->end())) /
                                     "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  // u8string() yields char8_t, which does not convert to std::string, so the bytes are copied
  // over.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace kesto::platform
