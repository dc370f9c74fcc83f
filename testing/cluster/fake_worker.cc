/*
 * Serves a Worker's block service for tests, either as its own gRPC server whose callback reactors
 * answer ReadBlock, WriteBlock, CheckBlocks and SASL authentication, or attached to a
 * ClusterServer as blocking handlers plus reactor factories for ReadBlock and WriteBlock. Both
 * ways share the Worker's state under mu_: stored blocks, scripted read and write faults taken one
 * per call in order, authenticated channel ids, and per-call records that tests read and wait on
 * through changed_. Reads stream a stored block or a UFS file range within a window that the
 * client's acknowledgements move. Writes collect chunks into a block or a UFS file, kept only once
 * the final answer went out.
 */
#include "fake_worker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/generic/async_generic_service.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "rpc/slices.h"

namespace zembrix_sdk::testing {
namespace {

constexpr const char* kReadBlock = "/com.vantel.lum.zembrix.grpc.block.BlockWorker/ReadBlock";
constexpr const char* kWriteBlock = "/com.vantel.lum.zembrix.grpc.block.BlockWorker/WriteBlock";
constexpr const char* kCheckBlocks = "/com.vantel.lum.zembrix.grpc.block.BlockWorker/CheckBlocks";
constexpr const char* kAuthenticate =
    "/com.vantel.lum.zembrix.grpc.sasl.SaslAuthenticationService/authenticate";

// Writes v in groups of seven bits, low group first, with the top bit set on every byte but the
// last; 300, for example, becomes the bytes 0xac 0x02.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Flattens the buffer's slices into one string; a buffer that cannot be dumped gives an empty
// string.
std::string dump(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  out.reserve(buf.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

template <typename M>
grpc::ByteBuffer encode(const M& message) {
  return to_buffer(message.SerializeAsString());
}

// Release callback of the data slice made in chunk_response: deletes the heap-held shared_ptr,
// dropping the slice's reference to the block.
void release_block_ref(void* p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }

// One ReadResponse carrying bytes [off, off + n) of `blk`: a header slice and a slice that
// references the stored block (kept alive by the slice).
grpc::ByteBuffer chunk_response(const std::shared_ptr<const std::string>& blk, int64_t off, int64_t n) {
  // Only the header is built here: an outer key and length, then an inner key and length. The
  // outer length counts the inner key byte, the bytes of the inner length and the n data bytes;
  // for n = 5 the inner length takes one byte, so the outer length is 1 + 1 + 5 = 7.
  std::string header;
  header.push_back(0x0a);
  put_varint(header, 1 + rpc::varint_size(n) + n);
  header.push_back(0x0a);
  put_varint(header, n);
  // The data slice points into the block and carries its own shared_ptr to it as user data, so the
  // block stays alive until gRPC releases the slice, even if put_block or remove_block replaces it
  // meanwhile.
  grpc::Slice slices[2] = {grpc::Slice(header),
                           grpc::Slice(const_cast<char*>(blk->data() + off), static_cast<size_t>(n),
                                       release_block_ref, new std::shared_ptr<const std::string>(blk))};
  return grpc::ByteBuffer(slices, 2);
}

// Records hold the numeric status code, so an OK call ends with the event "finish 0".
std::string code_name(grpc::StatusCode code) { return std::to_string(static_cast<int>(code)); }

// Changes a call's record as the tests see it: under the worker's lock, waking whoever waits.
template <typename Record, typename F>
void note_call(FakeWorker& w, Record& rec, F&& f) {
  {
    std::lock_guard lock(w.mu_);
    f(rec);
  }
  // Notified after the lock is released, so a waiter in wait_for can take the lock at once.
  w.changed_.notify_all();
}

// Records the end of a handler-served call and returns its status.
template <typename Record>
grpc::Status finish_call(FakeWorker& w, Record& rec, grpc::Status status) {
  // Marks the record done together with its last event, under one lock, so a waiter never sees one
  // without the other.
  note_call(w, rec, [&](Record& r) {
    r.events.push_back("finish " + code_name(status.error_code()));
    r.done = true;
  });
  return status;
}

// Registers a new call's record and takes the next scripted fault for it, if any.
template <typename Record, typename Fault>
std::optional<Fault> register_call(FakeWorker& w, std::vector<std::shared_ptr<Record>>& records,
                                   std::deque<Fault>& faults, std::shared_ptr<Record> rec) {
  // Recording the call and taking its fault under one lock pairs calls and faults in the order
  // both arrive; a call made while the queue is empty runs without a fault.
  std::lock_guard lock(w.mu_);
  records.push_back(std::move(rec));
  if (faults.empty()) return std::nullopt;
  Fault fault = std::move(faults.front());
  faults.pop_front();
  return fault;
}

std::string channel_id_of(grpc::GenericCallbackServerContext* ctx) {
  // A call without channel-id metadata gets an empty id.
  auto it = ctx->client_metadata().find("channel-id");
  if (it == ctx->client_metadata().end()) return {};
  return std::string(it->second.data(), it->second.size());
}

// Scripted silence of a ReadBlock call: whether the Worker holds back everything from `sent`
// data bytes on (headers included for kNoHeaders). A silent call ends only when cancelled.
bool read_silent(const std::optional<ReadFault>& fault, int64_t sent) {
  // kNoHeaders silences the whole call; kStallAfter silences it once after_bytes data bytes went
  // out, so after_bytes 4 with 4-byte chunks sends one chunk and then nothing.
  if (!fault) return false;
  return fault->kind == ReadFault::Kind::kNoHeaders ||
         (fault->kind == ReadFault::Kind::kStallAfter && sent >= fault->after_bytes);
}

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

// Copies `n` received bytes at the cursor to the end of `out`. gRPC fills received messages in
// its own threads and hands them to the reactor through synchronisation the thread sanitizer
// cannot see (gRPC is not instrumented), so it would take every copied word for a race with
// gRPC's writes and match it against the suppressions one by one, which makes a block write
// crawl. The bytes are the reactor's once gRPC handed them over: their reads are not checked.
bool append_received(rpc::SliceCursor& cur, uint64_t n, std::string& out) {
#if defined(__SANITIZE_THREAD__)
  __tsan_ignore_thread_begin();
#endif
  const bool ok = cur.append(n, out);
#if defined(__SANITIZE_THREAD__)
  __tsan_ignore_thread_end();
#endif
  return ok;
}

// Whether a WriteBlock call takes another request after the ones handled so far.
bool write_keeps_reading(const std::optional<WriteFault>& fault, bool opened) {
  // kStopReading lets the call take its opening command, which sets `opened`, and then takes no
  // further request.
  return !(fault && fault->kind == WriteFault::Kind::kStopReading && opened);
}

// The file a UFS stream writes: kept under a temporary name in its directory and moved to its
// place when the client ends the stream, so a cancelled or failed stream leaves no partial file.
// A file the UFS cannot hold (a name too long, no permission, no space) fails the stream with a
// status instead of losing its bytes behind a success.
class UfsOutput {
 public:
  // The status that ends the stream; OK when the file is open.
  grpc::Status open(const std::filesystem::path& root, const std::string& ufs_path) {
    // ufs_path_ is set first so that every failure message below can name the file.
    ufs_path_ = ufs_path;
    // relative_path drops the leading slash, so the UFS path /d/e lands at root/d/e and not at
    // /d/e.
    path_ = root / std::filesystem::path(ufs_path).relative_path();
    std::error_code ec;
    // Missing parent directories are made first, since a UFS path may name a directory that does
    // not exist yet.
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return failure(ec);
    // The temporary name is short, so the final name's limit is checked here, not at the move.
    const long name_max = ::pathconf(path_.parent_path().c_str(), _PC_NAME_MAX);
    if (name_max > 0 && path_.filename().native().size() > static_cast<std::size_t>(name_max)) {
      return failure(std::make_error_code(std::errc::filename_too_long));
    }
    // A process-wide counter together with the process id keeps the temporary names of concurrent
    // streams, and of other processes sharing the root, apart.
    static std::atomic<std::uint64_t> next{0};
    tmp_ = path_.parent_path() /
           (".zembrix-" + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1)) + ".writing");
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      const int err = errno;
      // Cleared so that the destructor does not remove a file that was never made.
      tmp_.clear();
      return failure(std::error_code(err, std::system_category()));
    }
    return grpc::Status::OK;
  }
  grpc::Status write(const std::string& bytes) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted write is retried.
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failure(std::error_code(errno, std::system_category()));
      done += static_cast<std::size_t>(n);
    }
    return grpc::Status::OK;
  }
  grpc::Status commit() {
    std::error_code ec;
    // fd_ becomes -1 before the close, so the destructor never closes it a second time, even when
    // this close fails.
    if (::close(std::exchange(fd_, -1)) != 0) ec = std::error_code(errno, std::system_category());
    // The file takes its final name only after a successful close, and the rename replaces a file
    // already at that name.
    if (!ec) std::filesystem::rename(tmp_, path_, ec);
    if (ec) return failure(ec);
    // Cleared so that the destructor leaves the moved file alone.
    tmp_.clear();
    return grpc::Status::OK;
  }
  ~UfsOutput() {
    // A stream that never committed (cancelled, failed or abandoned) loses its temporary file
    // here.
    if (fd_ >= 0) ::close(fd_);
    if (tmp_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(tmp_, ignored);
  }

 private:
  grpc::Status failure(const std::error_code& ec) const {
    // Maps the error to a gRPC code a client can act on: a name too long, no permission or no
    // space; anything else is INTERNAL, and the message names the UFS path.
    grpc::StatusCode code = grpc::StatusCode::INTERNAL;
    if (ec == std::errc::filename_too_long) {
      code = grpc::StatusCode::INVALID_ARGUMENT;
    } else if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
               ec == std::errc::read_only_file_system) {
      code = grpc::StatusCode::PERMISSION_DENIED;
    } else if (ec == std::errc::no_space_on_device) {
      code = grpc::StatusCode::RESOURCE_EXHAUSTED;
    }
    return grpc::Status(code, "UFS file " + ufs_path_ + ": " + ec.message());
  }

  std::string ufs_path_;
  std::filesystem::path path_, tmp_;
  int fd_ = -1;
};

