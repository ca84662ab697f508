#pragma once
// What the network commands run once they hold the cached definitions: the filtering proxy,
// the nftables text of the blocked networks and their native rules. Loading the
// definitions is the caller's (the management client depends on this library, not the
// other way round).

#include <functional>
#include <ostream>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "model/records.h"
#include "network/rules/apply.h"
#include "network/proxy/serve.h"

namespace kesto::network {

// Records one event (the client's Event). Called from several threads at once.
using RecordEvent = std::function<Error(const model::Event& event)>;

// Builds the policy of definitions and the proxy, serves until ctx ends, writing
// "Kesto local proxy: <listen>" to err once the listener is bound (never when the address
// is refused or the bind fails), before options' on_listening is called.
// Every refusal is recorded as a "network_block"/"blocked" event with the detail
// "<host>: <reason>"; a failure to record goes to err as one line and the refusal stands.
// The server's own log lines (ProxyOptions::log) go to err too.
// Returns the first error (policy, Serve); none when serving ended with ctx.
Error RunProxy(const Context& ctx, std::string_view listen, const model::Definitions& definitions,
               const RecordEvent& record, std::ostream& err, const ServeOptions& options = {});

// Builds the policy of definitions and writes RenderNFT's text to out as it is.
Error RenderRules(const model::Definitions& definitions, std::ostream& out);

// Builds the policy of definitions and applies it as native rules (Windows Firewall on
// Windows, nftables on Linux).
Error ApplyRules(const Context& ctx, const model::Definitions& definitions, const ApplyOptions& options = {});

}  // namespace kesto::network
