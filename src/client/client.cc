#include "client/client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <filesystem>

#include "secure/files.h"

namespace kesto::client {
namespace {

const char kOriginMessage[] = "server must be an HTTPS origin without credentials, path or query";
const char kLoopbackMessage[] = "HTTP allowed only on loopback; use HTTPS";

bool IsLoopbackHost(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::name:
      // Exactly the lower-case name: a resolver may map other spellings anywhere.
      return url.encoded_host() == "localhost";
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: {
      const auto address = url.host_ipv6_address();
      if (address.is_v4_mapped()) {
        const auto bytes = address.to_bytes();
        return bytes[12] == 127;
      }
      return address.is_loopback();
    }
    default:
      return false;
  }
}

}  // namespace

Error ValidateURL(std::string_view raw) {
  auto parsed = boost::urls::parse_uri(raw);
  if (!parsed) return Error::Message(kOriginMessage);
  const boost::urls::url_view url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) return Error::Message(kOriginMessage);
  if (url.has_userinfo()) return Error::Message(kOriginMessage);
  // Request paths are appended to the origin as text, so even an empty "?" or "#" would
  // swallow them; both are refused, not only non-empty ones.
  if (url.has_query() || url.has_fragment()) return Error::Message(kOriginMessage);
  const auto path = url.encoded_path();
  if (!path.empty() && path != "/") return Error::Message(kOriginMessage);

  std::string scheme(url.scheme());
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme == "https") return Error();
  if (scheme == "http" && IsLoopbackHost(url)) return Error();
  return Error::Message(kLoopbackMessage);
}

Result<std::unique_ptr<Client>> Client::Open(const std::string& dir) {
  Config config;
  const std::string path = (std::filesystem::path(dir) / kConfigFile).string();
  if (Error err = secure::ReadJSON(path, config); !err.ok()) return err;
  if (Error err = ValidateURL(config.server); !err.ok()) return err;
  if (Error err = config.trust.Validate(); !err.ok()) return err;
  return std::unique_ptr<Client>(new Client(dir, std::move(config)));
}

}  // namespace kesto::client