// Bytes a ReadBlock call sends ahead of the client's acknowledgements: `window` chunks, without
// a limit when there is no window; a product beyond what the offsets can hold saturates.
int64_t window_bytes(int64_t window, int64_t chunk) {
  // A window of zero or less means no limit. Otherwise window 8 with 1 MiB chunks gives 8 MiB,
  // while 2^40 chunks of 2^30 bytes would exceed int64 and give its maximum instead.
  if (window <= 0) return std::numeric_limits<int64_t>::max();
  return chunk > std::numeric_limits<int64_t>::max() / window ? std::numeric_limits<int64_t>::max()
                                                              : window * chunk;
}

// Whether `fault` ends a WriteBlock call at this flush / at the client's end of stream.
bool fails_at(const std::optional<WriteFault>& fault, WriteFault::Kind kind) {
  return fault && fault->kind == kind;
}

// Ends a call at once with a status.
class RejectReactor : public grpc::ServerGenericBidiReactor {
 public:
  // Finishes in the constructor without reading or writing; OnDone deletes the reactor once gRPC
  // is done with the call.
  explicit RejectReactor(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

// The generic service of a listening Worker: every incoming call, whatever its method, comes to
// CreateReactor.
class FakeWorker::Impl : public grpc::CallbackGenericService {
 public:
  explicit Impl(FakeWorker* w) : w_(w) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;
  // The reactor of an admitted ReadBlock or WriteBlock call: its record registered and its
  // scripted fault taken.
  static grpc::ServerGenericBidiReactor* block_reactor(FakeWorker* w, grpc::GenericCallbackServerContext* ctx,
                                                       const std::string& channel_id,
                                                       std::shared_ptr<CallRecorder> recorder);

  FakeWorker* w_;
};

namespace {

// Base of the reactors: one mutex for the call's state, a queue of outgoing messages (the
// callback API allows one write in flight) and a finish that waits for the queue to drain. Every
// call is finished, cancelled ones included. A call served for a cluster server reports its
// requests and its end to the server's records through `recorder_`.
class QueuedReactor : public grpc::ServerGenericBidiReactor {
 protected:
  QueuedReactor(grpc::GenericCallbackServerContext* ctx, std::shared_ptr<CallRecorder> recorder = nullptr)
      : ctx_(ctx), recorder_(std::move(recorder)) {}

  // Hands the request just read into `in_` to the server's records.
  void record_request() {
    // Only calls served for a cluster server have a recorder; the Worker's own server passes none.
    if (recorder_) recorder_->request(in_);
  }

  // The helpers below are called with mu_ held. `advance` is handed back to after_write() when
  // the message has been written.
  void send(grpc::ByteBuffer buf, int64_t advance = 0) {
    // `advance` travels with the message: ReadReactor passes the chunk's data length, WriteReactor
    // kFinalAnswer for the answer to the client's end of stream.
    out_.emplace_back(std::move(buf), advance);
    pump_writes();
  }
  void finish(grpc::Status status) {
    // Only the first status counts; a later finish, such as one from OnCancel after a scripted
    // failure, is ignored.
    if (finishing_) return;
    finishing_ = true;
    pending_status_ = std::move(status);
    pump_writes();
  }
  void pump_writes() {
    // At most one write in flight; the next one starts from OnWriteDone.
    if (writing_ || finished_) return;
    // Once the stream is dropped, queued messages are no longer written and only the finish is
    // left.
    if (!out_.empty() && !dropped_) {
      writing_ = true;
      StartWrite(&out_.front().first);
      return;
    }
    // The finish waits until the queue is empty or dropped, so the status always follows the last
    // message written.
    if (finishing_) {
      // finished_ makes on_finish, the recorder and Finish run once per call.
      finished_ = true;
      on_finish(pending_status_);
      if (recorder_) recorder_->finished(pending_status_);
      Finish(pending_status_);
    }
  }
  // OnWriteDone runs on a gRPC thread, so the reactor's state is taken under mu_ as in every other
  // callback.
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    int64_t advance = out_.front().second;
    out_.pop_front();
    // A failed write drops the stream and skips after_write, so a ReadReactor stops advancing and
    // a WriteReactor keeps no bytes.
    if (!ok) dropped_ = true;
    if (ok) after_write(advance);
    pump_writes();
  }
  void OnCancel() override {
    std::lock_guard lock(mu_);
    // on_cancel records the cancellation; dropping the stream lets the CANCELLED finish go out at
    // once, without waiting for queued messages.
    on_cancel();
    dropped_ = true;
    finish(grpc::Status::CANCELLED);
  }
  virtual void after_write(int64_t advance) {}
  virtual void on_finish(const grpc::Status&) {}
  virtual void on_cancel() {}
  bool cancelled() const { return ctx_->IsCancelled(); }

  grpc::GenericCallbackServerContext* ctx_;
  std::shared_ptr<CallRecorder> recorder_;
  std::mutex mu_;
  grpc::ByteBuffer in_;
  // Messages not yet written, each with the advance handed to after_write once it is written.
  std::deque<std::pair<grpc::ByteBuffer, int64_t>> out_;
  bool writing_ = false, finishing_ = false, finished_ = false, dropped_ = false;
  grpc::Status pending_status_;
};

class ReadReactor : public QueuedReactor {
 public:
  ReadReactor(FakeWorker* w, grpc::GenericCallbackServerContext* ctx, std::shared_ptr<ReadCallRecord> rec,
              std::optional<ReadFault> fault, std::shared_ptr<CallRecorder> recorder)
      : QueuedReactor(ctx, std::move(recorder)), w_(w), rec_(std::move(rec)), fault_(std::move(fault)) {
    // A call served for a cluster server sends its headers with its first message, as the
    // server's blocking handlers do, so that a call refused at once ends with its status alone.
    const bool eager_headers = recorder_ ? fault_ && fault_->kind == ReadFault::Kind::kStallAfter
                                         : !(fault_ && fault_->kind == ReadFault::Kind::kNoHeaders);
    if (eager_headers) StartSendInitialMetadata();
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    if (!ok) {
      // A read ending without a message is the client's half-close, unless the call is already
      // finished or cancelled.
      if (!finished_ && !cancelled()) {
        half_closed_ = true;
        note([](ReadCallRecord& r) {
          r.events.push_back("half-close");
          r.request_stream_ended = true;
        });
        // A half-close before any request leaves nothing to read.
        if (!started_) return finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no ReadRequest"));
        // A sequential read that already sent all its bytes may finish now.
        pump();
      }
      return;
    }
    record_request();
    std::string raw = dump(in_);
    block_pb::ReadRequest req;
    req.ParseFromString(raw);
    // The first request opens the read; every later one may only carry an acknowledgement.
    if (!started_) {
      started_ = true;
      note([&](ReadCallRecord& r) {
        r.first_raw = raw;
        r.first = req;
      });
      begin(req);
    } else {
      note([&](ReadCallRecord& r) {
        r.later_raw.push_back(raw);
        if (req.has_offset_received()) {
          r.acks.push_back(req.offset_received());
          r.events.push_back("ack " + std::to_string(req.offset_received()));
        }
      });
      // acked_ only moves forward, so a late, older acknowledgement does not shrink the window.
      if (req.has_offset_received()) acked_ = std::max(acked_, req.offset_received());
      pump();
    }
    // Reads go on until the call finishes, so acknowledgements and the half-close keep arriving
    // while chunks go out.
    if (!finished_) StartRead(&in_);
  }

  void on_cancel() override {
    note([](ReadCallRecord& r) {
      r.events.push_back("cancelled");
      r.request_stream_ended = true;
    });
  }

  void OnDone() override {
    note([](ReadCallRecord& r) { r.done = true; });
    delete this;
  }

 private:
  template <typename F>
  void note(F&& f) {
    note_call(*w_, *rec_, std::forward<F>(f));
  }

  void begin(const block_pb::ReadRequest& req) {
    block_ = w_->block_for_read(req);
    if (!block_) return finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "block not found"));
    int64_t size = static_cast<int64_t>(block_->size());
    // Written so that nothing overflows: the length is compared with size - offset, not offset +
    // length with size; with size 10, offset 8 and length 3 the read is refused.
    if (req.offset() < 0 || req.length() < 0 || req.offset() > size || req.length() > size - req.offset()) {
      return finish(grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "read beyond the block"));
    }
    // The window counts from the requested offset, as if the client had acknowledged everything
    // before it.
    pos_ = acked_ = req.offset();
    end_ = req.offset() + req.length();
    // Defaults: 1 MiB chunks and a window of 8 chunks; a window of zero or less sets no limit (see
    // window_bytes).
    chunk_ = req.chunk_size() > 0 ? req.chunk_size() : (1 << 20);
    window_ = req.has_prefetch_window() ? req.prefetch_window() : 8;
    position_short_ = req.position_short();
    start_ = req.offset();
    // The empty frames go out before any data and move nothing (advance 0).
    if (fault_ && fault_->kind == ReadFault::Kind::kEmptyFrames) {
      send(to_buffer(""));                                  // no chunk
      send(to_buffer(std::string("\x0a\x00", 2)));          // a chunk without data
      send(to_buffer(std::string("\x0a\x02\x0a\x00", 4)));  // a chunk with empty data
      note([](ReadCallRecord& r) {
        for (int i = 0; i < 3; ++i) r.events.push_back("empty");
      });
    }
    pump();
  }

  // Sends the next chunk when the window and the script allow.
  void pump() {
    // data_queued_ keeps one data chunk in flight; the next one is sent from after_write, once the
    // previous one was written.
    if (finishing_ || data_queued_ || !block_) return;
    int64_t sent = pos_ - start_;
    if (read_silent(fault_, sent)) return;
    // Once after_bytes data bytes went out, kEndEarly ends with OK and kFail with the scripted
    // status.
    if (fault_ && (fault_->kind == ReadFault::Kind::kEndEarly || fault_->kind == ReadFault::Kind::kFail) &&
        sent >= fault_->after_bytes) {
      return finish(fault_->kind == ReadFault::Kind::kEndEarly ? grpc::Status::OK
                                                               : grpc::Status(fault_->code, fault_->message));
    }
    if (pos_ >= end_) {
      // A positioned read ends after its bytes; a sequential one waits for the client's half-close.
      if (position_short_ || half_closed_) finish(grpc::Status::OK);
      return;
    }
    // Waits for an acknowledgement when the bytes sent beyond the last one fill the window: with
    // 4-byte chunks and a window of 2, the call stops after 8 unacknowledged bytes.
    if (pos_ - acked_ >= window_bytes(window_, chunk_)) return;
    int64_t n = std::min(chunk_, end_ - pos_);
    // The chunk is cut so that the scripted byte count is met exactly: after_bytes 6 with 4-byte
    // chunks sends 4 bytes, then 2.
    if (fault_ && (fault_->kind == ReadFault::Kind::kEndEarly || fault_->kind == ReadFault::Kind::kFail ||
                   fault_->kind == ReadFault::Kind::kStallAfter)) {
      n = std::min(n, fault_->after_bytes - sent);
    }
    // The last chunk carries extra_bytes 'X' bytes beyond the range, but its advance stays n, so
    // pos_ still ends at end_.
    if (fault_ && fault_->kind == ReadFault::Kind::kOverLong && pos_ + n == end_) {
      auto longer = std::make_shared<const std::string>(block_->substr(pos_, n) +
                                                        std::string(fault_->extra_bytes, 'X'));
      data_queued_ = true;
      send(chunk_response(longer, 0, static_cast<int64_t>(longer->size())), n);
      note([&](ReadCallRecord& r) {
        r.events.push_back("data " + std::to_string(pos_) + "+" + std::to_string(longer->size()));
      });
      return;
    }
    data_queued_ = true;
    send(chunk_response(block_, pos_, n), n);
    note([&](ReadCallRecord& r) {
      r.events.push_back("data " + std::to_string(pos_) + "+" + std::to_string(n));
    });
  }

  void after_write(int64_t advance) override {
    // Advance 0 marks the empty frames, which move neither the position nor data_queued_.
    if (advance == 0) return;
    pos_ += advance;
    data_queued_ = false;
    pump();
  }

  void on_finish(const grpc::Status& status) override {
    note([&](ReadCallRecord& r) { r.events.push_back("finish " + code_name(status.error_code())); });
  }

  FakeWorker* w_;
  std::shared_ptr<ReadCallRecord> rec_;
  std::optional<ReadFault> fault_;
  std::shared_ptr<const std::string> block_;
  bool started_ = false, half_closed_ = false, position_short_ = false, data_queued_ = false;
  // start_ is the requested offset, pos_ the next byte to send, end_ the end of the range and
  // acked_ the highest offset acknowledged.
  int64_t start_ = 0, pos_ = 0, end_ = 0, acked_ = 0, chunk_ = 0;
  int32_t window_ = 0;
};

