#include "io/file_in_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "io/file_read_testing.h"
#include "logging/logging.h"

namespace zembrix_sdk::io {

// Test peers, friends of the classes they reach.
struct BlockReaderProbe {
  static void cancel_call(GrpcBlockReader& reader) { reader.cancel_call(); }
};

struct FileInStreamProbe {
  // Opens the stream's reader at its position, as `read` does before its first wait on it.
  static Result<void> open_reader(rt::Runtime& runtime, ZembrixFileInStream& s) {
    const std::uint64_t index = s.block_index(s.pos_);
    ZMX_TRY(const std::int64_t id, s.block_id_for_index(index));
    return runtime.block_on(s.open_reader(index, id));
  }
  // What an abort that reached a wait on the open reader's call does to that call.
  static void cancel_reader_call(ZembrixFileInStream& s) { BlockReaderProbe::cancel_call(*s.reader_); }
};

namespace {

using namespace testing;

class FileInStreamTest : public FileReadFixture {
 protected:
  // "/f" stored, a context whose block streams send chunks of `chunk` bytes, the stream open.
  std::string open_file(std::uint64_t chunk = 64 << 10) {
    std::string all = add_file();
    connect([chunk](ZembrixConfig& c) { c.chunk_size = chunk; });
    open("/f");
    return all;
  }
  void open(std::string path) {
    auto s = open_stream(std::move(path));
    ASSERT_TRUE(s) << s.error();
    stream.emplace(std::move(*s));
  }
  Result<ZembrixFileInStream> open_stream(std::string path) {
    return runtime.block_on(ZembrixFileInStream::open_with_context(context, std::move(path)));
  }

  Result<std::string> read(std::size_t n) {
    std::string buf(n, '\0');
    auto got = runtime.block_on(stream->read(std::span<char>(buf)));
    if (!got) return std::unexpected(got.error());
    buf.resize(*got);
    return buf;
  }
  Result<std::int64_t> seek(std::int64_t t) { return runtime.block_on(stream->seek(t)); }
  Result<Bytes> read_at(std::int64_t offset, std::int64_t length) {
    return runtime.block_on(stream->read_at(offset, length));
  }
  // Reads to the end of the file with buffers of `n` bytes; every call must return bytes of one
  // block only.
  std::string read_rest(std::size_t n) {
    std::string out;
    for (;;) {
      const std::int64_t before = stream->tell();
      auto got = read(n);
      EXPECT_TRUE(got) << got.error();
      if (!got || got->empty()) break;
      EXPECT_EQ(before / kBlock, (before + static_cast<std::int64_t>(got->size()) - 1) / kBlock)
          << "a read crossed a block boundary at " << before;
      out += *got;
    }
    return out;
  }

