#include "generated/decode.h"

#include <google/protobuf/io/coded_stream.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace zembrix_sdk::generated {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType : int {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

const char* wire_type_name(int wire_type) {
  static constexpr const char* kNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                           "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  return kNames[wire_type];
}

// A decode failure on its way out: the description and the (message, field) pairs of the known
// fields it passed through, innermost first.
struct Failure {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> path;
};

// Nesting budget of a response body: each level of nested record costs one unit, and skipping an
// unknown field needs at least one left.
constexpr int kNestingBudget = 100;

// The validator proper. Every read is bounded by the end of the whole body; a nested record's
// extent is checked after its last field, as the decoding rules require ("delimited length
// exceeded" rather than a failure inside the field that overran it).
class Checker {
 public:
  explicit Checker(std::string_view body)
      : pos_(reinterpret_cast<const uint8_t*>(body.data())), end_(pos_ + body.size()) {}

  // Fields of a top-level message, up to the end of the body.
  bool check_top(const Descriptor& type) {
    while (pos_ < end_) {
      if (!check_field(type, kNestingBudget)) return false;
    }
    return true;
  }

  Failure& failure() { return failure_; }

 private:
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  bool fail(std::string description) {
    failure_.description = std::move(description);
    return false;
  }

  bool read_varint(uint64_t& value) {
    value = 0;
    for (int count = 0; count < 10; ++count) {
      if (pos_ == end_) return fail("invalid varint");
      const uint8_t byte = *pos_++;
      value |= static_cast<uint64_t>(byte & 0x7f) << (7 * count);
      if (byte < 0x80) {
        // The tenth byte may only carry the 64th bit.
        if (count == 9 && byte > 1) return fail("invalid varint");
        return true;
      }
    }
    return fail("invalid varint");
  }

  // A length prefix, which must not reach past the end of the body. The whole varint (up to ten
  // bytes) is read first so that a length too large for the body is reported as such, however
  // many bytes it takes. A length that fits but is spread over more than five bytes is a
  // non-canonical encoding no encoder produces, and protobuf C++ reads at most five bytes for a
  // length, so it is refused here rather than let through to a parser that would reject it
  // without saying why.
  bool read_length(uint64_t& length) {
    const uint8_t* start = pos_;
    if (!read_varint(length)) return false;
    if (length > remaining()) return fail("buffer underflow");
    if (pos_ - start > 5) return fail("invalid varint");
    return true;
  }

  bool read_key(uint32_t& tag, int& wire_type) {
    const uint8_t* start = pos_;
    uint64_t key = 0;
    if (!read_varint(key)) return false;
    if (key > 0xffffffffULL) return fail("invalid key value: " + std::to_string(key));
    if (pos_ - start > 5) return fail("invalid varint");
    wire_type = static_cast<int>(key & 7);
    if (wire_type > 5) return fail("invalid wire type value: " + std::to_string(wire_type));
    tag = static_cast<uint32_t>(key >> 3);
    if (tag == 0) return fail("invalid tag value: 0");
    return true;
  }

  bool expect_wire_type(int actual, int expected) {
    if (actual == expected) return true;
    return fail(std::string("invalid wire type: ") + wire_type_name(actual) + " (expected " +
                wire_type_name(expected) + ")");
  }

  // Reads a length prefix and returns the extent's end, which lies within the body.
  bool read_extent(const uint8_t*& extent_end) {
    uint64_t length = 0;
    if (!read_length(length)) return false;
    extent_end = pos_ + length;
    return true;
  }

  bool skip_bytes(uint64_t n) {
    if (n > remaining()) return fail("buffer underflow");
    pos_ += n;
    return true;
  }