class WriteReactor : public QueuedReactor {
 public:
  WriteReactor(FakeWorker* w, grpc::GenericCallbackServerContext* ctx, std::shared_ptr<WriteCallRecord> rec,
               std::optional<WriteFault> fault, std::filesystem::path ufs_root, bool discard,
               std::shared_ptr<CallRecorder> recorder)
      : QueuedReactor(ctx, std::move(recorder)),
        discard_(discard),
        w_(w),
        rec_(std::move(rec)),
        fault_(std::move(fault)),
        ufs_root_(std::move(ufs_root)) {
    // Without a recorder, headers go at once; with one, they go with the first response.
    if (!recorder_) StartSendInitialMetadata();  // see ReadReactor
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    // Every request taken is recorded, even one that arrives after finishing began.
    if (ok) record_request();
    // Once finishing, later requests are ignored and no further read is started.
    if (finishing_) return;
    if (!ok) {
      // An end of the request side caused by cancellation is left to OnCancel.
      if (cancelled()) return;
      end_of_stream();
      return;
    }
    std::vector<grpc::Slice> slices;
    const bool dumped = in_.Dump(&slices).ok();
    rpc::SliceCursor cur(slices);
    uint8_t key = 0;
    uint64_t len = 0;
    // Only the first key byte and its length are read from the slices before the request is
    // routed.
    if (!dumped || !cur.byte(key) || !cur.varint(len)) {
      return finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad WriteRequest"));
    }
    // A request whose first key byte is 0x12 is handled as a data chunk straight from the slices,
    // so large chunks are not flattened into a string first; any other request is parsed whole and
    // must carry a command.
    if (key == 0x12) {
      on_chunk(cur, len);
    } else {
      std::string raw = dump(in_);
      block_pb::WriteRequest req;
      if (!req.ParseFromString(raw) || !req.has_command()) {
        return finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad WriteRequest"));
      }
      on_command(req.command());
    }
    // A command may have stopped reading through the script (kStopReading), so the next read
    // starts only when write_keeps_reading allows it.
    if (!finishing_ && write_keeps_reading(fault_, opened_)) StartRead(&in_);
  }

