#pragma once

// The raw baseline of file writes: gRPC's own synchronous C++ client writing cache blocks with
// WriteBlock streams, nothing of the SDK on the data path. Each block gets one stream per replica
// Worker (the opening command as the SDK sends it for a cache block, then the chunks, then the end
// of the stream and the Worker's answer); each chunk goes to every replica in turn, as the file
// writer sends a chunk to its sequential replicas. Shared by bench/file_write_bench.cc and the
// file_write_baseline program, against which the Python client's `write_file` is set.

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "com/vantel/lum/zembrix/grpc/block.grpc.pb.h"

namespace zembrix_bench {

namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;

// Writes `length` bytes of `data` (which must hold them) as blocks of `block_size` (the last one
// shorter), block i with id `first_block_id` + i, in chunks of `chunk`, to every stub of
// `replicas`. False when a stream fails.
inline bool raw_write_blocks(const std::vector<block_pb::BlockWorker::Stub*>& replicas, std::string_view data,
                             std::int64_t first_block_id, std::int64_t block_size, std::int64_t chunk) {
  const auto length = static_cast<std::int64_t>(data.size());
  for (std::int64_t off = 0, index = 0; off < length; off += block_size, ++index) {
    const std::int64_t size = std::min(block_size, length - off);
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientReaderWriter<block_pb::WriteRequest, block_pb::WriteResponse>>>
        streams;
    block_pb::WriteRequest open;
    auto* cmd = open.mutable_command();
    cmd->set_request_type(0);
    cmd->set_block_id(first_block_id + index);
    cmd->set_offset(0);
    cmd->set_space_to_reserve(block_size);
    cmd->set_async_persist(false);
    for (auto* stub : replicas) {
      contexts.push_back(std::make_unique<grpc::ClientContext>());
      streams.push_back(stub->WriteBlock(contexts.back().get()));
      if (!streams.back()->Write(open)) return false;
    }
    block_pb::WriteRequest piece;
    for (std::int64_t at = 0; at < size; at += chunk) {
      piece.mutable_chunk()->set_data(data.data() + off + at,
                                      static_cast<std::size_t>(std::min(chunk, size - at)));
      for (auto& stream : streams) {
        if (!stream->Write(piece)) return false;
      }
    }
    for (auto& stream : streams) {
      stream->WritesDone();
      block_pb::WriteResponse answer;
      while (stream->Read(&answer)) {
      }
      if (!stream->Finish().ok()) return false;
    }
  }
  return true;
}

}  // namespace zembrix_bench
