// Downloads and uploads: the two requests that stream, under credit and through the
// chunk queue.
#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "host/server.h"
#include "host/server_request.h"

namespace tavik {
namespace {

// Copies until the stream ends, reading straight into the chunk being collected. A
// stream that reports no bytes and no error is taken as ended, so that it cannot
// spin this loop.
status copyStream(readStream& from, chunkWriter& to) {
  for (;;) {
    result<std::size_t> n = from.read(to.room());
    if (!n) {
      if (n.error().kind() == errorKind::kEndOfStream) return {};
      return fail(n.error());
    }
    if (*n == 0) return {};
    if (status st = to.commit(*n); !st) return st;
  }
}

// Decodes a chunk's base64 straight into the space the stream lends, as many whole
// groups of four characters as fit at a time, and commits each piece. Text that is not
// base64 cancels the upload right here: the extension hears of a cancelled upload, as
// it always has. Returns the bytes written, or the failure.
result<std::int64_t> writeChunk(writeStream& to, std::string_view b64, operation& op) {
  // Line breaks are allowed anywhere but rare: the text is decoded as it stands, and
  // only a piece that fails has the rest of the text joined and decoded again, so the
  // upload reads a chunk once, as it decodes it.
  std::string joined;
  bool rejoined = false;
  std::int64_t total = 0;
  while (!b64.empty()) {
    const std::span<std::byte> space = to.room();
    // A stream that lends less than one group gets it through write().
    std::array<std::byte, 3> group;
    const bool staged = space.size() < group.size();
    const std::span<std::byte> into = staged ? std::span<std::byte>(group) : space;
    const std::string_view piece = b64.substr(0, std::min(b64.size(), into.size() / 3 * 4));
    // Padding may only end the whole text; a piece that stops at it would pass alone.
    const bool last = piece.size() == b64.size();
    if ((!last && piece.back() == '=') || !base64::decodeInto(piece, into.data())) {
      if (rejoined || b64.find_first_of("\r\n") == std::string_view::npos) {
        op.ctx->cancel();
        return fail(cancelledError());
      }
      joined = base64::withoutLineBreaks(b64);
      b64 = joined;
      rejoined = true;
      continue;
    }
    b64.remove_prefix(piece.size());
    const std::size_t n = base64::decodedSize(piece);
    status written = staged ? to.write(into.first(n)) : to.commit(n);
    if (!written) return fail(written.error());
    total += static_cast<std::int64_t>(n);
  }
  return total;
}

// The error of a context that has ended.
error contextError(const context& ctx) {
  std::optional<error> err = ctx.err();
  return err ? *err : cancelledError();
}

}  // namespace

chunkWriter::chunkWriter(server& s, std::int64_t id, contextPtr ctx, operation& op,
                         std::int64_t skip)
    : s_(s), id_(id), ctx_(std::move(ctx)), op_(op), buf_(kChunkBytes), skip_(skip) {}

status chunkWriter::commit(std::size_t n) {
  std::span<std::byte> fresh = room().first(n);
  if (skip_ > 0) {
    // Only a download that restarted from byte 0 skips, and only at its start.
    const auto dropped =
        static_cast<std::size_t>(std::min<std::int64_t>(skip_, static_cast<std::int64_t>(n)));
    std::copy(fresh.begin() + static_cast<std::ptrdiff_t>(dropped), fresh.end(), fresh.begin());
    skip_ -= static_cast<std::int64_t>(dropped);
    n -= dropped;
  }
  used_ += n;
  if (used_ == kChunkBytes) return flush();
  return {};
}

status chunkWriter::flush() {
  if (used_ == 0) return {};
  if (!op_.credit.take(*ctx_)) return fail(contextError(*ctx_));
  // The chunk is encoded straight into the frame; it never becomes a string of its own.
  status sent = s_.event(id_, "data", {{"b64", json::base64Bytes{std::span(buf_).first(used_)}}});
  total_ += static_cast<std::int64_t>(used_);
  used_ = 0;
  return sent;
}

result<resultMap> server::opRead(const contextPtr& ctx, const message& m, operation& op,
                                 const std::shared_ptr<backend>& b) {
  result<readOpening> opened = b->openRead(ctx, m.Path, m.Offset);
  if (!opened) return tavik::fail(opened.error());
  std::shared_ptr<readStream> stream = std::move(opened->stream);
  // A read that waits on the server ends only when its stream is closed, so the end
  // of the request's context closes it from a thread of its own. The closure keeps
  // stream and backend alive in case it runs while this function returns.
  context::afterFuncHandle tie = ctx->afterFunc([stream, b] { (void)stream->close(); });

  if (status sent = event(m.ID, "meta", {{"size", opened->size}, {"resumed", opened->resumed}});
      !sent) {
    (void)stream->close();
    return tavik::fail(sent.error());
  }
  // An initial credit beyond the queue's capacity places as many tokens as fit.
  op.grantCredit(m.Credit < 1 ? kDefaultCredit : m.Credit);
  const std::int64_t skip = m.Offset > 0 && !opened->resumed ? m.Offset : 0;
  chunkWriter chunks(*this, m.ID, ctx, op, skip);

  status copied = copyStream(*stream, chunks);
  if (copied) copied = chunks.flush();
  status closed = stream->close();

  if (ctx->done()) return tavik::fail(contextError(*ctx));
  if (!copied) return tavik::fail(copied.error());
  if (!closed) return tavik::fail(closed.error());
  return resultMap{{"bytes", chunks.total()}};
}

result<resultMap> server::opWrite(const contextPtr& ctx, const message& m, operation& op,
                                  const std::shared_ptr<backend>& b) {
  // Once the upload leaves its loop, however it does, nobody takes chunks any more:
  // the read loop must stop waiting for room at once, not after a close or an abort
  // that may take a while.
  auto endIntake = [&op] {
    if (op.intake) op.intake->cancel();
  };
  struct onExit {
    std::function<void()> fn;
    ~onExit() { fn(); }
  } intakeEnds{endIntake};
  result<std::unique_ptr<writeStream>> opened = b->openWrite(ctx, m.Path);
  if (!opened) return tavik::fail(opened.error());
  std::shared_ptr<writeStream> stream = std::move(*opened);
  // A commit or close that waits on the server ends only when the upload is aborted.
  context::afterFuncHandle tie = ctx->afterFunc([stream, b] { stream->abort(); });

  // Every way out but a successful Close abandons the upload and its partial file.
  auto abandon = [&](const error& err) -> result<resultMap> {
    endIntake();
    stream->abort();
    return tavik::fail(err);
  };

  if (status sent = event(m.ID, "ready", {}); !sent) return abandon(sent.error());
  std::int64_t total = 0;
  for (;;) {
    std::optional<chunkMessage> chunk = op.chunks.take(*ctx);
    // Chunks queued before a cancel must not be written, nor an "end" behind them
    // complete a file that misses one.
    if (!chunk || ctx->done()) return abandon(contextError(*ctx));
    if (chunk->end) {
      endIntake();
      if (status closed = stream->close(); !closed) {
        return abandon(ctx->done() ? contextError(*ctx) : closed.error());
      }
      tie.stop();
      return resultMap{{"bytes", total}};
    }
    result<std::int64_t> written = writeChunk(*stream, chunk->b64(), op);
    keepChunkFrame(std::move(chunk->frame));
    if (!written) return abandon(ctx->done() ? contextError(*ctx) : written.error());
    const std::int64_t size = *written;
    total += size;
    if (status sent = event(m.ID, "ack", {{"n", 1}, {"bytes", size}}); !sent) {
      return abandon(sent.error());
    }
  }
}

}  // namespace tavik
