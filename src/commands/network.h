#pragma once
// The network commands: `proxy`, `network-render` and `network-apply`, on the client's
// cached definitions (the proxy accepts expired ones: stale block lists protect better than
// none; the native rules refuse them) and, for the proxy, its event journal.

#include <ostream>
#include <string_view>

#include "commands/command.h"
#include "network/run.h"

namespace kesto::commands {

// The proxy on listen until ctx ends, refusals journalled as events of client; see
// network::RunProxy. Errors loading the definitions come first.
Error Proxy(const Context& ctx, client::Client& client, std::string_view listen, std::ostream& err,
            const network::ServeOptions& options = {});

// The nftables text of the blocked networks on out.
Error RenderNetwork(const client::Client& client, std::ostream& out);

// The blocked networks as native rules. On Linux the rules accept the management server's
// traffic (options.server, the client's server when empty) and the name servers' first.
Error ApplyNetwork(const Context& ctx, const client::Client& client,
                   const network::ApplyOptions& options = {});

// `proxy`: Proxy on --listen, announcements and log lines on standard error.
cli::Outcome ProxyCommand(const Invocation& inv);

// `network-render`: RenderNetwork on standard output.
cli::Outcome NetworkRenderCommand(const Invocation& inv);

// `network-apply`: ApplyNetwork (Windows Firewall on Windows, nftables on Linux).
cli::Outcome NetworkApplyCommand(const Invocation& inv);

}  // namespace kesto::commands
