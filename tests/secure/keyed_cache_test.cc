// The keyed cache's directory: a store that fails at any step of its replacement keeps
// what was there, and the files of other keys go only once a store succeeded.

#include "secure/keyed_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "support/temp_dir.h"
#include "temporaries.h"

namespace kesto::secure {
namespace {

using kesto::testing::TempDir;
using Op = platform::FaultFileSystem::Op;

// The code every injected failure carries; it is only compared, so one serves every
// platform.
constexpr int kDiskFull = ENOSPC;

constexpr std::string_view kMagic = "kesto-test 1 ";
constexpr std::string_view kSuffix = ".bin";
const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');
const std::string kKeyC(64, 'c');

// A payload read for use in place is the payload Load gives, whatever its length, and
// ends on the boundary that records at its end need; a file that does not check out is

// A payload checked in chunks, read by one thread or several: the payload stored, at every
// length around the chunks' edges (none, shorter than one chunk, exactly one, exactly
// three); and refused, by Load and by LoadInPlace alike, when any one chunk is damaged (its
// first or its last byte), when the file is cut or grown, or when the file's digest is of
// the other kind.
TEST(KeyedCacheTest, APayloadCheckedInChunksIsRefusedWhenAnyChunkIsDamaged) {
  TempDir dir;
  const KeyedCache cache(dir.Join("cache"), kMagic, kSuffix, CacheDigest::kChunks);
  const auto payload_of = [](size_t length) {
    std::string payload(length, '\0');
    uint32_t x = 12345;
    for (char& c : payload) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return payload;
  };
  const size_t threads[] = {1, 2, 8};
  for (const size_t length : {size_t{0}, size_t{1}, kCacheChunkBytes - 1, kCacheChunkBytes,
                              kCacheChunkBytes + 1, 3 * kCacheChunkBytes, 3 * kCacheChunkBytes + 17}) {
    const std::string payload = payload_of(length);
    ASSERT_TRUE(cache.Store(kKeyA, payload).ok());
    for (const size_t n : threads) {
      SCOPED_TRACE(std::to_string(length) + " bytes, " + std::to_string(n) + " threads");
      auto in_place = cache.LoadInPlace(kKeyA, n);
      ASSERT_TRUE(in_place.has_value());
      EXPECT_TRUE(std::string_view(in_place->bytes().data(), in_place->bytes().size()) == payload);
      EXPECT_EQ(cache.Load(kKeyA), payload);
    }
  }

  const std::string payload = payload_of(3 * kCacheChunkBytes + 17);  // four chunks
  struct Case {
    std::string what;
    std::function<void(std::string& file, size_t start)> spoil;  // start: the payload's first byte
  };
  std::vector<Case> cases;
  for (size_t chunk = 0; chunk < 4; ++chunk) {
    const size_t first = chunk * kCacheChunkBytes;
    const size_t last = std::min(payload.size(), first + kCacheChunkBytes) - 1;
    for (const size_t at : {first, last}) {
      cases.push_back({"chunk " + std::to_string(chunk) + ", byte " + std::to_string(at),
                       [at](std::string& file, size_t start) { file[start + at] ^= 0x40; }});
    }
  }
  cases.push_back({"cut by a byte", [](std::string& file, size_t) { file.pop_back(); }});
  cases.push_back(
      {"cut by a chunk", [](std::string& file, size_t) { file.resize(file.size() - kCacheChunkBytes); }});
  cases.push_back(
      {"cut within the first chunk", [](std::string& file, size_t start) { file.resize(start + 100); }});
  cases.push_back({"grown by a byte", [](std::string& file, size_t) { file += 'x'; }});
  cases.push_back({"the digest of the whole payload", [&](std::string& file, size_t) {
                     const KeyedCache whole(dir.Join("whole"), kMagic, kSuffix);
                     ASSERT_TRUE(whole.Store(kKeyA, payload).ok());
                     std::ifstream in(whole.PathFor(kKeyA), std::ios::binary);
                     file.assign(std::istreambuf_iterator<char>(in), {});
                   }});
  for (const Case& c : cases) {
    ASSERT_TRUE(cache.Store(kKeyA, payload).ok());
    std::string file;
    {
      std::ifstream in(cache.PathFor(kKeyA), std::ios::binary);
      file.assign(std::istreambuf_iterator<char>(in), {});
    }
    c.spoil(file, file.find('\n') + 1);
    std::ofstream(cache.PathFor(kKeyA), std::ios::binary | std::ios::trunc) << file;
    for (const size_t n : threads) {
      SCOPED_TRACE(c.what + ", " + std::to_string(n) + " threads");
      EXPECT_FALSE(cache.LoadInPlace(kKeyA, n).has_value());
      EXPECT_EQ(cache.Load(kKeyA), std::nullopt);
    }
  }
}

// refused by both alike.
TEST(KeyedCacheTest, APayloadLoadedInPlaceIsTheOneLoadGivesAndEndsAligned) {
  TempDir dir;
  const KeyedCache cache(dir.Join("cache"), kMagic, kSuffix);
  for (size_t length = 0; length < 40; ++length) {
    SCOPED_TRACE(length);
    std::string payload;
    for (size_t i = 0; i < length; ++i) payload += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(cache.Store(kKeyA, payload).ok());
    auto in_place = cache.LoadInPlace(kKeyA);
    ASSERT_TRUE(in_place.has_value());
    const std::span<char> bytes = in_place->bytes();
    EXPECT_EQ(std::string(bytes.data(), bytes.size()), payload);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes.data() + bytes.size()) % alignof(std::max_align_t), 0u);
  }

