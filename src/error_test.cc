/*
 * Checks the SDK error type from the outside. It covers the display prefix and name of each kind,
 * how an RPC status is mapped to a kind and rendered, and how transport errors and internal
 * sources are kept. It also checks how the propagation macros return the first error from plain
 * functions and from asio coroutines. Most tests are tables driven by one loop, with the row name
 * streamed into each expectation so a failure names its row. The helper functions near the end
 * chain two or three checks, so each test can tell which step failed by the kind of the error that
 * comes back.
 */
#include "error.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sstream>

namespace zembrix_sdk {
namespace {

using Kind = SdkError::Kind;

// Each row pairs a kind with its name and with the display text for the message "m". Every display
// ends in ": m", so what each row pins down is the prefix before the colon.
TEST(SdkErrorTest, EveryKindHasItsPrefixAndName) {
  struct Case {
    Kind kind;
    std::string_view name;
    std::string_view display;
  };
  const Case cases[] = {
      {Kind::NotFound, "NotFound", "not found: m"},
      {Kind::AlreadyExists, "AlreadyExists", "already exists: m"},
      {Kind::PermissionDenied, "PermissionDenied", "permission denied: m"},
      {Kind::InvalidArgument, "InvalidArgument", "invalid argument: m"},
      {Kind::MissingField, "MissingField", "missing field in response: m"},
      {Kind::BlockIo, "BlockIo", "block IO error: m"},
      {Kind::NoWorkerAvailable, "NoWorkerAvailable", "no worker available: m"},
      {Kind::ResourceExhausted, "ResourceExhausted", "resource exhausted: m"},
      {Kind::MasterUnavailable, "MasterUnavailable", "master unavailable: m"},
      {Kind::Config, "Config", "config error: m"},
      {Kind::Internal, "Internal", "internal error: m"},
      {Kind::FileIncomplete, "FileIncomplete", "file is incomplete: m"},
      {Kind::DirectoryNotEmpty, "DirectoryNotEmpty", "directory is not empty: m"},
      {Kind::IsADirectory, "IsADirectory", "path is a directory: m"},
      {Kind::InvalidPath, "InvalidPath", "invalid path: m"},
      {Kind::AuthenticationFailed, "AuthenticationFailed", "authentication failed: m"},
  };
  // The row name is streamed into the display check so a failing row identifies its kind. The name
  // check needs no label, because its expected value is the name itself.
  for (const auto& c : cases) {
    SdkError e(c.kind, "m");
    EXPECT_EQ(e.to_string(), c.display) << c.name;
    EXPECT_EQ(error_kind_name(c.kind), c.name);
  }
  // The declaration order is a contract: Grpc first, AuthenticationFailed last.
  EXPECT_EQ(static_cast<int>(Kind::Grpc), 0);
  // Transport at 1 and Config at 11 fix two positions inside the order. The last check ties
  // kKindCount to the final enumerator, so a kind appended after AuthenticationFailed without
  // updating the count fails here.
  EXPECT_EQ(static_cast<int>(Kind::Transport), 1);
  EXPECT_EQ(static_cast<int>(Kind::Config), 11);
  EXPECT_EQ(static_cast<int>(Kind::AuthenticationFailed), SdkError::kKindCount - 1);
}

// The second argument of internal is kept as a source for callers that ask for it, but to_string
// shows only the first. With one argument the source is null.
TEST(SdkErrorTest, InternalSourceIsKeptButNeverShown) {
  auto e = SdkError::internal("page store failed", "No space left on device");
  EXPECT_EQ(e.to_string(), "internal error: page store failed");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(*e.source(), "No space left on device");
  EXPECT_EQ(SdkError::internal("x").source(), nullptr);
}

// Rows cover the codes mapped straight to a kind, FailedPrecondition statuses told apart by words
// in the message, and codes that stay Grpc.
TEST(SdkErrorTest, FromStatusChoosesKindAndMessage) {
  struct Case {
    const char* name;
    StatusCode code;
    std::string message;
    Kind kind;
    std::string display;
  };
  // Among FailedPrecondition messages, "not empty" is tested before "incomplete", and only the
  // capitalised "Is a directory" matches. In Grpc rows the display repeats the message after the
  // bracketed code description and then appends the status rendering after a dash. An empty
  // message drops the message part, which leaves two spaces before the dash, e.g. "[Unknown error]
  // —".
  const Case cases[] = {
      {"not found", StatusCode::NotFound, "/a/b", Kind::NotFound, "not found: /a/b"},
      {"not found, empty message", StatusCode::NotFound, "", Kind::NotFound, "not found: "},
      {"invalid argument", StatusCode::InvalidArgument, "bad", Kind::InvalidArgument,
       "invalid argument: bad"},
      {"already exists", StatusCode::AlreadyExists, "/f", Kind::AlreadyExists, "already exists: /f"},
      {"permission denied", StatusCode::PermissionDenied, "no", Kind::PermissionDenied,
       "permission denied: no"},
      {"unauthenticated", StatusCode::Unauthenticated, "who", Kind::AuthenticationFailed,
       "authentication failed: who"},
      {"precondition: not empty", StatusCode::FailedPrecondition, "Directory /d is not empty",
       Kind::DirectoryNotEmpty, "directory is not empty: Directory /d is not empty"},
      {"precondition: not empty wins over incomplete", StatusCode::FailedPrecondition,
       "x is incomplete and y is not empty", Kind::DirectoryNotEmpty,
       "directory is not empty: x is incomplete and y is not empty"},
      {"precondition: incomplete", StatusCode::FailedPrecondition, "File /f is incomplete",
       Kind::FileIncomplete, "file is incomplete: File /f is incomplete"},
      {"precondition: is a directory", StatusCode::FailedPrecondition, "/x Is a directory",
       Kind::IsADirectory, "path is a directory: /x Is a directory"},
      {"precondition: lower-case is a directory stays grpc", StatusCode::FailedPrecondition,
       "/x is a directory", Kind::Grpc,
       "gRPC error: [The system is not in a state required for the operation's execution] /x is a "
       "directory \u2014 code: 'The system is not in a state required for the operation's "
       "execution', message: \"/x is a directory\""},
      {"unavailable", StatusCode::Unavailable, "connection refused", Kind::Grpc,
       "gRPC error: [The service is currently unavailable] connection refused \u2014 code: 'The "
       "service is currently unavailable', message: \"connection refused\""},
      {"unknown with empty message", StatusCode::Unknown, "", Kind::Grpc,
       "gRPC error: [Unknown error]  \u2014 code: 'Unknown error'"},
      {"resource exhausted stays grpc", StatusCode::ResourceExhausted, "big", Kind::Grpc,
       "gRPC error: [Some resource has been exhausted] big \u2014 code: 'Some resource has been "
       "exhausted', message: \"big\""},
      {"ok still grpc", StatusCode::Ok, "", Kind::Grpc,
       "gRPC error: [The operation completed successfully]  \u2014 code: 'The operation completed "
       "successfully'"},
  };
  for (const auto& c : cases) {
    SdkError e = SdkError::from_status(RpcStatus{c.code, c.message, std::nullopt});
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(e.to_string(), c.display) << c.name;
    // Only Grpc errors keep a status to read the code from. Mapped kinds keep the peer's message
    // verbatim and have no status object.
    if (c.kind == Kind::Grpc) {
      EXPECT_EQ(e.grpc_code(), c.code) << c.name;
    } else {
      EXPECT_EQ(e.message(), c.message) << c.name;
      EXPECT_EQ(e.status(), nullptr) << c.name;
    }
  }
}

// Codes without a kind of their own stay Grpc and keep their code. Their message becomes the code
// description in brackets before the peer's text, e.g. Unavailable with "m" gives "[The service is
// currently unavailable] m".
TEST(SdkErrorTest, EveryRetriableCodeKeepsItsStatus) {
  for (StatusCode code :
       {StatusCode::DeadlineExceeded, StatusCode::Aborted, StatusCode::Unavailable, StatusCode::Internal,
        StatusCode::Cancelled, StatusCode::DataLoss, StatusCode::OutOfRange, StatusCode::Unimplemented}) {
    auto e = SdkError::from_status(RpcStatus{code, "m", std::nullopt});
    ASSERT_EQ(e.kind(), Kind::Grpc);
    EXPECT_EQ(e.grpc_code(), code);
    EXPECT_EQ(e.message(), fmt::format("[{}] m", status_code_description(code)));
  }
}

TEST(SdkErrorTest, StatusRenderingEscapesTheMessage) {
  // The first 15 characters are taken by length and the NUL is appended separately, because a NUL
  // inside a C string literal would end the string there.
  RpcStatus s{StatusCode::Internal,
              std::string("a\nb\t\"q\" 'x' \\ \r", 15) + std::string(1, '\0') + "\x01\x7f" + "\u00e9",
              std::nullopt};
  auto e = SdkError::from_status(s);
  // The message itself keeps the raw line feed; only the rendering escapes it.
  EXPECT_NE(e.message().find('\n'), std::string::npos);
  EXPECT_EQ(s.to_string(),
            "code: 'Internal error', message: \"a\\nb\\t\\\"q\\\" 'x' \\\\ \\r\\0\\u{1}\\u{7f}\u00e9\"");
  // Characters without a visible form of their own are escaped in the rendering; printable
  // non-ASCII text is kept.
  RpcStatus invisible{StatusCode::Internal, "a\u00a0b\u200bc\u2028d\ufeffe\ue000f\u00e9\u4e2d",
                      std::nullopt};
  EXPECT_EQ(invisible.to_string(),
            "code: 'Internal error', message: "
            "\"a\\u{a0}b\\u{200b}c\\u{2028}d\\u{feff}e\\u{e000}f\u00e9\u4e2d\"");
  // With an empty message and a source set, the rendering has no message part and appends the
  // source unquoted.
  RpcStatus with_source{StatusCode::Unavailable, "", std::string("tcp connect failed")};
  EXPECT_EQ(with_source.to_string(),
            "code: 'The service is currently unavailable', source: tcp connect failed");
}

// grpc::Status is accepted directly and its code is mapped to the SDK's own StatusCode, so the
// same kind rules apply as for RpcStatus.
TEST(SdkErrorTest, FromGrpcStatus) {
  auto e = SdkError::from_status(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(e.kind(), Kind::Grpc);
  EXPECT_EQ(e.grpc_code(), StatusCode::Unavailable);
  auto nf = SdkError::from_status(grpc::Status(grpc::StatusCode::NOT_FOUND, "/x"));
  EXPECT_EQ(nf.to_string(), "not found: /x");
  // The peer's message is arbitrary bytes; what is not UTF-8 becomes U+FFFD.
  auto bad = SdkError::from_status(grpc::Status(grpc::StatusCode::NOT_FOUND, "/a\xff\xc3"));
  // The stray 0xff and the lead byte 0xc3 with nothing after it each become one replacement
  // character.
  EXPECT_EQ(bad.message(), "/a\ufffd\ufffd");
  // A code outside the known range is treated as UNKNOWN.
  EXPECT_EQ(status_code_from_int(99), StatusCode::Unknown);
}

// For every transport kind the display shows the kind's description on both sides of the dash. The
// detail text is not shown and stays only on the attached TransportError.
TEST(SdkErrorTest, FromTransportShowsTheDescriptionTwice) {
  struct Case {
    TransportError::Kind kind;
    std::string display;
  };
  const Case cases[] = {
      {TransportError::Kind::Connection, "gRPC transport error: transport error \u2014 transport error"},
      {TransportError::Kind::InvalidUri, "gRPC transport error: invalid URI \u2014 invalid URI"},
      {TransportError::Kind::InvalidUserAgent,
       "gRPC transport error: user agent is not a valid header value \u2014 user agent is not a valid "
       "header value"},
  };
  for (const auto& c : cases) {
    auto e = SdkError::from_transport(TransportError{c.kind, "connect to 10.0.0.1:9200 failed"});
    EXPECT_EQ(e.kind(), Kind::Transport);
    EXPECT_EQ(e.to_string(), c.display);
    ASSERT_NE(e.transport_error(), nullptr);
    EXPECT_EQ(e.transport_error()->detail, "connect to 10.0.0.1:9200 failed");
  }
}

TEST(SdkErrorTest, FormatsThroughFmtAndStreams) {
  auto e = SdkError::not_found("/p");
  // fmt::format and operator<< both yield exactly the to_string text.
  EXPECT_EQ(fmt::format("{}", e), "not found: /p");
  std::ostringstream out;
  out << e;
  EXPECT_EQ(out.str(), "not found: /p");
}

// quote_escaped wraps its input in double quotes and escapes it like the status rendering. An
// invalid byte such as 0xff is shown as \x{ff}, whereas from_status replaces it with U+FFFD.
TEST(QuoteEscapedTest, EscapesControlsAndInvalidBytes) {
  EXPECT_EQ(quote_escaped("zmx://"), "\"zmx://\"");
  EXPECT_EQ(quote_escaped("a\"b\\c\td\re\nf"), "\"a\\\"b\\\\c\\td\\re\\nf\"");
  EXPECT_EQ(quote_escaped("\x1b[1m\u00c5"), "\"\\u{1b}[1m\u00c5\"");
  EXPECT_EQ(quote_escaped("\xff"), "\"\\x{ff}\"");
}

// --- propagation macros ---

Result<int> parse_positive(int v) {
  // Fails with InvalidArgument for zero and for negatives; any positive value is returned as is.
  if (v <= 0) return std::unexpected(SdkError::invalid_argument("not positive"));
  return v;
}

Result<void> check(bool ok) {
  if (!ok) return std::unexpected(SdkError::config("bad"));
  return {};
}

// Traces: 4 passes both steps and gives 8; -1 stops at ZMX_TRY with InvalidArgument; 3 parses but
// fails the check with Config, so the doubling is never reached.
Result<int> doubled(int v) {
  ZMX_TRY(auto x, parse_positive(v));
  ZMX_TRY_VOID(check(x != 3));
  return x * 2;
}

// Wraps the plain parse in a coroutine so that ZMX_CO_TRY has an awaited Result to unwrap.
boost::asio::awaitable<Result<int>> co_parse(int v) { co_return parse_positive(v); }

// Traces: for 4, x is 4, the check passes, and parsing 5 assigns y, giving "5". For 0 the first
// parse fails. For 3 the check fails before the second parse.
boost::asio::awaitable<Result<std::string>> co_describe(int v) {
  ZMX_CO_TRY(auto x, co_await co_parse(v));
  ZMX_CO_TRY_VOID(check(x != 3));
  int y = 0;
  ZMX_CO_TRY(y, co_await co_parse(x + 1));  // assigns an existing variable
  co_return std::to_string(y);
}

TEST(PropagationTest, PlainFunctionReturnsFirstError) {
  EXPECT_EQ(doubled(4), 8);
  EXPECT_EQ(doubled(-1).error().kind(), Kind::InvalidArgument);
  EXPECT_EQ(doubled(3).error().kind(), Kind::Config);
}

TEST(PropagationTest, CoroutineReturnsFirstError) {
  boost::asio::io_context io;
  // All three coroutines are spawned before io.run(), which runs them to completion on this
  // thread, so each future is ready when read.
  auto ok = boost::asio::co_spawn(io, co_describe(4), boost::asio::use_future);
  auto bad = boost::asio::co_spawn(io, co_describe(0), boost::asio::use_future);
  auto bad_check = boost::asio::co_spawn(io, co_describe(3), boost::asio::use_future);
  io.run();
  EXPECT_EQ(ok.get(), "5");
  EXPECT_EQ(bad.get().error().to_string(), "invalid argument: not positive");
  EXPECT_EQ(bad_check.get().error().kind(), Kind::Config);
}

}  // namespace
}  // namespace zembrix_sdk