  std::optional<ZembrixFileInStream> stream;
};

TEST_F(FileInStreamTest, SequentialReadsDeliverEveryByteOneBlockAtATime) {
  const std::string all = open_file();
  for (std::size_t n : {std::size_t{100}, std::size_t{300000}, std::size_t{4} << 20}) {
    ASSERT_TRUE(seek(0));
    cluster.block_worker(0).clear_records();
    cluster.block_worker(1).clear_records();
    std::string got = read_rest(n);
    EXPECT_TRUE(got == all) << "buffer " << n << ": " << got.size() << " bytes";
    // One block stream per block, however small the caller's buffer.
    EXPECT_EQ(read_calls(), 4u) << "buffer " << n;
    EXPECT_EQ(stream->tell(), kLength);
    auto more = read(10);
    ASSERT_TRUE(more);
    EXPECT_TRUE(more->empty());
  }
  // An empty buffer is answered without I/O.
  ASSERT_TRUE(seek(5));
  auto none = read(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(stream->tell(), 5);
}

TEST_F(FileInStreamTest, BytesThatDoNotFitTheBufferAreHandedOutWithoutAnotherWorkerCall) {
  const std::string all = open_file();
  auto first = read(100);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first == all.substr(0, 100));
  EXPECT_EQ(stream->pos(), 64 << 10);
  EXPECT_EQ(stream->carry_over_size(), (64u << 10) - 100);
  const std::size_t calls = read_calls();
  std::string parked;
  while (stream->carry_over_size() > 0) {
    auto got = read(1000);
    ASSERT_TRUE(got);
    parked += *got;
    EXPECT_EQ(stream->tell(), 100 + static_cast<std::int64_t>(parked.size()));
  }
  EXPECT_TRUE(parked == all.substr(100, (64 << 10) - 100));
  EXPECT_EQ(read_calls(), calls);
}

TEST_F(FileInStreamTest, SeeksKeepTheOpenReaderOnlyForShortForwardMovesInsideTheBlock) {
  const std::string all = open_file();
  struct Case {
    const char* name;
    std::int64_t target;
    bool keeps_reader;
  };
  // Each case starts after a 100-byte read at `start`: the reader has delivered one 64 KiB chunk.
  const std::int64_t start = kBlock + 1000;
  const std::int64_t reader_at = start + (64 << 10);
  const std::vector<Case> cases = {
      {"to the logical position", start + 100, true},
      {"inside the parked bytes", start + 5000, false},
      {"100 bytes past the reader", reader_at + 100, true},
      {"8191 bytes past the reader", reader_at + 8191, true},
      {"8192 bytes past the reader", reader_at + 8192, false},
      {"one byte back from the reader", reader_at - 1, false},
      {"into the next block", 2 * kBlock + 10, false},
      {"before the start", -5, false},
      {"past the end", kLength + 100, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(seek(start));
    ASSERT_TRUE(read(100));
    const std::size_t parked = stream->carry_over_size();
    const std::size_t calls = read_calls();
    auto at = seek(c.target);
    ASSERT_TRUE(at) << c.name << ": " << at.error();
    const std::int64_t want = std::clamp<std::int64_t>(c.target, 0, kLength);
    EXPECT_EQ(*at, want) << c.name;
    EXPECT_EQ(stream->tell(), want) << c.name;
    if (c.target == start + 100) {
      EXPECT_EQ(stream->carry_over_size(), parked) << c.name;
    }
    EXPECT_EQ(stream->current_block_id() != -1, c.keeps_reader) << c.name;
    auto got = read(50);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_TRUE(*got == all.substr(std::min<std::size_t>(want, all.size()), 50)) << c.name;
    // A kept reader serves the next read; a dropped one costs a new stream at the target.
    EXPECT_EQ(read_calls() - calls, c.keeps_reader || want == kLength ? 0u : 1u) << c.name;
  }
}

TEST_F(FileInStreamTest, ASkipOverSeveralChunksLandsOnTheTargetByte) {
  const std::string all = open_file(1000);
  ASSERT_TRUE(read(10));  // the reader has delivered [0, 1000)
  // Targets inside a later chunk and on a chunk boundary, each from where the previous read left
  // the reader, all within the skip window: one block stream serves them all.
  for (std::int64_t t : {6500, 8000, 8000 + 8191}) {
    auto at = seek(t);
    ASSERT_TRUE(at) << t << ": " << at.error();
    EXPECT_EQ(*at, t);
    auto got = read(50);
    ASSERT_TRUE(got) << t << ": " << got.error();
    EXPECT_TRUE(*got == all.substr(t, 50)) << t;
  }
  EXPECT_EQ(read_calls(), 1u);
}

TEST_F(FileInStreamTest, PositionedReadsLeaveThePositionAndGatherBlocksIntoOneBuffer) {
  const std::string all = open_file();
  ASSERT_TRUE(read(100));
  const std::int64_t tell = stream->tell();
  const std::size_t parked = stream->carry_over_size();
  struct Case {
    std::int64_t offset, length;
    std::size_t streams;  // positioned block reads the range needs
  };
  for (const Case c :
       {Case{10, 1000, 1}, Case{kBlock - 4, 10, 2}, Case{0, kLength, 4}, Case{kLength - 5, 100, 1},
        Case{kLength, 10, 0}, Case{kLength + 7, 10, 0}, Case{5, 0, 0}}) {
    const std::size_t calls = read_calls();
    auto got = read_at(c.offset, c.length);
    ASSERT_TRUE(got) << c.offset << "+" << c.length << ": " << got.error();
    const std::string want = c.offset >= kLength ? "" : all.substr(c.offset, c.length);
    EXPECT_TRUE(got->view() == want) << c.offset << "+" << c.length << " got " << got->size();
    EXPECT_EQ(read_calls() - calls, c.streams) << c.offset << "+" << c.length;
  }
  EXPECT_EQ(stream->tell(), tell);
  EXPECT_EQ(stream->carry_over_size(), parked);
  auto bad = read_at(-1, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), SdkError::Kind::InvalidArgument);
}

TEST_F(FileInStreamTest, AStreamEndingEarlyIsReopenedOnceThenFailsButNeverReadsAsTheEnd) {
  const std::string all = add_file();
  cluster.serve_workers({0});
  connect();
  open("/f");
  auto& worker = cluster.block_worker(0);
  worker.script_read(ReadFault::end_early(1000));
  worker.script_read(ReadFault::end_early(kBlock - 5000));  // block 1, 5000 bytes short
  std::string got = read_rest(kBlock);
  EXPECT_TRUE(got == all);
  auto calls = worker.read_calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1].first.offset(), 1000);

