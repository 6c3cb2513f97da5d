// The inside of one request of the server (server.cc, server_streaming.cc): the
// record the read loop shares with the request's thread, and the writer that turns
// a download into data events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "host/server.h"

namespace tavik {

inline constexpr std::size_t kCreditCapacity = 65'536;
inline constexpr std::size_t kChunkQueueCapacity = 64;

// One running request, shared by the read loop and the request's thread.
struct operation {
  // takesChunks: the request is an upload, which reads its chunk queue until it
  // leaves its loop.
  operation(contextPtr requestContext, bool takesChunks)
      : ctx(std::move(requestContext)), intake(takesChunks ? context::withCancel(ctx) : nullptr) {}

  // Adds `tokens` credit tokens, or as many as fit. Only the request itself takes
  // tokens, so once one does not fit the queue stays full: the rest are dropped at
  // once instead of waiting for room (which would also hold up the read loop on a
  // huge grant). Any thread.
  void grantCredit(std::int64_t tokens);

  // The request's own context, a child of the server's root; cancel() ends it.
  contextPtr ctx;
  // Runs while someone will still take from `chunks`: null for every request but an
  // upload, ended by the upload when it leaves its loop (and with ctx). The read loop
  // waits for room in `chunks` only while it runs, and drops chunks once it ended.
  const contextPtr intake;
  // Each token allows one data event of a download.
  queue<std::monostate> credit{kCreditCapacity};
  // Upload data handed from the read loop to the request, in arrival order.
  queue<chunkMessage> chunks{kChunkQueueCapacity};
};

// Turns a download's bytes into data events of exactly kChunkBytes (the last one
// shorter, none empty), each after taking one credit token. Used by one request
// thread only.
class chunkWriter {
 public:
  chunkWriter(server& s, std::int64_t id, contextPtr ctx, operation& op, std::int64_t skip);
  // The free part of the chunk being collected, never empty: a download reads into it
  // directly, so its bytes are not copied once more on their way to the frame.
  std::span<std::byte> room() { return std::span(buf_).subspan(used_); }
  // Takes the first n bytes of room() as collected: drops what is still to be
  // skipped, and sends the chunk when it is full. Fails with the context's error when
  // the context ends while waiting for credit, or with the send error.
  status commit(std::size_t n);
  // Sends the collected bytes, if any, as one data event after taking a token.
  status flush();
  // Bytes sent in data events so far.
  std::int64_t total() const { return total_; }

 private:
  server& s_;
  const std::int64_t id_;
  const contextPtr ctx_;
  operation& op_;
  std::vector<std::byte> buf_;  // one chunk; the first used_ bytes are collected
  std::size_t used_ = 0;
  std::int64_t skip_;
  std::int64_t total_ = 0;
};

}  // namespace tavik
