#include "commands/network.h"

namespace kesto::commands {

Error Proxy(const Context& ctx, client::Client& client, std::string_view listen, std::ostream& err,
            const network::ServeOptions& options) {
  model::Definitions definitions;
  if (Error error = client.Definitions(true, definitions); !error.ok()) return error;
  // Called from the proxy's connection threads; the client's journal takes its own lock.
  const network::RecordEvent record = [&client](const model::Event& event) { return client.Event(event); };
  return network::RunProxy(ctx, listen, definitions, record, err, options);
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
