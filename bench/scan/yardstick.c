/* The yardstick for the engine's scaling with files at once: the same work per file in
 * plain C, with nothing of Kesto in it. N threads take files from one list (N files in
 * flight); each file gets the engine's system calls (lstat of the path, open without
 * following a link, fstat, reads of 64 KiB, fstat at the end, close), OpenSSL's SHA-256
 * of every byte, and Vectorscan's block search of each read's window (the read behind the
 * previous window's last longest-pattern-minus-one bytes) until a pattern is found; then
 * the digest is looked up among the listed ones.
 *
 *   scan_yardstick --ndb PATTERNS.ndb --hsb DIGESTS.hsb --files LIST --threads N [--repeat R]
 *                  [--largest-first]
 *
 * The rules are ClamAV's body (.ndb, "name:0:*:hex") and SHA-256 (.hsb, "hex:size:name")
 * databases that bench/scan/run.py writes beside the signed definitions: the same 1,024
 * patterns and 8,976 digests. Patterns are compiled as the engine compiles them: as
 * literals, or, when one starts with a zero byte (which the literal call refuses), all as
 * escaped expressions. Files are taken in the list's order, or with --largest-first all of
 * them largest first (sizes taken before the timing): the best order there is, where the
 * run cannot end with one thread on a large file while the others have nothing left.
 * Prints one JSON object per repeat.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <hs.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kReadBytes = 65536, kHeadroom = 1024, kMaxFileBytes = 67108864 };

struct Rules {
  hs_database_t* database;
  size_t overlap;
  unsigned char (*digests)[32]; /* sorted */
  size_t digest_count;
};

struct Run {
  const struct Rules* rules;
  char** files;
  size_t file_count;
  atomic_size_t next;      /* the next file to take */
  atomic_ullong bytes;     /* bytes read */
  atomic_ullong detected;  /* files with a pattern or a listed digest */
  atomic_ullong failed;    /* files that could not be read */
};

