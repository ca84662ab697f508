#pragma once
// Reparse points for the Windows tests: a junction (a mount point) and a symbolic link.
// Either may be impossible where the tests run (Wine makes neither): the caller skips then.

#include <string>

namespace kesto::testing {

// Makes link a junction to the directory target (both absolute); false when the file
// system here cannot hold one.
bool MakeJunction(const std::wstring& link, const std::wstring& target);

// Makes link a symbolic link to target (a directory link when directory is true); false
// when it cannot be made here.
bool MakeSymbolicLink(const std::wstring& link, const std::wstring& target, bool directory);

}  // namespace kesto::testing
