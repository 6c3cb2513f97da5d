// Native-messaging framing and the record every incoming frame is decoded into.
//
// A frame is a 4-byte little-endian length and that many bytes of JSON. Incoming
// bodies may be up to 32 MiB; outgoing texts at most 1 MiB less 1 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "host/json_encoder.h"
#include "os/standard_streams.h"

namespace tavik {

inline constexpr std::uint32_t kMaxIncomingFrame = 33'554'432;  // 32 MiB
inline constexpr std::size_t kMaxOutgoingText = 1'047'552;      // 0xffc00

// A chunk's base64 text. JSON needs no escapes for base64, so the text normally
// stands in the frame's body as it came, and is only located there: a megabyte-long
// chunk is not copied out of its frame. Text with escapes is decoded into a string
// of its own.
struct chunkText {
  std::size_t offset = 0;  // in the body, when `unescaped` is empty
  std::size_t size = 0;
  std::optional<std::string> unescaped;

  // The text, given the body that the message was decoded from.
  std::string_view in(std::string_view body) const {
    return unescaped ? std::string_view(*unescaped) : body.substr(offset, size);
  }
};

// The decoded form of every incoming frame. Integers are signed 64-bit.
struct message {
  std::int64_t ID = 0;
  std::string Op;
  std::int64_t Target = 0;
  std::string Session;
  std::string Kind;
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string KeyPath;
  std::string TLS;
  bool NoEPSV = false;
  std::vector<std::string> Trusted;
  std::string Proxy;
  bool Agent = false;
  std::string Path;
  std::string From;
  std::string To;
  bool Dir = false;
  std::int64_t Offset = 0;
  std::int64_t Size = 0;
  std::int64_t Credit = 0;
  std::int64_t Chunk = 0;
  chunkText B64;
  std::int64_t Bytes = 0;
  std::int64_t N = 0;
};

// Decodes a frame body into a message: none when the body is not exactly one JSON
// object (or null), or a member has the wrong type or an integer out of range.
// Member names match the keys without regard to case; unknown members must still be
// valid JSON, at most 10,000 levels deep; a later duplicate wins; null leaves a
// field as it is. Integers are number literals without fraction or exponent. In
// strings, invalid UTF-8 bytes and lone surrogate escapes become U+FFFD.
std::optional<message> decodeMessage(std::string_view body);

// One element of an upload's chunk queue: a chunk as it came, in base64 (the upload
// decodes it straight into the space its stream lends), or the end.
struct chunkMessage {
  std::string frame;  // the body the chunk came in, taken from the frame reader
  chunkText text;
  bool end = false;

  std::string_view b64() const { return text.in(frame); }
};

// Reads frames through a 256 KiB buffer. One thread only.
class frameReader {
 public:
  explicit frameReader(inputStream& in);
  // The body of the next frame, valid until the next call. At the end of input:
  // endOfStreamError() before a header byte, unexpectedEndOfStreamError() inside a
  // header or a body. A length over 32 MiB: "message of <n> bytes is too large",
  // nothing more is read.
  result<std::string_view> readMessage();
  // Hands over the storage of the last body read, its bytes as they are, and reads
  // the next body into `replacement`, so that a chunk keeps its frame instead of
  // copying its text out.
  std::string takeBody(std::string replacement);

 private:
  // A body buffer larger than this is let go of once a smaller frame comes, so that
  // one huge frame does not hold its memory for good.
  static constexpr std::size_t kKeptBodyBytes = 4u << 20;
  status fill(std::span<char> dst);  // exactly dst.size() bytes
  inputStream& in_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  // Reused from frame to frame and never zeroed: every byte is read into it.
  std::string body_;
};

// The serialised output: one per request server. send() may be called from any
// thread; frames never interleave. After a write error every later send fails.
class writer {
 public:
  explicit writer(outputStream& out);
  ~writer();
  // Encodes `body`, refuses a text over 1,047,552 bytes (an error of kind
  // kMessageTooLarge, "message of <n> bytes is too large for Chrome"; nothing is
  // written and the pipe stays usable), then writes header and text and flushes,
  // under the mutex.
  status send(const json::value& body);

 private:
  // A frame buffer whose bytes the reader may not have taken yet.
  struct lentBuffer {
    std::string bytes;
    std::uint64_t end = 0;  // the stream position after its bytes
  };

  // Fills in the header of `frame` (header space, then text) and writes it; a
  // buffer the stream lent stays in lent_ until the reader has taken it.
  status sendFrame(std::string frame);
  // A buffer to build a frame in: one whose bytes the reader has taken, or a new one.
  std::string takeBuffer();
  void keepFree(std::string buffer) REQUIRES(buffersMu_);

  mutex mu_;
  outputStream& out_;
  std::optional<error> failed_ GUARDED_BY(mu_);  // the first write error

  mutex buffersMu_;
  std::vector<std::string> free_ GUARDED_BY(buffersMu_);
  std::vector<lentBuffer> lent_ GUARDED_BY(buffersMu_);
};

}  // namespace tavik
