/*
 * Runs the encrypting producer over real temporary files and checks what comes out of its channel.
 * In the round-trip and failure tests a producer thread fills the channel while the test thread
 * drains it; the stopped test closes the receiving side first and needs no thread. Success is
 * judged by decrypting the drained bytes, failure by the same text in the result and in the
 * channel. The remaining tests pin down the retry waits, ETag cleaning, source paths and the
 * upload gate.
 */
#include "import/upload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>

#include "lve1_objects.hpp"
#include "temp_dir.hpp"
#include "util/sha256.hpp"
#include "util/unique_fd.hpp"

namespace lv {
namespace {

// Bytes 0 to 31, the same on each call, so that encryption and decryption can each ask for the key
// afresh.
std::vector<std::uint8_t> test_key() {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

struct Drained {
  std::string bytes;
  std::optional<std::string> error;
  std::size_t pieces = 0;
};

// Goes on receiving after an error piece, until the channel has ended. An error piece counts in
// `pieces` but adds no bytes.
Drained drain(PieceChannel& ch) {
  Drained d;
  while (auto p = ch.receive()) {
    ++d.pieces;
    if (p->error) {
      d.error = p->error;
      continue;
    }
    d.bytes.append(p->bytes.begin(), p->bytes.end());
  }
  return d;
}

std::expected<std::string, ProducerError> produce(const std::filesystem::path& path, std::string_view sha,
                                                  std::uint64_t size, Drained& out,
                                                  std::uint64_t chunk = 1024) {
  PieceChannel ch(kPieceChannelCapacity);
  std::expected<std::string, ProducerError> result;
  // Declared before the thread, so the descriptor is closed only after the thread has been joined,
  // even when draining throws.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::jthread producer(
      [&] { result = encrypt_source_to_channel(fd.get(), test_key(), "obj-9", sha, size, chunk, ch); });
  out = drain(ch);
  // The thread writes `result`; returning it before the join would race with that write.
  producer.join();
  return result;
}

TEST(UploadProducer, StreamsADecryptableObjectAndItsMd5) {
  test::TempDir dir;
  // Nothing at all, exactly one chunk, and two full chunks with 952 bytes left over.
  for (std::size_t size : {0u, 1024u, 3000u}) {
    std::string plain(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 31);
    const auto path = dir.write("f.bin", plain);
    Drained d;
    auto md5 = produce(path, sha256_hex(plain), size, d);
    ASSERT_TRUE(md5) << md5.error().text;
    const auto plan = chunk_plan(1024, size);
    EXPECT_EQ(d.bytes.size(), plan->object_size());
    EXPECT_EQ(d.pieces, 1 + plan->count);  // the header, then one piece per chunk
    // The MD5 covers the encrypted object as received, header included, not the plain text.
    Md5 check;
    check.update(d.bytes);
    EXPECT_EQ(*md5, check.hex_digest());
    const std::span<const std::uint8_t> object(reinterpret_cast<const std::uint8_t*>(d.bytes.data()),
                                               d.bytes.size());
    auto back = test::lve1_decrypt(test_key(), "obj-9", size, object);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(UploadProducer, FailuresBreakTheBody) {
  test::TempDir dir;
  const auto path = dir.write("f.bin", "hello");
  // The values handed to the producer for one run and the error text expected from it; the file
  // itself stays "hello" throughout.
  struct Case {
    std::filesystem::path path;
    std::string sha;
    std::uint64_t size;
    std::uint64_t chunk;
    std::string error;
  };
  const Case cases[] = {
      {path, sha256_hex("hello"), 6, 1024, "changed"},  // length differs from the scan
      {path, sha256_hex("hellO"), 5, 1024, "changed"},  // same length, other bytes
      {path, sha256_hex("hello"), 5, 10, std::string(lve1_error_text(Lve1Error::BadChunk))},
  };
  for (const auto& c : cases) {
    Drained d;
    auto r = produce(c.path, c.sha, c.size, d, c.chunk);
    ASSERT_FALSE(r) << c.error;
    // A real failure must not look like a receiver that went away, which is what `stopped`
    // reports.
    EXPECT_FALSE(r.error().stopped);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(d.error, c.error);  // the body fails with the same text
  }
}

TEST(UploadProducer, EndsStoppedWhenNobodyReceives) {
  test::TempDir dir;
  const std::string plain(20 * 1024, 'p');
  const auto path = dir.write("f.bin", plain);
  PieceChannel ch(kPieceChannelCapacity);
  // Closed before the producer starts, so the call below must return by itself although 20 chunks
  // of data have no reader.
  ch.close_receiver();
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto r = encrypt_source_to_channel(fd.get(), test_key(), "o", sha256_hex(plain), plain.size(), 1024, ch);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().stopped);
  EXPECT_EQ(r.error().text, "stopped");
}

TEST(Upload, BackoffEtagAndSourcePath) {
  FakeClock clock;  // picks the middle of the range
  // Attempts 0 and 1 wait equally long; from there each attempt doubles the wait, 750 ms up to
  // 12000 ms at attempt 5.
  const std::pair<std::uint32_t, long> waits[] = {{0, 750},  {1, 750},  {2, 1500},
                                                  {3, 3000}, {4, 6000}, {5, 12000}};
  for (auto [attempt, ms] : waits) EXPECT_EQ(upload_backoff(attempt, clock).count(), ms) << attempt;

  EXPECT_EQ(clean_etag(std::nullopt), "");
  // Quotes go from both ends, however many there are, while one unacceptable byte empties the
  // whole value.
  EXPECT_EQ(clean_etag("\"ABCDEF\""), "ABCDEF");
  EXPECT_EQ(clean_etag("\"\"x\"\""), "x");
  EXPECT_EQ(clean_etag("a b"), "");  // a space is not visible ASCII
  EXPECT_EQ(clean_etag("a\tb"), "a\tb");
  EXPECT_EQ(clean_etag("caf\xC3\xA9"), "");

  EXPECT_EQ(upload_source_path({StoredOrigin::Kind::File, "/d/a.pes", ""}, "/t"), "/d/a.pes");
  const auto zip = upload_source_path({StoredOrigin::Kind::Zip, "/d/a.zip", "b.zip.d/x.pes"}, "/t");
  // Three steps up from x.pes pass b.zip.d and one more folder before reaching /t, so members are
  // not placed directly below /t.
  EXPECT_EQ(zip.parent_path().parent_path().parent_path(), "/t");
  EXPECT_EQ(zip.filename(), "x.pes");
}

TEST(Upload, GateWidensAfter100SuccessesAndNarrowsOnTheNextOther) {
  UploadGate gate;
  // One success short of the hundred: the limit must still be 8.
  for (int i = 0; i < 99; ++i) gate.record(true);
  EXPECT_EQ(gate.limiter.limit(), 8u);
  gate.record(true);
  EXPECT_EQ(gate.limiter.limit(), 16u);
  for (int i = 0; i < 300; ++i) gate.record(true);
  EXPECT_EQ(gate.limiter.limit(), 16u);  // never past 16
  // A single failure halves the limit at once and clears the streak; the second one shows that 8
  // is not halved again.
  gate.record(false);
  EXPECT_EQ(gate.limiter.limit(), 8u);
  EXPECT_EQ(gate.streak(), 0u);
  gate.record(false);
  EXPECT_EQ(gate.limiter.limit(), 8u);
}

}  // namespace
}  // namespace lv