  // A reopened stream that ends again before delivering anything: an error, not the end of the
  // file; the stream stays usable at its position.
  ASSERT_TRUE(seek(0));
  worker.script_read(ReadFault::end_early(1000));
  worker.script_read(ReadFault::end_early(0));
  auto first = read(kBlock);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 1000u);
  auto failed = read(kBlock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(stream->tell(), 1000);
  got = *first + read_rest(kBlock);
  EXPECT_TRUE(got == all);
}

TEST_F(FileInStreamTest, AFailedBlockStreamIsReturnedAndTheNextReadStartsAFreshOne) {
  const std::string all = add_file();
  cluster.serve_workers({0});
  connect();
  open("/f");
  cluster.block_worker(0).script_read(ReadFault::fail(0, grpc::StatusCode::INTERNAL, "disk"));
  auto failed = read(100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SdkError::Kind::Grpc);
  EXPECT_EQ(stream->tell(), 0);
  EXPECT_EQ(read_calls(), 1u);
  EXPECT_TRUE(read_rest(kBlock) == all);
}

// A cancellation can reach the block call of the stream's open reader and leave that reader in
// the stream: a task aborted while it opened the reader, just as the response headers arrived,
// sees the open succeed, stores the reader and only unwinds at its next wait. The probe cancels
// the call as the abort's cancellation handler does. The next operations must not use that
// reader: they go on at the byte after the last one delivered, through a new ReadBlock call at
// the position.
TEST_F(FileInStreamTest, AReaderWhoseCallWasCancelledIsReplacedAtThePosition) {
  const std::string all = add_file();
  cluster.serve_workers({0});
  // Small chunks, little read-ahead: a cancelled call has received far less than its block, so
  // reading on through it would fail.
  constexpr std::size_t kChunk = 8 << 10;
  connect([](ZembrixConfig& c) {
    c.chunk_size = kChunk;
    c.read_buffer_messages = 1;
  });
  auto& worker = cluster.block_worker(0);
  struct Case {
    const char* name;
    std::function<void()> bring;  // up to the cancellation
    std::int64_t seek_to;         // after it; -1 for none
    std::int64_t reopened_at;
  };
  const std::vector<Case> cases = {
      {"opened, nothing taken yet",
       [&] {
         auto opened = FileInStreamProbe::open_reader(runtime, *stream);
         ASSERT_TRUE(opened) << opened.error();
       },
       -1, 0},
      {"part way through its block, the parked bytes handed out",
       [&] {
         ASSERT_TRUE(read(100));
         ASSERT_EQ(read(kChunk).value_or("").size(), kChunk - 100);
       },
       -1, kChunk},
      {"a short forward seek inside its block", [&] { ASSERT_TRUE(read(100)); }, kChunk + 1000,
       kChunk + 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open("/f");
    c.bring();
    ASSERT_NE(stream->current_block_id(), -1);
    const std::int64_t block_id = stream->current_block_id();
    const std::size_t calls = worker.read_calls().size();
    FileInStreamProbe::cancel_reader_call(*stream);
    if (c.seek_to >= 0) {
      ASSERT_EQ(seek(c.seek_to).value_or(-1), c.seek_to);
    }
    const std::int64_t from = stream->tell();
    EXPECT_TRUE(read_rest(kBlock) == all.substr(static_cast<std::size_t>(from)));
    const auto after = worker.read_calls();
    EXPECT_GT(after.size(), calls) << "no new call";
    if (after.size() > calls) {
      EXPECT_EQ(after[calls].first.block_id(), block_id);
      EXPECT_EQ(after[calls].first.offset(), c.reopened_at);
    }
  }
}

TEST_F(FileInStreamTest, AnUnauthenticatedBlockReadReconnectsOnceAndRetries) {
  const std::string all = add_file();
  cluster.serve_workers({0});
  connect();
  open("/f");
  auto& worker = cluster.block_worker(0);
  const auto generations = [&] {
    std::vector<std::uint64_t> g;
    for (const auto& [key, client] : context->worker_pool->clients()) g.push_back(client.generation());
    return g;
  };
  struct Case {
    const char* name;
    std::function<bool()> read;
  };
  const std::vector<Case> cases = {
      {"sequential",
       [&] { return seek(kBlock).has_value() && read(10).value_or("") == all.substr(kBlock, 10); }},
      {"positioned",
       [&] {
         auto got = read_at(kBlock - 4, 10);
         return got && got->view() == all.substr(kBlock - 4, 10);
       }},
  };
  for (const auto& c : cases) {
    worker.clear_records();
    auto before = generations();
    worker.script_read(ReadFault::fail(0, grpc::StatusCode::UNAUTHENTICATED, "who?"));
    EXPECT_TRUE(c.read()) << c.name;
    EXPECT_NE(generations(), before) << c.name << ": the client was not replaced";
    // The positioned read of two blocks: the refused one again, then the next block.
    EXPECT_EQ(worker.read_calls().size(), c.name == std::string("sequential") ? 2u : 3u) << c.name;

    // Refused twice: the second refusal is returned.
    worker.clear_records();
    worker.script_read(ReadFault::fail(0, grpc::StatusCode::UNAUTHENTICATED, "who?"));
    worker.script_read(ReadFault::fail(0, grpc::StatusCode::UNAUTHENTICATED, "who?"));
    ASSERT_TRUE(seek(0));
    EXPECT_FALSE(c.read()) << c.name;
    EXPECT_EQ(worker.read_calls().size(), 2u) << c.name;
  }
}

TEST_F(FileInStreamTest, AWorkerRefusingConnectionsIsLeftForOneOtherChoice) {
  const std::string all = open_file();
  const std::size_t down = first_choice(stream->status().block_ids[0]);
  cluster.stop_worker(down);
  logging::ScopedCapture capture("debug");
  EXPECT_TRUE(read_rest(kBlock) == all);
  // The failed Worker cools down in this stream only: one warning for the whole file.
  EXPECT_EQ(capture.find("worker connect failed, retrying").size(), 1u);
  EXPECT_EQ(cluster.block_worker(1 - down).read_calls().size(), 4u);

  // With no other Worker to choose, the second connect's error is returned.
  cluster.stop_worker(1 - down);
  ASSERT_TRUE(seek(0));
  auto failed = read(10);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().kind(), SdkError::Kind::Internal);
}

