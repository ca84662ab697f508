// kesto.exe as Windows runs it, under Wine: the agent in a console (a scan, the proxy's
// refusal, a stop by maintenance permit) and the service of the Service Control Manager
// (registered and started through the manager's calls, as the sc tool makes them; a stop
// refused by the manager; stopped by a maintenance permit; and refused when typed in a
// console), and its standard streams. The configured server cannot be reached: the agent
// works from the signed definitions cached in its state directory.

#include <winsock2.h>
#include <windows.h>
#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/hex.h"
#include "base/json.h"
#include "client/client.h"
#include "model/records.h"
#include "platform/process.h"
#include "platform/windows/wide.h"
#include "secure/digest.h"
#include "secure/files.h"
#include "support/host_path.h"
#include "support/signing.h"
#include "support/temp_dir.h"

#ifndef KESTO_BINARY
#error "KESTO_BINARY must name kesto.exe"
#endif

namespace kesto::commands {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPattern = "KESTO-WINDOWS-PATTERN";

using testing::HostPath;

// A loopback port that was free a moment ago.
int FreePort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int length = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length);
  closesocket(s);
  return ntohs(addr.sin_port);
}

// One request to the proxy at port and its whole answer (the proxy closes after a refusal).
std::string AskProxy(int port, const std::string& request) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  DWORD timeout = 20000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  std::string answer;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size())) {
    char buffer[4096];
    for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  }
  closesocket(s);
  return answer;
}

