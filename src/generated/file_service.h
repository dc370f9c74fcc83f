/*
 * Wraps one GrpcClient and exposes one method per Master RPC of the file-system service. Each
 * unary method passes the stored client, the method's entry from `methods`, the request and the
 * call options to `call_unary`, naming the response type as the template argument. The result is
 * an `rt::Task` that yields either that typed response or a `grpc::Status`. `list_status` instead
 * goes through `open_server_stream` and yields a `ResponseStream`. The methods share no state
 * beyond `client_` and never change it, so they are all `const` and need no particular call order.
 */
#pragma once

// Stub of the file-system Master's client service.

#include <expected>
#include <vector>

#include "com/vantel/lum/zembrix/grpc/file.pb.h"
#include "generated/grpc_client.h"
#include "generated/methods.h"

namespace zembrix_sdk::generated {

namespace file_pb = ::com::vantel::lum::zembrix::grpc::file;

// FileSystemMasterClientService (Masters).
class FileSystemMasterClientServiceClient {
 public:
  // Takes the GrpcClient by value and moves it in, so a caller can hand over a temporary or a
  // `clone()`.
  explicit FileSystemMasterClientServiceClient(GrpcClient client) : client_(std::move(client)) {}
  // A copy sharing the channel; costs no I/O.
  FileSystemMasterClientServiceClient clone() const {
    return FileSystemMasterClientServiceClient(client_.clone());
  }
  // The reference stays valid only as long as this client object lives.
  const GrpcClient& grpc_client() const { return client_; }

  // The response type given to `call_unary` must match the one that `methods::kCreateFile` answers
  // with. The same pairing holds for every method below. Options default to empty and are moved
  // into the call.
  rt::Task<std::expected<file_pb::CreateFilePResponse, grpc::Status>> create_file(
      const file_pb::CreateFilePRequest& request, rpc::CallOptions options = {}) const {
    return call_unary<file_pb::CreateFilePResponse>(client_, methods::kCreateFile, request,
                                                    std::move(options));
  }
  rt::Task<std::expected<file_pb::CompleteFilePResponse, grpc::Status>> complete_file(
      const file_pb::CompleteFilePRequest& request, rpc::CallOptions options = {}) const {
    return call_unary<file_pb::CompleteFilePResponse>(client_, methods::kCompleteFile, request,
                                                      std::move(options));
  }
  rt::Task<std::expected<file_pb::CommitLocationPResponse, grpc::Status>> commit_location(
      const file_pb::CommitLocationPRequest& request, rpc::CallOptions options = {}) const {
    return call_unary<file_pb::CommitLocationPResponse>(client_, methods::kCommitLocation, request,
                                                        std::move(options));
  }
  rt::Task<std::expected<file_pb::GetStatusPResponse, grpc::Status>> get_status(
      const file_pb::GetStatusPRequest& request, rpc::CallOptions options = {}) const {
    return call_unary<file_pb::GetStatusPResponse>(client_, methods::kGetStatus, request, std::move(options));
  }
  // A server stream: the responses come as the Master sends them.
  rt::Task<std::expected<ResponseStream<file_pb::ListStatusPResponse>, grpc::Status>> list_status(
      const file_pb::ListStatusPRequest& request, rpc::CallOptions options = {}) const {
    // When awaited, the task yields the opened stream or the status that kept it from opening.
    // Responses are then read from the `ResponseStream`.
    return open_server_stream<file_pb::ListStatusPResponse>(client_, methods::kListStatus, request,
                                                            std::move(options));
  }
  rt::Task<std::expected<file_pb::RemoveBlocksPResponse, grpc::Status>> remove_blocks(
      const file_pb::RemoveBlocksPRequest& request, rpc::CallOptions options = {}) const {
    return call_unary<file_pb::RemoveBlocksPResponse>(client_, methods::kRemoveBlocks, request,
                                                      std::move(options));
  }
  rt::Task<std::expected<file_pb::CreateDirectoryPResponse, grpc::Status>> create_directory(
      const file_pb::CreateDirectoryPRequest& request, rpc::CallOptions options = {}) const {
    return call_unary<file_pb::CreateDirectoryPResponse>(client_, methods::kCreateDirectory, request,
                                                         std::move(options));
  }
  rt::Task<std::expected<file_pb::RemovePResponse, grpc::Status>> remove(
      const file_pb::RemovePRequest& request, rpc::CallOptions options = {}) const {
    return call_unary<file_pb::RemovePResponse>(client_, methods::kRemove, request, std::move(options));
  }
  rt::Task<std::expected<file_pb::RenamePResponse, grpc::Status>> rename(
      const file_pb::RenamePRequest& request, rpc::CallOptions options = {}) const {
    return call_unary<file_pb::RenamePResponse>(client_, methods::kRename, request, std::move(options));
  }

 private:
  // The only state. Every call reads it without changing it, which is why all the RPC methods are
  // `const`.
  GrpcClient client_;
};

}  // namespace zembrix_sdk::generated
