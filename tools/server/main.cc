// kesto-server: a small management server for tests, demonstrations and small
// deployments. It serves the signed files that kesto-admin makes, enrols devices, checks
// their tokens and keeps the events they upload.

#include <fstream>
#include <iostream>
#include <mutex>

#include "cli/args.h"
#include "cli/flags.h"
#include "cli/signals.h"
#include "secure/files.h"
#include "server/http_server.h"
#include "server/management.h"

namespace {

using namespace kesto;

// Returns the status instead of exiting, so callers write return Fail(...) and the locals of Serve
// are still destroyed on the way out.
int Fail(const Error& err) {
  std::cerr << "kesto-server: " << err.text() << '\n';
  return 2;
}

// Runs the server from flag parsing to shutdown: builds the Management, starts HTTP with callbacks
// into it, then blocks until the signal context ends. Returns 0 after a stop and 2 on any reported
// failure.
int Serve(const std::vector<std::string>& args) {
  std::string dir;
  std::string listen;
  std::string cert;
  std::string key;
  std::string code_file;
  std::string ready_file;
  bool no_tokens = false;
  cli::FlagSet flags("kesto-server", std::cerr);
  flags.StringVar(&dir, "dir", ".", "directory of signed files, device tokens and received events");
  flags.StringVar(&listen, "listen", "127.0.0.1:18443",
                  "address and port to serve on (port 0: any free port)");
  flags.StringVar(&cert, "cert", "", "PEM certificate chain for HTTPS");
  flags.StringVar(&key, "key", "", "PEM private key for HTTPS");
  flags.StringVar(&code_file, "enrolment-code-file", "",
                  "file with the code that devices must present to enrol");
  flags.StringVar(&ready_file, "ready-file", "", "file to write the served origin to once listening");
  flags.BoolVar(&no_tokens, "no-tokens", false, "serve without device tokens (enrolment issues empty ones)");
  if (Error err = flags.Parse(args); !err.ok()) return 2;
  if (!flags.Args().empty()) return Fail(Error::Message("unexpected positional arguments"));

  tools::ManagementOptions options;
  options.dir = dir;
  // With --no-tokens, Authorized accepts every request and Enrol answers without issuing a token;
  // an enrolment code, if set, is still checked.
  options.require_tokens = !no_tokens;
  if (!code_file.empty()) {
    auto code = secure::ReadBounded(code_file);
    if (!code.ok()) return Fail(code.error());
    // Admit compares the whole code, so the line ending an editor adds must go: "abc\r\n" becomes
    // "abc". Trailing spaces are kept and count.
    std::string text = std::move(*code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // An empty code means open enrolment to Admit, so an empty file must stop the start rather
    // than drop the check.
    if (text.empty()) return Fail(Error::Message("the enrolment code file is empty"));
    options.enrolment_code = std::move(text);
  }
  // The server's callbacks hold references to this object and to log_mu; both are declared before
  // the server so that they are destroyed after it.
  tools::Management management(std::move(options));

  auto signals = cli::SignalSubscription::Subscribe(Context());
  if (!signals.ok()) return Fail(signals.error());

  std::mutex log_mu;
  tools::ServerOptions server_options;
  server_options.listen = listen;
  server_options.cert_file = cert;
  server_options.key_file = key;
  server_options.admit = [&management](const tools::ServerRequest& head) { return management.Admit(head); };
  auto server = tools::HttpServer::Start(
      server_options,
      [&management](const tools::ServerRequest& request) { return management.Handle(request); },
      [&log_mu](const tools::ServerRequest& request, int status) {
        // Requests may finish on several threads; the lock keeps the pieces of one log line
        // together.
        std::lock_guard lock(log_mu);
        std::cerr << request.method << ' ' << request.path() << ' ' << status << '\n';
      });
  if (!server.ok()) return Fail(server.error());

  std::cout << "kesto-server: serving " << dir << " at " << (*server)->origin() << std::endl;
  // Written only after Start has succeeded, so a waiting script finds the origin of a server that
  // is already listening.
  if (!ready_file.empty()) {
    if (Error err = secure::AtomicWrite(ready_file, (*server)->origin() + "\n", 0644); !err.ok())
      return Fail(err);
  }
  (*signals)->context().Wait();
  (*server)->Stop();
  std::cout << "kesto-server: stopped" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Serve(kesto::cli::ProgramArguments(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "kesto-server: " << e.what() << '\n';
    return 2;
  }
}