  void on_cancel() override {
    note([](WriteCallRecord& r) { r.events.push_back("cancelled"); });
  }

  void OnDone() override {
    note([](WriteCallRecord& r) { r.done = true; });
    delete this;
  }

 private:
  template <typename F>
  void note(F&& f) {
    note_call(*w_, *rec_, std::forward<F>(f));
  }

  // `advance` kFinalAnswer marks the answer to the client's end of stream.
  void respond(std::optional<int64_t> offset, int64_t advance = 0) {
    block_pb::WriteResponse resp;
    // Under kNoOffset the response goes out without an offset, recorded as "response none".
    if (offset && !(fault_ && fault_->kind == WriteFault::Kind::kNoOffset)) resp.set_offset(*offset);
    send(encode(resp), advance);
    note([&](WriteCallRecord& r) {
      r.events.push_back("response " +
                         (resp.has_offset() ? std::to_string(resp.offset()) : std::string("none")));
    });
  }

  void on_command(const block_pb::WriteRequestCommand& cmd) {
    note([&](WriteCallRecord& r) {
      r.commands_raw.push_back(cmd.SerializeAsString());
      if (!opened_) r.first = cmd;
      r.events.push_back(opened_ ? (cmd.flush() ? "flush" : "command") : "command");
    });
    // The first command opens the write and fixes its kind and block id; later commands can only
    // ask for a flush.
    if (!opened_) {
      opened_ = true;
      if (fault_ && fault_->kind == WriteFault::Kind::kFailAtOpen) {
        return finish(grpc::Status(fault_->code, fault_->message));
      }
      // A command with request_type 1 streams into a UFS file instead of a block.
      ufs_ = cmd.request_type() == 1;
      block_id_ = cmd.block_id();
      if (ufs_) {
        if (auto s = ufs_file_.open(ufs_root_, cmd.ufs_stream_options().ufs_path()); !s.ok()) {
          return finish(std::move(s));
        }
      } else if (!discard_) {
        // space_to_reserve is clamped to 0..256 MiB, so a negative or huge value neither fails nor
        // allocates without bound.
        data_.reserve(
            static_cast<size_t>(std::clamp<int64_t>(cmd.space_to_reserve(), 0, int64_t(256) << 20)));
      }
      return;
    }
    if (cmd.flush()) {
      if (fails_at(fault_, WriteFault::Kind::kFailAtFlush))
        return finish(grpc::Status(fault_->code, fault_->message));
      // A flush is answered with the bytes taken so far, unless the script withholds the answer
      // (kNoFlushAck).
      if (!(fault_ && fault_->kind == WriteFault::Kind::kNoFlushAck)) respond(bytes_);
    }
  }

  void on_chunk(rpc::SliceCursor& cur, uint64_t len) {
    uint8_t key = 0;
    uint64_t n = 0;
    std::string piece;
    // UFS bytes pass through `piece` to the file; block bytes are appended to data_ in place.
    std::string& dst = ufs_ ? piece : data_;
    // Under discard_writes the block bytes are skipped but still counted; UFS bytes are always
    // written.
    const bool discard = !ufs_ && discard_;
    // A chunk of length zero holds no data and counts as zero bytes.
    if (len > 0 && (!cur.byte(key) || key != 0x0a || !cur.varint(n) ||
                    !(discard ? cur.skip(n) : append_received(cur, n, dst)))) {
      return finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad Chunk"));
    }
    if (ufs_) {
      if (auto s = ufs_file_.write(piece); !s.ok()) return finish(std::move(s));
    }
    bytes_ += static_cast<int64_t>(n);
    note([&](WriteCallRecord& r) {
      r.bytes = bytes_;
      r.events.push_back("chunk " + std::to_string(n));
    });
    // Fails once the running total reaches after_bytes, after the chunk that crossed it was
    // counted.
    if (fault_ && fault_->kind == WriteFault::Kind::kFailAfterBytes && bytes_ >= fault_->after_bytes) {
      return finish(grpc::Status(fault_->code, fault_->message));
    }
    if (fault_ && fault_->kind == WriteFault::Kind::kAckEveryChunk) respond(bytes_);
  }

  void end_of_stream() {
    note([](WriteCallRecord& r) { r.events.push_back("end"); });
    if (fails_at(fault_, WriteFault::Kind::kFailAtClose))
      return finish(grpc::Status(fault_->code, fault_->message));
    // The final answer; after_write keeps the bytes only once it has been written.
    respond(bytes_, kFinalAnswer);
  }

