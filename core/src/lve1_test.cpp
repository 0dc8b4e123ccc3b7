/*
 * Exercises the LVE1 chunk format from its writer and reader down to its nonce, additional data
 * and size arithmetic. Most tests seal bytes made by pattern() under one fixed key, then change
 * the object, its id or its stated length, and check both the error and how many chunks were
 * handed on before it. A fixed nonce base makes exact bytes comparable, while the tests of nonce
 * freshness draw random bases through Lve1Writer::create. Where the shared helpers would hide a
 * detail, the tests drive the writer or reader directly, since a refused call must also leave the
 * right state behind.
 */
#include "lve1.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lve1_objects.hpp"

namespace lv {
namespace {

using Buf = std::vector<std::uint8_t>;

Buf seq(std::size_t n, std::uint8_t first) {
  Buf b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

std::string hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Multiplying by 31 alone repeats after 256 bytes, so all 1024-byte chunks would look the same.
// Adding i / 1024 shifts each chunk by one: byte 0 is 0 and byte 1024 is 1. Chunks handed on in
// the wrong order therefore show up in a comparison.
Buf pattern(std::size_t n) {
  Buf b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 1024);
  return b;
}

const Buf kKey = seq(32, 0x00);
const NonceBase kBase = [] {
  NonceBase b;
  std::iota(b.begin(), b.end(), std::uint8_t{0xa0});
  return b;
}();

// The fixed nonce base makes the result depend on the arguments alone. A failure is recorded and
// yields an empty buffer, because a fatal ASSERT cannot be used in a function that returns a
// value.
Buf encrypt(std::span<const std::uint8_t> plain, std::string_view id = "obj-1", std::uint32_t k = 1024) {
  auto object = test::lve1_encrypt(kKey, k, id, plain, kBase);
  EXPECT_TRUE(object.has_value());
  return object.value_or(Buf{});
}

// What a reader hands on before it ends: the chunks that verified, and the first failure.
struct ReadOutcome {
  Buf plain;
  // Counted apart from the bytes, because a verified chunk may be empty and would leave no trace
  // in `plain`.
  std::uint32_t chunks = 0;
  std::optional<Lve1Error> error;
};

// Plays the whole object in one feed() and calls finish() only if that succeeded, so `error` is
// the first failure. Plain text gathered before a failure is kept, which lets callers check what
// had already been handed on.
ReadOutcome read_all(std::span<const std::uint8_t> object, std::uint64_t size,
                     std::string_view id = "obj-1") {
  ReadOutcome out;
  auto reader = Lve1Reader::create(kKey, id, size);
  if (!reader) {
    out.error = reader.error();
    return out;
  }
  auto fed = reader->feed(object, [&](std::span<const std::uint8_t> p) {
    out.plain.insert(out.plain.end(), p.begin(), p.end());
    ++out.chunks;
    return true;
  });
  if (fed) fed = reader->finish();
  if (!fed) out.error = fed.error();
  return out;
}

TEST(Lve1, KnownAnswerForAnEmptyObject) {
  // No plain bytes still means one chunk, so the object is 21 header bytes plus a bare 16-byte
  // tag, 37 in all. The 00000400 in the header is the chunk size 1024.
  const Buf object = encrypt({});
  EXPECT_EQ(hex(object),
            "4c5645310100000400a0a1a2a3a4a5a6a7a8a9aaab"
            "f607d6b65a04a41ffad6e0a9784b1940");
  const auto read = read_all(object, 0);
  EXPECT_FALSE(read.error);
  // The sink is called once, with an empty span: the lone tag has to verify even when there is no
  // content.
  EXPECT_EQ(read.chunks, 1u);
  EXPECT_TRUE(read.plain.empty());
}

TEST(Lve1, ChunkAadAndNonce) {
  EXPECT_EQ(hex(chunk_aad("obj-1", 0x01020304, true)),
            "4c564531"
            "6f626a2d31"
            "01020304"
            "01");
  // The id has no length prefix or terminator, so an empty one adds nothing and leaves 4 + 4 + 1 =
  // 9 bytes.
  EXPECT_EQ(hex(chunk_aad("", 0, false)),
            "4c564531"
            "00000000"
            "00");
  EXPECT_EQ(chunk_nonce(kBase, 0), kBase);
  // Only the last four bytes change: a8^01 = a9, a9^02 = ab, aa^03 = a9, ab^04 = af. Index 0
  // leaves the base as it is.
  EXPECT_EQ(hex(chunk_nonce(kBase, 0x01020304)),
            "a0a1a2a3a4a5a6a7"
            "a9aba9af");
}

TEST(Lve1, ChunkPlan) {
  struct Case {
    std::uint64_t size;
    std::uint32_t count;
    std::uint32_t last_len;
  };
  // An exact multiple gets no empty chunk at the end: 3072 bytes give three full chunks, while
  // 1025 give two, the last holding 1 byte. That object takes 21 + 1025 + 32 = 1078 bytes.
  for (const Case c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{1024, 1, 1024}, Case{1025, 2, 1},
                       Case{3 * 1024, 3, 1024}, Case{3 * 1024 + 5, 4, 5}}) {
    SCOPED_TRACE(c.size);
    auto plan = chunk_plan(1024, c.size);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->count, c.count);
    EXPECT_EQ(plan->plain_len_of(c.count - 1), c.last_len);
    if (c.count > 1) {
      EXPECT_EQ(plan->plain_len_of(0), 1024u);
    }
    EXPECT_EQ(plan->object_size(), 21 + c.size + 16 * c.count);
  }
  // A count of chunks that does not fit the 32-bit index.
  EXPECT_EQ(chunk_plan(1024, (std::uint64_t{1} << 32) * 1024).error(), Lve1Error::BadChunk);
  // The largest count that is accepted. Its last index is 2^32 - 2, so index + 1 in is_last() does
  // not wrap.
  auto largest = chunk_plan(1024, std::uint64_t{UINT32_MAX} * 1024);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->count, UINT32_MAX);
}