class WindowsKesto : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    // Port 9 of loopback: nothing answers, so every exchange with the server fails fast.
    config_ = client::Config{"http://127.0.0.1:9", secure::Random().value(), "", keys_.trust()};
    ASSERT_TRUE(secure::WriteJSON(state_.Join("config.json"), config_).ok());
    model::Definitions definitions;
    definitions.sequence = 3;
    const Time now = Time::Now();
    definitions.created = now.Add(-1h);
    definitions.expires = now.Add(24h);
    definitions.rules = {model::Rule{"r-windows", "Windows.Pattern", "", HexLower(kPattern)}};
    definitions.blocked_domains = {"blocked.example"};
    ASSERT_TRUE(secure::WriteJSON(state_.Join("definitions.json"),
                                  keys_.updates.SealRecord("definitions", definitions))
                    .ok());
    scanned_.WriteFile("clean.txt", "nothing to see\n");
    scanned_.WriteFile("found.bin", std::string("head ") + kPattern + " tail");
  }

  void TearDown() override { WSACleanup(); }

  // kesto.exe with args; the exit status is in the error ("exit status N"), the output
  // of both streams in *output.
  Error Kesto(Context::Clock::duration limit, std::vector<std::string> args, std::string* output) const {
    auto [ctx, cancel] = Context().WithTimeout(limit);
    platform::ProcessRequest request;
    request.program = HostPath(KESTO_BINARY);
    request.args = std::move(args);
    request.capture = platform::Capture::kCombined;
    request.max_output = 1 << 20;
    return platform::RunProcess(ctx, request, output);
  }

  std::string PermitFile(const std::string& action) {
    const Time now = Time::Now();
    const model::Maintenance permit{secure::Random().value(), config_.device_id, action, now, now.Add(10min)};
    return scratch_.WriteFile("permit-" + std::to_string(++permits_) + ".json",
                              *json::Encode(keys_.licenses.SealRecord("maintenance", permit)));
  }

  // Stages a stop permit for the running agent, as an administrator would.
  void RequestStop() {
    std::string output;
    const Error err = Kesto(60s,
                            {"maintenance-request", "--data", state_.path().string(), "--permit",
                             PermitFile("stop"), "--action", "stop"},
                            &output);
    ASSERT_TRUE(err.ok()) << err.text() << ": " << output;
  }

  std::string Journal() const {
    std::ifstream in(state_.path() / "events.ndjson", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Waits (up to a minute) until the journal holds text.
  bool JournalHas(const std::string& text) const {
    for (int i = 0; i < 600; ++i) {
      if (Journal().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  testing::TempDir state_;
  testing::TempDir scanned_;
  testing::TempDir scratch_;
  testing::TrustKeys keys_;
  client::Config config_;
  int permits_ = 0;
};

TEST_F(WindowsKesto, AgentInAConsoleScansServesTheProxyAndStopsOnAPermit) {
  const int port = FreePort();
  std::string output;
  Error result;
  std::thread agent([&] {
    result = Kesto(240s,
                   {"agent", "--data", state_.path().string(), "--path", scanned_.path().string(), "--listen",
                    "127.0.0.1:" + std::to_string(port), "--interval", "1h"},
                   &output);
  });
  const bool started = JournalHas(R"("type":"agent","action":"started")");
  EXPECT_TRUE(started) << Journal();
  if (started) {
    EXPECT_TRUE(JournalHas("Windows.Pattern")) << Journal();
    const std::string refusal =
        AskProxy(port, "GET http://www.blocked.example/ HTTP/1.1\r\nHost: www.blocked.example\r\n\r\n");
    EXPECT_EQ(refusal.rfind("HTTP/1.1 403 ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find("Kesto: connection blocked"), std::string::npos) << refusal;
    EXPECT_TRUE(JournalHas("www.blocked.example: blocked domain or IP")) << Journal();
  }
  RequestStop();
  agent.join();
  EXPECT_TRUE(result.ok()) << result.text() << "\n" << output;
  // The scan records went to standard output: the finding under its rule's name.
  EXPECT_NE(output.find("Windows.Pattern"), std::string::npos) << output;
  EXPECT_NE(output.find("found.bin"), std::string::npos) << output;
  EXPECT_NE(Journal().find(R"("type":"maintenance","action":"authorized")"), std::string::npos) << Journal();
}

// Results are exact bytes and every line ends in a line feed, as on Linux: the C runtime's
// text mode, which would put a carriage return before each, is off on both streams.
TEST_F(WindowsKesto, StandardOutputAndErrorEndLinesWithALineFeedOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool succeeds;
    std::string holds;
  };
  const std::string missing = (scratch_.path() / "missing").string();
  const std::vector<Case> cases = {
      {"a result on standard output", {"version"}, true, "0.1.1\n"},
      {"the nftables text",
       {"network-render", "--data", state_.path().string()},
       true,
       "table inet kesto {\n"},
      {"an error on standard error", {"status", "--data", missing}, false, "config.json"},
      {"a listing of several lines on standard error", {"no-such-command"}, false, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    const Error err = Kesto(60s, c.args, &output);
    EXPECT_EQ(err.ok(), c.succeeds) << err.text() << ": " << output;
    EXPECT_NE(output.find(c.holds), std::string::npos) << output;
    EXPECT_EQ(output.find('\r'), std::string::npos) << output;
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.back(), '\n');
  }
}

// A CR LF inside an error's text (PowerShell's output inside "Windows Firewall failed: ...")
// goes out as it is, and the line the error makes ends in LF alone: the C runtime's text
// mode made each such CR LF a CR CR LF. (Wine gives a child process its own SystemRoot, so
// a stand-in PowerShell cannot be put in kesto.exe's way; a name with a line break in it
// carries the CR LF into the error instead.)
TEST_F(WindowsKesto, ACarriageReturnInsideAnErrorIsNotDoubled) {
  const std::string data = (scratch_.path() / "missing\r\nsecond").string();
  std::string output;
  const Error err = Kesto(60s, {"status", "--data", data}, &output);
  EXPECT_EQ(err.text(), "exit status 2") << output;
  EXPECT_NE(output.find("missing\r\nsecond"), std::string::npos) << ::testing::PrintToString(output);
  EXPECT_EQ(output.find("\r\r"), std::string::npos) << ::testing::PrintToString(output);
  ASSERT_GE(output.size(), 2u);
  EXPECT_EQ(output.back(), '\n');
  EXPECT_NE(output[output.size() - 2], '\r') << ::testing::PrintToString(output);
}

TEST_F(WindowsKesto, ServiceTypedInAConsoleIsRefusedByTheDispatcher) {
  std::string output;
  const Error err =
      Kesto(120s, {"service", "--data", state_.path().string(), "--path", scanned_.path().string()}, &output);
  EXPECT_EQ(err.text(), "exit status 2") << output;
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063), in the system's own words.
  EXPECT_EQ(output.rfind("SCM service start failed (use 'agent' for interactive mode): ", 0), 0u) << output;
  EXPECT_EQ(Journal().find(R"("action":"started")"), std::string::npos) << "the agent never started";
}

// The service "Kesto" in the Service Control Manager, registered by the test and removed
// again afterwards, with the calls the sc tool makes.
class RegisteredService {
 public:
  explicit RegisteredService(const std::string& command_line) {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager_ == nullptr) {
      error_ = "OpenSCManagerW: " + std::to_string(GetLastError());
      return;
    }
    // Windows runs the RPC service from boot; Wine starts it on first use, which from a
    // starting service's process would wait for the manager that is busy starting it.
    if (SC_HANDLE rpc = OpenServiceW(manager_, L"RpcSs", SERVICE_START | SERVICE_QUERY_STATUS);
        rpc != nullptr) {
      StartServiceW(rpc, 0, nullptr);
      SERVICE_STATUS status{};
      for (int i = 0; i < 300 && QueryServiceStatus(rpc, &status) && status.dwCurrentState != SERVICE_RUNNING;
           ++i) {
        std::this_thread::sleep_for(100ms);
      }
      CloseServiceHandle(rpc);
    }
    // A registration left by an earlier run that ended early goes first.
    if (SC_HANDLE old = OpenServiceW(manager_, L"Kesto", DELETE); old != nullptr) {
      DeleteService(old);
      CloseServiceHandle(old);
    }
    Result<std::wstring> wide = platform::windows::WidePath(command_line, "service");
    if (!wide.ok()) {
      error_ = wide.error().text();
      return;
    }
    for (int attempt = 0; attempt < 50 && service_ == nullptr; ++attempt) {
      service_ = CreateServiceW(manager_, L"Kesto", L"Kesto", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, wide->c_str(), nullptr, nullptr,
                                nullptr, nullptr, nullptr);
      if (service_ == nullptr) {
        error_ = "CreateServiceW: " + std::to_string(GetLastError());
        // ERROR_SERVICE_MARKED_FOR_DELETE: the old one goes once its last handle closes.
        if (GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) return;
        std::this_thread::sleep_for(100ms);
      }
    }
    if (service_ != nullptr) error_.clear();
  }
  ~RegisteredService() {
    if (service_ != nullptr) {
      DeleteService(service_);
      CloseServiceHandle(service_);
    }
    if (manager_ != nullptr) CloseServiceHandle(manager_);
  }
  RegisteredService(const RegisteredService&) = delete;
  RegisteredService& operator=(const RegisteredService&) = delete;

  // Empty once registered.
  const std::string& error() const { return error_; }

  // Retried while the manager's database is locked by another service's start.
  std::string Start() const {
    for (int attempt = 0; attempt < 300; ++attempt) {
      if (StartServiceW(service_, 0, nullptr)) return "";
      if (GetLastError() != ERROR_SERVICE_DATABASE_LOCKED) break;
      std::this_thread::sleep_for(100ms);
    }
    return "StartServiceW: " + std::to_string(GetLastError());
  }

  // SERVICE_CONTROL_STOP, as sc stop sends it; the manager's answer.
  DWORD Stop() const {
    SERVICE_STATUS status{};
    return ControlService(service_, SERVICE_CONTROL_STOP, &status) ? 0 : GetLastError();
  }

  SERVICE_STATUS_PROCESS Query() const {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                         &needed);
    return status;
  }

  // Waits up to a minute for state; the last status seen.
  SERVICE_STATUS_PROCESS WaitFor(DWORD state) const {
    SERVICE_STATUS_PROCESS status = Query();
    for (int i = 0; i < 600 && status.dwCurrentState != state; ++i) {
      std::this_thread::sleep_for(100ms);
      status = Query();
    }
    return status;
  }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
  std::string error_;
};

// Under Wine the manager's time for a starting service to reach its dispatcher is 10 s
// unless the prefix says otherwise; scripts/test.sh sets Windows' own 30 s.
TEST_F(WindowsKesto, ServiceRunsUnderTheServiceManagerRefusesStopAndEndsOnAPermit) {
  const std::string command_line = "\"" + HostPath(KESTO_BINARY) + "\" service --data \"" +
                                   state_.path().string() + "\" --path \"" + scanned_.path().string() +
                                   "\" --interval 1h";
  const RegisteredService service(command_line);
  ASSERT_EQ(service.error(), "");
  ASSERT_EQ(service.Start(), "");
  SERVICE_STATUS_PROCESS status = service.WaitFor(SERVICE_RUNNING);
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_SHUTDOWN)) << "stop is not accepted";
  EXPECT_EQ(status.dwCheckPoint, 0u);
  EXPECT_EQ(status.dwWaitHint, 0u);
  ASSERT_TRUE(JournalHas(R"("type":"agent","action":"started")")) << Journal();
  EXPECT_TRUE(JournalHas("Windows.Pattern")) << "the service scans: " << Journal();

  // A stop through the manager changes nothing: the service does not accept the stop
  // control, so the manager refuses it itself with 1052 (ERROR_INVALID_SERVICE_CONTROL)
  // and never passes it to the handler, on Windows and under Wine 8 alike (so sc stop
  // exits 1). The handler's own refusal (1061) is tested with the service host's fake
  // manager, which passes every control on.
  EXPECT_EQ(service.Stop(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  std::this_thread::sleep_for(1s);
  status = service.Query();
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(Journal().find(R"("type":"agent","action":"stopped")"), std::string::npos) << Journal();

  // Only a permit ends it: straight from RUNNING to STOPPED with exit code 0.
  RequestStop();
  status = service.WaitFor(SERVICE_STOPPED);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_NE(Journal().find(R"("type":"maintenance","action":"authorized")"), std::string::npos) << Journal();
}

}  // namespace
}  // namespace kesto::commands