  // A cancelled call (or a stopped Worker) ends the request side too, possibly before the
  // cancellation shows: the bytes are kept only once the final answer went out on a live call.
  // A lost answer leaves the finish to OnCancel.
  void after_write(int64_t advance) override {
    if (advance != kFinalAnswer || cancelled()) return;
    if (ufs_) {
      if (auto s = ufs_file_.commit(); !s.ok()) return finish(std::move(s));
    } else if (opened_ && !discard_) {
      // The bytes are stored under the block id of the opening command; a stream that never sent a
      // command keeps nothing.
      w_->put_block(block_id_, std::move(data_));
    }
    // kHangAfterEnd keeps the bytes but leaves the call open until it is cancelled.
    if (fault_ && fault_->kind == WriteFault::Kind::kHangAfterEnd) return;
    finish(grpc::Status::OK);
  }

  // Negative, so it never matches the advance 0 of ordinary responses.
  static constexpr int64_t kFinalAnswer = -1;

  void on_finish(const grpc::Status& status) override {
    note([&](WriteCallRecord& r) { r.events.push_back("finish " + code_name(status.error_code())); });
  }

  bool discard_;  // keep no block bytes (the Worker's `discard_writes`)
  FakeWorker* w_;
  std::shared_ptr<WriteCallRecord> rec_;
  std::optional<WriteFault> fault_;
  std::filesystem::path ufs_root_;
  UfsOutput ufs_file_;
  bool opened_ = false, ufs_ = false;
  int64_t block_id_ = 0, bytes_ = 0;
  std::string data_;
};

class CheckBlocksReactor : public QueuedReactor {
 public:
  // One request, one answer, then OK; no recorder and no early headers.
  CheckBlocksReactor(FakeWorker* w, grpc::GenericCallbackServerContext* ctx) : QueuedReactor(ctx), w_(w) {
    StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    // A stream closed before its request ends with INTERNAL.
    if (!ok) return finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
    send(to_buffer(w_->check_blocks_answer(dump(in_))));
    finish(grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  FakeWorker* w_;
};

class SaslReactor : public QueuedReactor {
 public:
  SaslReactor(FakeWorker* w, grpc::GenericCallbackServerContext* ctx, std::shared_ptr<AuthRecord> rec)
      : QueuedReactor(ctx), w_(w), rec_(std::move(rec)) {
    StartSendInitialMetadata();
    StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    if (finishing_) return;
    // The stream ends with OK when the client closes its side, whether or not it was ever
    // answered.
    if (!ok) return finish(grpc::Status::OK);  // the client released its stream
    sasl_pb::SaslMessage msg;
    msg.ParseFromString(dump(in_));
    WorkerAuthMode mode;
    {
      std::lock_guard wl(w_->mu_);
      rec_->messages.push_back(msg);
      mode = w_->auth_mode_;
      // Only the first message of a stream, and only when the Worker accepts, authenticates its
      // client_id; later messages are recorded and nothing more.
      if (!answered_ && mode == WorkerAuthMode::kAccept) w_->channel_ids_.insert(msg.client_id());
    }
    w_->changed_.notify_all();
    // Only the first message is answered: a refusal ends the stream with UNAUTHENTICATED,
    // acceptance sends one message of type 1, and any other mode sends nothing and keeps reading,
    // so the client waits.
    if (!answered_) {
      answered_ = true;
      if (mode == WorkerAuthMode::kRefuse) {
        return finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "authentication refused by worker"));
      }
      if (mode == WorkerAuthMode::kAccept) {
        sasl_pb::SaslMessage success;
        success.set_message_type(1);
        send(encode(success));
      }
    }
    // Keeps reading until the client ends its side.
    StartRead(&in_);
  }
  void OnDone() override { delete this; }

 private:
  FakeWorker* w_;
  std::shared_ptr<AuthRecord> rec_;
  bool answered_ = false;
};

}  // namespace

grpc::ServerGenericBidiReactor* FakeWorker::Impl::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  const std::string& method = ctx->method();
  std::string channel_id = channel_id_of(ctx);
  bool authorized = true;
  {
    std::lock_guard lock(w_->mu_);
    // Every call, refused or unknown ones included, adds its peer to the connection set and counts
    // toward its method path.
    w_->peers_.insert(ctx->peer());
    ++w_->calls_[method];
    // The channel check applies only when the Worker requires authenticated channels, and never to
    // the authentication stream itself.
    if (method != kAuthenticate && w_->options_.sasl) authorized = w_->channel_ids_.count(channel_id) > 0;
  }
  w_->changed_.notify_all();
  if (method == kAuthenticate) {
    auto rec = std::make_shared<AuthRecord>();
    rec->peer = ctx->peer();
    {
      std::lock_guard lock(w_->mu_);
      w_->auths_.push_back(rec);
    }
    return new SaslReactor(w_, ctx, rec);
  }
  if (method != kReadBlock && method != kWriteBlock && method != kCheckBlocks) {
    // Unknown methods are refused before the channel check, so they answer UNIMPLEMENTED even on
    // an unauthenticated channel.
    return new RejectReactor(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + method));
  }
  if (!authorized) {
    return new RejectReactor(
        grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unknown channel-id: " + channel_id));
  }
  if (method == kCheckBlocks) return new CheckBlocksReactor(w_, ctx);
  // What is left is ReadBlock or WriteBlock, served without a recorder.
  return block_reactor(w_, ctx, channel_id, nullptr);
}

grpc::ServerGenericBidiReactor* FakeWorker::Impl::block_reactor(FakeWorker* w,
                                                                grpc::GenericCallbackServerContext* ctx,
                                                                const std::string& channel_id,
                                                                std::shared_ptr<CallRecorder> recorder) {
  // Any method other than ReadBlock is taken as WriteBlock; both callers pass only these two.
  if (ctx->method() == kReadBlock) {
    auto rec = std::make_shared<ReadCallRecord>();
    rec->channel_id = channel_id;
    rec->peer = ctx->peer();
    std::optional<ReadFault> fault = register_call(*w, w->reads_, w->read_faults_, rec);
    return new ReadReactor(w, ctx, rec, fault, std::move(recorder));
  }
  auto rec = std::make_shared<WriteCallRecord>();
  rec->channel_id = channel_id;
  rec->peer = ctx->peer();
  std::optional<WriteFault> fault = register_call(*w, w->writes_, w->write_faults_, rec);
  return new WriteReactor(w, ctx, rec, fault, w->options_.ufs_root, w->options_.discard_writes,
                          std::move(recorder));
}

namespace {

// gRPC 1.51 shares one process-wide callback completion queue between callback servers and
// channels, counted by its users; when the count drops to zero while another server or channel
// is being made, its polling threads can unreference a queue already gone (an assertion in
// ref_counted.h). Tests make and drop many servers, so one server that is never destroyed keeps
// the queue alive for the whole process.
void keep_callback_queue_alive() {
  // Built once, on the first Worker made; the server, its service and the port it bound are never
  // released.
  static grpc::Server* anchor = [] {
    static grpc::CallbackGenericService service;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service);
    return builder.BuildAndStart().release();
  }();
  (void)anchor;
}

}  // namespace

// port_ starts from the options; start_server replaces it with the bound port, so a port 0 turns
// into a real one that a restart reuses.
FakeWorker::FakeWorker(FakeWorkerOptions options) : options_(std::move(options)), port_(options_.port) {
  keep_callback_queue_alive();
  // Workers that set no UFS root share one directory under the system temporary directory.
  if (options_.ufs_root.empty()) options_.ufs_root = std::filesystem::temp_directory_path() / "zembrix-ufs";
  // A Worker made without listening serves only through attach.
  if (options_.listen) start_server();
}

FakeWorker::~FakeWorker() { stop(); }