// Every size around the chunk boundary survives a round trip, whatever the split of the bytes.
TEST(Lve1, RoundTripInAnySplit) {
  for (const std::size_t size : {0, 1, 1023, 1024, 1025, 3 * 1024, 3 * 1024 + 5}) {
    const Buf plain = pattern(size);
    const Buf object = encrypt(plain);
    ASSERT_EQ(object.size(), chunk_plan(1024, size)->object_size());
    // 1040 is the length of one full sealed chunk, but the 21-byte header shifts such pieces so
    // that they straddle chunk borders. With 7, the third piece ends exactly where the header
    // does.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1040}, std::size_t{0}}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " piece " << piece);
      auto back = test::lve1_decrypt(kKey, "obj-1", size, object, piece);
      ASSERT_TRUE(back) << lve1_error_text(back.error());
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST(Lve1, WriterEmitsHeaderThenOnePiecePerChunkWithFinalFlagOnLast) {
  const Buf plain = pattern(1025);
  auto w = lve1_writer_with_nonce_base(kKey, 1024, "obj-1", plain.size(), kBase);
  ASSERT_TRUE(w);
  EXPECT_EQ(hex(w->header()), "4c5645310100000400a0a1a2a3a4a5a6a7a8a9aaab");
  EXPECT_EQ(w->next_plain_len(), 1024u);
  Buf c0(plain.begin(), plain.begin() + 1024), c1(plain.begin() + 1024, plain.end());
  ASSERT_TRUE(w->seal(c0));
  EXPECT_EQ(w->next_plain_len(), 1u);
  ASSERT_TRUE(w->seal(c1));
  EXPECT_TRUE(w->finished());
  EXPECT_EQ(c0.size(), 1040u);
  EXPECT_EQ(c1.size(), 17u);

  // Chunk 1 is sealed with index 1 and the final byte set; chunk 0 with the final byte clear.
  const auto open = [&](const Buf& piece, std::uint32_t index, bool final) {
    // Opens a piece with plain OpenSSL calls instead of Lve1Reader, so a mistake shared by writer
    // and reader cannot cancel itself out. No nonce length is set, as GCM defaults to 12 bytes.
    auto aad = chunk_aad("obj-1", index, final);
    auto nonce = chunk_nonce(kBase, index);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    Buf out(piece.size() - 16);
    Buf tag(piece.end() - 16, piece.end());
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nonce.data());
    // A null output buffer marks these bytes as additional data: authenticated, not decrypted.
    // They must go in before any ciphertext.
    EVP_DecryptUpdate(ctx, nullptr, &outl, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(ctx, out.data(), &outl, piece.data(), static_cast<int>(out.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    // The tag is compared here, which is why it has to be set beforehand. Until this returns 1 the
    // bytes in `out` are unverified, so a mismatch returns nullopt instead of them.
    const bool ok = EVP_DecryptFinal_ex(ctx, out.data() + out.size(), &outl) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? std::optional<Buf>(out) : std::nullopt;
  };
  EXPECT_EQ(open(c0, 0, false), Buf(plain.begin(), plain.begin() + 1024));
  EXPECT_EQ(open(c1, 1, true), Buf(plain.begin() + 1024, plain.end()));
  EXPECT_FALSE(open(c1, 1, false));
}

TEST(Lve1, EveryObjectGetsAFreshNonceBase) {
  const Buf plain = pattern(2000);
  auto a = test::lve1_encrypt(kKey, 1024, "obj-1", plain);
  auto b = test::lve1_encrypt(kKey, 1024, "obj-1", plain);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), b->size());
  // The nonce base fills bytes 9 to 20, after the 4-byte tag, the version and the 4-byte chunk
  // size. With key, id and plain text equal, it is the only input that can make the ciphertext and
  // tags below differ.
  EXPECT_FALSE(std::equal(a->begin() + 9, a->begin() + 21, b->begin() + 9));
  EXPECT_FALSE(std::equal(a->begin() + 21, a->begin() + 21 + 1040, b->begin() + 21));
  EXPECT_FALSE(std::equal(a->end() - 16, a->end(), b->end() - 16));
  EXPECT_EQ(*test::lve1_decrypt(kKey, "obj-1", 2000, *b), plain);
}

// Reads the base back out of the public header, at offset 9, because the writer has no accessor
// for it.
NonceBase base_of_a_new_writer() {
  auto w = Lve1Writer::create(kKey, 1024, "obj-1", 10);
  EXPECT_TRUE(w.has_value());
  NonceBase base{};
  std::copy_n(w->header().begin() + 9, base.size(), base.begin());
  return base;
}

TEST(Lve1, NonceBasesNeverRepeatAcrossDrawsThreadsOrAFork) {
  std::set<NonceBase> seen;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(base_of_a_new_writer()).second) << i;
  std::vector<NonceBase> other(100);
  // Joined before `other` is read, so there is no data race. Generator state that began alike in
  // each thread would show up below as a repeated base.
  std::thread([&] {
    for (auto& b : other) b = base_of_a_new_writer();
  }).join();
  for (const auto& b : other) EXPECT_TRUE(seen.insert(b).second);

  // A child made by fork does not hand out the bases its parent goes on to hand out.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The parent has drawn many bases by now, so the child starts with a copy of any generator state
  // held in memory. Both then draw once, and without reseeding the two draws could match.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves through _exit, so it neither runs the remaining tests nor flushes output
    // buffers copied from the parent.
    const NonceBase b = base_of_a_new_writer();
    const bool sent = ::write(fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  const NonceBase parent = base_of_a_new_writer();
  NonceBase from_child{};
  // The parent has closed its own write end, so a child that ends without writing gives a read of
  // 0 instead of blocking forever.
  EXPECT_EQ(::read(fds[0], from_child.data(), from_child.size()), static_cast<ssize_t>(from_child.size()));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // `parent` was never put into `seen`, so it needs its own comparison.
  EXPECT_NE(from_child, parent);
  EXPECT_FALSE(seen.contains(from_child));
}

TEST(Lve1, WriterRefusals) {
  const Buf short_key = seq(31, 0);
  struct Case {
    const char* name;
    std::span<const std::uint8_t> key;
    std::uint64_t chunk;
    std::uint64_t size;
    Lve1Error error;
  };
  // 2^32 + 1024 would become the valid size 1024 if cut to 32 bits, so the range has to be checked
  // on the 64-bit value. The last case breaks both rules and pins which error wins.
  for (const Case& c : {
           Case{"31-byte key", short_key, 1024, 10, Lve1Error::BadKey},
           Case{"chunk size 0", kKey, 0, 10, Lve1Error::BadChunk},
           Case{"chunk size 1023", kKey, 1023, 10, Lve1Error::BadChunk},
           Case{"chunk size above 64 MiB", kKey, 67108865, 10, Lve1Error::BadChunk},
           Case{"chunk size beyond 32 bits", kKey, (std::uint64_t{1} << 32) + 1024, 10, Lve1Error::BadChunk},
           Case{"2^32 chunks", kKey, 1024, (std::uint64_t{1} << 32) * 1024, Lve1Error::BadChunk},
           Case{"bad chunk size before bad key", short_key, 0, 10, Lve1Error::BadChunk},
       }) {
    SCOPED_TRACE(c.name);
    auto w = Lve1Writer::create(c.key, c.chunk, "obj-1", c.size);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), c.error);
  }
  EXPECT_TRUE(Lve1Writer::create(kKey, 67108864, "obj-1", 10));

  auto w = Lve1Writer::create(kKey, 1024, "obj-1", 1500);
  ASSERT_TRUE(w);
  Buf wrong(1000);
  // A refusal must not use up the chunk: the buffer keeps its length, and c0 is still accepted
  // below as chunk 0.
  EXPECT_EQ(w->seal(wrong).error(), Lve1Error::BadChunk);
  EXPECT_EQ(wrong.size(), 1000u);
  Buf c0(1024), c1(476);
  ASSERT_TRUE(w->seal(c0) && w->seal(c1));
  // Its length matches next_plain_len(), which is 0 once finished, so a length check alone would
  // let this through and seal a chunk beyond the plan.
  Buf extra(0);
  EXPECT_EQ(w->seal(extra).error(), Lve1Error::BadChunk);
}

