#include "commands/network.h"

#include "client/refusals.h"

namespace kesto::commands {

Error Proxy(const Context& ctx, client::Client& client, std::string_view listen, std::ostream& err,
            const network::ServeOptions& options) {
  model::Definitions definitions;
  if (Error error = client.Definitions(true, definitions); !error.ok()) return error;
  // The refusals are counted per window (client/refusals.h), so that a flood of them
  // cannot fill the spool and the journal. Without a heartbeat here, a window's counts are
  // recorded with the next refusal after it ended, and at the end of serving.
  client::RefusalDigest refusals(
      [&client](std::string_view action, const std::string& detail) {
        model::Event event;
        event.type = "network_block";
        event.action = std::string(action);
        event.detail = detail;
        return client.Event(event);
      },
      [&client] { return client.Now(); });
  // Called from the proxy's connection threads; the digest and the client's journal take
  // their own locks.
  const network::RecordEvent record = [&client, &refusals](const model::Event& event) {
    if (event.type == "network_block" && event.action == "blocked") return refusals.Refused(event.detail);
    return client.Event(event);
  };
  Error served = network::RunProxy(ctx, listen, definitions, record, err, options);
  if (Error counted = refusals.CloseAll(); !counted.ok()) err << counted.text() << '\n' << std::flush;
  return served;
}

Error RenderNetwork(const client::Client& client, std::ostream& out) {
  model::Definitions definitions;
  if (Error error = client.Definitions(false, definitions); !error.ok()) return error;
  return network::RenderRules(definitions, out);
}

Error ApplyNetwork(const Context& ctx, const client::Client& client, const network::ApplyOptions& options) {
  model::Definitions definitions;
  if (Error error = client.Definitions(false, definitions); !error.ok()) return error;
  return network::ApplyRules(ctx, definitions, options);
}

cli::Outcome ProxyCommand(const Invocation& inv) {
  return cli::ExitFor(Proxy(inv.ctx, inv.client, inv.options.listen, inv.streams.err));
}

cli::Outcome NetworkRenderCommand(const Invocation& inv) {
  return cli::ExitFor(RenderNetwork(inv.client, inv.streams.out));
}

cli::Outcome NetworkApplyCommand(const Invocation& inv) { return cli::ExitFor(ApplyNetwork(inv.ctx, inv.client)); }

}  // namespace kesto::commands
