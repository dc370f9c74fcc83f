// Byte-exact encodings of the requests the client sends: presence (a present zero is written, an
// absent field is not), tag order, sign extension, unpacked repeated fields and nested lengths.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "com/vantel/lum/zembrix/grpc/block.pb.h"
#include "com/vantel/lum/zembrix/grpc/file.pb.h"
#include "com/vantel/lum/zembrix/grpc/metric.pb.h"
#include "com/vantel/lum/zembrix/grpc/sasl.pb.h"
#include "com/vantel/lum/zembrix/grpc/version.pb.h"

namespace {

namespace block = com::vantel::lum::zembrix::grpc::block;
namespace file = com::vantel::lum::zembrix::grpc::file;
namespace metric = com::vantel::lum::zembrix::grpc::metric;
namespace sasl = com::vantel::lum::zembrix::grpc::sasl;
namespace version = com::vantel::lum::zembrix::grpc::version;

// Same as `raw` in the decode tests: the values 0x80 to 0xff keep their bit patterns through
// `char`.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Prints each byte as two lowercase hex digits and a space. Comparing these strings makes gtest
// show readable bytes on a mismatch.
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
    out.push_back(' ');
  }
  return out;
}

// The ten-byte varint of -1: every 64 bits set.
const std::string kMinusOne = bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});

// `encode` is a callable, so each case's message is built only when the test runs.
struct EncodingCase {
  const char* name;
  std::function<std::string()> encode;
  std::string expected;
};