TEST(Lve1, ARestartedWriterMakesAnotherObjectUnderTheSameKeyWithAFreshNonceBase) {
  auto w = Lve1Writer::create(kKey, 1024, "obj-1", 1500);
  ASSERT_TRUE(w);
  // A copy, not a reference: header() refers to the writer's own member, which restart()
  // overwrites.
  const auto first_header = w->header();
  Buf c0(1024), c1(476);
  ASSERT_TRUE(w->seal(c0));  // left unfinished on purpose

  // Another object, of one chunk, sealed in memory the caller keeps: header, plain text, room
  // for the tag.
  const Buf plain = pattern(700);
  ASSERT_TRUE(w->restart("obj-2", plain.size()));
  EXPECT_NE(w->header(), first_header);
  EXPECT_EQ(w->next_plain_len(), 700u);
  Buf object(w->header().begin(), w->header().end());
  object.insert(object.end(), plain.begin(), plain.end());
  object.resize(object.size() + kLve1TagLen);
  // Taken only after the last resize, since growing the vector may move its memory and leave the
  // span dangling. It covers 700 + 16 = 716 bytes.
  const std::span<std::uint8_t> piece = std::span(object).subspan(kLve1HeaderLen);
  EXPECT_EQ(w->seal(piece.first(piece.size() - 1)).error(), Lve1Error::BadChunk);  // no room for the tag
  ASSERT_TRUE(w->seal(piece));
  EXPECT_TRUE(w->finished());
  auto back = test::lve1_decrypt(kKey, "obj-2", plain.size(), object, 0);
  ASSERT_TRUE(back) << lve1_error_text(back.error());
  EXPECT_EQ(*back, plain);
  EXPECT_FALSE(test::lve1_decrypt(kKey, "obj-1", plain.size(), object, 0));  // bound to its own id

  // A restart the plan refuses leaves the writer as it was.
  EXPECT_EQ(w->restart("obj-3", std::uint64_t{1024} << 32).error(), Lve1Error::BadChunk);
  // Resetting the index before checking the new plan would make this false, as the writer would
  // stand at chunk 0 of 1 again.
  EXPECT_TRUE(w->finished());
  EXPECT_EQ(w->next_plain_len(), 0u);
}

