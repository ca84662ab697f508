// Feeds arbitrary bytes to the ClamAV daemon client as the daemon's reply and as the
// configured daemon address. The reply is cut as the client reads it (at most
// kClamdMaxReplyBytes, up to the first NUL; without a NUL there is no reply to read).
// Besides not crashing, the client must keep its promises:
//  - a reply is clean only when it is exactly "stream: OK";
//  - it names a detection only in the form "stream: <name> FOUND", and the name is then
//    exactly the text between, never empty and never with a control character;
//  - every other reply is the error "clamd: <reply>", never a detection;
//  - the same reply shape with a name made of the input is a detection exactly when that
//    name is non-empty and free of control characters;
//  - an accepted address is "unix://<path>", or "tcp://" with a literal loopback host and
//    a port.

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/clamd.h"
#include "fuzz_support.h"

namespace {

using kesto::fuzz::Check;

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

void CheckReply(std::string_view reply) {
  constexpr std::string_view kPrefix = "stream: ";
  constexpr std::string_view kFound = " FOUND";
  const kesto::Result<std::string> verdict = kesto::engine::InterpretClamdReply(reply);
  if (!verdict.ok()) {
    Check(verdict.error().text() == "clamd: " + std::string(reply), "a refused reply is reported as it came");
    return;
  }
  const std::string& name = *verdict;
  if (name.empty()) {
    Check(reply == "stream: OK", "only the exact clean reply is clean");
    return;
  }
  Check(reply.size() == kPrefix.size() + name.size() + kFound.size() && reply.starts_with(kPrefix) &&
            reply.ends_with(kFound) && reply.substr(kPrefix.size(), name.size()) == name,
        "a detection comes only from \"stream: <name> FOUND\"");
  Check(std::none_of(name.begin(), name.end(), IsControl), "a detection name has no control character");
}

void CheckAddress(std::string_view address) {
  if (!kesto::engine::ValidateClamdAddress(address).ok()) return;
  if (address.starts_with("unix://")) return;
  Check(address.starts_with("tcp://"), "an accepted address is unix:// or tcp://");
  const std::string_view rest = address.substr(6);
  std::string_view host;
  std::string_view port;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    Check(close != std::string_view::npos && rest.substr(close + 1).starts_with(":"),
          "a bracketed host closes");
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    const size_t colon = rest.rfind(':');
    Check(colon != std::string_view::npos, "an accepted TCP address has a port");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  Check(!port.empty(), "an accepted TCP address has a non-empty port");
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(host), ec);
  Check(!ec, "an accepted TCP host is an IP literal");
  Check(ip.is_loopback(), "an accepted TCP host is loopback");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The reply as the client reads it off the socket.
  const std::string_view window = input.substr(0, kesto::engine::kClamdMaxReplyBytes);
  if (const size_t nul = window.find('\0'); nul != std::string_view::npos) CheckReply(window.substr(0, nul));

  // The input as a reply's name: the shape alone must not make a detection.
  const std::string_view name = input.substr(0, std::min(input.find('\0'), input.size()));
  const std::string shaped = "stream: " + std::string(name) + " FOUND";
  CheckReply(shaped);
  const kesto::Result<std::string> verdict = kesto::engine::InterpretClamdReply(shaped);
  const bool clean_name = !name.empty() && std::none_of(name.begin(), name.end(), IsControl);
  Check(verdict.ok() == clean_name, "a well-formed reply is a detection exactly when its name is clean");
  if (verdict.ok()) Check(*verdict == name, "the detection is the name the daemon gave");

  CheckAddress(input);
  return 0;
}
