#include "commands/network.h"

#include "model/events.h"
#include "state/refusals.h"

namespace kesto::commands {

Error Proxy(const Context& ctx, client::Client& client, std::string_view listen, std::ostream& err,
            const network::ServeOptions& options) {
  model::Definitions definitions;
  if (Error error = client.Definitions(true, definitions); !error.ok()) return error;
  // The refusals are counted per window (state/refusals.h), so that a flood of them
  // cannot fill the spool and the journal. Without a heartbeat here, a window's counts are
  // recorded with the next refusal after it ended, and at the end of serving.
  state::RefusalDigest refusals(
      [&client](const model::EventKind& kind, const std::string& detail) {
        return client.Event(model::EventOf(kind, detail));
      },
      [&client] { return client.Now(); });
  // Called from the proxy's connection threads; the digest and the client's journal take
  // their own locks.
  const network::RecordEvent record = [&client, &refusals](const model::Event& event) {
    if (model::Is(event, model::events::kNetworkBlocked)) return refusals.Refused(event.detail);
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
  // The management server must stay reachable whatever the set blocks; the line that says
  // so goes to standard error, so that standard output stays empty on success.
  network::ApplyOptions with_server = options;
  if (with_server.server.empty()) with_server.server = client.config().server;
  return network::ApplyRules(ctx, definitions, with_server);
}

cli::Outcome ProxyCommand(const Invocation& inv) {
  return cli::ExitFor(Proxy(inv.ctx, inv.client, inv.options.listen, inv.streams.err));
}

cli::Outcome NetworkRenderCommand(const Invocation& inv) {
  return cli::ExitFor(RenderNetwork(inv.client, inv.streams.out));
}

cli::Outcome NetworkApplyCommand(const Invocation& inv) {
  network::ApplyOptions options;
  std::ostream& err = inv.streams.err;
  options.note = [&err](std::string_view line) { err << line << '\n' << std::flush; };
  return cli::ExitFor(ApplyNetwork(inv.ctx, inv.client, options));
}

}  // namespace kesto::commands
