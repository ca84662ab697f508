/*
 * Drives the command line through Run inside the test process, with string streams in place of the
 * terminal. Run answers version and help by itself, passes the setup commands on with their
 * arguments unparsed, and for the rest parses the flags before it calls the operation. The tests
 * plug in small lambdas as setup or operation and look at the outcome and at both streams. The
 * last tests send real signals to the test process and check that contexts are cancelled and that
 * the earlier signal handlers come back.
 */
#include "cli/app.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/signals.h"
#include "support/temp_dir.h"

namespace kesto::cli {
namespace {

using namespace std::chrono_literals;

// What one call of Run leaves behind: its outcome and the text written to each stream.
struct Ran {
  Outcome outcome;
  std::string out;
  std::string err;
};

// The streams live only as long as this call, so a command under test must not hold on to them.
// Their text is copied out once Run has returned.
Ran RunWith(const std::vector<std::string>& args, const Commands& commands) {
  std::ostringstream out, err;
  Ran r;
  r.outcome = Run(args, Streams{out, err}, commands);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Commands whose operation is op and that have no setup.
Commands With(OperationFn op) {
  Commands commands;
  commands.operation = std::move(op);
  return commands;
}

TEST(Run, NoArgumentsGiveTheUsageMessage) {
  // The usage message travels in the outcome's error and is not printed by Run, so both streams
  // stay empty.
  Ran r = RunWith({}, Commands{});
  EXPECT_EQ(r.outcome.code, 2);
  EXPECT_EQ(
      r.outcome.error.text(),
      "usage: kesto update|status|scan|agent|service|proxy|network-render|network-apply|download-update|"
      "verify-self|pin-installation|quarantine-list|restore|maintenance-verify|maintenance-request|"
      "maintenance-confirm [flags]");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Run, VersionIgnoresEverythingAfterIt) {
  testing::TempDir dir;
  // --path= is a flag error for scan, as a later test shows; here it passes because version is
  // answered before any flag is parsed.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version"},
                                               {"version", "--anything"},
                                               {"version", "-h"},
                                               {"version", "x", "--path="}}) {
    SCOPED_TRACE(args.back());
    Ran r = RunWith(args, Commands{});
    EXPECT_EQ(r.outcome.code, 0);
    EXPECT_TRUE(r.outcome.error.ok()) << r.outcome.error.text();
    EXPECT_EQ(r.out, "0.1.1\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Run, HelpIsAnsweredWithoutTheOperationOrTheClient) {
  // One variable for the four spellings, checked after the loop: a single call of the operation by
  // any of them fails the test.
  bool operated = false;
  const Commands commands = With([&](const Invocation&) {
    operated = true;
    return Outcome{};
  });
  for (std::string spelling : {"help", "--help", "-help", "-h"}) {
    SCOPED_TRACE(spelling);
    Ran r = RunWith({spelling, "--bogus", "positional"}, commands);
    EXPECT_EQ(r.outcome.code, 0);
    EXPECT_TRUE(r.outcome.error.ok()) << r.outcome.error.text();
    EXPECT_EQ(r.out, HelpText());
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(operated);
}

TEST(HelpText, OneLinePerCommandThenTheFlags) {
  const std::string help = HelpText();
  // rfind with position 0 can match only at the start, so this asks whether the help begins with
  // the usage message.
  EXPECT_EQ(help.rfind(UsageMessage() + "\n\nCommands:\n", 0), 0u) << help;
  std::vector<std::string> names(CommandNames().begin(), CommandNames().end());
  for (std::string extra : {"setup", "prepare-uninstall", "authorize-uninstall", "version", "help"}) {
    names.push_back(extra);
  }
  // Moves forward with each command found. A command listed out of order lies before this position
  // and is not found.
  size_t at = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // In this order, each with a text saying what it does.
    const size_t line = help.find("\n  " + name + " ", at);
    ASSERT_NE(line, std::string::npos);
    const size_t end = help.find('\n', line + 1);
    // The 3 stands for the newline and the two spaces before the name; more than ten characters
    // must follow the name. For scan the distance has to exceed 17.
    EXPECT_GT(end - line, 3 + name.size() + 10) << "no description";
    // Stays on the newline and not one past it, because the next search pattern begins with that
    // same newline.
    at = end;
  }
  // Builds the expected flag listing from DefineFlags itself, so a new flag does not need a change
  // here.
  std::ostringstream listing;
  Options options;
  FlagSet flags("kesto", listing);
  DefineFlags(flags, options);
  flags.PrintDefaults();
  EXPECT_TRUE(help.ends_with(listing.str())) << help;
  EXPECT_NE(help.find("(default \"" + std::string(DefaultDataDirectory()) + "\")"), std::string::npos);
}

TEST(Run, SetupCommandsGetTheirArgumentsUnparsed) {
  testing::TempDir dir;
  Commands commands;
  std::string seen_command;
  std::vector<std::string> seen_args;
  commands.setup = [&](std::string_view command, std::span<const std::string> args, const Streams& streams) {
    seen_command = command;
    // Copied, because the argument vector is a temporary that is gone before the comparison below.
    seen_args.assign(args.begin(), args.end());
    streams.out << "setup ran\n";
    // An unusual code and text, to show that Run returns the outcome of setup unchanged.
    return Outcome{7, Error::Message("setup says no")};
  };
  for (std::string name : {"setup", "prepare-uninstall", "authorize-uninstall"}) {
    SCOPED_TRACE(name);
    // Neither the flag set (-h, an unknown flag, a positional) nor the operation sees them.
    Ran r = RunWith({name, "--data", dir.Join("missing"), "-h", "--bogus", "positional"}, commands);
    EXPECT_EQ(r.outcome.code, 7);
    EXPECT_EQ(r.outcome.error.text(), "setup says no");
    EXPECT_EQ(seen_command, name);
    EXPECT_EQ(seen_args,
              (std::vector<std::string>{"--data", dir.Join("missing"), "-h", "--bogus", "positional"}));
    EXPECT_EQ(r.out, "setup ran\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Run, SetupCommandsWithoutSetupAreNotImplemented) {
  for (std::string name : {"setup", "prepare-uninstall", "authorize-uninstall"}) {
    SCOPED_TRACE(name);
    // With no setup function plugged in, these commands end with code 2 and a message instead of
    // calling an empty function.
    Ran r = RunWith({name, "--data", "/nonexistent/kesto-state"}, Commands{});
    EXPECT_EQ(r.outcome.code, 2);
    EXPECT_EQ(r.outcome.error.text(), name + ": not implemented yet");
  }
}

TEST(Run, FlagErrorsEndTheRunBeforeTheOperation) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool listing;  // the parser printed its listing
  };
  // A boolean flag does not take its value from the next argument: in "--quarantine false" the
  // word false is a positional argument, and the run is refused. The bogus row gets the same
  // message, which shows that flags and positionals are judged before the command's name matters.
  const Case cases[] = {
      {{"scan", "-h"}, "flag: help requested", true},
      {{"scan", "--help"}, "flag: help requested", true},
      {{"scan", "--path="}, R"(invalid value "" for flag -path: empty scan path)", true},
      {{"scan", "--interval", "soon"}, R"(invalid value "soon" for flag -interval: parse error)", true},
      {{"scan", "--quarantine=maybe"}, R"(invalid boolean value "maybe" for -quarantine: parse error)", true},
      {{"agent", "--nope"}, "flag provided but not defined: -nope", true},
      {{"scan", "C:/dir"}, "unexpected positional arguments; use --path", false},
      {{"scan", "/some/dir"}, "unexpected positional arguments; use --path", false},
      {{"scan", "--quarantine", "false", "--path", "a"},
       "unexpected positional arguments; use --path",
       false},
      {{"scan", "--", "x"}, "unexpected positional arguments; use --path", false},
      {{"bogus", "x"}, "unexpected positional arguments; use --path", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = c.args;
    // Goes right after the command name. Added at the end it would follow "--" or a positional in
    // some rows and no longer be read as a flag.
    args.insert(args.begin() + 1, {"--data", "/nonexistent/kesto-state"});
    bool reached = false;
    Ran r = RunWith(args, With([&reached](const Invocation&) {
                      reached = true;
                      return Outcome{};
                    }));
    EXPECT_FALSE(reached);
    EXPECT_EQ(r.outcome.code, 2);
    EXPECT_EQ(r.outcome.error.text(), c.error);
    EXPECT_EQ(r.out, "");
    if (c.listing) {
      // The listing is headed by the command, as in "Usage of scan:", not by the program's name.
      const std::string usage = "Usage of " + c.args[0] + ":\n";
      EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("  -update-interval duration\n"), std::string::npos);
      // A help request prints the listing alone; other errors put their message first.
      if (c.error == "flag: help requested") {
        EXPECT_EQ(r.err.rfind(usage, 0), 0u);
      } else {
        EXPECT_EQ(r.err.rfind(c.error + "\n" + usage, 0), 0u) << r.err;
      }
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(Run, WithoutAnOperationEveryCommandIsNotImplemented) {
  // Run does not check names itself: unknown, empty and wrongly capitalised ones get the same
  // answer as real commands. Version with a capital letter is not the version command.
  for (std::string name : {"update", "scan", "bogus", "Version", ""}) {
    SCOPED_TRACE(name);
    Ran r = RunWith({name, "--data", "/nonexistent/kesto-state"}, Commands{});
    EXPECT_EQ(r.outcome.code, 2);
    EXPECT_EQ(r.outcome.error.text(), name + ": not implemented yet");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Run, HandsTheParsedFlagsToTheOperation) {
  const std::string state = "/nonexistent/kesto-state";
  Options seen;
  std::string seen_command;
  const Commands commands = With([&](const Invocation& inv) {
    // Copied out, so that the options can be examined after Run has returned.
    seen = inv.options;
    seen_command = inv.command;
    EXPECT_FALSE(inv.ctx.Done());
    inv.streams.err << "log line\n";
    return Outcome{1, Error()};
  });
  // Uses both ways to give a value, --path X and --path=X; repeating the flag adds to the list
  // instead of replacing it.
  Ran r = RunWith({"scan", "--data", state, "--path", "C:\\a", "--path=C:\\b", "--quarantine", "--clamd",
                   "/run/clamd.ctl", "--interval", "1h30m"},
                  commands);
  EXPECT_EQ(r.outcome.code, 1);
  EXPECT_TRUE(r.outcome.error.ok());
  EXPECT_EQ(seen_command, "scan");
  EXPECT_EQ(seen.data, state);
  EXPECT_EQ(seen.paths, (std::vector<std::string>{"C:\\a", "C:\\b"}));
  EXPECT_TRUE(seen.quarantine);
  EXPECT_EQ(seen.clamd, "/run/clamd.ctl");
  EXPECT_EQ(seen.interval, 90min);
  // Not given on the command line, so this is the default.
  EXPECT_EQ(seen.update_interval, 1h);
  EXPECT_EQ(r.err, "log line\n");
}

struct Summary {
  std::string text;
  std::map<std::string, int> counts;
  bool flag = false;
};
// flag is left out when false, which counts as empty for a bool.
constexpr auto JsonFields(const Summary*) {
  return std::tuple{json::Field{"text", &Summary::text}, json::Field{"counts", &Summary::counts},
                    json::Field{"flag", &Summary::flag, json::kOmitEmpty}};
}

TEST(Run, ResultsAreCompactJSONOnePerLine) {
  const Commands commands = With([](const Invocation& inv) {
    Summary s{"<a> & \"b\"", {{"zeta", 1}, {"alpha", 2}}, false};
    // Each Write produces one line with its own newline. The error has to be returned by the
    // operation, or a failed write would go unnoticed.
    if (Error err = inv.results.Write(s); !err.ok()) return Outcome{2, err};
    if (Error err = inv.results.Write(std::vector<std::string>{"x", "y"}); !err.ok()) return Outcome{2, err};
    return Outcome{0, Error()};
  });
  Ran r = RunWith({"status"}, commands);
  EXPECT_EQ(r.outcome.code, 0);
  EXPECT_EQ(r.out,
            "{\"text\":\"\\u003ca\\u003e \\u0026 \\\"b\\\"\",\"counts\":{\"alpha\":2,\"zeta\":1}}\n"
            "[\"x\",\"y\"]\n");
}

TEST(ResultWriter, ReportsAFailedStream) {
  std::ostringstream out;
  // Puts the stream in a failed state beforehand, so that the write fails without a real broken
  // device.
  out.setstate(std::ios::badbit);
  ResultWriter writer(out);
  const Error err = writer.Write(std::string("x"));
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "write standard output: output stream failed");
}

// The handler installed for sig right now.
void (*CurrentHandler(int sig))(int) {
  // A null new action makes sigaction report the current one and change nothing. The word struct
  // is needed because a function has the same name.
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

// A command that runs until its context ends, after raising sig at itself (or having
// another thread send it), as a console's Ctrl+C or a system shutdown would.
Outcome WaitForStop(const Invocation& inv, int sig, bool from_other_thread) {
  // kill addresses the whole process, so the system picks the thread that takes the signal,
  // whereas raise delivers it to the calling thread. The join makes sure the signal has been sent
  // before the wait starts.
  if (from_other_thread) {
    std::thread([sig] { ::kill(::getpid(), sig); }).join();
  } else {
    ::raise(sig);
  }
  // The wait ends as soon as the context does; 60 seconds only keep a failure from hanging the
  // test. Code 3 sets that failure apart from the expected 2.
  if (!inv.ctx.WaitFor(60s)) return Outcome{3, Error::Message("the signal did not cancel the context")};
  return Outcome{2, inv.ctx.Err()};
}

TEST(Run, InterruptAndTerminateCancelTheContext) {
  struct Case {
    int sig;
    bool from_other_thread;
  };
  // Without a handler either signal would end the test program, so surviving the run is part of
  // the check.
  for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGTERM, true}, Case{SIGINT, true}}) {
    SCOPED_TRACE(::strsignal(c.sig));
    // Taken before Run, for comparison after it.
    const auto before = CurrentHandler(c.sig);
    const Commands commands =
        With([&c](const Invocation& inv) { return WaitForStop(inv, c.sig, c.from_other_thread); });
    Ran r = RunWith({"agent"}, commands);
    EXPECT_EQ(r.outcome.code, 2);
    EXPECT_EQ(r.outcome.error.text(), "context canceled");
    // Checks the identity of the error as well as its text.
    EXPECT_TRUE(r.outcome.error.Is(Context::Canceled()));
    // The subscription ended with the run.
    EXPECT_EQ(CurrentHandler(c.sig), before);
  }
}

TEST(Run, ContextIsLiveUntilASignalArrives) {
  // Starts as true so that the test also fails if the operation never runs. WaitFor returns false
  // when the time passes with the context still live.
  bool was_done = true;
  const Commands commands = With([&was_done](const Invocation& inv) {
    was_done = inv.ctx.WaitFor(10ms);
    return Outcome{};
  });
  Ran r = RunWith({"proxy"}, commands);
  EXPECT_EQ(r.outcome.code, 0);
  EXPECT_FALSE(was_done);
}

TEST(SignalSubscription, ReachesEveryLiveSubscriptionAndRestoresHandling) {
  const auto before_term = CurrentHandler(SIGTERM);
  const auto before_int = CurrentHandler(SIGINT);
  {
    // The blocks set the lifetimes: leaving one destroys the subscription made in it, the second
    // before the first.
    auto first = SignalSubscription::Subscribe(Context());
    ASSERT_TRUE(first.ok()) << first.error().text();
    Context outer_child;
    {
      auto second = SignalSubscription::Subscribe((*first)->context());
      ASSERT_TRUE(second.ok()) << second.error().text();
      EXPECT_NE(CurrentHandler(SIGTERM), before_term);
      EXPECT_NE(CurrentHandler(SIGINT), before_int);
      ::raise(SIGINT);
      // One SIGINT has to reach both subscriptions, not just the newest.
      EXPECT_TRUE((*first)->context().WaitFor(60s));
      EXPECT_TRUE((*second)->context().WaitFor(60s));
      outer_child = (*second)->context();
    }
    // The handlers stay while one subscription lives.
    EXPECT_NE(CurrentHandler(SIGTERM), before_term);
    ::raise(SIGTERM);  // caught, not fatal
  }
  // The handlers from before come back only when the last subscription is gone.
  EXPECT_EQ(CurrentHandler(SIGTERM), before_term);
  EXPECT_EQ(CurrentHandler(SIGINT), before_int);
}

TEST(SignalSubscription, EndingItCancelsItsContext) {
  Context ctx;
  {
    auto sub = SignalSubscription::Subscribe(Context());
    ASSERT_TRUE(sub.ok());
    // The copy outlives the subscription, so its state can still be read after the block.
    ctx = (*sub)->context();
    EXPECT_FALSE(ctx.Done());
  }
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace kesto::cli
