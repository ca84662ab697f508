// A real browser through the filtering proxy: Debian's headless Chromium loads an HTTPS
// page through a CONNECT tunnel and a plain HTTP page, and is shown the proxy's refusal
// for a domain that the signed definitions block. The proxy is the proxy program
// (kesto_proxy_bench, loopback destinations allowed because the pages are on loopback)
// with its policy taken from a client state directory, as `kesto proxy` takes it.
// Skipped when chromium is not installed.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/client.h"
#include "network/proxy_harness.h"
#include "secure/files.h"
#include "support/child.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#ifndef KESTO_PROXY_PROGRAM
#error "KESTO_PROXY_PROGRAM must name the proxy program"
#endif

namespace kesto::network {
namespace {

using namespace std::chrono_literals;
using kesto::testing::TempDir;
using testing::HttpUpstream;
using testing::TlsUpstream;
using testing::UpstreamRequest;

constexpr std::string_view kRefusal = "Kesto: connection blocked";
constexpr std::string_view kPlainPage =
    "<!doctype html><html><head><title>plain</title></head>"
    "<body style=\"background:#ffffff\"><h1>Plain page through the proxy</h1>"
    "<div style=\"width:600px;height:300px;background:#3060c0\"></div></body></html>";

// The first "chromium" on PATH; empty when there is none.
std::string FindChromium() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / "chromium";
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

// The base64 SHA-256 of the certificate's SubjectPublicKeyInfo: what Chromium's
// --ignore-certificate-errors-spki-list names a key by.
std::string SpkiHash(const std::string& cert_file) {
  FILE* file = std::fopen(cert_file.c_str(), "r");
  if (file == nullptr) return {};
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  X509_free(cert);
  if (size <= 0) return {};
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(der, static_cast<size_t>(size), digest.data());
  OPENSSL_free(der);
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> text{};
  const int length = EVP_EncodeBlock(text.data(), digest.data(), SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(length));
}

// ---- PNG, as Chromium writes its screenshots (8-bit RGB or RGBA, not interlaced) ---------

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB, row by row
};

uint32_t BigEndian32(std::string_view bytes) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[3]));
}

unsigned char Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
  return static_cast<unsigned char>(pb <= pc ? b : c);
}

std::optional<Image> DecodePng(std::string_view file) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (!file.starts_with(kSignature)) return std::nullopt;
  file.remove_prefix(kSignature.size());
  Image image;
  size_t channels = 0;
  std::string compressed;
  while (file.size() >= 12) {
    const uint32_t length = BigEndian32(file);
    if (file.size() < 12 + static_cast<size_t>(length)) return std::nullopt;
    const std::string_view type = file.substr(4, 4);
    const std::string_view data = file.substr(8, length);
    if (type == "IHDR") {
      if (length != 13 || data[8] != 8 || data[12] != 0) return std::nullopt;  // 8 bits, no interlace
      image.width = BigEndian32(data);
      image.height = BigEndian32(data.substr(4));
      if (data[9] == 2) channels = 3;
      if (data[9] == 6) channels = 4;
    } else if (type == "IDAT") {
      compressed.append(data);
    } else if (type == "IEND") {
      break;
    }
    file.remove_prefix(12 + static_cast<size_t>(length));
  }
  if (channels == 0 || image.width == 0 || image.height == 0 || image.width > 8192 || image.height > 8192) {
    return std::nullopt;
  }
  const size_t stride = image.width * channels;
  std::vector<unsigned char> raw(image.height * (stride + 1));
  uLongf raw_size = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(compressed.data()),
                 static_cast<uLong>(compressed.size())) != Z_OK ||
      raw_size != raw.size()) {
    return std::nullopt;
  }
  std::vector<unsigned char> previous(stride, 0);
  std::vector<unsigned char> row(stride);
  image.pixels.reserve(static_cast<size_t>(image.width) * image.height);
  for (size_t y = 0; y < image.height; ++y) {
    const unsigned char* in = raw.data() + y * (stride + 1);
    const unsigned char filter = in[0];
    for (size_t x = 0; x < stride; ++x) {
      const int a = x >= channels ? row[x - channels] : 0;
      const int b = previous[x];
      const int c = x >= channels ? previous[x - channels] : 0;
      int predicted = 0;
      switch (filter) {
        case 0:
          predicted = 0;
          break;
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          predicted = (a + b) / 2;
          break;
        case 4:
          predicted = Paeth(a, b, c);
          break;
        default:
          return std::nullopt;
      }
      row[x] = static_cast<unsigned char>(in[1 + x] + predicted);
    }
    for (size_t x = 0; x < image.width; ++x) {
      const unsigned char* p = row.data() + x * channels;
      image.pixels.push_back(static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]);
    }
    previous.swap(row);
  }
  return image;
}

