#pragma once
// The one failure of Client::Event that loses nothing: the event is in the local journal,
// only its copy for upload was not written. Callers that must not fail over it (a scan)
// recognise it with Error::Is.

#include "base/error.h"

namespace kesto::client {

// "event spool full; local event journal retained": the spool already held
// kMaxSpoolEntries entries.
const Error& ErrSpoolFull();

}  // namespace kesto::client