  // One field of a record of `type`, read with `budget` units of nesting left.
  bool check_field(const Descriptor& type, int budget) {
    uint32_t tag = 0;
    int wire_type = 0;
    if (!read_key(tag, wire_type)) return false;
    const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(tag));
    if (field == nullptr) return skip_field(wire_type, tag, budget);
    if (check_known(*field, wire_type, budget)) return true;
    failure_.path.emplace_back(type.name(), field_name(*field));
    return false;
  }

  // The name a field goes by in error texts; `type` is a reserved word there.
  static std::string_view field_name(const FieldDescriptor& field) {
    if (field.name() == "type") return "r#type";
    return field.name();
  }

  bool check_known(const FieldDescriptor& field, int wire_type, int budget) {
    if (field.is_map()) return check_map_entry(*field.message_type(), wire_type, budget);
    switch (field.type()) {
      case FieldDescriptor::TYPE_MESSAGE:
        if (!expect_wire_type(wire_type, kLengthDelimited)) return false;
        return check_nested(*field.message_type(), budget);
      case FieldDescriptor::TYPE_GROUP:
        // No message of the cluster uses groups.
        return expect_wire_type(wire_type, kLengthDelimited);
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES:
        return check_length_delimited(field, wire_type);
      default:
        break;
    }
    const int expected = scalar_wire_type(field);
    if (field.is_repeated() && wire_type == kLengthDelimited && expected != kLengthDelimited) {
      return check_packed(expected);
    }
    if (!expect_wire_type(wire_type, expected)) return false;
    return skip_scalar(expected);
  }

  static int scalar_wire_type(const FieldDescriptor& field) {
    switch (field.type()) {
      case FieldDescriptor::TYPE_DOUBLE:
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64:
        return kSixtyFourBit;
      case FieldDescriptor::TYPE_FLOAT:
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32:
        return kThirtyTwoBit;
      default:
        return kVarint;
    }
  }

  bool skip_scalar(int wire_type) {
    uint64_t ignored = 0;
    switch (wire_type) {
      case kVarint:
        return read_varint(ignored);
      case kSixtyFourBit:
        return skip_bytes(8);
      default:
        return skip_bytes(4);
    }
  }

  bool check_length_delimited(const FieldDescriptor& field, int wire_type) {
    if (!expect_wire_type(wire_type, kLengthDelimited)) return false;
    uint64_t length = 0;
    if (!read_length(length)) return false;
    const uint8_t* data = pos_;
    pos_ += length;
    if (field.type() == FieldDescriptor::TYPE_STRING && !is_utf8(data, length)) {
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    return true;
  }

  // A packed run of a repeated scalar: values until exactly the run's length is consumed.
  bool check_packed(int element_wire_type) {
    const uint8_t* extent_end = nullptr;
    if (!read_extent(extent_end)) return false;
    while (pos_ < extent_end) {
      if (!skip_scalar(element_wire_type)) return false;
    }
    if (pos_ != extent_end) return fail("delimited length exceeded");
    return true;
  }

  bool check_nested(const Descriptor& type, int budget) {
    if (budget <= 0) return fail("recursion limit reached");
    const uint8_t* extent_end = nullptr;
    if (!read_extent(extent_end)) return false;
    while (pos_ < extent_end) {
      if (!check_field(type, budget - 1)) return false;
    }
    if (pos_ != extent_end) return fail("delimited length exceeded");
    return true;
  }

  // A map entry: key at tag 1, value at tag 2, anything else skipped. A fault inside it is
  // reported against the map field alone, so the entry adds no pair of its own.
  bool check_map_entry(const Descriptor& entry, int wire_type, int budget) {
    if (!expect_wire_type(wire_type, kLengthDelimited)) return false;
    if (budget <= 0) return fail("recursion limit reached");
    const uint8_t* extent_end = nullptr;
    if (!read_extent(extent_end)) return false;
    while (pos_ < extent_end) {
      uint32_t tag = 0;
      int inner_wire_type = 0;
      if (!read_key(tag, inner_wire_type)) return false;
      const FieldDescriptor* field =
          tag == 1 || tag == 2 ? entry.FindFieldByNumber(static_cast<int>(tag)) : nullptr;
      const bool ok = field != nullptr ? check_known(*field, inner_wire_type, budget - 1)
                                       : skip_field(inner_wire_type, tag, budget - 1);
      if (!ok) return false;
    }
    if (pos_ != extent_end) return fail("delimited length exceeded");
    return true;
  }

  // An unknown field, skipped by its wire type. Groups are skipped field by field up to the
  // matching end-group key, each level costing one unit of the budget.
  bool skip_field(int wire_type, uint32_t tag, int budget) {
    if (budget <= 0) return fail("recursion limit reached");
    switch (wire_type) {
      case kVarint: {
        uint64_t ignored = 0;
        return read_varint(ignored);
      }
      case kSixtyFourBit:
        return skip_bytes(8);
      case kThirtyTwoBit:
        return skip_bytes(4);
      case kLengthDelimited: {
        uint64_t length = 0;
        if (!read_length(length)) return false;
        pos_ += length;
        return true;
      }
      case kStartGroup:
        for (;;) {
          uint32_t inner_tag = 0;
          int inner_wire_type = 0;
          if (!read_key(inner_tag, inner_wire_type)) return false;
          if (inner_wire_type == kEndGroup) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            return true;
          }
          if (!skip_field(inner_wire_type, inner_tag, budget - 1)) return false;
        }
      default:
        return fail("unexpected end group tag");
    }
  }

  // Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
  static bool is_utf8(const uint8_t* p, std::size_t n) {
    const uint8_t* end = p + n;
    while (p < end) {
      const uint8_t c = *p;
      if (c < 0x80) {
        ++p;
        continue;
      }
      std::size_t len = 0;
      uint8_t lo = 0x80, hi = 0xbf;
      if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
      } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
      } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
      } else {
        return false;
      }
      if (static_cast<std::size_t>(end - p) < len) return false;
      if (p[1] < lo || p[1] > hi) return false;
      for (std::size_t i = 2; i < len; ++i) {
        if (p[i] < 0x80 || p[i] > 0xbf) return false;
      }
      p += len;
    }
    return true;
  }

  const uint8_t* pos_;
  const uint8_t* end_;
  Failure failure_;
};

}  // namespace

