#pragma once

// The one error type of the SDK and the `Result<T>` every operation returns.
//
// `SdkError` is a plain value: a kind, a message and, for three kinds, a second payload (the
// gRPC status, the transport failure, or a diagnostic source). It is built where a failure is
// detected and moved to the caller. Its display text is what log events show in their `error`
// field and what the Python layer uses as the exception message.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace grpc {
class Status;
}

namespace zembrix_sdk {

// gRPC status codes with their wire numbers.
enum class StatusCode : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The code for a wire number; numbers outside 0..16 are `Unknown`.
StatusCode status_code_from_int(int code);

// Human description of a code ("The service is currently unavailable" for UNAVAILABLE).
std::string_view status_code_description(StatusCode code);

// A gRPC status as a call returned it. `source` is the diagnostic text of an underlying
// failure, when the transport attached one.
struct RpcStatus {
  StatusCode code = StatusCode::Ok;
  std::string message;
  std::optional<std::string> source;

  // Bytes of the peer's message that are not valid UTF-8 become U+FFFD.
  static RpcStatus from_grpc(const ::grpc::Status& status);

  // "code: '<description>'", then ", message: \"<escaped>\"" when the message is not empty,
  // then ", source: <text>" when there is a source. The message is escaped as `quote_escaped`
  // does, and characters without a visible form of their own (separators other than the ASCII
  // space, format characters, private-use characters, noncharacters) are written as \u{hex} too.
  std::string to_string() const;

  friend bool operator==(const RpcStatus&, const RpcStatus&) = default;
};

// A failure to create, connect or use a channel, before any status could be returned.
struct TransportError {
  enum class Kind : std::uint8_t {
    Connection,        // connection or I/O failure: "transport error"
    InvalidUri,        // endpoint address that cannot be parsed: "invalid URI"
    InvalidUserAgent,  // "user agent is not a valid header value"
  };
  Kind kind = Kind::Connection;
  // What exactly failed (address, reason); for diagnosis only, never part of the display text.
  std::string detail;

  std::string_view description() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;
};

class SdkError {
 public:
  // Declaration order is part of the contract (the Python layer and logs rely on the kinds).
  enum class Kind : std::uint8_t {
    Grpc,
    Transport,
    NotFound,
    AlreadyExists,
    PermissionDenied,
    InvalidArgument,
    MissingField,
    BlockIo,
    NoWorkerAvailable,
    ResourceExhausted,
    MasterUnavailable,
    Config,
    Internal,
    FileIncomplete,
    DirectoryNotEmpty,
    IsADirectory,
    InvalidPath,
    AuthenticationFailed,
  };
  static constexpr int kKindCount = 18;

  // Builds a kind without a second payload. `Grpc` and `Transport` must be built with
  // `from_status` / `from_transport` (or `grpc` / `transport`) so that they hold their payload;
  // given here they get a default one.
  SdkError(Kind kind, std::string message);

  static SdkError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static SdkError already_exists(std::string m) { return {Kind::AlreadyExists, std::move(m)}; }
  static SdkError permission_denied(std::string m) { return {Kind::PermissionDenied, std::move(m)}; }
  static SdkError invalid_argument(std::string m) { return {Kind::InvalidArgument, std::move(m)}; }
  static SdkError missing_field(std::string m) { return {Kind::MissingField, std::move(m)}; }
  static SdkError block_io(std::string m) { return {Kind::BlockIo, std::move(m)}; }
  static SdkError no_worker_available(std::string m) { return {Kind::NoWorkerAvailable, std::move(m)}; }
  static SdkError resource_exhausted(std::string m) { return {Kind::ResourceExhausted, std::move(m)}; }
  static SdkError master_unavailable(std::string m) { return {Kind::MasterUnavailable, std::move(m)}; }
  static SdkError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static SdkError file_incomplete(std::string m) { return {Kind::FileIncomplete, std::move(m)}; }
  static SdkError directory_not_empty(std::string m) { return {Kind::DirectoryNotEmpty, std::move(m)}; }
  static SdkError is_a_directory(std::string m) { return {Kind::IsADirectory, std::move(m)}; }
  static SdkError invalid_path(std::string m) { return {Kind::InvalidPath, std::move(m)}; }
  static SdkError authentication_failed(std::string m) { return {Kind::AuthenticationFailed, std::move(m)}; }
  // `source` is kept for diagnosis (`source()`) and never shown in the display text.
  static SdkError internal(std::string m, std::optional<std::string> source = std::nullopt);

  // `SdkError::Grpc` holding `status`, with `message` as given (no "[description]" prefix).
  static SdkError grpc(std::string message, RpcStatus status);
  // `SdkError::Transport` whose message is the failure's description.
  static SdkError transport(TransportError error) { return from_transport(std::move(error)); }

