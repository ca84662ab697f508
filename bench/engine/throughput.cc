// Throughput of the signature engine over a list of files, and of the limit it is held
// against: reading plus SHA-256 in a plain loop on one thread over the same files.
//
//   engine_throughput --mode sha256|sha256-checked|engine|engine-queue
//                     --files LIST [--defs DEFS.json] [--repeat N] [--workers N] [--order sized|added]
//
// LIST holds one path per line. engine-queue hands the queue each file's size, taken before
// the timing as a scan's walk has it (--order sized, the default: large files start first),
// or no sizes (--order added: files start strictly in the order added). Prints one JSON object per run on
// standard output. The driver (run.py) interleaves the modes and turns the figures into the README table.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/engine.h"
#include "engine/scan_queue.h"
#include "model/records.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::string files;
  std::string defs;
  int repeat = 1;
  size_t workers = 0;  // engine-queue: files at once; 0: the queue's default
  bool sized = true;   // engine-queue: the files' sizes are given to the queue
};

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t key_len = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, key_len, key) == 0) return std::strtol(line.c_str() + key_len + 1, nullptr, 10);
  }
  return -1;
}

// Resets the peak resident size so that VmHWM afterwards is the peak of what follows.
void ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

std::vector<std::string> ReadList(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> files;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) files.push_back(line);
  }
  return files;
}

// The limit: open, read 64 KiB at a time, hash, close. With checked, also the metadata
// calls that the engine must make for every file (the entry's own metadata before the
// open, the open file's before and after the read, and the one its open makes to refuse
// directories), and nothing else: what reading and hashing cost with the file checks.
int RunSha256(const std::vector<std::string>& files, int repeat, bool checked) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<unsigned char> buffer(65536);
  for (int r = 0; r < repeat; ++r) {
    uint64_t bytes = 0;
    unsigned char digest[32];
    unsigned int digest_len = 0;
    uint64_t folded = 0;  // keeps the digests observable
    const auto start = Clock::now();
    for (const std::string& path : files) {
      struct stat st {};
      if (checked && ::lstat(path.c_str(), &st) != 0) continue;
      const int fd = ::open(path.c_str(), checked ? O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY
                                                  : O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      if (checked) {
        ::fstat(fd, &st);
        ::fstat(fd, &st);
      }
      EVP_DigestInit_ex2(ctx, md, nullptr);
      for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
        bytes += static_cast<uint64_t>(n);
      }
      if (checked) ::fstat(fd, &st);
      EVP_DigestFinal_ex(ctx, digest, &digest_len);
      folded ^= digest[0];
      ::close(fd);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("{\"mode\":\"%s\",\"files\":%zu,\"bytes\":%llu,\"seconds\":%.6f,\"fold\":%llu}\n",
                checked ? "sha256-checked" : "sha256", files.size(), static_cast<unsigned long long>(bytes),
                seconds, static_cast<unsigned long long>(folded));
    std::fflush(stdout);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return 0;
}

// Not queued: ScanContext file by file on the calling thread; queued: the files go through
// a ScanQueue of options.workers, one file per worker.
int RunEngine(const std::vector<std::string>& files, const Options& options, bool queued) {
  std::ifstream in(options.defs, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  kesto::model::Definitions defs;
  if (kesto::Error err = kesto::json::Decode(text.str(), defs); !err.ok()) {
    std::fprintf(stderr, "definitions: %s\n", err.text().c_str());
    return 2;
  }

  const auto validate_start = Clock::now();
  if (kesto::Error err = kesto::engine::Validate(defs); !err.ok()) {
    std::fprintf(stderr, "definitions: %s\n", err.text().c_str());
    return 2;
  }
  const double validate_ms = std::chrono::duration<double, std::milli>(Clock::now() - validate_start).count();

  const auto build_start = Clock::now();
  auto engine = kesto::engine::New(defs);
  const double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - build_start).count();
  if (!engine.ok()) {
    std::fprintf(stderr, "engine: %s\n", engine.error().text().c_str());
    return 2;
  }
  defs = kesto::model::Definitions{};
  std::vector<int64_t> sizes(files.size(), 0);
  if (options.sized) {
    for (size_t i = 0; i < files.size(); ++i) {
      struct stat st {};
      if (::lstat(files[i].c_str(), &st) == 0) sizes[i] = st.st_size;
    }
  }

  for (int r = 0; r < options.repeat; ++r) {
    const long rss_before = StatusKiB("VmRSS:");
    ResetPeak();
    uint64_t bytes = 0;
    size_t by_pattern = 0, by_digest = 0, skipped = 0, errors = 0;
    const auto start = Clock::now();
    const auto count = [&](const kesto::Result<kesto::engine::Finding>& finding) {
      if (!finding.ok()) {
        if (finding.error().Is(kesto::engine::ErrSkipped())) {
          ++skipped;
        } else {
          ++errors;
          if (errors <= 3) std::fprintf(stderr, "%s\n", finding.error().text().c_str());
        }
        return;
      }
      bytes += static_cast<uint64_t>(finding->size);
      if (!finding->rule_id.empty()) {
        // Digest rule IDs start with "d", pattern rule IDs with "p" (run.py's convention).
        (finding->rule_id[0] == 'd' ? by_digest : by_pattern) += 1;
      }
    };
    const kesto::Context background;
    if (queued) {
      // As a scan run drives it: add while there is room, take what is ready.
      kesto::engine::ScanQueue queue(**engine, background,
                                     kesto::engine::ScanQueueOptions{options.workers, false});
      for (size_t i = 0; i < files.size(); ++i) {
        while (queue.full()) count(queue.Take());
        queue.Add(files[i], sizes[i]);
        while (auto ready = queue.TryTake()) count(*ready);
      }
      while (queue.size() > 0) count(queue.Take());
    } else {
      for (const std::string& path : files) count((*engine)->ScanContext(background, path));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = StatusKiB("VmHWM:");
    std::printf(
        "{\"mode\":\"%s\",\"files\":%zu,\"bytes\":%llu,\"seconds\":%.6f,\"by_pattern\":%zu,"
        "\"by_digest\":%zu,\"skipped\":%zu,\"errors\":%zu,\"validate_ms\":%.3f,\"build_ms\":%.3f,"
        "\"rss_before_kib\":%ld,\"peak_kib\":%ld}\n",
        queued ? "engine-queue" : "engine", files.size(), static_cast<unsigned long long>(bytes), seconds,
        by_pattern, by_digest, skipped, errors, validate_ms, build_ms, rss_before, peak);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--mode") {
      options.mode = value;
    } else if (flag == "--files") {
      options.files = value;
    } else if (flag == "--defs") {
      options.defs = value;
    } else if (flag == "--workers") {
      options.workers = static_cast<size_t>(std::max(0, std::atoi(value.c_str())));
    } else if (flag == "--order") {
      options.sized = value != "added";
    } else if (flag == "--repeat") {
      options.repeat = std::max(1, std::atoi(value.c_str()));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  const auto files = ReadList(options.files);
  if (files.empty()) {
    std::fprintf(stderr,
                 "usage: engine_throughput --mode sha256|sha256-checked|engine|engine-queue "
                 "--files LIST [--defs DEFS]\n");
    return 2;
  }
  if (options.mode == "sha256") return RunSha256(files, options.repeat, false);
  if (options.mode == "sha256-checked") return RunSha256(files, options.repeat, true);
  if (options.mode == "engine") return RunEngine(files, options, false);
  if (options.mode == "engine-queue") return RunEngine(files, options, true);
  std::fprintf(stderr, "unknown mode %s\n", options.mode.c_str());
  return 2;
}
