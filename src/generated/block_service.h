#pragma once

// Stubs of the Masters' worker-manager service and of the Workers' block service.

#include <expected>
#include <vector>

#include "com/vantel/lum/zembrix/grpc/block.pb.h"
#include "generated/grpc_client.h"
#include "generated/methods.h"

namespace zembrix_sdk::generated {

namespace block_pb = ::com::vantel::lum::zembrix::grpc::block;

// WorkerManagerMasterClientService (Masters).
class WorkerManagerMasterClientServiceClient {
 public:
  explicit WorkerManagerMasterClientServiceClient(GrpcClient client) : client_(std::move(client)) {}
  // A copy sharing the channel; costs no I/O.
  WorkerManagerMasterClientServiceClient clone() const {
    return WorkerManagerMasterClientServiceClient(client_.clone());
  }
  const GrpcClient& grpc_client() const { return client_; }

  rt::Task<std::expected<block_pb::GetWorkerInfoListPResponse, grpc::Status>> get_worker_info_list(
      const block_pb::GetWorkerInfoListPRequest& request, rpc::CallOptions options = {}) const {
    return call_unary<block_pb::GetWorkerInfoListPResponse>(client_, methods::kGetWorkerInfoList, request,
                                                            std::move(options));
  }

 private:
  GrpcClient client_;
};

// BlockWorker (Workers).
class BlockWorkerClient {
 public:
  explicit BlockWorkerClient(GrpcClient client) : client_(std::move(client)) {}
  // A copy sharing the channel; costs no I/O.
  BlockWorkerClient clone() const { return BlockWorkerClient(client_.clone()); }
  const GrpcClient& grpc_client() const { return client_; }

  // Opens a ReadBlock stream: sends `first_requests`, then waits for the response headers.
  rt::Task<std::expected<BidiStream<block_pb::ReadRequest, block_pb::ReadResponse>, grpc::Status>> read_block(
      std::vector<block_pb::ReadRequest> first_requests, rpc::CallOptions options = {}) const {
    return open_bidi_stream<block_pb::ReadRequest, block_pb::ReadResponse>(
        client_, methods::kReadBlock, first_requests, std::move(options));
  }
  // Opens a WriteBlock stream: sends `first_requests`, then waits for the response headers.
  rt::Task<std::expected<BidiStream<block_pb::WriteRequest, block_pb::WriteResponse>, grpc::Status>>
  write_block(std::vector<block_pb::WriteRequest> first_requests, rpc::CallOptions options = {}) const {
    return open_bidi_stream<block_pb::WriteRequest, block_pb::WriteResponse>(
        client_, methods::kWriteBlock, first_requests, std::move(options));
  }
  rt::Task<std::expected<block_pb::CheckBlocksResponse, grpc::Status>> check_blocks(
      const block_pb::CheckBlocksRequest& request, rpc::CallOptions options = {}) const {
    return call_unary<block_pb::CheckBlocksResponse>(client_, methods::kCheckBlocks, request,
                                                     std::move(options));
  }

 private:
  GrpcClient client_;
};

}  // namespace zembrix_sdk::generated
