// libFuzzer target of the response validator. The first input byte picks the response type, the
// rest is the body. Whatever the body, the validator must neither crash nor read outside it, and
// protobuf C++ must parse every body the validator accepts (a body it refuses after validation
// would reach callers without its proper error text).

#include <google/protobuf/descriptor.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "com/vantel/lum/zembrix/grpc/block.pb.h"
#include "com/vantel/lum/zembrix/grpc/file.pb.h"
#include "com/vantel/lum/zembrix/grpc/metric.pb.h"
#include "com/vantel/lum/zembrix/grpc/sasl.pb.h"
#include "com/vantel/lum/zembrix/grpc/version.pb.h"
#include "generated/decode.h"

namespace {

namespace grpc_ns = com::vantel::lum::zembrix::grpc;

template <typename M>
void run(std::string_view body) {
  M message;
  auto status = zembrix_sdk::generated::decode(body, message);
  const bool accepted = !zembrix_sdk::generated::check_message(*M::descriptor(), body).has_value();
  if (accepted != status.ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 11) {
    case 0:
      run<grpc_ns::file::GetStatusPResponse>(body);
      break;
    case 1:
      run<grpc_ns::file::CreateFilePResponse>(body);
      break;
    case 2:
      run<grpc_ns::file::ListStatusPResponse>(body);
      break;
    case 3:
      run<grpc_ns::file::RenamePResponse>(body);
      break;
    case 4:
      run<grpc_ns::block::GetWorkerInfoListPResponse>(body);
      break;
    case 5:
      run<grpc_ns::block::CheckBlocksResponse>(body);
      break;
    case 6:
      run<grpc_ns::block::ReadResponse>(body);
      break;
    case 7:
      run<grpc_ns::block::WriteResponse>(body);
      break;
    case 8:
      run<grpc_ns::sasl::SaslMessage>(body);
      break;
    case 9:
      run<grpc_ns::version::GetServiceVersionPResponse>(body);
      break;
    default:
      run<grpc_ns::metric::MetricsHeartbeatPResponse>(body);
      break;
  }
  return 0;
}