// Built by hand so that tags, versions and sizes that parse_header must refuse can be written. The
// loop emits the top byte first: 1024 becomes 00 00 04 00.
Buf with_header(std::string_view tag, std::uint8_t version, std::uint32_t k) {
  Buf h(tag.begin(), tag.end());
  h.push_back(version);
  for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<std::uint8_t>(k >> s));
  h.insert(h.end(), kBase.begin(), kBase.end());
  return h;
}

TEST(Lve1, HeaderChecks) {
  struct Case {
    const char* name;
    Buf header;
    bool ok;
  };
  for (const Case& c : {
           Case{"chunk size 1024", with_header("LVE1", 1, 1024), true},
           Case{"chunk size 64 MiB", with_header("LVE1", 1, 67108864), true},
           Case{"chunk size 1023", with_header("LVE1", 1, 1023), false},
           Case{"chunk size above 64 MiB", with_header("LVE1", 1, 67108865), false},
           Case{"version 2", with_header("LVE1", 2, 1024), false},
           Case{"another tag", with_header("LVE2", 1, 1024), false},
       }) {
    SCOPED_TRACE(c.name);
    auto h = parse_header(c.header);
    EXPECT_EQ(h.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(h.error(), Lve1Error::BadHeader);
      // All 21 bytes are there, so the refusal comes from their content and not from a short
      // header.
      EXPECT_EQ(read_all(c.header, 0).error, Lve1Error::BadHeader);
    }
  }
}