namespace {

// The handlers of `FakeWorker::attach`: the same exchanges as the reactors above, in blocking
// form over a `ServerCall`.

std::string metadata_channel_id(ServerCall& call) {
  auto it = call.metadata().find("channel-id");
  // An empty id when the metadata has no channel-id.
  return it == call.metadata().end() ? std::string() : it->second;
}

// Unlike chunk_response, the bytes are copied into a serialized ReadResponse.
std::string read_response(const std::string& data) {
  block_pb::ReadResponse r;
  r.mutable_chunk()->set_data(data);
  return r.SerializeAsString();
}

}  // namespace

void FakeWorker::attach(ClusterServer& server) {
  auto authorized = [this](ServerCall& call) {
    std::lock_guard lock(mu_);
    // Keyed by method path plus "@attached", so for an attached Worker connection_count counts
    // distinct methods called, not peers.
    peers_.insert(call.path() + "@attached");
    ++calls_[call.path()];
    return !options_.sasl || channel_ids_.count(metadata_channel_id(call)) > 0;
  };
  auto refused = [](ServerCall& call) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                        "unknown channel-id: " + metadata_channel_id(call));
  };

  server.set_handler(kAuthenticate, [this](ServerCall& call) -> grpc::Status {
    auto rec = std::make_shared<AuthRecord>();
    {
      std::lock_guard lock(mu_);
      auths_.push_back(rec);
    }
    auto first = call.read();
    // A stream closed before any message ends with OK, its record holding no message.
    if (!first) return grpc::Status::OK;
    sasl_pb::SaslMessage msg;
    msg.ParseFromString(*first);
    WorkerAuthMode mode;
    {
      std::lock_guard lock(mu_);
      rec->messages.push_back(msg);
      mode = auth_mode_;
      // An accepting Worker authenticates the client_id of the first message; the handler reads no
      // later message before answering.
      if (mode == WorkerAuthMode::kAccept) channel_ids_.insert(msg.client_id());
    }
    changed_.notify_all();
    if (mode == WorkerAuthMode::kRefuse) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "authentication refused by worker");
    }
    if (mode == WorkerAuthMode::kHang) {
      // kHang keeps the stream silent until the client cancels, for at most an hour.
      call.wait_cancelled(std::chrono::hours(1));
      return grpc::Status::CANCELLED;
    }
    sasl_pb::SaslMessage success;
    success.set_message_type(1);
    call.write(success.SerializeAsString());
    // Drains the stream until the client ends its side.
    while (call.read()) {
    }
    return grpc::Status::OK;
  });

  server.set_handler(kCheckBlocks, [this, authorized, refused](ServerCall& call) -> grpc::Status {
    if (!authorized(call)) return refused(call);
    // A stream closed before its request is answered as if it asked for no blocks.
    call.write(check_blocks_answer(call.read().value_or(std::string())));
    return grpc::Status::OK;
  });

  server.set_handler(kReadBlock, [this, authorized, refused](ServerCall& call) -> grpc::Status {
    if (!authorized(call)) return refused(call);
    auto rec = std::make_shared<ReadCallRecord>();
    rec->channel_id = metadata_channel_id(call);
    std::optional<ReadFault> fault = register_call(*this, reads_, read_faults_, rec);
    auto note = [&](auto&& f) { note_call(*this, *rec, f); };
    auto done = [&](grpc::Status status) { return finish_call(*this, *rec, std::move(status)); };
    int64_t acked = 0;
    bool half_closed = false;
    // Takes one later request (an acknowledgement) or the end of the request side.
    auto take = [&](std::optional<std::string> raw) {
      if (!raw) {
        half_closed = true;
        note([](ReadCallRecord& r) {
          r.events.push_back("half-close");
          r.request_stream_ended = true;
        });
        return;
      }
      block_pb::ReadRequest ack;
      ack.ParseFromString(*raw);
      note([&](ReadCallRecord& r) {
        r.later_raw.push_back(*raw);
        if (ack.has_offset_received()) {
          r.acks.push_back(ack.offset_received());
          r.events.push_back("ack " + std::to_string(ack.offset_received()));
        }
      });
      if (ack.has_offset_received()) acked = std::max(acked, ack.offset_received());
    };
    auto raw = call.read();
    // Unlike the reactor, this handler sends its headers only with its first message, so a refusal
    // here ends with its status alone.
    if (!raw) return done(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no ReadRequest"));
    block_pb::ReadRequest req;
    req.ParseFromString(*raw);
    note([&](ReadCallRecord& r) {
      r.first_raw = *raw;
      r.first = req;
    });
    auto blk = block_for_read(req);
    if (!blk) return done(grpc::Status(grpc::StatusCode::NOT_FOUND, "block not found"));
    const int64_t size = static_cast<int64_t>(blk->size());
    // The same overflow-free range check as the reactor's: the length is compared with size -
    // offset.
    if (req.offset() < 0 || req.length() < 0 || req.offset() > size || req.length() > size - req.offset()) {
      return done(grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "read beyond the block"));
    }
    const int64_t begin = req.offset(), end = begin + req.length();
    const int64_t chunk = req.chunk_size() > 0 ? req.chunk_size() : (1 << 20);
    const int64_t window = req.has_prefetch_window() ? req.prefetch_window() : 8;
    acked = begin;
    const bool stops =
        fault && (fault->kind == ReadFault::Kind::kEndEarly || fault->kind == ReadFault::Kind::kFail);
    if (fault && fault->kind == ReadFault::Kind::kEmptyFrames) {
      call.write(std::string());                       // no chunk
      call.write(std::string("\x0a\x00", 2));          // a chunk without data
      call.write(std::string("\x0a\x02\x0a\x00", 4));  // a chunk with empty data
      note([](ReadCallRecord& r) {
        for (int i = 0; i < 3; ++i) r.events.push_back("empty");
      });
    }
    for (int64_t pos = begin; pos < end;) {
      if (stops && pos - begin >= fault->after_bytes) {
        return done(fault->kind == ReadFault::Kind::kEndEarly ? grpc::Status::OK
                                                              : grpc::Status(fault->code, fault->message));
      }
      // Takes every acknowledgement already waiting without blocking and blocks for one only while
      // the window is full; after the half-close no more are taken, so the window no longer holds
      // the read back.
      while (!half_closed) {
        if (auto more = call.try_read()) {
          take(std::move(more));
        } else if (pos - acked >= window_bytes(window, chunk)) {
          take(call.read());
        } else {
          break;
        }
      }
      if (call.cancelled()) return done(grpc::Status::CANCELLED);
      int64_t n = std::min(chunk, end - pos);
      // As in the reactor, the chunk is cut so the scripted byte count is met exactly.
      if (stops) n = std::min(n, fault->after_bytes - (pos - begin));
      std::string data = blk->substr(static_cast<size_t>(pos), static_cast<size_t>(n));
      if (fault && fault->kind == ReadFault::Kind::kOverLong && pos + n == end)
        data += std::string(fault->extra_bytes, 'X');
      // A write that fails means the stream is gone, and the call ends as cancelled.
      if (!call.write(read_response(data))) return done(grpc::Status::CANCELLED);
      note([&](ReadCallRecord& r) {
        r.events.push_back("data " + std::to_string(pos) + "+" + std::to_string(data.size()));
      });
      pos += n;
    }
    // Reached when after_bytes is no more than the range length and the loop sent every byte, so
    // the read ends with the scripted status instead of the normal end.
    if (stops && end - begin >= fault->after_bytes) {
      return done(fault->kind == ReadFault::Kind::kEndEarly ? grpc::Status::OK
                                                            : grpc::Status(fault->code, fault->message));
    }
    // A sequential read waits for the client's half-close before OK; a positioned read ends right
    // after its bytes.
    if (!req.position_short()) {
      while (!half_closed) take(call.read());
    }
    return done(grpc::Status::OK);
  });

  server.set_handler(kWriteBlock, [this, authorized, refused](ServerCall& call) -> grpc::Status {
    if (!authorized(call)) return refused(call);
    auto rec = std::make_shared<WriteCallRecord>();
    rec->channel_id = metadata_channel_id(call);
    std::optional<WriteFault> fault = register_call(*this, writes_, write_faults_, rec);
    auto note = [&](auto&& f) { note_call(*this, *rec, f); };
    auto done = [&](grpc::Status status) { return finish_call(*this, *rec, std::move(status)); };
    // Returns whether the answer was written, which the final answer uses to decide whether the
    // bytes are kept.
    auto respond = [&](int64_t offset) {
      block_pb::WriteResponse resp;
      if (!(fault && fault->kind == WriteFault::Kind::kNoOffset)) resp.set_offset(offset);
      const bool sent = call.write(resp.SerializeAsString());
      note([&](WriteCallRecord& r) {
        r.events.push_back("response " + (resp.has_offset() ? std::to_string(offset) : std::string("none")));
      });
      return sent;
    };
    bool opened = false, ufs = false;
    int64_t block_id = 0, bytes = 0;
    std::string data;
    UfsOutput ufs_file;
    // Reads until the client ends its side or the call breaks; the check after the loop tells the
    // two apart.
    while (auto raw = call.read()) {
      block_pb::WriteRequest req;
      if (!req.ParseFromString(*raw))
        return done(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad WriteRequest"));
      if (req.has_command()) {
        const auto& cmd = req.command();
        note([&](WriteCallRecord& r) {
          r.commands_raw.push_back(cmd.SerializeAsString());
          if (!opened) r.first = cmd;
          // The first command is recorded as "command", even when it asks for a flush.
          r.events.push_back(opened && cmd.flush() ? "flush" : "command");
        });
        if (!opened) {
          opened = true;
          if (fault && fault->kind == WriteFault::Kind::kFailAtOpen)
            return done(grpc::Status(fault->code, fault->message));
          ufs = cmd.request_type() == 1;
          block_id = cmd.block_id();
          if (ufs) {
            if (auto s = ufs_file.open(options_.ufs_root, cmd.ufs_stream_options().ufs_path()); !s.ok()) {
              return done(std::move(s));
            }
          }
        } else if (cmd.flush()) {
          if (fails_at(fault, WriteFault::Kind::kFailAtFlush))
            return done(grpc::Status(fault->code, fault->message));
          respond(bytes);
        }
        // Commands carry no data, so the loop moves on to the next request.
        continue;
      }
      const std::string& piece = req.chunk().data();
      if (ufs) {
        if (auto s = ufs_file.write(piece); !s.ok()) return done(std::move(s));
      } else if (!options_.discard_writes) {
        data += piece;
      }
      bytes += static_cast<int64_t>(piece.size());
      note([&](WriteCallRecord& r) {
        r.bytes = bytes;
        r.events.push_back("chunk " + std::to_string(piece.size()));
      });
      if (fault && fault->kind == WriteFault::Kind::kFailAfterBytes && bytes >= fault->after_bytes) {
        return done(grpc::Status(fault->code, fault->message));
      }
      if (fault && fault->kind == WriteFault::Kind::kAckEveryChunk) respond(bytes);
    }
    // The loop ended because the call was cancelled, not because of a half-close.
    if (call.cancelled()) {
      note([](WriteCallRecord& r) { r.events.push_back("cancelled"); });
      return done(grpc::Status::CANCELLED);
    }
    note([](WriteCallRecord& r) { r.events.push_back("end"); });
    if (fails_at(fault, WriteFault::Kind::kFailAtClose))
      return done(grpc::Status(fault->code, fault->message));
    // A cancelled call (or a stopped Worker) ends the request side too, possibly before the
    // cancellation shows: the bytes are kept only once the final answer went out on a live call.
    if (!respond(bytes) || call.cancelled()) {
      note([](WriteCallRecord& r) { r.events.push_back("cancelled"); });
      return done(grpc::Status::CANCELLED);
    }
    if (ufs) {
      if (auto s = ufs_file.commit(); !s.ok()) return done(std::move(s));
    } else if (opened && !options_.discard_writes) {
      put_block(block_id, std::move(data));
    }
    // kHangAfterEnd keeps the bytes but leaves the call open until the client cancels, for at most
    // an hour.
    if (fault && fault->kind == WriteFault::Kind::kHangAfterEnd) {
      call.wait_cancelled(std::chrono::hours(1));
      return done(grpc::Status::CANCELLED);
    }
    return done(grpc::Status::OK);
  });

  serve_blocks_with_reactors(server);
}

