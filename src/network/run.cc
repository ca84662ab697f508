#include "network/run.h"

#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "network/rules/render.h"

namespace kesto::network {
namespace {

Result<std::shared_ptr<const Policy>> PolicyOf(const model::Definitions& definitions) {
  Result<Policy> policy = Policy::New(definitions);
  if (!policy.ok()) return policy.error();
  return std::make_shared<const Policy>(std::move(policy).value());
}

}  // namespace

Error RunProxy(const Context& ctx, std::string_view listen, const model::Definitions& definitions,
               const RecordEvent& record, std::ostream& err, const ServeOptions& options) {
  Result<std::shared_ptr<const Policy>> policy = PolicyOf(definitions);
  if (!policy.ok()) return policy.error();
  std::mutex err_mu;  // refusals are reported from several threads
  ProxyOptions proxy_options;
  proxy_options.on_block = [&record, &err, &err_mu](std::string_view host, std::string_view reason) {
    model::Event event;
    event.type = "network_block";
    event.action = "blocked";
    event.detail = std::string(host) + ": " + std::string(reason);
    if (Error error = record(event); !error.ok()) {
      std::lock_guard lock(err_mu);
      err << json::EscapeControls(error.text()) << '\n' << std::flush;
    }
  };
  // A requested address is the client's choice: its line breaks must not start lines here.
  proxy_options.log = [&err, &err_mu](std::string_view line) {
    std::lock_guard lock(err_mu);
    err << json::EscapeControls(line) << '\n' << std::flush;
  };
  Proxy proxy(std::move(policy).value(), std::move(proxy_options));
  // Said once the port is really ours: whoever waits for this line may connect at once,
  // and a refused address or a failed bind announces nothing.
  ServeOptions serve = options;
  serve.on_listening = [&options, &err, &err_mu, listen](const std::string& address) {
    {
      std::lock_guard lock(err_mu);
      err << "Kesto local proxy: " << listen << '\n' << std::flush;
    }
    if (options.on_listening) options.on_listening(address);
  };
  return Serve(ctx, listen, proxy, serve);
}

Error RenderRules(const model::Definitions& definitions, std::ostream& out) {
  Result<std::shared_ptr<const Policy>> policy = PolicyOf(definitions);
  if (!policy.ok()) return policy.error();
  out << RenderNFT(**policy);
  out.flush();
  if (!out) return Error::Message("write standard output: output stream failed");
  return Error();
}

Error ApplyRules(const Context& ctx, const model::Definitions& definitions, const ApplyOptions& options) {
  Result<std::shared_ptr<const Policy>> policy = PolicyOf(definitions);
  if (!policy.ok()) return policy.error();
  return ApplyNative(ctx, **policy, options);
}

}  // namespace kesto::network
