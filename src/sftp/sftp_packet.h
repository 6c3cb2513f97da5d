// The SFTP version 3 wire format: building requests and reading replies.
//
// Every packet is a 4-byte big-endian length, a type byte and the body; every field
// is read through a bounds-checked reader, so a malformed or hostile packet gives an
// error, never a read past its end or an allocation larger than the packet itself.
// The types are plain values; nothing here is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_buffer.h"
#include "base/error.h"

namespace tavik::sftp {

// Packet types (draft-ietf-secsh-filexfer-02).
enum : std::uint8_t {
  kFxpInit = 1,
  kFxpVersion = 2,
  kFxpOpen = 3,
  kFxpClose = 4,
  kFxpRead = 5,
  kFxpWrite = 6,
  kFxpLstat = 7,
  kFxpFstat = 8,
  kFxpSetstat = 9,
  kFxpFsetstat = 10,
  kFxpOpendir = 11,
  kFxpReaddir = 12,
  kFxpRemove = 13,
  kFxpMkdir = 14,
  kFxpRmdir = 15,
  kFxpRealpath = 16,
  kFxpStat = 17,
  kFxpRename = 18,
  kFxpStatus = 101,
  kFxpHandle = 102,
  kFxpData = 103,
  kFxpName = 104,
  kFxpAttrs = 105,
  kFxpExtended = 200,
  kFxpExtendedReply = 201,
};

// Status codes.
enum : std::uint32_t {
  kFxOk = 0,
  kFxEof = 1,
  kFxNoSuchFile = 2,
  kFxPermissionDenied = 3,
  kFxFailure = 4,
};

// Open flags.
enum : std::uint32_t {
  kFxfRead = 0x01,
  kFxfWrite = 0x02,
  kFxfAppend = 0x04,
  kFxfCreat = 0x08,
  kFxfTrunc = 0x10,
  kFxfExcl = 0x20,
};

// Attribute flags.
enum : std::uint32_t {
  kAttrSize = 0x01,
  kAttrUidGid = 0x02,
  kAttrPermissions = 0x04,
  kAttrAcModTime = 0x08,
  kAttrExtended = 0x80000000u,
};

// File type bits of the permissions field (POSIX st_mode).
inline constexpr std::uint32_t kModeTypeMask = 0170000;
inline constexpr std::uint32_t kModeDir = 0040000;
inline constexpr std::uint32_t kModeLink = 0120000;

// The largest packet accepted from a server. OpenSSH limits its own to 256 KiB; the
// margin allows other servers' longer name lists without inviting huge allocations.
inline constexpr std::size_t kMaxPacketBytes = 4u << 20;

struct fileAttrs {
  std::uint32_t flags = 0;
  std::uint64_t size = 0;
  std::uint32_t uid = 0, gid = 0;
  std::uint32_t permissions = 0;
  std::uint32_t atime = 0, mtime = 0;

  bool hasSize() const { return flags & kAttrSize; }
  bool hasPermissions() const { return flags & kAttrPermissions; }
  bool hasTimes() const { return flags & kAttrAcModTime; }
  bool isDir() const { return hasPermissions() && (permissions & kModeTypeMask) == kModeDir; }
  bool isLink() const { return hasPermissions() && (permissions & kModeTypeMask) == kModeLink; }
};

// The nine permission letters, "rwxr-xr-x" form; "---------" when the server sent none.
std::string modeLetters(const fileAttrs& a);

struct nameEntry {
  std::string filename;
  std::string longname;
  fileAttrs attrs;
};

// A packet's bytes: sized when its length is known, then filled in place.
using packetBytes = byteBuffer;

// Builds one request packet; the length prefix is filled in by finish().
class packetWriter {
 public:
  // Starts a packet of `type`; `id` follows unless the type is INIT.
  packetWriter(std::uint8_t type, std::uint32_t id);
  explicit packetWriter(std::uint8_t type);  // INIT: no request id

  packetWriter& u8(std::uint8_t v);
  packetWriter& u32(std::uint32_t v);
  packetWriter& u64(std::uint64_t v);
  packetWriter& str(std::string_view s);
  packetWriter& bytes(std::span<const std::byte> b);  // as an SSH string
  // Appends an SSH string of n bytes and returns its bytes, to be filled in place.
  std::span<std::byte> bytesRoom(std::size_t n);
  // Keeps only the first n bytes of the string that the last bytesRoom() appended,
  // which must still be the packet's last field.
  packetWriter& keepRoom(std::size_t n);
  packetWriter& attrs(const fileAttrs& a);

