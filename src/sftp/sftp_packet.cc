/*
 * Turns requests into length-prefixed packets, cuts the reply stream back into packets, and
 * decodes each reply into a value or an error. packetWriter leaves four bytes for the length and
 * finish() fills them in. On the way back, packetSplitter collects the length, then the packet,
 * and queues finished replies for next(). The parse functions check a reply's type and read its
 * body through packetReader, whose reads all go through take(), the one place that checks bounds.
 * A STATUS reply met along the way becomes an error through statusError().
 */
#include "sftp/sftp_packet.h"

#include <algorithm>
#include <cstring>

namespace tavik::sftp {

namespace {

// Big-endian: 00 00 01 02 gives 258. Each byte is widened to 32 bits before its shift, so the top
// byte cannot overflow a signed int. The caller must have at least 4 bytes at p.
std::uint32_t loadU32(const std::byte* p) {
  return (std::to_integer<std::uint32_t>(p[0]) << 24) |
         (std::to_integer<std::uint32_t>(p[1]) << 16) |
         (std::to_integer<std::uint32_t>(p[2]) << 8) | std::to_integer<std::uint32_t>(p[3]);
}

error truncated() { return protocolError("packet is shorter than its fields"); }

}  // namespace

// Carries unexpectedEndOfStreamError() as its cause for every malformed packet, also when no bytes
// were missing, as with a length out of bounds.
error protocolError(std::string what) {
  return withCause(errorKind::kPlain, "sftp: malformed packet: " + what,
                   unexpectedEndOfStreamError());
}

std::string modeLetters(const fileAttrs& a) {
  // Without permissions nothing is known to be allowed.
  const std::uint32_t bits = a.hasPermissions() ? a.permissions : 0;
  std::string s = "rwxrwxrwx";
  // 0400 is the owner's read bit, and each shift moves one letter to the right, down to 0001. Mode
  // 0755 clears only the two w's of group and others, giving "rwxr-xr-x". File type and setuid
  // bits lie above 0400 and are not looked at.
  for (int i = 0; i < 9; ++i) {
    if ((bits & (0400u >> i)) == 0) s[i] = '-';
  }
  return s;
}

// --- packetWriter ---

packetWriter::packetWriter(std::uint8_t type, std::uint32_t id) {
  buf_.reserve(64);
  // Placeholder for the length, which is known only in finish(); it must stay the first four
  // bytes.
  u32(0);
  u8(type);
  u32(id);
}

packetWriter::packetWriter(std::uint8_t type) {
  // Room for the header up front; it also keeps GCC 12 from a false
  // -Wstringop-overflow on the first insert into an empty vector.
  buf_.reserve(64);
  u32(0);
  u8(type);
}

void packetWriter::raw(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::byte*>(p);
  buf_.insert(buf_.end(), b, b + n);
}

packetWriter& packetWriter::u8(std::uint8_t v) {
  buf_.push_back(std::byte{v});
  return *this;
}

packetWriter& packetWriter::u32(std::uint32_t v) {
  const std::byte b[4] = {std::byte(v >> 24), std::byte(v >> 16), std::byte(v >> 8), std::byte(v)};
  raw(b, 4);
  return *this;
}

packetWriter& packetWriter::u64(std::uint64_t v) {
  // High half first, so that the two big-endian halves form one big-endian 64-bit number.
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

packetWriter& packetWriter::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  raw(s.data(), s.size());
  return *this;
}

packetWriter& packetWriter::bytes(std::span<const std::byte> b) {
  u32(static_cast<std::uint32_t>(b.size()));
  raw(b.data(), b.size());
  return *this;
}

// The returned span points into buf_, so fill it before appending anything else: growth can move
// the storage. roomAt_ is an index rather than a pointer and survives that.
std::span<std::byte> packetWriter::bytesRoom(std::size_t n) {
  u32(static_cast<std::uint32_t>(n));
  const std::size_t at = buf_.size();
  buf_.resize(at + n);
  roomAt_ = at;
  return std::span(buf_).subspan(at);
}

packetWriter& packetWriter::keepRoom(std::size_t n) {
  // roomAt_ is 0 until bytesRoom() runs; afterwards it is past the header and the string's own
  // length, so below 4 means there is no string to cut. An n beyond the end of the packet leaves
  // it unchanged.
  if (roomAt_ < 4 || roomAt_ + n > buf_.size()) return *this;
  buf_.resize(roomAt_ + n);
  // Rewrites the string's length, the four bytes just before its data. After bytesRoom(32768) and
  // keepRoom(100) they read 00 00 00 64.
  for (int i = 0; i < 4; ++i) buf_[roomAt_ - 4 + i] = std::byte(n >> (24 - 8 * i));
  return *this;
}

packetWriter& packetWriter::attrs(const fileAttrs& a) {
  // The extended bit is cleared because no extended pairs are written; left set, it would announce
  // a count that never comes. The fields follow in the order packetReader::attrs() reads them,
  // each present only if its flag is.
  u32(a.flags & ~kAttrExtended);
  if (a.flags & kAttrSize) u64(a.size);
  if (a.flags & kAttrUidGid) u32(a.uid).u32(a.gid);
  if (a.flags & kAttrPermissions) u32(a.permissions);
  if (a.flags & kAttrAcModTime) u32(a.atime).u32(a.mtime);
  return *this;
}

packetBytes packetWriter::finish() && {
  // The length does not count itself: a type byte and one u32 make 9 bytes in buf_ and a length of
  // 5. The buffer is moved out, so the writer is spent after this call.
  const auto n = static_cast<std::uint32_t>(buf_.size() - 4);
  buf_[0] = std::byte(n >> 24);
  buf_[1] = std::byte(n >> 16);
  buf_[2] = std::byte(n >> 8);
  buf_[3] = std::byte(n);
  return std::move(buf_);
}

// --- packetReader ---

result<std::span<const std::byte>> packetReader::take(std::size_t n) {
  // A failed take consumes nothing: with 3 bytes left, u32() fails and the 3 remain. Reads made of
  // several takes, such as u64() or str(), may already have consumed their first part.
  if (n > rest_.size()) return fail(truncated());
  auto out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return out;
}

result<std::uint8_t> packetReader::u8() {
  auto b = take(1);
  if (!b) return fail(b.error());
  return std::to_integer<std::uint8_t>((*b)[0]);
}

result<std::uint32_t> packetReader::u32() {
  auto b = take(4);
  if (!b) return fail(b.error());
  return loadU32(b->data());
}

result<std::uint64_t> packetReader::u64() {
  auto hi = u32();
  if (!hi) return fail(hi.error());
  auto lo = u32();
  if (!lo) return fail(lo.error());
  return (std::uint64_t{*hi} << 32) | *lo;
}

result<std::span<const std::byte>> packetReader::bytesView() {
  auto n = u32();
  if (!n) return fail(n.error());
  // The length is checked against what is left before anything is allocated.
  return take(*n);
}

result<std::string> packetReader::str() {
  auto b = bytesView();
  if (!b) return fail(b.error());
  // Built from pointer and size, so zero bytes inside the string are kept.
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

result<fileAttrs> packetReader::attrs() {
  fileAttrs a;
  auto flags = u32();
  if (!flags) return fail(flags.error());
  a.flags = *flags;
  // Runs one member read and stores its value, so that the chain below stops at the first failure:
  // once ok holds an error, the later reads are skipped.
  auto field = [&](auto read, auto& into) -> status {
    auto v = (this->*read)();
    if (!v) return fail(v.error());
    into = *v;
    return {};
  };
  status ok;
  if (ok && a.hasSize()) ok = field(&packetReader::u64, a.size);
  if (ok && (a.flags & kAttrUidGid)) ok = field(&packetReader::u32, a.uid);
  if (ok && (a.flags & kAttrUidGid)) ok = field(&packetReader::u32, a.gid);
  if (ok && a.hasPermissions()) ok = field(&packetReader::u32, a.permissions);
  if (ok && a.hasTimes()) ok = field(&packetReader::u32, a.atime);
  if (ok && a.hasTimes()) ok = field(&packetReader::u32, a.mtime);
  if (ok && (a.flags & kAttrExtended)) {
    std::uint32_t count = 0;
    ok = field(&packetReader::u32, count);
    // Each pair takes at least 8 bytes, so a count that the packet cannot hold is
    // caught by the first short read; no reservation is made from it.
    for (std::uint32_t i = 0; ok && i < count; ++i) {
      // The pairs are read only to step over them, since in a name list the next entry starts
      // right after. If the type fails, its error is carried into data and no second read is
      // tried.
      auto type = bytesView();
      auto data = type ? bytesView() : type;
      if (!data) ok = fail(data.error());
    }
  }
  if (!ok) return fail(ok.error());
  return a;
}

// --- packetSplitter ---

std::span<std::byte> packetSplitter::room() {
  // After an error the whole length buffer is offered, so callers still get a non-empty place to
  // read into; commit() then ignores what arrives.
  if (!partial_ || err_) return std::span(length_).subspan(err_ ? 0 : lengthHave_);
  return std::span(partial_->packet).subspan(partialHave_);
}

void packetSplitter::commit(std::size_t n) {
  if (err_ || n == 0) return;
  if (!partial_) {
    lengthHave_ += n;
    if (lengthHave_ < sizeof length_) return;
    // Reset now, because length_ is used again for the next packet once this one is finished.
    lengthHave_ = 0;
    const std::uint32_t len = loadU32(length_);
    // Checked before the resize, so a bad length allocates nothing. At least 1 also guarantees the
    // type byte that finishPacket() reads and keeps room() from being empty.
    if (len < 1 || len > kMaxPacketBytes) {
      err_ = protocolError("packet length " + std::to_string(len) + " is out of bounds");
      return;
    }
    partial_.emplace();
    partial_->packet.resize(len);
    partialHave_ = 0;
    return;
  }
  partialHave_ += n;
  if (partialHave_ == partial_->packet.size()) {
    if (status st = finishPacket(); !st) err_ = st.error();
  }
}

void packetSplitter::feed(std::span<const std::byte> data) {
  while (!data.empty() && !err_) {
    const std::span<std::byte> into = room();
    // Copies no further than the current length or packet, so one call can cross several
    // boundaries. 13 bytes holding a 9-byte packet go in as 4, then 9. After an error the rest of
    // data is dropped.
    const std::size_t n = std::min(data.size(), into.size());
    std::memcpy(into.data(), data.data(), n);
    commit(n);
    data = data.subspan(n);
  }
}

status packetSplitter::finishPacket() {
  reply r = std::move(*partial_);
  partial_.reset();
  r.type = std::to_integer<std::uint8_t>(r.packet[0]);
  if (r.type == kFxpVersion) {
    r.bodyOffset = 1;
  } else {
    // Type byte plus 4-byte id; VERSION is the one type taken without an id.
    if (r.packet.size() < 5) return fail(protocolError("reply without a request id"));
    r.id = loadU32(r.packet.data() + 1);
    r.bodyOffset = 5;
  }
  ready_.push_back(std::move(r));
  return {};
}

result<std::optional<reply>> packetSplitter::next() {
  // Queued packets come before the error, so replies completed ahead of a bad one are still
  // delivered. The error is kept and returned by each call after that.
  if (!ready_.empty()) {
    reply r = std::move(ready_.front());
    ready_.pop_front();
    return std::optional<reply>(std::move(r));
  }
  if (err_) return fail(*err_);
  return std::optional<reply>();
}

std::size_t packetSplitter::buffered() const {
  std::size_t n = lengthHave_ + (partial_ ? partialHave_ : 0);
  // The 4 adds back the length prefix, which the stored packet does not include.
  for (const reply& r : ready_) n += 4 + r.packet.size();
  return n;
}

// --- replies ---

bool versionInfo::has(std::string_view name) const {
  for (const auto& [n, v] : extensions) {
    if (n == name) return true;
  }
  return false;
}

result<versionInfo> parseVersion(const reply& r) {
  if (r.type != kFxpVersion) return fail(protocolError("expected VERSION"));
  packetReader rd(r.body());
  versionInfo v;
  auto ver = rd.u32();
  if (!ver) return fail(ver.error());
  v.version = *ver;
  // Pairs run to the end of the body with no count, so a name without its data is an error.
  while (rd.remaining() > 0) {
    auto name = rd.str();
    if (!name) return fail(name.error());
    auto data = rd.str();
    if (!data) return fail(data.error());
    v.extensions.emplace_back(std::move(*name), std::move(*data));
  }
  return v;
}

result<serverLimits> parseLimits(const reply& r) {
  if (r.type != kFxpExtendedReply) {
    // A STATUS of OK yields no error here and falls through to the protocol error, as it carries
    // no limits.
    if (auto e = statusError(r)) return fail(*e);
    return fail(protocolError("unexpected reply to limits@openssh.com"));
  }
  packetReader rd(r.body());
  serverLimits l;
  // The list's order is the order of the fields in the reply.
  for (auto* field : {&l.maxPacket, &l.maxRead, &l.maxWrite, &l.maxHandles}) {
    auto v = rd.u64();
    if (!v) return fail(v.error());
    *field = *v;
  }
  return l;
}

std::optional<error> statusError(const reply& r) {
  // No error means either "not a STATUS" or "status OK"; callers that must tell these apart check
  // r.type themselves.
  if (r.type != kFxpStatus) return std::nullopt;
  packetReader rd(r.body());
  auto code = rd.u32();
  if (!code) return protocolError("STATUS without a code");
  if (*code == kFxOk) return std::nullopt;
  // Some servers leave out the message and language tag; the code is what counts.
  std::string message;
  if (rd.remaining() > 0) {
    auto m = rd.str();
    if (!m) return m.error();
    message = std::move(*m);
  }
  // Tested after the message is read, so an end-of-file status with a broken message is reported
  // as malformed.
  if (*code == kFxEof) return endOfStreamError();
  return statusError(*code, std::move(message));
}

error statusError(std::uint32_t status, std::string message) {
  // The message is the server's to choose, of any length: one of megabytes would
  // make the reply that carries it too large to send.
  message = shorten(message);
  // Must be built before the next line moves message away.
  std::string text = "sftp: " + quote(message) + " (" + statusName(status) + ")";
  const error plain(errorKind::kPlain, text, statusData{status, std::move(message)});
  switch (status) {
    case kFxNoSuchFile:
      return withCause(errorKind::kNotFound, std::move(text), plain);
    case kFxPermissionDenied:
      return withCause(errorKind::kPermission, std::move(text), plain);
    case kFxFailure:
      return error(errorKind::kOp, text,
                   opErrorData{"generic", "The server could not do this: " + text}, &plain);
    default:
      return plain;
  }
}

std::string statusName(std::uint32_t status) {
  // Indexed by status code, so the order matters: 4 gives "SSH_FX_FAILURE", and 9, the first past
  // the end, gives "SSH_FX_UNKNOWN(9)".
  static const char* const kNames[] = {
      "SSH_FX_OK",
      "SSH_FX_EOF",
      "SSH_FX_NO_SUCH_FILE",
      "SSH_FX_PERMISSION_DENIED",
      "SSH_FX_FAILURE",
      "SSH_FX_BAD_MESSAGE",
      "SSH_FX_NO_CONNECTION",
      "SSH_FX_CONNECTION_LOST",
      "SSH_FX_OP_UNSUPPORTED",
  };
  if (status < std::size(kNames)) return kNames[status];
  return "SSH_FX_UNKNOWN(" + std::to_string(status) + ")";
}

namespace {

// The error for a reply of the wrong type: its status, or a protocol error.
error unexpected(const reply& r, std::uint8_t wanted) {
  if (r.type == kFxpStatus) {
    if (auto e = statusError(r)) return *e;
    return protocolError("status OK where a reply of type " + std::to_string(wanted) +
                         " was expected");
  }
  return protocolError("reply of type " + std::to_string(r.type) + " where " +
                       std::to_string(wanted) + " was expected");
}

}  // namespace

result<std::string> parseHandle(const reply& r) {
  if (r.type != kFxpHandle) return fail(unexpected(r, kFxpHandle));
  packetReader rd(r.body());
  auto h = rd.str();
  if (!h) return fail(h.error());
  // OpenSSH's handles are a few bytes; the protocol caps them at 256.
  if (h->size() > 256) return fail(protocolError("handle longer than 256 bytes"));
  return h;
}

result<std::vector<nameEntry>> parseNames(const reply& r) {
  if (r.type != kFxpName) return fail(unexpected(r, kFxpName));
  packetReader rd(r.body());
  auto count = rd.u32();
  if (!count) return fail(count.error());
  // The 12 bytes are two empty strings and a flags word. A count of one million with 120 bytes
  // left reserves 10 entries, and the loop then fails at the first short read, discarding the
  // names read so far.
  std::vector<nameEntry> names;
  // An entry needs at least 12 bytes, which bounds the reservation by the packet.
  names.reserve(std::min<std::size_t>(*count, rd.remaining() / 12));
  for (std::uint32_t i = 0; i < *count; ++i) {
    nameEntry e;
    auto fn = rd.str();
    if (!fn) return fail(fn.error());
    auto ln = rd.str();
    if (!ln) return fail(ln.error());
    auto at = rd.attrs();
    if (!at) return fail(at.error());
    e.filename = std::move(*fn);
    e.longname = std::move(*ln);
    e.attrs = *at;
    names.push_back(std::move(e));
  }
  return names;
}

result<fileAttrs> parseAttrs(const reply& r) {
  if (r.type != kFxpAttrs) return fail(unexpected(r, kFxpAttrs));
  packetReader rd(r.body());
  return rd.attrs();
}

result<std::span<const std::byte>> parseData(const reply& r) {
  if (r.type != kFxpData) return fail(unexpected(r, kFxpData));
  packetReader rd(r.body());
  // The view points into r.packet, so r must outlive it.
  return rd.bytesView();
}

status parseStatusOnly(const reply& r) {
  if (r.type != kFxpStatus) return fail(unexpected(r, kFxpStatus));
  // The type is known to be STATUS here, so no error can only mean OK. End of file counts as a
  // failure.
  if (auto e = statusError(r)) return fail(*e);
  return {};
}

}  // namespace tavik::sftp