void FakeWorker::serve_blocks_with_reactors(ClusterServer& server) {
  // Admitted calls only: a refused one goes to the handler, which counts and answers it.
  auto factory = [this](grpc::GenericCallbackServerContext* ctx,
                        std::shared_ptr<CallRecorder> recorder) -> grpc::ServerGenericBidiReactor* {
    const std::string channel_id = channel_id_of(ctx);
    {
      std::lock_guard lock(mu_);
      // A null reactor hands the call to the blocking handler, which counts it and answers
      // UNAUTHENTICATED.
      if (options_.sasl && channel_ids_.count(channel_id) == 0) return nullptr;
      peers_.insert(ctx->method() + "@attached");
      ++calls_[ctx->method()];
    }
    changed_.notify_all();
    // Calls admitted here are counted as the handlers count them, under the path plus "@attached".
    return Impl::block_reactor(this, ctx, channel_id, std::move(recorder));
  };
  server.set_reactor(kReadBlock, factory);
  server.set_reactor(kWriteBlock, factory);
}

void FakeWorker::start_server() {
  // A new service object for each start, as stop destroys the old one with its server.
  impl_ = std::make_unique<Impl>(this);
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort(options_.host + ":" + std::to_string(port_), grpc::InsecureServerCredentials(),
                           &bound);
  // No message size limits, so chunks of any size pass both ways.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterCallbackGenericService(impl_.get());
  server_ = builder.BuildAndStart();
  // A failed bind gives no server or a bound port of 0; both throw.
  if (!server_ || bound == 0)
    throw std::runtime_error("fake worker: cannot listen on port " + std::to_string(port_));
  port_ = bound;
  // The reservation taken by stop is dropped only after the server is listening again on that
  // port.
  reserved_.reset();
}

void FakeWorker::stop() {
  if (!server_) return;
  // The port is reserved before the shutdown, so nothing else takes it while the Worker is
  // stopped.
  reserved_ = std::make_unique<PortReservation>(options_.host, port_);
  // A deadline of now cancels the calls still in flight instead of waiting for them.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
  // The service goes only after Wait, once no reactor can be created through it any more.
  impl_.reset();
}

void FakeWorker::restart() {
  stop();
  start_server();
}

std::string FakeWorker::address() const { return options_.host + ":" + std::to_string(port_); }

// Replaces any block with the same id; readers still holding the old shared_ptr keep the old
// bytes.
void FakeWorker::put_block(int64_t block_id, std::string bytes) {
  auto b = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(mu_);
  blocks_[block_id] = std::move(b);
}

std::shared_ptr<const std::string> FakeWorker::block(int64_t block_id) const {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(block_id);
  return it == blocks_.end() ? nullptr : it->second;
}

