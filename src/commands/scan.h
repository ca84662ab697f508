#pragma once
// The commands of the command line that scan and use the quarantine vault: `scan`,
// `quarantine-list` and `restore`. Each works on the opened client of --data.

#include "commands/command.h"

namespace kesto::commands {

// `scan`: runs Scan over --path with --quarantine and --clamd, the records on standard
// output as the run goes, then the summary as one line. Exit code 2 when the run fails
// (nothing more is printed) or the summary cannot be written; else 2 if the summary counts
// errors, 1 if it counts detections, 0 otherwise. A full event spool is said once on
// standard error and changes neither the records nor the code.
cli::Outcome ScanCommand(const Invocation& inv);

// `quarantine-list`: the vault's items as one JSON array ([] for an empty or missing
// vault). Exit code 2 when listing fails; a failure to write the list is reported but
// the code stays 0.
cli::Outcome QuarantineListCommand(const Invocation& inv);

// `restore`: decrypts --id into the new file --output; "explicit --output required;
// restore never overwrites files" without --output.
cli::Outcome RestoreCommand(const Invocation& inv);

}  // namespace kesto::commands
