#pragma once

// Decoding of response messages. protobuf C++ only reports that a body does not parse; callers of
// this library are told what is wrong and where, so every response body first passes a
// validator that walks its wire encoding against the message's descriptor. Only a body the
// validator accepts is handed to protobuf for parsing. The validator reads nothing outside the
// body it is given, whatever the body holds.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zembrix_sdk::generated {

// The largest response message accepted, in bytes; one more fails with OUT_OF_RANGE.
inline constexpr std::size_t kMaxReceivedMessageBytes = 4 * 1024 * 1024;

// The prefix of every decode-error text.
inline constexpr std::string_view kDecodeErrorPrefix = "failed to decode Protobuf message: ";

// Checks `body` against the wire shape of `type`. Returns nothing when the body decodes, otherwise
// the error text: the prefix, then "Message.field: " for each known field on the way to the fault,
// innermost first, then the description ("invalid wire type: Varint (expected SixtyFourBit)",
// "buffer underflow", ...).
std::optional<std::string> check_message(const google::protobuf::Descriptor& type, std::string_view body);

// Validates and parses one response body into `out` (which is cleared first). A body that does
// not decode gives INTERNAL with the text of `check_message`; `out` is then unspecified.
grpc::Status decode_message(std::string_view body, google::protobuf::Message& out);

// As above for a received gRPC message, which is first held to `limit` bytes (OUT_OF_RANGE beyond
// it).
grpc::Status decode_message(const grpc::ByteBuffer& body, google::protobuf::Message& out,
                            std::size_t limit = kMaxReceivedMessageBytes);

// Typed convenience over `decode_message`.
template <typename M>
grpc::Status decode(std::string_view body, M& out) {
  return decode_message(body, out);
}

}  // namespace zembrix_sdk::generated