// Pixels unlike the top-left one (the page's background).
size_t MarkedPixels(const Image& image) {
  size_t marked = 0;
  for (const uint32_t pixel : image.pixels) marked += pixel != image.pixels.front() ? 1u : 0u;
  return marked;
}

size_t DifferentPixels(const Image& one, const Image& other) {
  if (one.width != other.width || one.height != other.height) return one.pixels.size();
  size_t different = 0;
  for (size_t i = 0; i < one.pixels.size(); ++i) different += one.pixels[i] != other.pixels[i] ? 1u : 0u;
  return different;
}

// ---- The fixture -------------------------------------------------------------------------

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = FindChromium();
    if (chromium_.empty())
      GTEST_SKIP() << "chromium is not installed (apt-get install chromium): no browser to test with";

    // The state directory: a configuration pinning the test's keys, and definitions
    // signed with its update key that block one domain.
    client::Config config{"https://updates.invalid", secure::Random().value(), "", keys_.trust()};
    auto config_text = json::Encode(config, json::Style::kIndented);
    ASSERT_TRUE(config_text.ok());
    state_.WriteFile(std::string(client::kConfigFile), *config_text + "\n");
    model::Definitions definitions;
    definitions.sequence = 1;
    definitions.created = Time::Now().Add(-1min);
    definitions.expires = definitions.created.Add(24h);
    definitions.rules.push_back(model::Rule{"demo", "Demo.Pattern", "", "6b6573746f2d64656d6f"});
    definitions.blocked_domains = {"blocked.example"};
    auto sealed = json::Encode(keys_.updates.SealRecord("definitions", definitions), json::Style::kIndented);
    ASSERT_TRUE(sealed.ok());
    state_.WriteFile(std::string(state::kDefinitionsFile), *sealed);

    proxy_.emplace(
        std::vector<std::string>{KESTO_PROXY_PROGRAM, "127.0.0.1:0", "--data", state_.path().string()},
        proxy_scratch_.path().string(), proxy_scratch_);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (address_.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      std::error_code ec;
      if (!std::filesystem::exists(proxy_scratch_.path() / "stdout", ec)) continue;
      const std::string out = kesto::testing::ReadFile(proxy_scratch_.path() / "stdout");
      const size_t end = out.find('\n');
      if (out.starts_with("listening ") && end != std::string::npos) address_ = out.substr(10, end - 10);
    }
    ASSERT_FALSE(address_.empty()) << "the proxy did not announce its address";
  }

  // What one headless Chromium run through the proxy made of a page: the document as
  // it stood once loaded, and a screenshot of it.
  struct Seen {
    std::string dom;
    std::optional<Image> screenshot;
  };

  Seen Browse(const std::string& url) {
    const std::string shot = shots_.Join("page" + std::to_string(++runs_) + ".png");
    const std::vector<std::string> argv = {
        "/usr/bin/timeout",
        "--kill-after=5",
        "45",
        chromium_,
        "--headless",
        "--no-sandbox",  // root in CI: the sandbox refuses to start as root
        "--disable-gpu",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--disable-default-apps",
        "--user-data-dir=" + profile_.path().string(),
        "--proxy-server=http://" + address_,
        // Loopback destinations go through the proxy too (Chromium skips it for them by default).
        "--proxy-bypass-list=<-loopback>",
        // Chromium itself resolves no name but the proxy's address: the proxy resolves the
        // pages' hosts (IP literals) and refuses the blocked one by name.
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
        "--ignore-certificate-errors-spki-list=" + spki_,
        // A plain http:// address stays plain, so the refusal comes from the HTTP request.
        "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable",
        "--window-size=800,600",
        "--screenshot=" + shot,
        "--dump-dom",
        url,
    };
    TempDir scratch;
    const kesto::testing::Finished run = kesto::testing::RunProgram(argv, scratch.path().string(), scratch);
    EXPECT_EQ(run.code, 0) << url << "\n"
                           << run.err.substr(run.err.size() > 4000 ? run.err.size() - 4000 : 0);
    Seen seen{run.out, std::nullopt};
    std::error_code ec;
    if (std::filesystem::exists(shot, ec)) seen.screenshot = DecodePng(kesto::testing::ReadFile(shot));
    EXPECT_TRUE(seen.screenshot.has_value()) << "no screenshot that this test reads of " << url;
    return seen;
  }

  std::string chromium_;
  kesto::testing::TrustKeys keys_;
  TempDir state_;
  TempDir proxy_scratch_;
  TempDir profile_;
  TempDir shots_;
  kesto::testing::TestCA ca_;
  std::string spki_ = SpkiHash(ca_.cert_file());
  std::optional<kesto::testing::Child> proxy_;
  std::string address_;
  int runs_ = 0;
};