  // Kind chosen by the status code: INVALID_ARGUMENT, NOT_FOUND, ALREADY_EXISTS,
  // PERMISSION_DENIED and UNAUTHENTICATED get their own kinds with the status message;
  // FAILED_PRECONDITION is sorted by its message ("is not empty", "is incomplete",
  // "Is a directory"); everything else becomes `Grpc` with the message
  // "[<description>] <status message>" and keeps the status.
  static SdkError from_status(RpcStatus status);
  static SdkError from_status(const ::grpc::Status& status);
  static SdkError from_transport(TransportError error);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The held status of a `Grpc` error, else null.
  const RpcStatus* status() const { return std::get_if<RpcStatus>(&payload_); }
  // The held failure of a `Transport` error, else null.
  const TransportError* transport_error() const { return std::get_if<TransportError>(&payload_); }
  // The diagnostic source of an `Internal` error, else null.
  const std::string* source() const;
  // The status code of a `Grpc` error, else nothing.
  std::optional<StatusCode> grpc_code() const;

  // The display text: the kind's prefix and the message; `Grpc` and `Transport` add " — "
  // (em dash) and their payload.
  std::string to_string() const;

  friend bool operator==(const SdkError&, const SdkError&) = default;

 private:
  struct InternalSource {
    std::optional<std::string> text;
    friend bool operator==(const InternalSource&, const InternalSource&) = default;
  };
  SdkError(Kind kind, std::string message,
           std::variant<std::monostate, RpcStatus, TransportError, InternalSource> payload);

  Kind kind_;
  std::string message_;
  std::variant<std::monostate, RpcStatus, TransportError, InternalSource> payload_;
};

// The display prefix of a kind, without the trailing ": {}" ("not found" for NotFound).
std::string_view error_kind_prefix(SdkError::Kind kind);
// The kind's name as declared ("NotFound").
std::string_view error_kind_name(SdkError::Kind kind);

std::ostream& operator<<(std::ostream& out, const SdkError& error);

template <typename T>
using Result = std::expected<T, SdkError>;

// `text` in double quotes, with backslash, double quote, tab, carriage return, line feed and NUL
// written as \\ \" \t \r \n \0 and every other control character as \u{hex}. Bytes that are not
// valid UTF-8 are written as \x{hex}. Used wherever a log or error shows a quoted user text.
std::string quote_escaped(std::string_view text);

}  // namespace zembrix_sdk

template <>
struct fmt::formatter<zembrix_sdk::SdkError> : fmt::formatter<std::string_view> {
  auto format(const zembrix_sdk::SdkError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

// Propagation of failures. `expr` yields a `Result<T>`; on failure the enclosing function (or
// coroutine, for the CO_ forms) returns its error, otherwise the value is moved into `decl`,
// which declares a variable by value (`auto x`) or names an existing one.
//
//   ZMX_TRY(auto status, parse(text));                     // in a function returning Result<U>
//   ZMX_CO_TRY(auto reply, co_await client.get_status(p)); // in a coroutine returning Result<U>
//   ZMX_CO_TRY_VOID(co_await writer.flush());
#define ZMX_INTERNAL_CONCAT2(a, b) a##b
#define ZMX_INTERNAL_CONCAT(a, b) ZMX_INTERNAL_CONCAT2(a, b)
#define ZMX_INTERNAL_TRY(ret, tmp, decl, ...)                          \
  auto tmp = (__VA_ARGS__);                                            \
  if (!tmp.has_value()) ret ::std::unexpected(std::move(tmp).error()); \
  decl = *std::move(tmp)
#define ZMX_INTERNAL_TRY_VOID(ret, tmp, ...) \
  if (auto tmp = (__VA_ARGS__); !tmp.has_value()) ret ::std::unexpected(std::move(tmp).error())

#define ZMX_TRY(decl, ...) \
  ZMX_INTERNAL_TRY(return, ZMX_INTERNAL_CONCAT(zmx_try_, __COUNTER__), decl, __VA_ARGS__)
#define ZMX_TRY_VOID(...) \
  ZMX_INTERNAL_TRY_VOID(return, ZMX_INTERNAL_CONCAT(zmx_try_, __COUNTER__), __VA_ARGS__)
#define ZMX_CO_TRY(decl, ...) \
  ZMX_INTERNAL_TRY(co_return, ZMX_INTERNAL_CONCAT(zmx_try_, __COUNTER__), decl, __VA_ARGS__)
#define ZMX_CO_TRY_VOID(...) \
  ZMX_INTERNAL_TRY_VOID(co_return, ZMX_INTERNAL_CONCAT(zmx_try_, __COUNTER__), __VA_ARGS__)