std::optional<std::string> check_message(const Descriptor& type, std::string_view body) {
  Checker checker(body);
  if (checker.check_top(type)) return std::nullopt;
  const Failure& failure = checker.failure();
  std::string text(kDecodeErrorPrefix);
  for (const auto& [message, field] : failure.path) {
    text.append(message).append(".").append(field).append(": ");
  }
  text.append(failure.description);
  return text;
}

grpc::Status decode_message(std::string_view body, google::protobuf::Message& out) {
  if (auto error = check_message(*out.GetDescriptor(), body)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, std::move(*error));
  }
  out.Clear();
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(body.data()),
                                               static_cast<int>(body.size()));
  // The validator has already bounded the nesting; protobuf's own limit must not refuse what it
  // accepted.
  input.SetRecursionLimit(4 * kNestingBudget);
  if (!out.MergeFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    // Not expected: the validator refuses everything protobuf C++ refuses.
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        std::string(kDecodeErrorPrefix) + out.GetDescriptor()->name() + " does not parse");
  }
  return grpc::Status::OK;
}

grpc::Status decode_message(const grpc::ByteBuffer& body, google::protobuf::Message& out, std::size_t limit) {
  const std::size_t length = body.Length();
  if (length > limit) {
    return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "Received message larger than max (" +
                                                            std::to_string(length) + " vs. " +
                                                            std::to_string(limit) + ")");
  }
  if (length == 0) return decode_message(std::string_view(), out);
  grpc::Slice slice;
  if (!body.DumpToSingleSlice(&slice).ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "failed to read the response message");
  }
  return decode_message(std::string_view(reinterpret_cast<const char*>(slice.begin()), slice.size()), out);
}

}  // namespace zembrix_sdk::generated