  // The finished packet, length prefix included.
  packetBytes finish() &&;

 private:
  void raw(const void* p, std::size_t n);
  packetBytes buf_;
  std::size_t roomAt_ = 0;  // where the last bytesRoom()'s bytes begin
};

// Reads the fields of one packet body; every read checks the remaining length.
class packetReader {
 public:
  explicit packetReader(std::span<const std::byte> body) : rest_(body) {}

  result<std::uint8_t> u8();
  result<std::uint32_t> u32();
  result<std::uint64_t> u64();
  result<std::string> str();
  // A string's bytes as a view into the packet (no copy).
  result<std::span<const std::byte>> bytesView();
  result<fileAttrs> attrs();
  std::size_t remaining() const { return rest_.size(); }

 private:
  result<std::span<const std::byte>> take(std::size_t n);
  std::span<const std::byte> rest_;
};


// One reply as the server sent it: the type, the request id (0 for VERSION) and the
// rest of the body.
struct reply {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  packetBytes packet;          // the whole packet without the length prefix
  std::size_t bodyOffset = 0;  // where the fields after the id begin

  std::span<const std::byte> body() const {
    return std::span<const std::byte>(packet).subspan(bodyOffset);
  }
};

// Splits a byte stream into packets. The stream's bytes are written into room() and
// taken with commit(), or copied in by feed(); next() yields one whole packet at a
// time. A length of zero or above kMaxPacketBytes is an error after which the stream
// is unusable (the connection must end). room() is the rest of the packet being
// received, once its length has arrived, so the connection's reads fill each packet
// in place.
class packetSplitter {
 public:
  // Where the next bytes of the stream go: never empty, at most the rest of the
  // length prefix or of the packet.
  std::span<std::byte> room();
  // Takes the first n bytes of room() (n <= its size) as received.
  void commit(std::size_t n);
  void feed(std::span<const std::byte> data);
  // A packet, none when more bytes are needed, or the framing error.
  result<std::optional<reply>> next();
  // Bytes fed that next() has not yet handed out.
  std::size_t buffered() const;

 private:
  status finishPacket();

  std::byte length_[4] = {};
  std::size_t lengthHave_ = 0;
  std::optional<reply> partial_;  // the packet being filled, once its length is known
  std::size_t partialHave_ = 0;   // bytes of partial_->packet filled
  std::deque<reply> ready_;
  std::optional<error> err_;  // the framing error; nothing is taken after it
};

// Parses the body of a VERSION reply: the version and the extension pairs.
struct versionInfo {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
  bool has(std::string_view name) const;
};
result<versionInfo> parseVersion(const reply& r);

// The limits@openssh.com reply: the largest packet, read and write lengths.
struct serverLimits {
  std::uint64_t maxPacket = 0, maxRead = 0, maxWrite = 0, maxHandles = 0;
};
result<serverLimits> parseLimits(const reply& r);

// What a status error keeps as its payload.
struct statusData {
  std::uint32_t status = 0;  // kFx* number
  std::string message;       // the server's message, shortened (shorten)
};

// Name of a status, "SSH_FX_FAILURE" for 4; "SSH_FX_UNKNOWN(n)" for numbers past the
// ones the protocol names.
std::string statusName(std::uint32_t status);

// The error for a status other than OK and end of file. Its text is
// "sftp: <message, quoted> (<status name>)", the server's message shortened. No such file and
// permission denied are of kind kNotFound and kPermission, and a failure (4) is an
// opError "generic" "The server could not do this: " + the text; every other status is
// plain. Each holds the status (statusData).
error statusError(std::uint32_t status, std::string message);

// The error a STATUS reply stands for: endOfStreamError() for end of file, none for
// SSH_FX_OK, else statusError(status, message).
std::optional<error> statusError(const reply& r);
// Malformed-status replies and unexpected types end in this.
error protocolError(std::string what);

// Typed views of the other replies; a STATUS reply gives its error, and any other
// unexpected type a protocol error.
result<std::string> parseHandle(const reply& r);
result<std::vector<nameEntry>> parseNames(const reply& r);
result<fileAttrs> parseAttrs(const reply& r);
// A DATA reply's bytes as a view into r; EOF status gives endOfStreamError().
result<std::span<const std::byte>> parseData(const reply& r);
// Success of a request answered by STATUS only.
status parseStatusOnly(const reply& r);

}  // namespace tavik::sftp
