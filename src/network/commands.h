#pragma once
// The network commands of the command line: `proxy`, `network-render` and `network-apply`.
// They take what they need of the opened management client as functions, so that this
// library does not depend on the client (the client depends on the policy).

#include <functional>
#include <ostream>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "model/records.h"
#include "network/apply.h"
#include "network/serve.h"

namespace kesto::network {

// Loads the cached definitions (the client's Definitions): out gets the record; expired
// definitions are an error unless allow_expired.
using LoadDefinitions = std::function<Error(bool allow_expired, model::Definitions& out)>;
// Records one event (the client's Event). Called from several threads at once.
using RecordEvent = std::function<Error(const model::Event& event)>;

// `proxy`: loads the definitions (expired ones accepted), builds the policy and the proxy,
// serves until ctx ends, writing "Kesto local proxy: <listen>" to err once the listener
// is bound (never when the address is refused or the bind fails), before options'
// on_listening is called.
// Every refusal is recorded as a "network_block"/"blocked" event with the detail
// "<host>: <reason>"; a failure to record goes to err as one line and the refusal stands.
// The server's own log lines (ProxyOptions::log) go to err too.
// Returns the first error (loading, policy, Serve); none when serving ended with ctx.
Error ProxyCommand(const Context& ctx, std::string_view listen, const LoadDefinitions& load, const RecordEvent& record,
                   std::ostream& err, const ServeOptions& options = {});

// `network-render`: loads the definitions (expired ones refused), builds the policy and
// writes RenderNFT's text to out as it is.
Error RenderCommand(const LoadDefinitions& load, std::ostream& out);

// `network-apply`: loads the definitions (expired ones refused), builds the policy and
// applies it as native rules (Windows Firewall on Windows, nftables on Linux).
Error ApplyCommand(const Context& ctx, const LoadDefinitions& load, const ApplyOptions& options = {});

}  // namespace kesto::network