bool FakeWorker::remove_block(int64_t block_id) {
  std::lock_guard lock(mu_);
  return blocks_.erase(block_id) > 0;
}

std::vector<int64_t> FakeWorker::block_ids() const {
  std::lock_guard lock(mu_);
  std::vector<int64_t> ids;
  for (const auto& [id, _] : blocks_) ids.push_back(id);
  return ids;
}

// A stored block wins; otherwise the request may name a UFS file range, which is read fresh on
// each call.
std::shared_ptr<const std::string> FakeWorker::block_for_read(const block_pb::ReadRequest& req) const {
  if (auto stored = block(req.block_id())) return stored;
  if (!req.has_open_ufs_block_options() || !req.open_ufs_block_options().has_ufs_path()) return nullptr;
  const auto& ufs = req.open_ufs_block_options();
  // Negative offsets or lengths find nothing, which the read answers with NOT_FOUND.
  if (ufs.offset_in_file() < 0 || ufs.block_length() < 0) return nullptr;
  std::ifstream in(options_.ufs_root / std::filesystem::path(ufs.ufs_path()).relative_path(),
                   std::ios::binary);
  if (!in) return nullptr;
  in.seekg(ufs.offset_in_file());
  // The read is capped at 1 GiB; a file shorter than the range gives only the bytes it has, and
  // the caller's range check then refuses a read beyond them.
  std::string bytes(static_cast<size_t>(std::min<int64_t>(ufs.block_length(), int64_t{1} << 30)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return std::make_shared<const std::string>(std::move(bytes));
}

// Deterministic bytes for a size and seed. Each 8-byte step shifts and xors the state, and the
// last step copies only the bytes that remain, so pattern(10, 5) takes two steps copying 8 then 2
// bytes, and a shorter pattern of the same seed is a prefix of a longer one.
std::string FakeWorker::pattern(int64_t size, int64_t seed) {
  std::string out(static_cast<size_t>(size), '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(seed);
  for (size_t i = 0; i < out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<size_t>(8, out.size() - i));
  }
  return out;
}

// Queued faults are taken one per ReadBlock call, in order, by register_call.
void FakeWorker::script_read(ReadFault fault) {
  std::lock_guard lock(mu_);
  read_faults_.push_back(std::move(fault));
}

void FakeWorker::script_write(WriteFault fault) {
  std::lock_guard lock(mu_);
  write_faults_.push_back(std::move(fault));
}

void FakeWorker::set_auth_mode(WorkerAuthMode mode) {
  std::lock_guard lock(mu_);
  auth_mode_ = mode;
}

// Changes who may call from now on; channels already authenticated stay known.
void FakeWorker::require_authenticated_channel(bool require) {
  std::lock_guard lock(mu_);
  options_.sasl = require;
}

// After this, calls on previously authenticated channels are refused while channels are required.
void FakeWorker::forget_channel_ids() {
  std::lock_guard lock(mu_);
  channel_ids_.clear();
}

// Raw answers are sent before any report, one per CheckBlocks call, and are recorded but not
// parsed.
void FakeWorker::script_check_blocks_raw(std::string raw) {
  std::lock_guard lock(mu_);
  check_blocks_raw_.push_back(std::move(raw));
}

// A report answers every call with the same map, whatever ids were asked for; an empty optional
// goes back to the stored blocks.
void FakeWorker::set_check_blocks_report(std::optional<std::map<int64_t, int64_t>> report) {
  std::lock_guard lock(mu_);
  check_blocks_report_ = std::move(report);
}

// Without a raw answer or report, each requested id that is stored is answered with its size, and
// ids not stored are left out.
std::string FakeWorker::check_blocks_answer(const std::string& request) {
  block_pb::CheckBlocksRequest req;
  req.ParseFromString(request);
  std::vector<int64_t> ids(req.block_ids().begin(), req.block_ids().end());
  std::string answer;
  {
    std::lock_guard lock(mu_);
    // Every request is recorded, whichever way it is answered.
    checks_.push_back(ids);
    if (!check_blocks_raw_.empty()) {
      answer = std::move(check_blocks_raw_.front());
      check_blocks_raw_.pop_front();
    } else {
      block_pb::CheckBlocksResponse resp;
      auto& cached = *resp.mutable_block_cached_bytes();
      if (check_blocks_report_) {
        for (const auto& [id, bytes] : *check_blocks_report_) cached[id] = bytes;
      } else {
        for (int64_t id : ids) {
          if (auto it = blocks_.find(id); it != blocks_.end()) cached[id] = int64_t(it->second->size());
        }
      }
      answer = resp.SerializeAsString();
    }
  }
  changed_.notify_all();
  return answer;
}

// Copies taken under the lock, so the records cannot change while the test reads them.
std::vector<ReadCallRecord> FakeWorker::read_calls() const {
  std::lock_guard lock(mu_);
  std::vector<ReadCallRecord> out;
  for (const auto& r : reads_) out.push_back(*r);
  return out;
}

std::vector<WriteCallRecord> FakeWorker::write_calls() const {
  std::lock_guard lock(mu_);
  std::vector<WriteCallRecord> out;
  for (const auto& r : writes_) out.push_back(*r);
  return out;
}

ReadCallRecord FakeWorker::last_read_call() const {
  std::lock_guard lock(mu_);
  // An empty default record when no call has been made.
  return reads_.empty() ? ReadCallRecord{} : *reads_.back();
}

WriteCallRecord FakeWorker::last_write_call() const {
  std::lock_guard lock(mu_);
  return writes_.empty() ? WriteCallRecord{} : *writes_.back();
}

std::vector<std::vector<int64_t>> FakeWorker::check_blocks_calls() const {
  std::lock_guard lock(mu_);
  return checks_;
}

std::vector<AuthRecord> FakeWorker::auth_calls() const {
  std::lock_guard lock(mu_);
  std::vector<AuthRecord> out;
  for (const auto& r : auths_) out.push_back(*r);
  return out;
}

std::size_t FakeWorker::connection_count() const {
  std::lock_guard lock(mu_);
  // Counts distinct peers, or for an attached Worker distinct paths called.
  return peers_.size();
}

std::size_t FakeWorker::call_count(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(path);
  return it == calls_.end() ? 0 : it->second;
}

// Only the records go; blocks, scripted faults, channel ids and the mode stay.
void FakeWorker::clear_records() {
  std::lock_guard lock(mu_);
  reads_.clear();
  writes_.clear();
  checks_.clear();
  auths_.clear();
  peers_.clear();
  calls_.clear();
}

// The predicate runs without the lock, since it calls the locking getters; after each notification
// or spurious wake it is checked again, and once more at the deadline.
bool FakeWorker::wait_for(const std::function<bool(const FakeWorker&)>& pred,
                          std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  while (true) {
    lock.unlock();
    bool done = pred(*this);
    lock.lock();
    if (done) return true;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return pred(*this);
    }
  }
}

SilentListener::SilentListener() {
  // A listening loopback socket on a free port that is never accepted from or read: the kernel
  // completes connections into the backlog of 64, so a client connects and then hears nothing.
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("silent listener: cannot listen");
  }
  // Port 0 in the bind lets the kernel choose; getsockname reads back the chosen port.
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentListener::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string refused_address() {
  // Binding with port 0 takes a free loopback port; the socket is never listened on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket stays open, never listening, for the rest of the process: connections are refused,
  // and no server of a test running beside this one can take the port (nor can a connect to it
  // take it as its own source port and reach itself).
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace zembrix_sdk::testing