static void Die(const char* what) {
  fprintf(stderr, "scan_yardstick: %s\n", what);
  exit(2);
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Decodes hex text of len digits into out; returns the bytes written or -1. */
static long Unhex(const char* hex, size_t len, unsigned char* out) {
  if (len % 2 != 0) return -1;
  for (size_t i = 0; i < len; i += 2) {
    const int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[i / 2] = (unsigned char)(hi * 16 + lo);
  }
  return (long)(len / 2);
}

static char** ReadLines(const char* path, size_t* count) {
  FILE* f = fopen(path, "r");
  if (f == NULL) Die(path);
  size_t cap = 1024, n = 0;
  char** lines = malloc(cap * sizeof(char*));
  char* line = NULL;
  size_t line_cap = 0;
  ssize_t len;
  while ((len = getline(&line, &line_cap, f)) > 0) {
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    if (len == 0) continue;
    if (n == cap) lines = realloc(lines, (cap *= 2) * sizeof(char*));
    lines[n++] = strdup(line);
  }
  free(line);
  fclose(f);
  *count = n;
  return lines;
}

static int CompareDigests(const void* a, const void* b) { return memcmp(a, b, 32); }

struct Sized {
  char* path;
  off_t size;
};

static int LargerFirst(const void* a, const void* b) {
  const off_t x = ((const struct Sized*)a)->size, y = ((const struct Sized*)b)->size;
  return x < y ? 1 : x > y ? -1 : 0;
}

static void SortLargestFirst(char** files, size_t count) {
  struct Sized* sized = malloc(count * sizeof(struct Sized));
  for (size_t i = 0; i < count; ++i) {
    struct stat st;
    sized[i].path = files[i];
    sized[i].size = lstat(files[i], &st) == 0 ? st.st_size : 0;
  }
  qsort(sized, count, sizeof(struct Sized), LargerFirst);
  for (size_t i = 0; i < count; ++i) files[i] = sized[i].path;
  free(sized);
}

static void LoadRules(const char* ndb, const char* hsb, struct Rules* rules) {
  size_t count = 0;
  char** lines = ReadLines(ndb, &count);
  unsigned char** patterns = malloc(count * sizeof(unsigned char*));
  size_t* lengths = malloc(count * sizeof(size_t));
  unsigned int* ids = malloc(count * sizeof(unsigned int));
  int zero_first = 0;
  rules->overlap = 0;
  for (size_t i = 0; i < count; ++i) {
    const char* hex = strrchr(lines[i], ':');
    if (hex == NULL) Die("bad .ndb line");
    ++hex;
    patterns[i] = malloc(strlen(hex) / 2 + 1);
    const long n = Unhex(hex, strlen(hex), patterns[i]);
    if (n < 8) Die("bad .ndb pattern");
    lengths[i] = (size_t)n;
    ids[i] = (unsigned int)i;
    if (patterns[i][0] == 0) zero_first = 1;
    if ((size_t)n - 1 > rules->overlap) rules->overlap = (size_t)n - 1;
  }
  hs_compile_error_t* error = NULL;
  hs_error_t status;
  if (!zero_first) {
    unsigned int* flags = malloc(count * sizeof(unsigned int));
    for (size_t i = 0; i < count; ++i) flags[i] = HS_FLAG_SINGLEMATCH;
    status = hs_compile_lit_multi((const char* const*)patterns, flags, ids, lengths, (unsigned int)count,
                                  HS_MODE_BLOCK, NULL, &rules->database, &error);
    free(flags);
  } else {
    char** expressions = malloc(count * sizeof(char*));
    unsigned int* flags = malloc(count * sizeof(unsigned int));
    for (size_t i = 0; i < count; ++i) {
      expressions[i] = malloc(lengths[i] * 4 + 1);
      for (size_t j = 0; j < lengths[i]; ++j) sprintf(expressions[i] + j * 4, "\\x%02x", patterns[i][j]);
      flags[i] = HS_FLAG_SINGLEMATCH | HS_FLAG_DOTALL;
    }
    status = hs_compile_multi((const char* const*)expressions, flags, ids, (unsigned int)count, HS_MODE_BLOCK,
                              NULL, &rules->database, &error);
    for (size_t i = 0; i < count; ++i) free(expressions[i]);
    free(expressions);
    free(flags);
  }
  if (status != HS_SUCCESS) Die(error != NULL && error->message != NULL ? error->message : "compile");
  for (size_t i = 0; i < count; ++i) {
    free(patterns[i]);
    free(lines[i]);
  }
  free(patterns);
  free(lengths);
  free(ids);
  free(lines);

  lines = ReadLines(hsb, &count);
  rules->digests = malloc(count * 32);
  rules->digest_count = count;
  for (size_t i = 0; i < count; ++i) {
    if (Unhex(lines[i], 64, rules->digests[i]) != 32) Die("bad .hsb line");
    free(lines[i]);
  }
  free(lines);
  qsort(rules->digests, count, 32, CompareDigests);
}

static int OnMatch(unsigned int id, unsigned long long from, unsigned long long to, unsigned int flags,
                   void* context) {
  (void)id, (void)from, (void)to, (void)flags;
  *(int*)context = 1;
  return 1; /* any pattern decides that a pattern was found: stop */
}

/* One file: 1 detected, 0 clean, -1 not read. */
static int ScanFile(const struct Rules* rules, const char* path, unsigned char* buffer, hs_scratch_t* scratch,
                    EVP_MD_CTX* md, unsigned long long* bytes) {
  struct stat entry, before, after;
  if (lstat(path, &entry) != 0 || !S_ISREG(entry.st_mode) || entry.st_size > kMaxFileBytes) return -1;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  if (fstat(fd, &before) != 0 || before.st_ino != entry.st_ino) {
    close(fd);
    return -1;
  }
  EVP_DigestInit_ex(md, EVP_sha256(), NULL);
  unsigned char* const read_start = buffer + kHeadroom;
  size_t tail = 0;
  int found = 0;
  unsigned long long count = 0;
  for (;;) {
    const ssize_t n = read(fd, read_start, kReadBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;
    count += (unsigned long long)n;
    EVP_DigestUpdate(md, read_start, (size_t)n);
    if (!found) {
      const size_t length = tail + (size_t)n;
      unsigned char* const window = read_start - tail;
      hs_scan(rules->database, (const char*)window, (unsigned int)length, 0, scratch, OnMatch, &found);
      tail = length < rules->overlap ? length : rules->overlap;
      memmove(read_start - tail, window + length - tail, tail);
    }
  }
  const int changed = fstat(fd, &after) != 0 || after.st_size != before.st_size ||
                      after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
  close(fd);
  unsigned char digest[32];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(md, digest, &digest_len);
  *bytes += count;
  if (changed) return -1;
  if (bsearch(digest, rules->digests, rules->digest_count, 32, CompareDigests) != NULL) found = 1;
  return found;
}

static void* Worker(void* arg) {
  struct Run* run = arg;
  unsigned char* buffer = malloc(kHeadroom + kReadBytes);
  hs_scratch_t* scratch = NULL;
  if (hs_alloc_scratch(run->rules->database, &scratch) != HS_SUCCESS) Die("scratch");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned long long bytes = 0, detected = 0, failed = 0;
  for (;;) {
    const size_t i = atomic_fetch_add(&run->next, 1);
    if (i >= run->file_count) break;
    const int result = ScanFile(run->rules, run->files[i], buffer, scratch, md, &bytes);
    if (result < 0) ++failed;
    if (result > 0) ++detected;
  }
  atomic_fetch_add(&run->bytes, bytes);
  atomic_fetch_add(&run->detected, detected);
  atomic_fetch_add(&run->failed, failed);
  EVP_MD_CTX_free(md);
  hs_free_scratch(scratch);
  free(buffer);
  return NULL;
}

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  const char *ndb = NULL, *hsb = NULL, *list = NULL;
  int threads = 1, repeat = 1, largest_first = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--largest-first") == 0) {
      largest_first = 1;
      continue;
    }
    if (i + 1 == argc) break;
    const char* value = argv[++i];
    if (strcmp(argv[i - 1], "--ndb") == 0) ndb = value;
    else if (strcmp(argv[i - 1], "--hsb") == 0) hsb = value;
    else if (strcmp(argv[i - 1], "--files") == 0) list = value;
    else if (strcmp(argv[i - 1], "--threads") == 0) threads = atoi(value);
    else if (strcmp(argv[i - 1], "--repeat") == 0) repeat = atoi(value);
  }
  if (ndb == NULL || hsb == NULL || list == NULL || threads < 1) {
    fprintf(stderr, "usage: scan_yardstick --ndb PATTERNS.ndb --hsb DIGESTS.hsb --files LIST --threads N\n");
    return 2;
  }
  struct Rules rules;
  LoadRules(ndb, hsb, &rules);
  size_t file_count = 0;
  char** files = ReadLines(list, &file_count);
  if (largest_first) SortLargestFirst(files, file_count);
  pthread_t* ids = malloc((size_t)threads * sizeof(pthread_t));
  for (int r = 0; r < repeat; ++r) {
    struct Run run = {.rules = &rules, .files = files, .file_count = file_count};
    const double start = Now();
    for (int t = 0; t < threads; ++t) {
      if (pthread_create(&ids[t], NULL, Worker, &run) != 0) Die("thread");
    }
    for (int t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
    const double seconds = Now() - start;
    printf("{\"threads\":%d,\"files\":%zu,\"bytes\":%llu,\"seconds\":%.6f,\"detected\":%llu,\"failed\":%llu}\n",
           threads, file_count, (unsigned long long)run.bytes, seconds, (unsigned long long)run.detected,
           (unsigned long long)run.failed);
    fflush(stdout);
  }
  return 0;
}
