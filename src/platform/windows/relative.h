#pragma once
// Opening an entry relative to an open directory on Windows, the one home of the
// NtCreateFile call that the confined open and the quarantine vault's directory are made
// of: the name is resolved inside that directory only, and a reparse point (a symbolic
// link, junction or mount point) at the name is opened as itself, never followed.

#include <windows.h>
#include <winternl.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file.h"

// The NtCreateFile values that MinGW's <winternl.h> may lack.
#ifndef FILE_OPEN
#define FILE_OPEN 0x00000001
#endif
#ifndef FILE_CREATE
#define FILE_CREATE 0x00000002
#endif
#ifndef FILE_DIRECTORY_FILE
#define FILE_DIRECTORY_FILE 0x00000001
#endif
#ifndef FILE_NON_DIRECTORY_FILE
#define FILE_NON_DIRECTORY_FILE 0x00000040
#endif
#ifndef FILE_SYNCHRONOUS_IO_NONALERT
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#endif
#ifndef FILE_OPEN_REPARSE_POINT
#define FILE_OPEN_REPARSE_POINT 0x00200000
#endif
#ifndef OBJ_CASE_INSENSITIVE
#define OBJ_CASE_INSENSITIVE 0x00000040
#endif

namespace kesto::platform::windows {

// Opens (disposition FILE_OPEN) or creates (FILE_CREATE) name, one entry or a relative path,
// inside the directory open as dir with access, sharing read, write and delete, and the
// create options given (FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE or 0) besides
// synchronous I/O and opening a reparse point as itself. The file carries subject as its
// name; a failure is the system's error for op on subject.
Result<File> OpenRelative(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG disposition,
                          ULONG options, std::string_view op, const std::string& subject);

// True when the open entry is a reparse point, or when that cannot be told (the unknown is
// refused).
bool IsReparsePoint(HANDLE handle);

}  // namespace kesto::platform::windows
