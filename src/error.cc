/*
 * Maps gRPC statuses and transport failures onto SdkError values, and renders errors and user text
 * as display strings. Wire codes become StatusCode through status_code_from_int and are described
 * through a table indexed by code. from_status picks a specific kind from the code (and, for
 * FAILED_PRECONDITION, from the message) or falls back to Grpc, which keeps the status as payload.
 * SdkError::to_string joins the kind's prefix from kKinds, the message and, for Grpc and Transport
 * payloads, a rendering of that payload. append_escaped is the shared quoting routine behind both
 * quote_escaped and RpcStatus::to_string.
 */
#include "error.h"

#include <grpcpp/support/status.h>

#include <array>
#include <ostream>

#include "utf8_internal.h"

namespace zembrix_sdk {

namespace {

// Indexed by the wire number 0..16, so entry order must follow the StatusCode values exactly.
constexpr std::array<std::string_view, 17> kCodeDescriptions = {
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

struct KindInfo {
  std::string_view name;
  std::string_view prefix;
};

// Indexed by the ordinal of SdkError::Kind, so the rows must stay in the enum's declaration order;
// a reordering would silently give one kind another kind's prefix and name.
constexpr std::array<KindInfo, SdkError::kKindCount> kKinds = {{
    {"Grpc", "gRPC error"},
    {"Transport", "gRPC transport error"},
    {"NotFound", "not found"},
    {"AlreadyExists", "already exists"},
    {"PermissionDenied", "permission denied"},
    {"InvalidArgument", "invalid argument"},
    {"MissingField", "missing field in response"},
    {"BlockIo", "block IO error"},
    {"NoWorkerAvailable", "no worker available"},
    {"ResourceExhausted", "resource exhausted"},
    {"MasterUnavailable", "master unavailable"},
    {"Config", "config error"},
    {"Internal", "internal error"},
    {"FileIncomplete", "file is incomplete"},
    {"DirectoryNotEmpty", "directory is not empty"},
    {"IsADirectory", "path is a directory"},
    {"InvalidPath", "invalid path"},
    {"AuthenticationFailed", "authentication failed"},
}};

// Separates the message from the payload rendering in SdkError::to_string.
constexpr std::string_view kEmDashSeparator = " \u2014 ";

// Characters that take no visible place of their own in a rendered text: separators other than
// the ASCII space, format characters (zero-width and bidirectional marks, the byte order mark,
// soft hyphen, tags), private-use characters and noncharacters. Control characters are handled
// by the caller.
bool is_invisible(char32_t cp) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE and U+xFFFF of every plane
  for (const auto& r : kRanges) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

// Writes `text` between double quotes with the escapes of `quote_escaped`; with
// `escape_invisible`, the characters of `is_invisible` are written as \u{hex} as well.
void append_escaped(std::string& out, std::string_view text, bool escape_invisible = false) {
  // The output stays inside the quotes even for an empty text, which yields "".
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    auto [len, cp] = utf8_internal::decode_at(text, i);
    // A zero length from decode_at marks a byte that starts no valid sequence; only that one byte
    // is consumed, so decoding resumes at the next byte. For example, a lone 0xFF is written as
    // \x{ff}.
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (escape_invisible && is_invisible(cp))) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          // Copies the original bytes of the sequence rather than re-encoding cp.
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace

StatusCode status_code_from_int(int code) {
  // Any number outside 0..16 maps to Unknown, so a later status_code_description lookup stays
  // within the 17 table entries.
  if (code < 0 || code > 16) return StatusCode::Unknown;
  return static_cast<StatusCode>(code);
}

std::string_view status_code_description(StatusCode code) {
  auto i = static_cast<int>(code);
  // Guards the table index for values cast into StatusCode from outside the enum range.
  if (i < 0 || i > 16) i = static_cast<int>(StatusCode::Unknown);
  return kCodeDescriptions[i];
}

RpcStatus RpcStatus::from_grpc(const ::grpc::Status& status) {
  // The peer's message is arbitrary bytes; the error's message is UTF-8 text, so every byte that
  // does not belong to a valid sequence becomes U+FFFD.
  std::string message = utf8_internal::to_valid_utf8(status.error_message());
  // source is always left empty here.
  return RpcStatus{status_code_from_int(static_cast<int>(status.error_code())), std::move(message),
                   std::nullopt};
}

std::string RpcStatus::to_string() const {
  std::string out = fmt::format("code: '{}'", status_code_description(code));
  if (!message.empty()) {
    out += ", message: ";
    append_escaped(out, message, /*escape_invisible=*/true);
  }
  if (source) {
    out += ", source: ";
    out += *source;
  }
  return out;
}

std::string_view TransportError::description() const {
  switch (kind) {
    case Kind::Connection:
      return "transport error";
    case Kind::InvalidUri:
      return "invalid URI";
    case Kind::InvalidUserAgent:
      return "user agent is not a valid header value";
  }
  // Reached only for a Kind value outside the three enumerators.
  return "transport error";
}

SdkError::SdkError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {
  // Grpc and Transport get a default payload, so status() and transport_error() are never null for
  // those kinds; Grpc reports code Unknown.
  if (kind == Kind::Grpc) {
    payload_ = RpcStatus{StatusCode::Unknown, {}, std::nullopt};
  } else if (kind == Kind::Transport) {
    payload_ = TransportError{};
  } else if (kind == Kind::Internal) {
    payload_ = InternalSource{};
  }
}

SdkError::SdkError(Kind kind, std::string message,
                   std::variant<std::monostate, RpcStatus, TransportError, InternalSource> payload)
    : kind_(kind), message_(std::move(message)), payload_(std::move(payload)) {}

// The payload is InternalSource even when source is nullopt; source() then returns null.
SdkError SdkError::internal(std::string m, std::optional<std::string> source) {
  return SdkError(Kind::Internal, std::move(m), InternalSource{std::move(source)});
}

SdkError SdkError::grpc(std::string message, RpcStatus status) {
  return SdkError(Kind::Grpc, std::move(message), std::move(status));
}

SdkError SdkError::from_status(RpcStatus status) {
  std::optional<Kind> kind;
  // The mapped kinds keep only the message and drop the status, so grpc_code() is empty for them;
  // a NOT_FOUND status gives NotFound with no code.
  switch (status.code) {
    case StatusCode::InvalidArgument:
      kind = Kind::InvalidArgument;
      break;
    case StatusCode::NotFound:
      kind = Kind::NotFound;
      break;
    case StatusCode::AlreadyExists:
      kind = Kind::AlreadyExists;
      break;
    case StatusCode::PermissionDenied:
      kind = Kind::PermissionDenied;
      break;
    case StatusCode::Unauthenticated:
      kind = Kind::AuthenticationFailed;
      break;
    case StatusCode::FailedPrecondition: {
      // First match in this order decides; "Is a directory" is matched with its capital I only.
      const std::string& m = status.message;
      if (m.find("is not empty") != std::string::npos) {
        kind = Kind::DirectoryNotEmpty;
      } else if (m.find("is incomplete") != std::string::npos) {
        kind = Kind::FileIncomplete;
      } else if (m.find("Is a directory") != std::string::npos) {
        kind = Kind::IsADirectory;
      }
      break;
    }
    default:
      break;
  }
  if (kind) return SdkError(*kind, std::move(status.message));
  // UNAVAILABLE with message "down" gives "[The service is currently unavailable] down".
  // FAILED_PRECONDITION with no matching phrase also lands here.
  std::string message = fmt::format("[{}] {}", status_code_description(status.code), status.message);
  return SdkError(Kind::Grpc, std::move(message), std::move(status));
}

SdkError SdkError::from_status(const ::grpc::Status& status) {
  return from_status(RpcStatus::from_grpc(status));
}

SdkError SdkError::from_transport(TransportError error) {
  // The detail stays in the payload; to_string shows only description(), so the detail never
  // reaches the display text.
  std::string message(error.description());
  return SdkError(Kind::Transport, std::move(message), std::move(error));
}

const std::string* SdkError::source() const {
  const auto* s = std::get_if<InternalSource>(&payload_);
  // Null both for non-Internal kinds and for an Internal error built without a source.
  return s && s->text ? &*s->text : nullptr;
}

std::optional<StatusCode> SdkError::grpc_code() const {
  if (const auto* s = status()) return s->code;
  return std::nullopt;
}

// NotFound with message "x" gives "not found: x". A Grpc error appends " — code: '...'" plus the
// escaped message. Internal sources and transport details are never shown.
std::string SdkError::to_string() const {
  std::string out(error_kind_prefix(kind_));
  out += ": ";
  out += message_;
  if (const auto* s = status()) {
    out += kEmDashSeparator;
    out += s->to_string();
  } else if (const auto* t = transport_error()) {
    out += kEmDashSeparator;
    out += t->description();
  }
  return out;
}

std::string_view error_kind_prefix(SdkError::Kind kind) { return kKinds[static_cast<int>(kind)].prefix; }

std::string_view error_kind_name(SdkError::Kind kind) { return kKinds[static_cast<int>(kind)].name; }

std::ostream& operator<<(std::ostream& out, const SdkError& error) { return out << error.to_string(); }

std::string quote_escaped(std::string_view text) {
  std::string out;
  // Reserves room for the text plus two quotes; escapes can still make the string grow past that.
  out.reserve(text.size() + 2);
  // Invisible characters are copied unchanged here; only control characters and invalid bytes are
  // escaped.
  append_escaped(out, text);
  return out;
}

}  // namespace zembrix_sdk