// `EXPECT` records a failed serialisation but still returns whatever was written.
template <typename M>
std::string encode(const M& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

std::vector<EncodingCase> cases() {
  std::vector<EncodingCase> c;
  c.push_back(
      {"worker list request is empty", [] { return encode(block::GetWorkerInfoListPRequest()); }, ""});
  // key(1, 0) is 0x08. The value 0 follows because the field was set, not left absent.
  c.push_back({"present zero int32 is written",
               [] {
                 file::GetStatusPOptions o;
                 o.set_load_metadata_type(0);
                 return encode(o);
               },
               bytes({0x08, 0x00})});
  c.push_back({"absent fields are not written", [] { return encode(file::GetStatusPOptions()); }, ""});
  c.push_back({"present false bool is written",
               [] {
                 file::RenamePOptions o;
                 o.set_persist(false);
                 return encode(o);
               },
               bytes({0x10, 0x00})});
  // An int64 of -1 is written as its 64-bit two's complement, and a varint of 64 bits takes ten
  // bytes.
  c.push_back({"sync interval -1 takes ten bytes",
               [] {
                 file::MasterCommonPOptions o;
                 o.set_sync_interval_ms(-1);
                 return encode(o);
               },
               bytes({0x08}) + kMinusOne});
  // Field 4 with wire type 0 gives key 0x20. An int32 of -1 is widened to 64 bits before it is
  // written, so it takes the same ten bytes as an int64.
  c.push_back({"negative int32 is sign-extended to ten bytes",
               [] {
                 block::WriteCommandOptions o;
                 o.set_mode(-1);
                 return encode(o);
               },
               bytes({0x20}) + kMinusOne});
  // high 0x4000 is 2^14, which makes two zero groups of seven bits and then 1: 0x80 0x80 0x01. low
  // has only bit 63 set, which makes nine 0x80 bytes and then 0x01.
  c.push_back(
      {"operation id low half is negative",
       [] {
         file::MasterOperationId id;
         id.set_high(0x4000);
         id.set_low(std::numeric_limits<int64_t>::min());
         return encode(id);
       },
       bytes({0x08, 0x80, 0x80, 0x01, 0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})});
  c.push_back({"get status without load type or sync interval sends empty options",
               [] {
                 file::GetStatusPRequest r;
                 r.set_path("/a");
                 // `mutable_options()` marks the empty submessage present. It goes out as key 0x12
                 // with length 0.
                 r.mutable_options();
                 return encode(r);
               },
               bytes({0x0a, 0x02, '/', 'a', 0x12, 0x00})});
  // The mode record is six bytes: three keys, each followed by one value byte. common_options is
  // field 5 (0x2a) with length 0x0b = 11, which is one key byte plus the ten-byte -1.
  c.push_back(
      {"create directory options",
       [] {
         file::CreateDirectoryPOptions o;
         o.set_recursive(false);
         o.set_allow_exists(true);
         auto* mode = o.mutable_mode();
         mode->set_owner_bits(8);
         mode->set_group_bits(6);
         mode->set_other_bits(6);
         o.mutable_common_options()->set_sync_interval_ms(-1);
         return encode(o);
       },
       bytes({0x08, 0x00, 0x10, 0x01, 0x1a, 0x06, 0x08, 0x08, 0x10, 0x06, 0x18, 0x06, 0x2a, 0x0b, 0x08}) +
           kMinusOne});
  c.push_back({"mode bits of zero are written",
               [] {
                 file::ModeBits m;
                 m.set_owner_bits(7);
                 m.set_group_bits(0);
                 m.set_other_bits(0);
                 return encode(m);
               },
               bytes({0x08, 0x07, 0x10, 0x00, 0x18, 0x00})});
  // Each repeated element gets its own key 0x08 rather than one packed run. 300 comes out as 0xac
  // 0x02.
  c.push_back({"check blocks ids are unpacked",
               [] {
                 block::CheckBlocksRequest r;
                 r.add_block_ids(5);
                 r.add_block_ids(300);
                 return encode(r);
               },
               bytes({0x08, 0x05, 0x08, 0xac, 0x02})});
  // The expected bytes are the same as in the case before, which holds because the ids use the
  // same field number and type there.
  c.push_back({"remove blocks shares the check blocks shape",
               [] {
                 file::RemoveBlocksPRequest r;
                 r.add_block_ids(5);
                 r.add_block_ids(300);
                 return encode(r);
               },
               bytes({0x08, 0x05, 0x08, 0xac, 0x02})});
  c.push_back({"commit record replicas are unpacked",
               [] {
                 file::BlockCommitRecord r;
                 r.set_block_id(9);
                 r.add_replicas(1);
                 r.add_replicas(2);
                 return encode(r);
               },
               bytes({0x08, 0x09, 0x20, 0x01, 0x20, 0x02})});
  // Field 6 gives key 0x30. 1048576 is 2^20: the first fourteen bits are zero, which gives 0x80
  // 0x80, and 2^20 >> 14 = 64 gives 0x40.
  c.push_back({"read acknowledgement",
               [] {
                 block::ReadRequest r;
                 r.set_offset_received(1048576);
                 return encode(r);
               },
               bytes({0x30, 0x80, 0x80, 0x40})});
  // Offset 0 is written because it was set. position_short is field 7, so its key is 0x38.
  c.push_back({"first request of a positioned read",
               [] {
                 block::ReadRequest r;
                 r.set_block_id(7);
                 r.set_offset(0);
                 r.set_length(10);
                 r.set_chunk_size(1048576);
                 r.set_position_short(true);
                 return encode(r);
               },
               bytes({0x08, 0x07, 0x10, 0x00, 0x18, 0x0a, 0x20, 0x80, 0x80, 0x40, 0x38, 0x01})});
  c.push_back({"flush command",
               [] {
                 block::WriteRequest r;
                 r.mutable_command()->set_flush(true);
                 return encode(r);
               },
               bytes({0x0a, 0x02, 0x20, 0x01})});
  // An empty chunk that has been made present still goes out as its key 0x12 with length 0.
  c.push_back({"chunk without data keeps its key and length 0",
               [] {
                 block::WriteRequest r;
                 r.mutable_chunk();
                 return encode(r);
               },
               bytes({0x12, 0x00})});
  // The inner Chunk.data field is four bytes (0x0a 0x02 'a' 'b'), so the outer length is 4.
  c.push_back({"data chunk",
               [] {
                 block::WriteRequest r;
                 r.mutable_chunk()->set_data("ab");
                 return encode(r);
               },
               bytes({0x12, 0x04, 0x0a, 0x02, 'a', 'b'})});
  // The outer length 0x1f = 31 adds up as 2 for the type, 11 for block_id -1, 2 for the offset, 4
  // for the UFS options, 10 for space_to_reserve (a key plus nine bytes for 2^63 − 1) and 2 for
  // async_persist, which is field 9, key 0x48.
  c.push_back({"opening command of a UFS stream",
               [] {
                 block::WriteRequest r;
                 auto* cmd = r.mutable_command();
                 cmd->set_request_type(1);
                 cmd->set_block_id(-1);
                 cmd->set_offset(0);
                 cmd->mutable_ufs_stream_options()->set_mount_id(3);
                 cmd->set_space_to_reserve(std::numeric_limits<int64_t>::max());
                 cmd->set_async_persist(false);
                 return encode(r);
               },
               bytes({0x0a, 0x1f, 0x08, 0x01, 0x10}) + kMinusOne +
                   bytes({0x18, 0x00, 0x2a, 0x02, 0x28, 0x03, 0x30, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                          0xff, 0x7f, 0x48, 0x00})});
  c.push_back({"present empty value list",
               [] {
                 block::WriteCommandAttributes a;
                 // Making values_5 present with nothing in it writes field 5 as 0x2a with length
                 // 0.
                 a.mutable_values_5();
                 return encode(a);
               },
               bytes({0x2a, 0x00})});
  c.push_back({"SASL initial message",
               [] {
                 sasl::SaslMessage m;
                 m.set_message_type(0);
                 // The explicit length 4 keeps the zero bytes. A plain C string would end at the
                 // first zero.
                 m.set_message(std::string("\0u\0p", 4));
                 m.set_client_id("0123456789abcdef0123456789abcdef0123");
                 m.set_authentication_scheme(1);
                 m.set_channel_ref("ABCDEFGHIJKL01234567");
                 return encode(m);
               },
               bytes({0x08, 0x00, 0x12, 0x04, 0x00, 'u', 0x00, 'p', 0x1a, 0x24}) +
                   "0123456789abcdef0123456789abcdef0123" + bytes({0x20, 0x01, 0x2a, 0x14}) +
                   "ABCDEFGHIJKL01234567"});
  c.push_back({"SASL answer carries two fields",
               [] {
                 sasl::SaslMessage m;
                 m.set_message_type(0);
                 // An empty message that has been set is still written, as key 0x12 with length 0.
                 m.set_message("");
                 return encode(m);
               },
               bytes({0x08, 0x00, 0x12, 0x00})});
  c.push_back({"service version request",
               [] {
                 version::GetServiceVersionPRequest r;
                 r.set_service_type(7);
                 r.set_allowed_on_standby_masters(false);
                 return encode(r);
               },
               bytes({0x08, 0x07, 0x10, 0x00})});
  // value is a double in field 4 with wire type 1 (0x21), written as eight little-endian bytes,
  // all zero for 0.0. metric_type is field 5 (0x28).
  c.push_back({"zero gauge metric keeps its value and type",
               [] {
                 metric::Metric m;
                 m.set_instance("Client");
                 m.set_source("app");
                 m.set_name("Gauge");
                 m.set_value(0.0);
                 m.set_metric_type(0);
                 return encode(m);
               },
               bytes({0x0a, 0x06}) + "Client" + bytes({0x12, 0x03}) + "app" + bytes({0x1a, 0x05}) + "Gauge" +
                   bytes({0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0x28, 0x00})});
  // The lengths nest as follows: options 0x12 = 18 wraps client_metrics 0x10 = 16, which holds
  // source (3 bytes) and metrics 0x0b = 11. That last is 9 bytes for the double and 2 for the
  // type, with 1.0 ending in its IEEE-754 bytes 0xf0 0x3f.
  c.push_back({"heartbeat nests one client metrics record",
               [] {
                 metric::MetricsHeartbeatPRequest r;
                 auto* cm = r.mutable_options()->add_client_metrics();
                 cm->set_source("a");
                 auto* m = cm->add_metrics();
                 m->set_value(1.0);
                 m->set_metric_type(1);
                 return encode(r);
               },
               bytes({0x0a, 0x12, 0x0a, 0x10, 0x0a, 0x01, 'a',  0x12, 0x0b, 0x21,
                      0,    0,    0,    0,    0,    0,    0xf0, 0x3f, 0x28, 0x01})});
  return c;
}

TEST(EncodingTest, RequestsEncodeByteExact) {
  for (const auto& c : cases()) {
    // Comparing hex text instead of raw strings makes a mismatch show the differing bytes. The
    // case name goes with each failure.
    EXPECT_EQ(hex(c.encode()), hex(c.expected)) << c.name;
  }
}

}  // namespace