TEST(Lve1, ReaderFailures) {
  const Buf plain = pattern(3 * 1024 + 5);
  const Buf object = encrypt(plain);
  const std::size_t chunk = 1024 + 16;
  const auto changed = [&](auto edit) {
    Buf b = object;
    edit(b);
    return b;
  };
  struct Case {
    const char* name;
    Buf bytes;
    std::string_view id;
    Lve1Error error;
    std::uint32_t verified;  // chunks handed on before the failure
  };
  // The plain text is cut into 1024, 1024, 1024 and 5 bytes, so chunk 0 starts at 21, chunk 1 at
  // 1061 and chunk 2 at 2101. Changing the nonce base alters the nonce of every chunk, so already
  // the first one fails. An extra byte is noticed only after all 4 chunks have verified.
  for (const Case& c : {
           Case{"byte of chunk 0 changed", changed([](Buf& b) { b[21] ^= 1; }), "obj-1",
                Lve1Error::Authentication, 0},
           Case{"tag of chunk 1 changed", changed([&](Buf& b) { b[21 + 2 * chunk - 1] ^= 0x80; }), "obj-1",
                Lve1Error::Authentication, 1},
           Case{"last byte changed", changed([](Buf& b) { b.back() ^= 1; }), "obj-1",
                Lve1Error::Authentication, 3},
           Case{"nonce base changed", changed([](Buf& b) { b[20] ^= 1; }), "obj-1", Lve1Error::Authentication,
                0},
           Case{"chunks 1 and 2 swapped", changed([&](Buf& b) {
                  // Both chunks are full and neither is the last, so only the index, through nonce
                  // and additional data, tells them apart.
                  std::swap_ranges(b.begin() + 21 + chunk, b.begin() + 21 + 2 * chunk,
                                   b.begin() + 21 + 2 * chunk);
                }),
                "obj-1", Lve1Error::Authentication, 1},
           Case{"another object id", object, "obj-2", Lve1Error::Authentication, 0},
           Case{"one byte appended", changed([](Buf& b) { b.push_back(0); }), "obj-1", Lve1Error::BadChunk,
                4},
           Case{"last byte removed", changed([](Buf& b) { b.pop_back(); }), "obj-1", Lve1Error::BadChunk, 3},
           Case{"header only", Buf(object.begin(), object.begin() + 21), "obj-1", Lve1Error::BadChunk, 0},
           Case{"shorter than a header", Buf(object.begin(), object.begin() + 20), "obj-1",
                Lve1Error::BadHeader, 0},
           Case{"nothing at all", Buf{}, "obj-1", Lve1Error::BadHeader, 0},
       }) {
    SCOPED_TRACE(c.name);
    const auto read = read_all(c.bytes, plain.size(), c.id);
    EXPECT_EQ(read.error, c.error);
    EXPECT_EQ(read.chunks, c.verified);
    // Whatever was handed on before the failure must be an unaltered beginning of the plain text.
    EXPECT_TRUE(std::equal(read.plain.begin(), read.plain.end(), plain.begin()));
  }
  // The plain length read with is part of the plan: a wrong one cannot pass.
  EXPECT_EQ(read_all(object, plain.size() - 1).error, Lve1Error::Authentication);
  // One byte too few plans a last chunk of 4 + 16 bytes, so the wrong 16 bytes are taken as the
  // tag. One too many waits for 6 + 16 bytes when only 21 remain, which finish() reports as
  // incomplete.
  EXPECT_EQ(read_all(object, plain.size() + 1).error, Lve1Error::BadChunk);
}

