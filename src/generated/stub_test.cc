// The service stubs against the test cluster over real gRPC: paths, the channel-id metadata,
// refusal of an invalid id before anything is sent, the received-size limit, missing unary
// messages, decode failures and the ends of response streams.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "cluster/server.h"
#include "generated/block_service.h"
#include "generated/file_service.h"
#include "generated/metric_service.h"
#include "generated/sasl_service.h"
#include "generated/version_service.h"

namespace zembrix_sdk::generated {
namespace {

using namespace std::chrono_literals;
using testing::ClusterServer;
using testing::ScriptedReply;

// Encodes `v` as a base-128 varint, low seven bits first, with the high bit set on every byte but
// the last; for example 4194299, the payload for a 4194304-byte body, spans 22 bits and so takes
// four bytes.
std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A body of exactly `total` bytes (at least 6) that every empty response decodes: one unknown
// bytes field (tag 15) with a four-byte length.
std::string padding_body(std::size_t total) {
  // The tag byte and four length bytes take five, so the payload is `total` minus 5; totals from
  // 2097157 to 268435460 give a four-byte length, which the check below asserts.
  const std::size_t n = total - 5;
  std::string len = varint(n);
  EXPECT_EQ(len.size(), 4u);
  // The exact size lets a test put one body right at the decode limit and the next exactly one
  // byte over it.
  return std::string("\x7a", 1) + len + std::string(n, 'p');
}

// Each test gets its own runtime and test server; run drives one task to completion, so a test's
// calls happen strictly one after another.
class StubTest : public ::testing::Test {
 protected:
  // Each call makes a fresh channel to the test server with a record holding `channel_id`, so
  // every marked method called through it carries that id.
  GrpcClient client(std::string channel_id = "3f1e9a2c-0000-4000-8000-000000000001") {
    return GrpcClient(rpc::Channel::create(server_.address()),
                      std::make_shared<const ChannelRecord>(ChannelRecord{std::move(channel_id)}));
  }

