// Response decoding: crafted bodies give exactly the decode-error texts, and well-formed but
// unusual bodies (packed and unpacked ids, merged records, repeated map keys, skipped unknown
// fields) decode to the records the decoding rules describe.

#include "generated/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "com/vantel/lum/zembrix/grpc/block.pb.h"
#include "com/vantel/lum/zembrix/grpc/file.pb.h"
#include "com/vantel/lum/zembrix/grpc/sasl.pb.h"
#include "com/vantel/lum/zembrix/grpc/version.pb.h"

namespace zembrix_sdk::generated {
namespace {

namespace block = com::vantel::lum::zembrix::grpc::block;
namespace file = com::vantel::lum::zembrix::grpc::file;
namespace sasl = com::vantel::lum::zembrix::grpc::sasl;
namespace version = com::vantel::lum::zembrix::grpc::version;

// Writes `v` as a protobuf base-128 varint, low seven bits first, with the high bit set on every
// byte but the last. For example, 300 becomes 0xac 0x02: 300 & 0x7f is 0x2c, 0x2c | 0x80 is 0xac,
// and 300 >> 7 leaves 2. A value of 1 << 35 needs 36 bits and so takes six bytes, and ~0 needs 64
// bits and so takes ten.
std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A field key is the tag shifted left three bits with the wire type in the low three bits. For
// example, key(1, 2) is 0x0a, key(12, 2) is 0x62, key(5, 3) is 0x2b and key(5, 4) is 0x2c.
std::string key(uint32_t tag, int wire_type) { return varint((uint64_t{tag} << 3) | wire_type); }
std::string vfield(uint32_t tag, uint64_t v) { return key(tag, 0) + varint(v); }
// Builds a length-delimited field: key with wire type 2, the payload's byte count as a varint,
// then the payload. Nesting `ld` calls builds nested records whose lengths always match their
// contents, so each test can corrupt just the one spot it means to.
std::string ld(uint32_t tag, const std::string& payload) {
  return key(tag, 2) + varint(payload.size()) + payload;
}
// Values from 0x80 to 0xff pass through `char`, but each byte keeps its bit pattern. This lets a
// test spell out invalid or non-canonical bytes that the helpers above never produce.
std::string raw(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// `depth` nested unknown groups of tag 5 with one varint field in the innermost.
std::string nested_groups(int depth) {
  // Opens `depth` start-group keys (wire type 3) and later closes them with as many end-group keys
  // (wire type 4), all on tag 5. For depth 2 the body is 2b 2b 08 01 2c 2c.
  std::string body;
  for (int i = 0; i < depth; ++i) body += key(5, 3);
  body += vfield(1, 1);
  for (int i = 0; i < depth; ++i) body += key(5, 4);
  return body;
}

// The second byte is not a UTF-8 continuation byte. Any string field that carries these two bytes
// must fail UTF-8 validation, but a bytes field keeps them as they are.
const std::string kBadUtf8 = raw({0xc3, 0x28});
// Every error text starts with this prefix. The cases store only the rest, and the tests put the
// two together.
const std::string kPrefix = "failed to decode Protobuf message: ";

// `type` picks the message descriptor that `check_message` checks `body` against. This lets one
// table cover many response types.
struct ErrorCase {
  const char* name;
  const google::protobuf::Descriptor* type;
  std::string body;
  std::string expected;  // after the common prefix
};

// Most cases decode a GetStatusPResponse, so its descriptor is looked up once here.
const auto* kGetStatus = file::GetStatusPResponse::descriptor();

std::vector<ErrorCase> error_cases() {
  const std::string location_bad_id = ld(1, "");  // worker_id sent length-delimited
  // Puts the bad location under BlockInfo tag 4, then under FileBlockInfo tag 1. The case below
  // then wraps it as FileInfo tag 19 inside GetStatusPResponse tag 1, so the fault lies five
  // records deep.
  const std::string block_info = ld(4, location_bad_id);
  const std::string file_block = ld(1, block_info);
  // Length prefixes far beyond any body, in six and in ten bytes.
  const std::string huge6 = varint(uint64_t{1} << 35);
  const std::string huge10 = varint(~uint64_t{0});
  // A length of 1 spread over six bytes: fits the body, but is not a length protobuf C++ reads.
  const std::string overlong_one = raw({0x81, 0x80, 0x80, 0x80, 0x80, 0x00});
  // In each expected text, the field path runs from the innermost record outwards, as
  // `Message.field:` segments, before the fault. A fault in an unknown top-level field has no path
  // at all. For example, `ld(1, key(19, 2) + huge6 + ...)` fails inside FileInfo tag 19, which is
  // itself inside GetStatusPResponse tag 1.
  return {
      {"six-byte length of a top-level record", kGetStatus, key(1, 2) + huge6 + vfield(1, 1),
       "GetStatusPResponse.file_info: buffer underflow"},
      {"ten-byte length of a top-level record", kGetStatus, key(1, 2) + huge10 + vfield(1, 1),
       "GetStatusPResponse.file_info: buffer underflow"},
      {"six-byte length of a nested record", kGetStatus, ld(1, key(19, 2) + huge6 + vfield(1, 1)),
       "FileInfo.file_block_infos: GetStatusPResponse.file_info: buffer underflow"},
      {"ten-byte length of a nested record", kGetStatus, ld(1, key(19, 2) + huge10 + vfield(1, 1)),
       "FileInfo.file_block_infos: GetStatusPResponse.file_info: buffer underflow"},
      {"ten-byte length of a string", kGetStatus, ld(1, key(2, 2) + huge10 + "ab"),
       "FileInfo.name: GetStatusPResponse.file_info: buffer underflow"},
      {"six-byte length of a packed run", kGetStatus, ld(1, key(12, 2) + huge6 + varint(1)),
       "FileInfo.block_ids: GetStatusPResponse.file_info: buffer underflow"},
      {"six-byte length of a map entry", kGetStatus, ld(1, key(27, 2) + huge6 + ld(1, "k")),
       "FileInfo.xattr: GetStatusPResponse.file_info: buffer underflow"},
      {"ten-byte length of an unknown top-level field", kGetStatus, key(9, 2) + huge10 + "abc",
       "buffer underflow"},
      {"six-byte length of an unknown nested field", kGetStatus, ld(1, key(99, 2) + huge6 + "abc"),
       "GetStatusPResponse.file_info: buffer underflow"},
      {"small length in a non-canonical six bytes", kGetStatus, key(1, 2) + overlong_one + vfield(1, 1),
       "GetStatusPResponse.file_info: invalid varint"},
      {"small string length in a non-canonical six bytes", kGetStatus, ld(1, key(2, 2) + overlong_one + "a"),
       "FileInfo.name: GetStatusPResponse.file_info: invalid varint"},
      {"wrong wire type deep inside the file record", kGetStatus, ld(1, ld(19, file_block)),
       "BlockLocation.worker_id: BlockInfo.locations: FileBlockInfo.block_info: FileInfo.file_block_infos: "
       "GetStatusPResponse.file_info: invalid wire type: LengthDelimited (expected Varint)"},
      {"string that is not UTF-8", kGetStatus, ld(1, ld(2, kBadUtf8)),
       "FileInfo.name: GetStatusPResponse.file_info: invalid string value: data is not UTF-8 encoded"},
      {"nesting budget exhausted by 100 groups", kGetStatus, nested_groups(100), "recursion limit reached"},
      {"stray end group at the top", kGetStatus, key(7, 4), "unexpected end group tag"},
      {"end group of another tag", kGetStatus, key(5, 3) + key(6, 4), "unexpected end group tag"},
      {"group never closed", kGetStatus, key(5, 3) + vfield(1, 1), "invalid varint"},
      {"known field sent as end group", kGetStatus, key(1, 4),
       "GetStatusPResponse.file_info: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"wire type 6", kGetStatus, raw({0x0e}), "invalid wire type value: 6"},
      {"wire type 7 inside a record", kGetStatus, ld(1, raw({0x0f})),
       "GetStatusPResponse.file_info: invalid wire type value: 7"},
      {"tag 0", file::RenamePResponse::descriptor(), raw({0x00, 0x01}), "invalid tag value: 0"},
      {"key above 32 bits", kGetStatus, raw({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid key value: 4294967296"},
      {"truncated varint inside a record", kGetStatus, ld(1, raw({0x08, 0x80})),
       "FileInfo.file_id: GetStatusPResponse.file_info: invalid varint"},
      {"eleven-byte varint", kGetStatus,
       ld(1, raw({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})),
       "FileInfo.file_id: GetStatusPResponse.file_info: invalid varint"},
      {"tenth varint byte above 1", kGetStatus,
       ld(1, raw({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02})),
       "FileInfo.file_id: GetStatusPResponse.file_info: invalid varint"},
      {"empty body of a varint", kGetStatus, raw({0x80}), "invalid varint"},
      {"length beyond the body", kGetStatus, raw({0x0a, 0x05, 0x08}),
       "GetStatusPResponse.file_info: buffer underflow"},
      {"string length beyond the body", kGetStatus, ld(1, raw({0x12, 0x09})),
       "FileInfo.name: GetStatusPResponse.file_info: buffer underflow"},
      {"last field runs past its record", kGetStatus, raw({0x0a, 0x01, 0x08, 0x05}),
       "GetStatusPResponse.file_info: delimited length exceeded"},
      {"unknown field of a record cut short", kGetStatus, ld(1, raw({0xf9, 0x07, 0x00})),
       "GetStatusPResponse.file_info: buffer underflow"},
      {"packed ids running past their run", kGetStatus, ld(1, raw({0x62, 0x01, 0x80, 0x01})),
       "FileInfo.block_ids: GetStatusPResponse.file_info: delimited length exceeded"},
      {"packed ids with a truncated varint", kGetStatus, ld(1, raw({0x62, 0x01, 0x80})),
       "FileInfo.block_ids: GetStatusPResponse.file_info: invalid varint"},
      {"ids sent as eight bytes", kGetStatus, ld(1, key(12, 1) + std::string(8, '\0')),
       "FileInfo.block_ids: GetStatusPResponse.file_info: invalid wire type: SixtyFourBit (expected Varint)"},
      {"xattr key not UTF-8", kGetStatus, ld(1, ld(27, ld(1, kBadUtf8))),
       "FileInfo.xattr: GetStatusPResponse.file_info: invalid string value: data is not UTF-8 encoded"},
      {"xattr value sent as varint", kGetStatus, ld(1, ld(27, vfield(2, 1))),
       "FileInfo.xattr: GetStatusPResponse.file_info: invalid wire type: Varint (expected LengthDelimited)"},
      {"xattr sent as varint", kGetStatus, ld(1, vfield(27, 1)),
       "FileInfo.xattr: GetStatusPResponse.file_info: invalid wire type: Varint (expected LengthDelimited)"},
      {"capability field of the wrong type", kGetStatus, ld(1, ld(28, ld(3, ""))),
       "Capability.key_id: FileInfo.capability: GetStatusPResponse.file_info: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"acl entry type is r#type", kGetStatus, ld(1, ld(24, ld(3, ld(1, "")))),
       "PAclEntry.r#type: PAcl.entries: FileInfo.acl: GetStatusPResponse.file_info: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"address inside a ufs location", kGetStatus, ld(1, ld(19, ld(3, ld(6, ld(1, ld(2, kBadUtf8)))))),
       "LocalityTier.value: TieredIdentity.tiers: WorkerNetAddress.tiered_identity: "
       "FileBlockInfo.ufs_locations: "
       "FileInfo.file_block_infos: GetStatusPResponse.file_info: invalid string value: data is not UTF-8 "
       "encoded"},
      {"create file response names", file::CreateFilePResponse::descriptor(), ld(1, ld(3, kBadUtf8)),
       "FileInfo.path: CreateFilePResponse.file_info: invalid string value: data is not UTF-8 encoded"},
      {"listing response names", file::ListStatusPResponse::descriptor(), ld(1, ld(14, kBadUtf8)),
       "FileInfo.owner: ListStatusPResponse.file_infos: invalid string value: data is not UTF-8 encoded"},
      {"empty response with a malformed body", file::RemovePResponse::descriptor(), ld(3, "ab").substr(0, 3),
       "buffer underflow"},
      {"rate limit sent as varint", block::GetWorkerInfoListPResponse::descriptor(), ld(1, vfield(12, 1)),
       "WorkerInfo.sync_cache_rate_limit: GetWorkerInfoListPResponse.worker_infos: invalid wire type: Varint "
       "(expected SixtyFourBit)"},
      {"rate limit cut short", block::GetWorkerInfoListPResponse::descriptor(), ld(1, key(12, 1) + "abc"),
       "WorkerInfo.sync_cache_rate_limit: GetWorkerInfoListPResponse.worker_infos: buffer underflow"},
      {"worker address host", block::GetWorkerInfoListPResponse::descriptor(), ld(1, ld(2, ld(1, kBadUtf8))),
       "WorkerNetAddress.host: WorkerInfo.address: GetWorkerInfoListPResponse.worker_infos: invalid string "
       "value: data is not UTF-8 encoded"},
      {"timestamp as string", block::GetWorkerInfoListPResponse::descriptor(), ld(2, ""),
       "GetWorkerInfoListPResponse.last_updated_timestamp: invalid wire type: LengthDelimited (expected "
       "Varint)"},
      {"version as string", version::GetServiceVersionPResponse::descriptor(), ld(1, ""),
       "GetServiceVersionPResponse.version: invalid wire type: LengthDelimited (expected Varint)"},
      {"cached bytes key as string", block::CheckBlocksResponse::descriptor(), ld(1, ld(1, "")),
       "CheckBlocksResponse.block_cached_bytes: invalid wire type: LengthDelimited (expected Varint)"},
      {"chunk data of the wrong type", block::ReadResponse::descriptor(), ld(1, vfield(1, 3)),
       "Chunk.data: ReadResponse.chunk: invalid wire type: Varint (expected LengthDelimited)"},
      {"write offset as string", block::WriteResponse::descriptor(), ld(1, ""),
       "WriteResponse.offset: invalid wire type: LengthDelimited (expected Varint)"},
      {"SASL client id not UTF-8", sasl::SaslMessage::descriptor(), ld(3, kBadUtf8),
       "SaslMessage.client_id: invalid string value: data is not UTF-8 encoded"},
      {"SASL channel ref not UTF-8", sasl::SaslMessage::descriptor(), ld(5, kBadUtf8),
       "SaslMessage.channel_ref: invalid string value: data is not UTF-8 encoded"},
      {"surrogate code point is not UTF-8", sasl::SaslMessage::descriptor(), ld(3, raw({0xed, 0xa0, 0x80})),
       "SaslMessage.client_id: invalid string value: data is not UTF-8 encoded"},
      {"overlong encoding is not UTF-8", sasl::SaslMessage::descriptor(), ld(3, raw({0xe0, 0x80, 0xaf})),
       "SaslMessage.client_id: invalid string value: data is not UTF-8 encoded"},
      {"key in a non-canonical six bytes", kGetStatus, raw({0x8a, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}),
       "invalid varint"},
  };
}

// `ASSERT_TRUE` ends the whole loop at the first body that decodes without error, because the text
// comparison after it would dereference an empty optional. The case name goes with each failure so
// the failing row can be found.
TEST(DecodeTest, CraftedBodiesGiveExactErrorTexts) {
  for (const auto& c : error_cases()) {
    auto error = check_message(*c.type, c.body);
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(*error, kPrefix + c.expected) << c.name;
  }
}

// `decode` into a message turns the same fault that `check_message` reports into a `grpc::Status`.
// That status has code INTERNAL and the full prefixed text as its message.
TEST(DecodeTest, DecodeErrorIsInternalAndNamesTheFault) {
  file::GetStatusPResponse response;
  auto status = decode(ld(1, ld(2, kBadUtf8)), response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(
      status.error_message(),
      kPrefix +
          "FileInfo.name: GetStatusPResponse.file_info: invalid string value: data is not UTF-8 encoded");
}

// Uses `EXPECT` rather than `ASSERT`, so the test records a failed decode but still returns the
// message, and the checks after it still run and report.
template <typename M>
M decode_ok(const std::string& body) {
  M out;
  auto status = decode(body, out);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return out;
}

TEST(DecodeTest, NinetyNineNestedGroupsAreSkipped) {
  // Ninety-nine groups stay within the nesting budget that 100 groups use up in the error table.
  // The skipped groups leave the following file_info, whose file_id is 42, to be read normally.
  auto r = decode_ok<file::GetStatusPResponse>(nested_groups(99) + ld(1, vfield(1, 42)));
  EXPECT_EQ(r.file_info().file_id(), 42);
}

TEST(DecodeTest, EmptyBodiesDecodeToAbsentFields) {
  // An empty body leaves every field absent. `ld(1, "")`, by contrast, makes file_info present but
  // with nothing set inside it.
  auto status = decode_ok<file::GetStatusPResponse>("");
  EXPECT_FALSE(status.has_file_info());

  auto info = decode_ok<file::GetStatusPResponse>(ld(1, "")).file_info();
  EXPECT_FALSE(info.has_file_id());
  EXPECT_FALSE(info.has_name());
  EXPECT_TRUE(info.block_ids().empty());
  EXPECT_TRUE(info.xattr().empty());

  auto workers = decode_ok<block::GetWorkerInfoListPResponse>("");
  EXPECT_TRUE(workers.worker_infos().empty());
  EXPECT_FALSE(workers.has_last_updated_timestamp());
}

TEST(DecodeTest, BlockIdsPackedAndUnpackedKeepArrivalOrder) {
  // Tag 12 arrives three ways: unpacked 5, then one packed run holding 6 and 300 (a three-byte
  // payload, since 300 takes two bytes), then unpacked 8. Every value is appended in the order it
  // arrives.
  std::string body = vfield(12, 5) + ld(12, varint(6) + varint(300)) + vfield(12, 8);
  auto info = decode_ok<file::GetStatusPResponse>(ld(1, body)).file_info();
  EXPECT_EQ(std::vector<int64_t>(info.block_ids().begin(), info.block_ids().end()),
            (std::vector<int64_t>{5, 6, 300, 8}));
}

TEST(DecodeTest, Int32KeepsTheLowBitsOfItsVarint) {
  // Field 16 is read as int32, so only the low 32 bits of the varint count. Both the ten-byte
  // all-ones form and the five-byte 4294967295 form come out as -1.
  auto ten_bytes = decode_ok<file::GetStatusPResponse>(ld(1, vfield(16, ~uint64_t{0}))).file_info();
  EXPECT_EQ(ten_bytes.mode(), -1);
  auto five_bytes = decode_ok<file::GetStatusPResponse>(ld(1, vfield(16, 4294967295u))).file_info();
  EXPECT_EQ(five_bytes.mode(), -1);
}

TEST(DecodeTest, UnknownTagsOfABlockLocationAreSkipped) {
  // Tags 1 and 2 are the worker id and address. Tags 3 and 4 are skipped, and skipping them must
  // not disturb the fields before them.
  std::string location = vfield(1, 9) + ld(2, ld(1, "w1")) + vfield(3, 1) + ld(4, "x");
  std::string body = ld(19, ld(1, ld(4, location)));
  auto info = decode_ok<file::GetStatusPResponse>(ld(1, body)).file_info();
  const auto& loc = info.file_block_infos(0).block_info().locations(0);
  EXPECT_EQ(loc.worker_id(), 9);
  EXPECT_EQ(loc.worker_address().host(), "w1");
}

TEST(DecodeTest, RepeatedMapKeyKeepsTheLastValue) {
  // The second entry for "k" replaces the first. The third entry is empty, so it adds an empty key
  // with an empty value, which gives two entries in all.
  std::string body = ld(27, ld(1, "k") + ld(2, "first")) + ld(27, ld(1, "k") + ld(2, "second")) + ld(27, "");
  auto info = decode_ok<file::GetStatusPResponse>(ld(1, body)).file_info();
  EXPECT_EQ(info.xattr().size(), 2u);
  EXPECT_EQ(info.xattr().at("k"), "second");
  EXPECT_EQ(info.xattr().at(""), "");

  // Key 5 appears twice, and its later value 20 wins. Key 6 has no value field, so it maps to 0.
  auto cached = decode_ok<block::CheckBlocksResponse>(
      ld(1, vfield(1, 5) + vfield(2, 10)) + ld(1, vfield(1, 5) + vfield(2, 20)) + ld(1, vfield(1, 6)));
  EXPECT_EQ(cached.block_cached_bytes().at(5), 20);
  EXPECT_EQ(cached.block_cached_bytes().at(6), 0);
}

TEST(DecodeTest, SecondFileInfoMergesIntoTheFirst) {
  std::string first = vfield(1, 1) + ld(2, "a") + ld(19, vfield(2, 0));
  std::string second = vfield(1, 2) + ld(19, vfield(2, 64));
  // Two file_info records merge. The later scalar file_id 2 overwrites 1, the name "a" set only by
  // the first survives, and the repeated file_block_infos are joined, so there are two of them.
  auto info = decode_ok<file::GetStatusPResponse>(ld(1, first) + ld(1, second)).file_info();
  EXPECT_EQ(info.file_id(), 2);
  EXPECT_EQ(info.name(), "a");
  ASSERT_EQ(info.file_block_infos_size(), 2);
  EXPECT_EQ(info.file_block_infos(1).offset(), 64);
}

TEST(DecodeTest, WorkerInfoKeepsPresence) {
  // Field 10 is sent with value 0, and it still counts as present. Fields never sent stay absent.
  auto r =
      decode_ok<block::GetWorkerInfoListPResponse>(ld(1, vfield(1, 3) + ld(2, ld(1, "h")) + vfield(10, 0)));
  ASSERT_EQ(r.worker_infos_size(), 1);
  const auto& w = r.worker_infos(0);
  EXPECT_EQ(w.address().host(), "h");
  EXPECT_TRUE(w.has_virtual_node_num());
  EXPECT_EQ(w.virtual_node_num(), 0);
  EXPECT_FALSE(w.has_alive());
  EXPECT_FALSE(w.has_capacity_bytes());
}

TEST(DecodeTest, SaslMessagesDecodeAnyTypeAndRawPayload) {
  // Type 7 decodes without error, like type 1. Field 2 is not checked for UTF-8, unlike client_id,
  // so the invalid bytes come back unchanged.
  auto success = decode_ok<sasl::SaslMessage>(vfield(1, 1));
  EXPECT_EQ(success.message_type(), 1);
  EXPECT_FALSE(success.has_message());
  EXPECT_FALSE(success.has_client_id());

  auto other = decode_ok<sasl::SaslMessage>(vfield(1, 7) + ld(2, kBadUtf8));
  EXPECT_EQ(other.message_type(), 7);
  EXPECT_EQ(other.message(), kBadUtf8);
}

TEST(DecodeTest, EmptyResponsesSkipEveryField) {
  // Sends one field of each wire type: varint, length-delimited, four-byte (wire type 5, with four
  // bytes after key(3, 5)) and eight-byte (wire type 1). The decode must skip them all and
  // succeed.
  decode_ok<file::RenamePResponse>(vfield(1, 1) + ld(2, "x") + key(3, 5) + "abcd" + key(4, 1) + "abcdefgh");
}

// A ReadResponse of `total` bytes: 10 bytes of keys and four-byte lengths, then the data.
grpc::ByteBuffer read_response_of(std::size_t total) {
  // `total` must be at least 10, or the unsigned subtraction wraps. The two lengths take exactly
  // four bytes each only while n and n + 5 lie from 2^21 to 2^28 − 1. The `EXPECT_EQ` below
  // catches any size that falls outside this.
  const std::size_t n = total - 10;
  // 0x0a is key(1, 2) both for ReadResponse.chunk and for Chunk.data. The outer length n + 5
  // covers the inner key byte, the inner four-byte length and the n data bytes.
  std::string body = raw({0x0a}) + varint(n + 5) + raw({0x0a}) + varint(n) + std::string(n, 'x');
  EXPECT_EQ(body.size(), total);
  // Puts the body into a single slice, so `decode_message` gets a one-slice ByteBuffer.
  grpc::Slice slice(body);
  return grpc::ByteBuffer(&slice, 1);
}

TEST(DecodeTest, ReceivedMessageLimitIsFourMebibytes) {
  block::ReadResponse at_limit;
  // A message of exactly `kMaxReceivedMessageBytes` decodes. All of it except the 10 framing bytes
  // ends up in the chunk data.
  auto ok = decode_message(read_response_of(kMaxReceivedMessageBytes), at_limit);
  EXPECT_TRUE(ok.ok()) << ok.error_message();
  EXPECT_EQ(at_limit.chunk().data().size(), kMaxReceivedMessageBytes - 10);

  block::ReadResponse over;
  // One byte more is refused with OUT_OF_RANGE rather than the INTERNAL code used for malformed
  // bodies.
  auto too_big = decode_message(read_response_of(kMaxReceivedMessageBytes + 1), over);
  EXPECT_EQ(too_big.error_code(), grpc::StatusCode::OUT_OF_RANGE);
}

}  // namespace
}  // namespace zembrix_sdk::generated
