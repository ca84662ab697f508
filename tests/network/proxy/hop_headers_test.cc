/*
 * Checks that StripHopHeaders removes the fixed hop-by-hop headers and every header that a
 * Connection line names, whatever its case, and leaves the others. Each case fills a header set,
 * strips it in place and compares the names that remain.
 */
#include "network/proxy/internal/hop_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kesto::network {
namespace {

namespace http = boost::beast::http;

std::vector<std::string> Names(const http::fields& headers) {
  std::vector<std::string> names;
  for (const auto& field : headers) names.emplace_back(field.name_string());
  return names;
}

TEST(StripHopHeadersTest, RemovesWhatEveryConnectionHeaderNames) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> left;
  };
  // In the split list, " x-a ,\tx-b" must lose its spaces and tab before it matches X-A and X-B;
  // "keep-alive" on the first line matches no header there.
  const std::vector<Case> cases = {
      {"one list", {{"Connection", "x-a, X-B"}, {"X-A", "1"}, {"x-b", "2"}, {"X-C", "3"}}, {"X-C"}},
      {"the list split over two lines",
       {{"Connection", "keep-alive"},
        {"X-A", "1"},
        {"Connection", " x-a ,\tx-b"},
        {"X-B", "2"},
        {"X-C", "3"}},
       {"X-C"}},
      {"a name only the last line gives",
       {{"Connection", "close"}, {"Connection", "x-secret"}, {"X-Secret", "s"}},
       {}},
      {"the fixed hop-by-hop set",
       {{"Keep-Alive", "timeout=5"},
        {"TE", "trailers"},
        {"Trailer", "X-T"},
        {"Upgrade", "h2c"},
        {"Proxy-Connection", "keep-alive"},
        {"Proxy-Authorization", "Basic x"},
        {"Transfer-Encoding", "chunked"},
        {"Content-Type", "text/plain"}},
       {"Content-Type"}},
      {"empty names between commas", {{"Connection", ", ,x-a,"}, {"X-A", "1"}, {"X-B", "2"}}, {"X-B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::fields headers;
    // insert() adds a further line under a name already present. With set() the second Connection
    // line would replace the first, and the cases about split lists would test nothing.
    for (const auto& [name, value] : c.headers) headers.insert(name, value);
    StripHopHeaders(headers);
    EXPECT_EQ(Names(headers), c.left);
  }
}

}  // namespace
}  // namespace kesto::network
