#pragma once

// The raw baseline of the block-read benchmarks: gRPC's own synchronous C++ client reading blocks
// from a Worker over the raw ReadBlock method (messages as grpc::ByteBuffer), one stream per
// block, one block after another. Per block it does what the library's one-shot reader does and
// nothing more: the first request (block id, offset 0, length, chunk size), an acknowledgement
// (`offset_received`) after every chunk, each chunk's bytes located in the received slices and
// copied once into the caller's buffer, then WritesDone and Finish after the last chunk.
//
// Give it the library's own channel (`WorkerClient::channel().grpc_channel()`) and the channel id
// of that client, so both sides share the channel settings and the authentication.

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/sync_stream.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/worker.h"
#include "com/vantel/lum/zembrix/grpc/block.pb.h"
#include "rpc/slices.h"

namespace zembrix_sdk::bench {

namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;

// Copies the data of one received ReadResponse (a chunk holding one data field) to `out`, straight
// from the received slices, and returns its size; -1 when the message has another shape.
inline std::int64_t copy_chunk_data(const grpc::ByteBuffer& message, char* out) {
  std::vector<grpc::Slice> slices;
  if (!message.Dump(&slices).ok()) return -1;
  rpc::SliceCursor cur(slices);
  std::uint8_t key = 0;
  std::uint64_t outer = 0, inner = 0;
  if (!cur.byte(key) || key != 0x0a || !cur.varint(outer) || !cur.byte(key) || key != 0x0a ||
      !cur.varint(inner)) {
    return -1;
  }
  return cur.copy(inner, out) ? static_cast<std::int64_t>(inner) : -1;
}

inline grpc::ByteBuffer serialize(const block_pb::ReadRequest& request) {
  grpc::Slice slice(request.SerializeAsString());
  return grpc::ByteBuffer(&slice, 1);
}

// Reads [0, length) of block `block_id` into `out`; true when every byte arrived and the call
// ended OK. `channel_id` (may be empty) goes out as the "channel-id" metadata.
inline bool raw_read_block(grpc::Channel& channel, const std::string& channel_id, std::int64_t block_id,
                           std::int64_t length, std::int64_t chunk_size, char* out) {
  static const std::string path(client::worker::kReadBlockPath);  // RpcMethod keeps the pointer
  static const grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
  grpc::ClientContext ctx;
  if (!channel_id.empty()) ctx.AddMetadata("channel-id", channel_id);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(&channel, method,
                                                                                            &ctx));
  block_pb::ReadRequest first;
  first.set_block_id(block_id);
  first.set_offset(0);
  first.set_length(length);
  first.set_chunk_size(chunk_size);
  stream->Write(serialize(first));
  std::int64_t got = 0;
  grpc::ByteBuffer message;
  while (got < length && stream->Read(&message)) {
    const std::int64_t n = copy_chunk_data(message, out + got);
    message.Clear();
    if (n < 0 || n > length - got) {
      ctx.TryCancel();  // unread responses would hold the Worker, and Finish, back
      break;
    }
    got += n;
    block_pb::ReadRequest ack;
    ack.set_offset_received(got);
    stream->Write(serialize(ack));
  }
  stream->WritesDone();
  const grpc::Status status = stream->Finish();
  return got == length && status.ok();
}

struct RawBlock {
  std::int64_t id = 0;
  std::int64_t length = 0;
};

// Reads `blocks` one after another into consecutive places of `out`; false at the first failure.
inline bool raw_read_blocks(grpc::Channel& channel, const std::string& channel_id,
                            const std::vector<RawBlock>& blocks, std::int64_t chunk_size, char* out) {
  for (const RawBlock& b : blocks) {
    if (!raw_read_block(channel, channel_id, b.id, b.length, chunk_size, out)) return false;
    out += b.length;
  }
  return true;
}

}  // namespace zembrix_sdk::bench
