#pragma once
// Native dialogs for guided setup: message boxes and an open-file dialog, shown by a
// fresh child process. On Windows a small Windows Forms script run by Windows PowerShell
// (the prompt on its standard input, the answer on its standard output); on Linux the
// zenity tool of the desktop. There is no graphical interface of our own.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kesto::setup {

// The one error of every failed dialog: closed, cancelled, or not available at all. Errors
// wrapping it are recognisable with Is().
const Error& ErrDialog();

// The dialog kinds the setup commands use. "file" asks for a file (the prompt is the
// title); every other kind is a message box titled "Kesto" (the prompt is the message).
inline constexpr std::string_view kFileDialog = "file";
inline constexpr std::string_view kInfoDialog = "info";
inline constexpr std::string_view kErrorDialog = "error";

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Blocks until the user closes the dialog; there is no deadline. Returns the chosen
  // file's full path for "file", normally an empty text for a message box, or ErrDialog().
  virtual Result<std::string> Show(std::string_view kind, std::string_view prompt) = 0;
};

// The PowerShell script for kind: the common prefix (UTF-8 console, the whole of standard
// input read into $text) and the tail of the file dialog or of the message box.
std::string DialogScript(std::string_view kind);

// The script in the form "-EncodedCommand" takes: UTF-16LE code units (characters outside
// the basic plane as surrogate pairs, no byte-order mark), in standard padded base64.
std::string EncodeCommand(std::string_view script);

// Windows PowerShell from its fixed system path (platform::PowerShellPath), with
// "-NoProfile", "-STA", "-EncodedCommand" and the encoded DialogScript.
std::unique_ptr<Dialogs> PowerShellDialogs();

// zenity from the absolute directories of PATH: --file-selection with the two filters,
// --info and --error; ErrDialog() at once when neither DISPLAY nor WAYLAND_DISPLAY is set.
std::unique_ptr<Dialogs> ZenityDialogs();

// PowerShellDialogs on Windows, ZenityDialogs elsewhere.
std::unique_ptr<Dialogs> PlatformDialogs();

}  // namespace kesto::setup