// On a long-lived context a stream meets the pooled clients earlier reads left. Once their Worker
// stopped they reach nothing; that Worker is left for one other choice as after a failed connect,
// whether the stream's first read of it is sequential or positioned, and every read succeeds.
TEST_F(FileInStreamTest, AStoppedWorkerBehindAPooledClientIsLeftForOneOtherChoice) {
  const std::string all = add_file();
  connect([](ZembrixConfig& c) { c.worker_connection_pool_size = 1; });
  open("/f");
  const std::size_t down = first_choice(stream->status().block_ids[0]);
  for (const bool positioned_first : {false, true}) {
    SCOPED_TRACE(positioned_first ? "positioned first" : "sequential first");
    if (!cluster.worker_running(down)) cluster.restart_worker(down);
    open("/f");
    EXPECT_TRUE(read_rest(kBlock) == all) << "leaves a pooled client of every Worker";
    cluster.stop_worker(down);
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      open("/f");
      auto positioned = [&] {
        auto at = read_at(kBlock - 4, 10);
        ASSERT_TRUE(at) << at.error();
        EXPECT_TRUE(at->view() == all.substr(kBlock - 4, 10));
      };
      if (positioned_first) positioned();
      EXPECT_TRUE(read_rest(kBlock) == all);
      if (!positioned_first) positioned();
    }
  }
}

TEST_F(FileInStreamTest, OpeningRefusesWhatCannotBeReadAsAFile) {
  add_file("/f", 100);
  cluster.ns().add_directory("/dir");
  connect();
  auto dir = open_stream("/dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), SdkError::Kind::IsADirectory);

  FileInfo info = *cluster.ns().find("/f");
  FileInfo incomplete = info;
  incomplete.set_path("/writing");
  incomplete.set_completed(false);
  script_status(incomplete);
  auto writing = open_stream("/writing");
  ASSERT_FALSE(writing);
  EXPECT_EQ(writing.error().kind(), SdkError::Kind::FileIncomplete);
  EXPECT_EQ(writing.error().message(), "/writing is incomplete");

  FileInfo no_geometry = info;
  no_geometry.set_path("/zero-block");
  no_geometry.set_block_size_bytes(0);
  script_status(no_geometry);
  auto zero = open_stream("/zero-block");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), SdkError::Kind::Internal);

  // A block without any usable id fails the read that reaches it, never reads as the end.
  FileInfo no_ids = info;
  no_ids.set_path("/no-ids");
  no_ids.clear_block_ids();
  no_ids.clear_file_block_infos();
  script_status(no_ids);
  open("/no-ids");
  auto unreadable = read(10);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "no valid block_id at index 0");

  // An empty file opens and reads as empty.
  cluster.ns().add_file("/empty", 0, kBlock);
  open("/empty");
  auto got = read(10);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
  auto at = read_at(0, 10);
  ASSERT_TRUE(at) << at.error();
  EXPECT_TRUE(at->empty());
  EXPECT_EQ(read_calls(), 0u);
}

}  // namespace
}  // namespace zembrix_sdk::io
