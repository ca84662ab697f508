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