TEST_F(BrowserTest, LoadsPagesThroughTheProxyAndShowsItsRefusalForABlockedDomain) {
  ASSERT_FALSE(spki_.empty());
  HttpUpstream plain([](const UpstreamRequest&) {
    HttpUpstream::Answer answer;
    answer.response.result(testing::http::status::ok);
    answer.response.set(testing::http::field::content_type, "text/html; charset=utf-8");
    answer.response.body() = std::string(kPlainPage);
    answer.response.prepare_payload();
    return answer;
  });
  TlsUpstream secure(ca_.cert_file(), ca_.key_file());
  const std::string secure_url = "https://" + testing::EndpointText(secure.endpoint()) + "/";

  // HTTPS through a CONNECT tunnel: the server's own answer.
  const Seen tunnelled = Browse(secure_url);
  EXPECT_NE(tunnelled.dom.find("tls ok"), std::string::npos) << tunnelled.dom;

  // Plain HTTP, forwarded by the proxy.
  const Seen forwarded = Browse(plain.url("/page"));
  EXPECT_NE(forwarded.dom.find("Plain page through the proxy"), std::string::npos) << forwarded.dom;
  // The page came from the proxy, not straight from the browser: the proxy asks for it
  // on a connection of its own, closed after the answer.
  bool page_seen = false;
  for (const UpstreamRequest& request : plain.requests()) {
    if (request.target() != "/page") continue;
    page_seen = true;
    EXPECT_EQ(request[testing::http::field::connection], "close");
  }
  EXPECT_TRUE(page_seen);

  // The blocked domain: the proxy's refusal page, by name, before any lookup.
  const Seen refused = Browse("http://www.blocked.example/");
  EXPECT_NE(refused.dom.find(kRefusal), std::string::npos) << refused.dom;
  EXPECT_EQ(refused.dom.find("Plain page"), std::string::npos) << refused.dom;

  // Seen, not only parsed: the refusal draws something, and not the allowed page.
  ASSERT_TRUE(forwarded.screenshot && refused.screenshot);
  const Image& allowed_shot = *forwarded.screenshot;
  const Image& refusal_shot = *refused.screenshot;
  EXPECT_EQ(refusal_shot.width, 800u);
  EXPECT_EQ(refusal_shot.height, 600u);
  EXPECT_GT(MarkedPixels(refusal_shot), 200u) << "the refusal page looks blank";
  EXPECT_GT(MarkedPixels(allowed_shot), 600u * 300u / 2) << "the allowed page's block is missing";
  EXPECT_GT(DifferentPixels(allowed_shot, refusal_shot), 600u * 300u / 2);

  // Every refusal became an event in the state directory's journal, as under `kesto proxy`.
  const std::string journal = kesto::testing::ReadFile(state_.path() / std::string(state::kJournalFile));
  EXPECT_NE(journal.find("www.blocked.example: blocked domain or IP"), std::string::npos) << journal;
}

}  // namespace
}  // namespace kesto::network
