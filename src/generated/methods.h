/*
 * Declares one constexpr Method per called RPC, each built at compile time by a macro, and gathers
 * pointers to them in kAll. Stubs pass these records to the call helpers, which read the path to
 * route the call and carries_channel_id to decide whether the interceptor runs.
 */
#pragma once

// The sixteen methods of the cluster's six services that the client calls, with their paths. All
// but `authenticate` and `getServiceVersion` carry the channel's "channel-id".

#include <array>

#include "generated/grpc_client.h"

namespace zembrix_sdk::generated::methods {

// Adjacent string literals join at compile time, so `package`, `service` and `method` must be
// literals; for kRename the path is
// "/com.vantel.lum.zembrix.grpc.file.FileSystemMasterClientService/Rename", and the service field
// is the same text without the slashes and the method.
#define ZEMBRIX_METHOD(var, package, service, method, channel_id)                  \
  inline constexpr Method var {                                                    \
    "com.vantel.lum.zembrix.grpc." package "." service, method,                    \
        "/com.vantel.lum.zembrix.grpc." package "." service "/" method, channel_id \
  }

ZEMBRIX_METHOD(kCreateFile, "file", "FileSystemMasterClientService", "CreateFile", true);
ZEMBRIX_METHOD(kCompleteFile, "file", "FileSystemMasterClientService", "CompleteFile", true);
ZEMBRIX_METHOD(kCommitLocation, "file", "FileSystemMasterClientService", "CommitLocation", true);
ZEMBRIX_METHOD(kGetStatus, "file", "FileSystemMasterClientService", "GetStatus", true);
ZEMBRIX_METHOD(kListStatus, "file", "FileSystemMasterClientService", "ListStatus", true);
ZEMBRIX_METHOD(kRemoveBlocks, "file", "FileSystemMasterClientService", "RemoveBlocks", true);
ZEMBRIX_METHOD(kCreateDirectory, "file", "FileSystemMasterClientService", "CreateDirectory", true);
ZEMBRIX_METHOD(kRemove, "file", "FileSystemMasterClientService", "Remove", true);
ZEMBRIX_METHOD(kRename, "file", "FileSystemMasterClientService", "Rename", true);
ZEMBRIX_METHOD(kGetWorkerInfoList, "block", "WorkerManagerMasterClientService", "GetWorkerInfoList", true);
ZEMBRIX_METHOD(kReadBlock, "block", "BlockWorker", "ReadBlock", true);
ZEMBRIX_METHOD(kWriteBlock, "block", "BlockWorker", "WriteBlock", true);
ZEMBRIX_METHOD(kCheckBlocks, "block", "BlockWorker", "CheckBlocks", true);
ZEMBRIX_METHOD(kMetricsHeartbeat, "metric", "MetricsMasterClientService", "MetricsHeartbeat", true);
// These two are built with false, so prepare skips the interceptor for them and no channel-id is
// sent.
ZEMBRIX_METHOD(kGetServiceVersion, "version", "ServiceVersionClientService", "getServiceVersion", false);
ZEMBRIX_METHOD(kAuthenticate, "sasl", "SaslAuthenticationService", "authenticate", false);

#undef ZEMBRIX_METHOD

// The array's size is fixed at 16, matching the sixteen records above, which are listed in
// declaration order.
inline constexpr std::array<const Method*, 16> kAll = {
    &kCreateFile,  &kCompleteFile,      &kCommitLocation,    &kGetStatus,
    &kListStatus,  &kRemoveBlocks,      &kCreateDirectory,   &kRemove,
    &kRename,      &kGetWorkerInfoList, &kReadBlock,         &kWriteBlock,
    &kCheckBlocks, &kMetricsHeartbeat,  &kGetServiceVersion, &kAuthenticate};

}  // namespace zembrix_sdk::generated::methods
