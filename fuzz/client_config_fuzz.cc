// Feeds arbitrary bytes to the management client as its config.json, both as the decoder
// and the configuration check see them and through Client::Open reading the file from a
// state directory; and the bytes on their own as a server origin. Besides not crashing,
// the reader must keep its promises:
//  - Client::Open gives a client exactly when the text decodes and the configuration
//    passes its check: nothing refused yields a client;
//  - an accepted origin is an absolute URL with a host, without user information, query,
//    fragment or path other than "/", over HTTPS, or over HTTP to "localhost" or a
//    loopback IP literal;
//  - a request path appended to an accepted origin stays on that origin: the URL keeps
//    the origin's scheme, host and port and has exactly the request path;
//  - accepted pinned keys are base64 of 32 bytes each and differ; an accepted token has
//    no control character;
//  - an accepted configuration survives its round trip through JSON.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"
#include "client/client.h"
#include "fuzz_support.h"

namespace {

using kesto::fuzz::Check;
namespace client = kesto::client;
namespace json = kesto::json;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool LoopbackHost(const boost::urls::url_view& url) {
  if (url.host_type() == boost::urls::host_type::name) return url.encoded_host() == "localhost";
  if (url.host_type() != boost::urls::host_type::ipv4 && url.host_type() != boost::urls::host_type::ipv6)
    return false;
  std::string host(url.encoded_host());
  if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

void CheckOrigin(std::string_view server) {
  if (!client::ValidateURL(server).ok()) return;
  const auto parsed = boost::urls::parse_uri(server);
  Check(parsed.has_value(), "an accepted origin is a URL");
  const boost::urls::url_view origin = *parsed;
  Check(origin.has_authority() && !origin.encoded_host().empty(), "an accepted origin has a host");
  Check(!origin.has_userinfo() && !origin.has_query() && !origin.has_fragment(),
        "an accepted origin has no credentials, query or fragment");
  Check(origin.encoded_path().empty() || origin.encoded_path() == "/", "an accepted origin has no path");
  const std::string scheme = Lower(origin.scheme());
  Check(scheme == "https" || (scheme == "http" && LoopbackHost(origin)), "plain HTTP only to loopback");

  // The request URL as the client builds it: one closing "/" gives way to the path.
  std::string_view base = server;
  if (base.ends_with("/")) base.remove_suffix(1);
  const std::string request = std::string(base) + "/v1/definitions";
  const auto joined = boost::urls::parse_uri(request);
  Check(joined.has_value(), "an origin and a request path make a URL");
  Check(joined->scheme() == origin.scheme() && joined->encoded_host() == origin.encoded_host() &&
            joined->port() == origin.port() && !joined->has_userinfo(),
        "a request stays on its origin");
  Check(joined->encoded_path() == "/v1/definitions" && !joined->has_query() && !joined->has_fragment(),
        "a request has exactly its path");
}

// A state directory for Client::Open, made once and removed at exit.
class StateDir {
 public:
  StateDir() {
    char pattern[] = "/tmp/kesto-config-fuzz-XXXXXX";
    Check(mkdtemp(pattern) != nullptr, "a state directory");
    dir_ = pattern;
  }
  ~StateDir() {
    std::remove(config().c_str());
    rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }
  std::string config() const { return dir_ + "/config.json"; }

  void Write(std::string_view text) const {
    std::FILE* file = std::fopen(config().c_str(), "wb");
    Check(file != nullptr, "config.json opens");
    Check(std::fwrite(text.data(), 1, text.size(), file) == text.size(), "config.json is written");
    Check(std::fclose(file) == 0, "config.json closes");
  }

 private:
  std::string dir_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckOrigin(input);

  client::Config config;
  const bool decoded = json::Decode(input, config).ok();
  const bool valid = decoded && client::ValidateConfig(config).ok();
  if (valid) {
    CheckOrigin(config.server);
    const auto updates = kesto::Base64Decode(config.trust.updates);
    const auto licenses = kesto::Base64Decode(config.trust.licenses);
    Check(updates && updates->size() == 32 && licenses && licenses->size() == 32, "pinned keys are 32 bytes");
    Check(config.trust.updates != config.trust.licenses, "the pinned keys differ");
    Check(std::none_of(config.token.begin(), config.token.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
          "a token has no control character");
    const auto text = json::Encode(config);
    Check(text.ok(), "an accepted configuration encodes");
    client::Config again;
    Check(json::Decode(*text, again).ok() && again.server == config.server &&
              again.device_id == config.device_id && again.token == config.token &&
              again.trust.updates == config.trust.updates && again.trust.licenses == config.trust.licenses,
          "an accepted configuration survives its round trip");
    Check(client::ValidateConfig(again).ok(), "a written configuration is accepted again");
  }

  static const StateDir state;
  state.Write(input);
  auto opened = client::Client::Open(state.dir());
  Check(opened.ok() == valid, "Open gives a client exactly for an accepted configuration");
  if (opened.ok()) Check((*opened)->config().server == config.server, "Open keeps the origin as written");
  return 0;
}