TEST(Lve1, ReaderFailureIsFinalAndKeyIsChecked) {
  EXPECT_EQ(Lve1Reader::create(seq(33, 0), "obj-1", 0).error(), Lve1Error::BadKey);

  Buf object = encrypt(pattern(100));
  object[30] ^= 1;
  auto r = Lve1Reader::create(kKey, "obj-1", 100);
  ASSERT_TRUE(r);
  const auto sink = [](std::span<const std::uint8_t>) { return true; };
  // The changed byte 30 is among these 50, yet feed() succeeds: the tag comes at the end of the
  // 137-byte object, and nothing can be judged before it.
  EXPECT_TRUE(r->feed(std::span(object).first(50), sink));
  EXPECT_EQ(r->feed(std::span(object).subspan(50), sink).error(), Lve1Error::Authentication);
  EXPECT_EQ(r->feed(std::span(object).first(1), sink).error(), Lve1Error::Authentication);
  // The chunk never verified, but the first error is repeated here instead of a new BadChunk.
  EXPECT_EQ(r->finish().error(), Lve1Error::Authentication);
}

TEST(Lve1, SinkCanStopTheReading) {
  const Buf object = encrypt(pattern(3000));
  auto r = Lve1Reader::create(kKey, "obj-1", 3000);
  ASSERT_TRUE(r);
  int calls = 0;
  const auto sink = [&](std::span<const std::uint8_t>) { return ++calls < 2; };
  // 3000 bytes make three chunks. The sink refuses after the second, so the third is not
  // delivered, and stopping this way counts as success, not as an error.
  EXPECT_TRUE(r->feed(object, sink));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(r->feed(object, sink));
  EXPECT_EQ(calls, 2);
}

TEST(Lve1, ErrorTexts) {
  struct Case {
    Lve1Error error;
    const char* text;
  };
  for (const Case& c : {Case{Lve1Error::BadKey, "the data key must be 32 bytes"},
                        Case{Lve1Error::BadHeader, "not a Loomvault encrypted object"},
                        Case{Lve1Error::BadChunk, "a chunk has the wrong size"},
                        Case{Lve1Error::Authentication, "encrypted data failed authentication"}}) {
    EXPECT_EQ(lve1_error_text(c.error), c.text);
    EXPECT_EQ(lve1_error_to_io(c.error).message(), c.text);
  }
}

}  // namespace
}  // namespace lv
