// Pattern census for building realistic rule sets from real files: for each candidate
// pattern, in how many of the listed files it occurs. run.py keeps the candidates that
// occur in few files, as real signatures do, so that most files of the real corpus are
// clean and read to the end by every scanner.
//
//   engine_census --patterns HEXLIST --files LIST
//
// HEXLIST holds one pattern per line in hexadecimal. Prints one count per line, in order.

#include <fcntl.h>
#include <hs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string Unhex(const std::string& hex) {
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

struct Seen {
  std::vector<unsigned>* counts;
};

int OnMatch(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* context) {
  auto* seen = static_cast<Seen*>(context);
  ++(*seen->counts)[id];
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: engine_census --patterns HEXLIST --files LIST\n");
    return 2;
  }
  const auto hex = ReadLines(argv[2]);
  const auto files = ReadLines(argv[4]);
  std::vector<std::string> patterns;
  for (const auto& h : hex) patterns.push_back(Unhex(h));

  // Escaped expressions accept every byte, a zero first byte included.
  std::vector<std::string> expressions;
  for (const auto& p : patterns) {
    std::string e;
    char buf[5];
    for (char c : p) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      e += buf;
    }
    expressions.push_back(e);
  }
  std::vector<const char*> ptrs;
  std::vector<unsigned> flags(patterns.size(), HS_FLAG_SINGLEMATCH | HS_FLAG_DOTALL);
  std::vector<unsigned> ids(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    ptrs.push_back(expressions[i].c_str());
    ids[i] = static_cast<unsigned>(i);
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile_multi(ptrs.data(), flags.data(), ids.data(), static_cast<unsigned>(ptrs.size()),
                       HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
    std::fprintf(stderr, "compile: %s\n", error->message);
    return 2;
  }
  hs_scratch_t* scratch = nullptr;
  hs_alloc_scratch(db, &scratch);

  std::vector<unsigned> counts(patterns.size());
  Seen seen{&counts};
  std::string content;
  for (const auto& path : files) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    ::fstat(fd, &st);
    content.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < content.size()) {
      const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    content.resize(got);
    hs_scan(db, content.data(), static_cast<unsigned>(content.size()), 0, scratch, OnMatch, &seen);
  }
  for (unsigned c : counts) std::printf("%u\n", c);
  hs_free_scratch(scratch);
  hs_free_database(db);
  return 0;
}