  template <typename T>
  T run(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  rt::Runtime runtime_;
  ClusterServer server_;
};

// Calls one method through its stub and reports the outcome (for streams: of opening the stream
// and reading it to its end).
using StubCall = std::function<rt::Task<grpc::Status>(const GrpcClient&)>;

template <typename Result>
grpc::Status status_of(const Result& r) {
  // Any value counts as OK; only the error branch carries a status.
  return r ? grpc::Status::OK : r.error();
}

template <typename Stream>
rt::Task<grpc::Status> drain(Stream& stream) {
  for (;;) {
    auto next = co_await stream.next();
    if (!next) co_return next.error();
    if (!*next) co_return grpc::Status::OK;
  }
}

template <typename Client, typename Request, typename Method>
StubCall unary(Method method) {
  // Calls the member pointer with a default-built Request and empty options, keeping only the
  // resulting status.
  return [method](const GrpcClient& c) -> rt::Task<grpc::Status> {
    Client client(c);
    co_return status_of(co_await (client.*method)(Request(), {}));
  };
}

template <typename Open>
StubCall stream(Open open) {
  // The status is the opening failure if there is one, otherwise the end reached by draining every
  // response.
  return [open](const GrpcClient& c) -> rt::Task<grpc::Status> {
    auto s = co_await open(c);
    if (!s) co_return s.error();
    co_return co_await drain(*s);
  };
}

struct MethodCall {
  const Method* method;
  StubCall call;
};

// Pairs each of the sixteen methods with a call through its own stub; the three stream methods
// each send one default first request.
std::vector<MethodCall> every_method() {
  using File = FileSystemMasterClientServiceClient;
  using Block = BlockWorkerClient;
  return {
      {&methods::kCreateFile, unary<File, file_pb::CreateFilePRequest>(&File::create_file)},
      {&methods::kCompleteFile, unary<File, file_pb::CompleteFilePRequest>(&File::complete_file)},
      {&methods::kCommitLocation, unary<File, file_pb::CommitLocationPRequest>(&File::commit_location)},
      {&methods::kGetStatus, unary<File, file_pb::GetStatusPRequest>(&File::get_status)},
      {&methods::kListStatus,
       stream([](const GrpcClient& c) { return File(c).list_status(file_pb::ListStatusPRequest()); })},
      {&methods::kRemoveBlocks, unary<File, file_pb::RemoveBlocksPRequest>(&File::remove_blocks)},
      {&methods::kCreateDirectory, unary<File, file_pb::CreateDirectoryPRequest>(&File::create_directory)},
      {&methods::kRemove, unary<File, file_pb::RemovePRequest>(&File::remove)},
      {&methods::kRename, unary<File, file_pb::RenamePRequest>(&File::rename)},
      {&methods::kGetWorkerInfoList,
       unary<WorkerManagerMasterClientServiceClient, block_pb::GetWorkerInfoListPRequest>(
           &WorkerManagerMasterClientServiceClient::get_worker_info_list)},
      {&methods::kReadBlock,
       stream([](const GrpcClient& c) { return Block(c).read_block({block_pb::ReadRequest()}); })},
      {&methods::kWriteBlock,
       stream([](const GrpcClient& c) { return Block(c).write_block({block_pb::WriteRequest()}); })},
      {&methods::kCheckBlocks, unary<Block, block_pb::CheckBlocksRequest>(&Block::check_blocks)},
      {&methods::kMetricsHeartbeat,
       unary<MetricsMasterClientServiceClient, metric_pb::MetricsHeartbeatPRequest>(
           &MetricsMasterClientServiceClient::metrics_heartbeat)},
      {&methods::kGetServiceVersion,
       unary<ServiceVersionClientServiceClient, version_pb::GetServiceVersionPRequest>(
           &ServiceVersionClientServiceClient::get_service_version)},
      {&methods::kAuthenticate, stream([](const GrpcClient& c) {
         // The sasl stub's first message is sent before headers are awaited, so the scripted reply
         // comes back without the test writing more.
         return SaslAuthenticationServiceClient(c).authenticate({sasl_pb::SaslMessage()});
       })},
  };
}

TEST_F(StubTest, EveryMethodUsesItsPathAndCarriesTheChannelIdWhereMarked) {
  auto calls = every_method();
  // The sixteen entries must match methods::kAll, so a method added there without an entry here
  // fails this check.
  ASSERT_EQ(calls.size(), 16u);
  int with_id = 0;
  for (const auto& c : calls) {
    // An empty message answers every method; streams get one and then end.
    server_.script(std::string(c.method->path), ScriptedReply::answer({""}));
    auto status = run(c.call(client()));
    EXPECT_TRUE(status.ok()) << c.method->path << ": " << status.error_message();
    auto recorded = server_.calls(std::string(c.method->path));
    // Exactly one recorded call per path also shows the stubs made no retry.
    ASSERT_EQ(recorded.size(), 1u) << c.method->path;
    auto id = recorded[0].metadata.find("channel-id");
    if (c.method->carries_channel_id) {
      ++with_id;
      ASSERT_NE(id, recorded[0].metadata.end()) << c.method->path;
      EXPECT_EQ(id->second, "3f1e9a2c-0000-4000-8000-000000000001");
    } else {
      EXPECT_EQ(id, recorded[0].metadata.end()) << c.method->path;
    }
  }
  // Fourteen marked methods must each have carried the id; the two unmarked ones are also checked
  // by literal path, pinning the macro's concatenation.
  EXPECT_EQ(with_id, 14);
  EXPECT_EQ(std::string(methods::kGetServiceVersion.path),
            "/com.vantel.lum.zembrix.grpc.version.ServiceVersionClientService/getServiceVersion");
  EXPECT_EQ(std::string(methods::kAuthenticate.path),
            "/com.vantel.lum.zembrix.grpc.sasl.SaslAuthenticationService/authenticate");
}

TEST_F(StubTest, InvalidChannelIdSendsNothing) {
  for (std::string bad :
       {std::string("abc\x01"), std::string("a\nb"), std::string("\x7f"), std::string(1, '\0')}) {
    for (const auto& c : every_method()) {
      server_.script(std::string(c.method->path), ScriptedReply::answer({""}));
      auto status = run(c.call(client(bad)));
      if (c.method->carries_channel_id) {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << c.method->path;
        EXPECT_EQ(status.error_message(), "invalid channel-id") << c.method->path;
      } else {
        // Unmarked methods never run the interceptor, so even a bad id lets them reach the server
        // and succeed.
        EXPECT_TRUE(status.ok()) << c.method->path << ": " << status.error_message();
      }
    }
    server_.clear_scripts();
  }
  // Only the two methods without the id reached the server.
  EXPECT_EQ(server_.calls().size(), 2u * 4u);
  // Four bad ids times the two unmarked methods give the eight calls counted above; here each
  // recorded path is checked.
  for (const auto& call : server_.calls()) {
    EXPECT_TRUE(call.path == methods::kGetServiceVersion.path || call.path == methods::kAuthenticate.path)
        << call.path;
  }
}

TEST(ChannelIdInterceptorTest, AddsTheIdAndAcceptsTab) {
  rpc::CallOptions request;
  // A tab is the one control byte accepted, and it is sent unchanged; 0x1f, just below 0x20, is
  // refused below with no request returned.
  ASSERT_TRUE(channel_id_interceptor(ChannelRecord{"id\twith tab"}, request).ok());
  ASSERT_EQ(request.metadata.size(), 1u);
  EXPECT_EQ(request.metadata[0].first, "channel-id");
  EXPECT_EQ(request.metadata[0].second, "id\twith tab");
  auto refused = intercepted_call({}, ChannelRecord{"\x1f"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_message(), "invalid channel-id");
}

// Checks the exact bytes the server got: an empty request travels as zero bytes, and a message
// with repeated ids travels as its protobuf encoding with nothing added.
TEST_F(StubTest, RequestsTravelAsTheirExactEncoding) {
  server_.script(std::string(methods::kGetWorkerInfoList.path), ScriptedReply::answer({""}));
  server_.script(std::string(methods::kCheckBlocks.path), ScriptedReply::answer({""}));
  auto c = client();
  ASSERT_TRUE(run(WorkerManagerMasterClientServiceClient(c).get_worker_info_list({})));
  block_pb::CheckBlocksRequest check;
  check.add_block_ids(5);
  check.add_block_ids(300);
  ASSERT_TRUE(run(BlockWorkerClient(c).check_blocks(check)));
  EXPECT_EQ(server_.calls(std::string(methods::kGetWorkerInfoList.path))[0].requests,
            std::vector<std::string>{""});
  EXPECT_EQ(server_.calls(std::string(methods::kCheckBlocks.path))[0].requests,
            std::vector<std::string>{std::string("\x08\x05\x08\xac\x02")});
}

// Opens a ReadBlock stream and reads three times: the code of each outcome.
rt::Task<std::vector<grpc::StatusCode>> read_three(GrpcClient c) {
  std::vector<grpc::StatusCode> codes;
  std::vector<block_pb::ReadRequest> first(1);
  auto s = co_await BlockWorkerClient(c).read_block(std::move(first));
  // An open failure returns an empty list, which fails the caller's comparison.
  if (!s) co_return codes;
  for (int i = 0; i < 3; ++i) {
    auto next = co_await s->next();
    // Both a message and a clean end count as OK here; only failures record their own code.
    codes.push_back(next ? grpc::StatusCode::OK : next.error().error_code());
  }
  co_return codes;
}

TEST_F(StubTest, ReceivedMessageLimitIsFourMebibytes) {
  const std::string path(methods::kRename.path);
  auto c = client();
  // A body exactly at the decode limit must decode; one byte more must come back as OUT_OF_RANGE,
  // not RESOURCE_EXHAUSTED.
  server_.script(path, ScriptedReply::answer({padding_body(kMaxReceivedMessageBytes)}));
  auto at_limit = run(FileSystemMasterClientServiceClient(c).rename({}));
  EXPECT_TRUE(at_limit.has_value()) << at_limit.error().error_message();

  server_.script(path, ScriptedReply::answer({padding_body(kMaxReceivedMessageBytes + 1)}));
  auto over = run(FileSystemMasterClientServiceClient(c).rename({}));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().error_code(), grpc::StatusCode::OUT_OF_RANGE) << over.error().error_message();

  // The same limit on a stream; the stream ends there.
  const std::string read(methods::kReadBlock.path);
  // The in-limit message is read, the oversized one ends the stream, and the trailing empty
  // message is never returned: the third read repeats OUT_OF_RANGE.
  server_.script(read, ScriptedReply::answer({padding_body(kMaxReceivedMessageBytes),
                                              padding_body(kMaxReceivedMessageBytes + 1), ""}));
  auto outcome = run(read_three(c));
  EXPECT_EQ(outcome, (std::vector<grpc::StatusCode>{grpc::StatusCode::OK, grpc::StatusCode::OUT_OF_RANGE,
                                                    grpc::StatusCode::OUT_OF_RANGE}));
}

TEST_F(StubTest, UnaryOkWithoutMessageIsMissingResponse) {
  // An OK answer with no message makes unary report INTERNAL instead of decoding an empty
  // response.
  server_.script(std::string(methods::kGetStatus.path), ScriptedReply::answer({}));
  auto r = run(FileSystemMasterClientServiceClient(client()).get_status({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(r.error().error_message(), "Missing response message.");
}

TEST_F(StubTest, UnaryServerStatusAndDecodeFailure) {
  const std::string path(methods::kGetStatus.path);
  // The first call gets the server's NOT_FOUND unchanged; the second gets the scripted bytes,
  // which fail UTF-8 validation, and the decoder's full message text is compared.
  server_.fail_next(path, 1, grpc::StatusCode::NOT_FOUND, "no such path");
  server_.script(path, ScriptedReply::answer({std::string("\x0a\x04\x12\x02\xc3\x28", 6)}));
  FileSystemMasterClientServiceClient stub(client());
  auto failed = run(stub.get_status({}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(failed.error().error_message(), "no such path");
  auto undecodable = run(stub.get_status({}));
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(
      undecodable.error().error_message(),
      "failed to decode Protobuf message: FileInfo.name: GetStatusPResponse.file_info: invalid string value: "
      "data is not UTF-8 encoded");
}

// Reads a listing to its end: the paths of the files received and the end's status.
rt::Task<std::pair<std::vector<std::string>, grpc::Status>> list_all(GrpcClient c) {
  std::vector<std::string> paths;
  auto s = co_await FileSystemMasterClientServiceClient(c).list_status({});
  // An open failure gives no paths and that status.
  if (!s) co_return std::make_pair(paths, s.error());
  for (;;) {
    auto next = co_await s->next();
    if (!next) {
      // Once ended, the stream keeps giving the same end.
      auto again = co_await s->next();
      // A second read after a failure must fail too, with the same code as the first.
      EXPECT_FALSE(again.has_value());
      if (!again) {
        EXPECT_EQ(again.error().error_code(), next.error().error_code());
      }
      co_return std::make_pair(paths, next.error());
    }
    if (!*next) co_return std::make_pair(paths, grpc::Status::OK);
    for (const auto& info : (*next)->file_infos()) paths.push_back(info.path());
  }
}

TEST_F(StubTest, ServerStreamEnds) {
  const std::string path(methods::kListStatus.path);
  file_pb::ListStatusPResponse page;
  page.add_file_infos()->set_path("/a");
  page.add_file_infos()->set_path("/b");
  std::string bytes = page.SerializeAsString();

  // Two pages then UNAVAILABLE: both pages' paths are kept and the server's status and text pass
  // through.
  server_.script(path,
                 ScriptedReply::answer({bytes, bytes}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")));
  auto [paths, status] = run(list_all(client()));
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/a", "/b"}));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "gone");

  // A good page, then one that does not decode: the stream ends there with INTERNAL and the third
  // page is never read.
  server_.script(path, ScriptedReply::answer({bytes, std::string("\x0a\x01\x08", 3), bytes}));
  auto [paths2, undecodable] = run(list_all(client()));
  EXPECT_EQ(paths2, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(undecodable.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(
      undecodable.error_message(),
      "failed to decode Protobuf message: FileInfo.file_id: ListStatusPResponse.file_infos: invalid varint");

  // No messages with OK: whether or not the answer comes trailers-only, the first read reports a
  // clean end with no paths.
  server_.script(path, ScriptedReply::answer({}));
  auto [none, clean] = run(list_all(client()));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(clean.ok()) << clean.error_message();

  // The refusal may surface while opening or on the first read; list_all returns the status in
  // both cases.
  server_.fail_next(path, 1, grpc::StatusCode::PERMISSION_DENIED, "no");
  auto [refused_paths, refused] = run(list_all(client()));
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED);
}

TEST_F(StubTest, ChannelThatCannotConnectGivesUnavailable) {
  std::string address;
  {
    // The server is started and destroyed at once only to obtain an address on which nothing
    // listens.
    ClusterServer gone;
    address = gone.address();
  }
  GrpcClient unreachable(rpc::Channel::create(address),
                         std::make_shared<const ChannelRecord>(ChannelRecord{"id"}));
  auto unary = run(FileSystemMasterClientServiceClient(unreachable).get_status({}));
  ASSERT_FALSE(unary.has_value());
  EXPECT_EQ(unary.error().error_code(), grpc::StatusCode::UNAVAILABLE) << unary.error().error_message();
  // The listing must fail with UNAVAILABLE as well, through opening or reading.
  auto listing = run(list_all(unreachable));
  EXPECT_EQ(listing.second.error_code(), grpc::StatusCode::UNAVAILABLE) << listing.second.error_message();
}

// Reads a block stream: first request, one chunk, an acknowledgement, one chunk, then close.
rt::Task<std::vector<std::string>> read_with_ack(GrpcClient c) {
  std::vector<std::string> data;
  std::vector<block_pb::ReadRequest> first(1);
  first[0].set_block_id(7);
  // The handler below answers the first request with its block id and the acknowledgement with its
  // offset, then ends with OK once close ends the request side, so the last read is a clean end.
  auto s = co_await BlockWorkerClient(c).read_block(std::move(first));
  if (!s) co_return data;
  auto one = co_await s->next();
  // "?" marks a read that failed or ended, so the test's comparison fails visibly.
  data.push_back(one && *one ? (*one)->chunk().data() : "?");
  block_pb::ReadRequest ack;
  ack.set_offset_received(100);
  EXPECT_TRUE(co_await s->send(ack));
  auto two = co_await s->next();
  data.push_back(two && *two ? (*two)->chunk().data() : "?");
  EXPECT_TRUE(co_await s->close());
  auto end = co_await s->next();
  EXPECT_TRUE(end.has_value() && !end->has_value());
  co_return data;
}

TEST_F(StubTest, BidiStreamCarriesRequestsBothWays) {
  // Echoes each request's block id back as a chunk until the client closes its side.
  server_.set_handler(std::string(methods::kReadBlock.path), [](testing::ServerCall& call) {
    // Reading ends when the client closes its side, and the handler then returns OK; a failed
    // write also stops it.
    while (auto request = call.read()) {
      block_pb::ReadRequest r;
      r.ParseFromString(*request);
      block_pb::ReadResponse response;
      // The first request gives 7 + 0 and the acknowledgement 0 + 100, the two chunks the test
      // expects.
      response.mutable_chunk()->set_data(std::to_string(r.block_id() + r.offset_received()));
      if (!call.write(response.SerializeAsString())) break;
    }
    return grpc::Status::OK;
  });
  auto got = run(read_with_ack(client()));
  EXPECT_EQ(got, (std::vector<std::string>{"7", "100"}));
  auto recorded = server_.calls(std::string(methods::kReadBlock.path));
  ASSERT_EQ(recorded.size(), 1u);
  // The server recorded both requests in send order, each as its encoding.
  EXPECT_EQ(recorded[0].requests,
            (std::vector<std::string>{std::string("\x08\x07"), std::string("\x30\x64")}));
}

// Reads one message of a block stream, then either cancels the stream and reads its end, or
// just drops it.
rt::Task<std::pair<std::string, grpc::StatusCode>> read_one_then_stop(GrpcClient c, bool cancel) {
  std::vector<block_pb::ReadRequest> first(1);
  auto s = co_await BlockWorkerClient(c).read_block(std::move(first));
  if (!s) co_return std::make_pair(std::string("open failed"), s.error().error_code());
  auto one = co_await s->next();
  std::string data = one && *one ? (*one)->chunk().data() : "?";
  // Returning here drops the open stream, which must cancel the call when it is destroyed.
  if (!cancel) co_return std::make_pair(data, grpc::StatusCode::OK);  // dropped mid-way
  // After cancel the reads go on until the end, which the test expects to be CANCELLED.
  s->cancel();
  for (;;) {
    auto next = co_await s->next();
    if (!next) co_return std::make_pair(data, next.error().error_code());
    if (!*next) co_return std::make_pair(data, grpc::StatusCode::OK);
  }
}

TEST_F(StubTest, StoppingAStreamMidwayCancelsTheCall) {
  // Both ways of stopping are run; a fresh promise and handler are set on each pass, since a
  // promise can be set only once.
  for (bool cancel : {false, true}) {
    std::promise<bool> server_saw_cancel;
    server_.set_handler(std::string(methods::kReadBlock.path), [&](testing::ServerCall& call) {
      block_pb::ReadResponse response;
      response.mutable_chunk()->set_data("data");
      // Writes until the client goes away; flow control holds the writes once its window is full.
      while (call.write(response.SerializeAsString())) {
      }
      // Runs on the server's thread once writes fail, reporting whether the cancellation arrived
      // within ten seconds.
      server_saw_cancel.set_value(call.wait_cancelled(10s));
      return grpc::Status::OK;
    });
    auto [first, end] = run(read_one_then_stop(client(), cancel));
    EXPECT_EQ(first, "data");
    // Only the explicit cancel reads an end; a dropped stream has none to read.
    if (cancel) {
      EXPECT_EQ(end, grpc::StatusCode::CANCELLED);
    }
    auto saw = server_saw_cancel.get_future();
    // The future must be ready within ten seconds, otherwise the server never saw the client go
    // away.
    ASSERT_EQ(saw.wait_for(10s), std::future_status::ready) << "cancel=" << cancel;
    EXPECT_TRUE(saw.get());
  }
}

}  // namespace
}  // namespace zembrix_sdk::generated
