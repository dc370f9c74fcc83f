#pragma once

// Private helpers of the block reader and writer: the time limit on each wait in which the
// Worker owes a block stream an answer, and the error a passed limit gives.
//
// The limit bounds one wait (the response headers, the next message while data is
// outstanding, room in a request queue the Worker stopped draining, a flush acknowledgement,
// the end of the call after close), never the whole call: a stream whose pace the caller sets
// (a consumer that has not taken its data, a writer with nothing to send) waits for nobody
// and is never failed.

#include <fmt/format.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/worker.h"
#include "error.h"
#include "rt/time.h"

namespace zembrix_sdk::io::detail {

// The channel's request time limit; none (an unbounded span, which `rt::timeout` treats as no
// limit) for channels opened without one, such as those of `connect_simple`.
inline rt::Duration stream_wait_limit(const client::worker::WorkerClient& client) {
  const auto& limit = client.channel().options().request_timeout;
  if (!limit) return rt::Duration::max();
  return rt::saturating_duration_cast<rt::Duration>(*limit);
}

// DEADLINE_EXCEEDED as the stream's failure (`SdkError::Grpc`, status kept), e.g.
// "ReadBlock stalled on block 7: no response headers within 200 ms".
inline SdkError stream_stalled(std::string_view method, int64_t block_id, std::string_view awaited,
                               rt::Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return SdkError::from_status(
      grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                   fmt::format("{} stalled on block {}: {} within {} ms", method, block_id, awaited, ms)));
}

}  // namespace zembrix_sdk::io::detail