  struct Case {
    const char* what;
    std::function<void(const std::string& file)> spoil;
  };
  const auto rewrite = [](const std::string& file, const std::function<void(std::string&)>& change) {
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    change(bytes);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  const std::vector<Case> cases = {
      {"a flipped byte of the payload",
       [&](const std::string& f) { rewrite(f, [](std::string& b) { b.back() ^= 1; }); }},
      {"a flipped byte of the digest",
       [&](const std::string& f) { rewrite(f, [](std::string& b) { b[kMagic.size() + 70] ^= 1; }); }},
      {"truncated",
       [](const std::string& f) { std::filesystem::resize_file(f, std::filesystem::file_size(f) - 1); }},
      {"grown", [&](const std::string& f) { rewrite(f, [](std::string& b) { b += 'x'; }); }},
      {"only the header",
       [&](const std::string& f) { rewrite(f, [](std::string& b) { b.resize(b.find('\n') + 1); }); }},
      {"no line break",
       [&](const std::string& f) { rewrite(f, [](std::string& b) { b.resize(b.find('\n')); }); }},
      {"another magic", [&](const std::string& f) { rewrite(f, [](std::string& b) { b[0] = 'K'; }); }},
      {"another key's file",
       [&](const std::string& f) {
         ASSERT_TRUE(cache.Store(kKeyB, "other payload").ok());
         std::filesystem::rename(cache.PathFor(kKeyB), f);
       }},
      {"empty", [](const std::string& f) { std::ofstream(f, std::ios::binary | std::ios::trunc); }},
      {"a directory",
       [](const std::string& f) {
         std::filesystem::remove(f);
         std::filesystem::create_directory(f);
       }},
      {"over-large", [](const std::string& f) { std::filesystem::resize_file(f, kMaxCacheFileBytes + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.Join("cache"));
    ASSERT_TRUE(cache.Store(kKeyA, std::string(1000, 'p')).ok());
    ASSERT_TRUE(cache.LoadInPlace(kKeyA).has_value());
    c.spoil(cache.PathFor(kKeyA));
    EXPECT_EQ(cache.Load(kKeyA), std::nullopt);
    EXPECT_FALSE(cache.LoadInPlace(kKeyA).has_value());
  }
}

TEST(KeyedCacheTest, AStoreThatFailsPartWayKeepsWhatWasThereAndSaysSo) {
  struct Case {
    const char* name;
    const std::string& key;  // the key stored while the step fails
  };
  for (const Case& c : {Case{"the same key replaced", kKeyA}, Case{"another key stored", kKeyB}}) {
    for (const Op op : {Op::kCreateDirectories, Op::kCreateExclusive, Op::kSetMode, Op::kWrite, Op::kSync,
                        Op::kClose, Op::kRename}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::string(platform::FaultFileSystem::Name(op)));
      TempDir dir;
      const std::string cache_dir = dir.Join("cache");
      ASSERT_TRUE(KeyedCache(cache_dir, kMagic, kSuffix).Store(kKeyA, "old payload").ok());

      platform::FaultFileSystem faults;
      faults.Fail(op, kDiskFull);
      const KeyedCache failing(cache_dir, kMagic, kSuffix, faults);
      const Error err = failing.Store(c.key, "new payload");
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.system_code(), kDiskFull) << err.text();

      const KeyedCache cache(cache_dir, kMagic, kSuffix);
      EXPECT_EQ(cache.Load(kKeyA), "old payload");
      if (&c.key != &kKeyA) {
        EXPECT_EQ(cache.Load(c.key), std::nullopt);
      }
      EXPECT_TRUE(Temporaries(cache_dir).empty());
    }
  }
}

// The files of other keys cost only space: one that cannot be removed, or a directory
// that cannot be listed, leaves the store a success and the rest as it was.
TEST(KeyedCacheTest, OtherKeysThatCannotGoStayWithoutFailingTheStore) {
  struct Case {
    const char* name;
    Op op;
    size_t others_left;  // of the files of kKeyB and kKeyC
  };
  for (const Case& c : {Case{"the listing fails", Op::kList, 2}, Case{"one removal fails", Op::kRemove, 1}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string cache_dir = dir.Join("cache");
    const KeyedCache plain(cache_dir, kMagic, kSuffix);
    ASSERT_TRUE(plain.Store(kKeyB, "b").ok());
    const std::string b_file = plain.PathFor(kKeyB);
    const std::string kept_b = dir.Join("b");
    std::filesystem::copy_file(b_file, kept_b);
    ASSERT_TRUE(plain.Store(kKeyC, "c").ok());  // removes b's file
    std::filesystem::copy_file(kept_b, b_file);
    const std::string foreign = dir.WriteFile("cache/not-a-cache-file.bin", "x");

    platform::FaultFileSystem faults;
    // The first removal is the write's own let-go of its temporary name; the second is
    // the first of the other keys'.
    faults.Fail(c.op, kDiskFull, c.op == Op::kRemove ? 2 : 1);
    const Error err = KeyedCache(cache_dir, kMagic, kSuffix, faults).Store(kKeyA, "a");
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(plain.Load(kKeyA), "a");
    const size_t left = static_cast<size_t>(plain.Load(kKeyB).has_value()) +
                        static_cast<size_t>(plain.Load(kKeyC).has_value());
    EXPECT_EQ(left, c.others_left);
    EXPECT_TRUE(std::filesystem::exists(foreign));

    // The next store clears them.
    ASSERT_TRUE(plain.Store(kKeyA, "a again").ok());
    EXPECT_EQ(plain.Load(kKeyB), std::nullopt);
    EXPECT_EQ(plain.Load(kKeyC), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(foreign));
  }
}

}  // namespace
}  // namespace kesto::secure
