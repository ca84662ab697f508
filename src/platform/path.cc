#include "platform/path.h"

#include <system_error>

namespace kesto::platform {

std::filesystem::path PathFromText(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string TextFromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

namespace {

Result<std::filesystem::path> Absolute(const std::string& path) {
  if (path.empty()) return Error::Message("empty path");
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(PathFromText(path), ec);
  if (ec) return Error::System(ec.value(), "absolute", path);
  return absolute;
}

}  // namespace

Result<std::string> FromCurrentDirectory(const std::string& path) {
  auto absolute = Absolute(path);
  if (!absolute.ok()) return absolute.error();
  return TextFromPath(*absolute);
}

std::string BaseName(const std::string& path) { return TextFromPath(PathFromText(path).filename()); }

std::string ParentPath(const std::string& path) { return TextFromPath(PathFromText(path).parent_path()); }

Result<std::string> AbsolutePath(const std::string& path) {
  auto absolute = Absolute(path);
  if (!absolute.ok()) return absolute.error();
  std::filesystem::path clean = absolute->lexically_normal();
  // "/a/b/" keeps an empty last component after normalising; the file it names is "/a/b".
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return TextFromPath(clean);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/' && out.back() != kSeparator) out += kSeparator;
  out += name;
  return out;
}

}  // namespace kesto::platform
