#include "sftp/sftp_packet.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tavik::sftp {
namespace {

packetBytes bytesOf(std::initializer_list<int> v) {
  packetBytes out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}

// A reply packet as a server would send it, length prefix included.
packetBytes serverPacket(std::uint8_t type, std::uint32_t id,
                         const std::function<void(packetWriter&)>& fill) {
  packetWriter w(type, id);
  fill(w);
  return std::move(w).finish();
}

reply parseOne(std::span<const std::byte> wire) {
  packetSplitter s;
  s.feed(wire);
  auto r = s.next();
  EXPECT_TRUE(r && *r) << (r ? "incomplete" : r.error().text());
  return r && *r ? std::move(**r) : reply{};
}

TEST(SftpPacket, WriterLaysOutLengthTypeIdAndFields) {
  packetWriter open(kFxpOpen, 7);
  open.str("ab").u32(kFxfRead).attrs({});
  auto wire = std::move(open).finish();
  EXPECT_EQ(wire,
            bytesOf({0, 0, 0, 19, 3, 0, 0, 0, 7, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 1, 0, 0, 0, 0}));
  packetWriter w(kFxpInit);
  w.u32(3);
  auto init = std::move(w).finish();
  EXPECT_EQ(init, bytesOf({0, 0, 0, 5, 1, 0, 0, 0, 3}));
}

TEST(SftpPacket, AttrsRoundTripWithEveryField) {
  fileAttrs a;
  a.flags = kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime;
  a.size = 0x123456789aULL;
  a.uid = 1000;
  a.gid = 100;
  a.permissions = 0100644;
  a.atime = 11;
  a.mtime = 1700000000;
  auto r = parseOne(serverPacket(kFxpAttrs, 9, [&](packetWriter& w) { w.attrs(a); }));
  EXPECT_EQ(r.id, 9u);
  auto got = parseAttrs(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size, a.size);
  EXPECT_EQ(got->uid, 1000u);
  EXPECT_EQ(got->gid, 100u);
  EXPECT_EQ(got->permissions, 0100644u);
  EXPECT_EQ(got->mtime, 1700000000u);
  EXPECT_FALSE(got->isDir());
}

TEST(SftpPacket, ExtendedAttributesAreSkipped) {
  auto r = parseOne(serverPacket(kFxpAttrs, 1, [](packetWriter& w) {
    w.u32(kAttrSize | kAttrExtended).u64(5).u32(2).str("a").str("1").str("b").str("2");
  }));
  auto got = parseAttrs(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size, 5u);
}

TEST(SftpPacket, ModeLetters) {
  struct {
    std::uint32_t perm;
    const char* want;
  } cases[] = {
      {0100755, "rwxr-xr-x"}, {0040700, "rwx------"},
      {0120777, "rwxrwxrwx"}, {0104644, "rw-r--r--"},  // set-user-ID is not shown
      {0, "---------"},
  };
  for (const auto& c : cases) {
    fileAttrs a;
    a.flags = kAttrPermissions;
    a.permissions = c.perm;
    EXPECT_EQ(modeLetters(a), c.want) << std::oct << c.perm;
  }
  EXPECT_EQ(modeLetters(fileAttrs{}), "---------");
  fileAttrs sizeOnly;  // permission bits left over without the flag do not count
  sizeOnly.flags = kAttrSize;
  sizeOnly.permissions = 0755;
  EXPECT_EQ(modeLetters(sizeOnly), "---------");
}

TEST(SftpPacket, NamesAreParsedInOrder) {
  auto r = parseOne(serverPacket(kFxpName, 4, [](packetWriter& w) {
    fileAttrs dir;
    dir.flags = kAttrPermissions;
    dir.permissions = 0040755;
    w.u32(2).str("sub").str("drwxr-xr-x sub").attrs(dir).str("f").str("-rw f").attrs({});
  }));
  auto names = parseNames(r);
  ASSERT_TRUE(names) << names.error().text();
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0].filename, "sub");
  EXPECT_TRUE((*names)[0].attrs.isDir());
  EXPECT_EQ((*names)[1].filename, "f");
}

TEST(SftpPacket, StatusRepliesBecomeClassifiedErrors) {
  auto status = [](std::uint32_t code, const char* msg) {
    return parseOne(serverPacket(kFxpStatus, 1, [&](packetWriter& w) {
      w.u32(code);
      if (msg) w.str(msg).str("en");
    }));
  };
  EXPECT_FALSE(statusError(status(kFxOk, "ok")));
  EXPECT_EQ(statusError(status(kFxEof, "end"))->kind(), errorKind::kEndOfStream);

  auto missing = *statusError(status(kFxNoSuchFile, "No such file"));
  EXPECT_TRUE(missing.holds(errorKind::kNotFound));
  ASSERT_NE(missing.findPayload<statusData>(), nullptr);
  EXPECT_EQ(missing.findPayload<statusData>()->status, 2u);

  EXPECT_TRUE(statusError(status(kFxPermissionDenied, "no"))->holds(errorKind::kPermission));

  auto failure = *statusError(status(kFxFailure, "no \"room\""));
  EXPECT_EQ(failure.text(), "sftp: \"no \\\"room\\\"\" (SSH_FX_FAILURE)");

  // A server that sends the code alone still reports it.
  auto bare = *statusError(status(8, nullptr));
  EXPECT_EQ(bare.findPayload<statusData>()->status, 8u);

  // Where a handle was expected, the status is the error.
  EXPECT_TRUE(parseHandle(status(kFxNoSuchFile, "x")).error().holds(errorKind::kNotFound));
}

// The status decides the kind, or the code and message the user sees; the text and
// the payload keep the server's message, shortened.
TEST(SftpPacket, StatusErrorsByNumber) {
  struct {
    std::uint32_t status;
    std::string message, text;
    errorKind kind;
    const char* wireMessage;  // of the opError, if any
  } cases[] = {
      {2, "No such file", R"(sftp: "No such file" (SSH_FX_NO_SUCH_FILE))", errorKind::kNotFound,
       nullptr},
      {3, "Permission denied", R"(sftp: "Permission denied" (SSH_FX_PERMISSION_DENIED))",
       errorKind::kPermission, nullptr},
      {4, "no room", R"(sftp: "no room" (SSH_FX_FAILURE))", errorKind::kOp,
       R"(The server could not do this: sftp: "no room" (SSH_FX_FAILURE))"},
      {4, "say \"hi\" \\ ok", R"(sftp: "say \"hi\" \\ ok" (SSH_FX_FAILURE))", errorKind::kOp,
       R"(The server could not do this: sftp: "say \"hi\" \\ ok" (SSH_FX_FAILURE))"},
      // White space folded, a long message cut.
      {4, "say \"no\"\n\tnow\n", R"(sftp: "say \"no\" now" (SSH_FX_FAILURE))", errorKind::kOp,
       R"(The server could not do this: sftp: "say \"no\" now" (SSH_FX_FAILURE))"},
      {4, std::string(3 << 20, 'm'), "sftp: \"" + std::string(160, 'm') + "...\" (SSH_FX_FAILURE)",
       errorKind::kOp, nullptr},
      {8, "unsupported", R"(sftp: "unsupported" (SSH_FX_OP_UNSUPPORTED))", errorKind::kPlain,
       nullptr},
      {99, "", R"(sftp: "" (SSH_FX_UNKNOWN(99)))", errorKind::kPlain, nullptr},
  };
  for (const auto& c : cases) {
    const error e = statusError(c.status, c.message);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    ASSERT_NE(e.findPayload<statusData>(), nullptr) << c.text;
    EXPECT_EQ(e.findPayload<statusData>()->status, c.status);
    EXPECT_EQ(e.findPayload<statusData>()->message, shorten(c.message));
    if (c.wireMessage != nullptr) {
      const auto* op = e.findPayload<opErrorData>();
      ASSERT_NE(op, nullptr) << c.text;
      EXPECT_EQ(op->code, "generic");
      EXPECT_EQ(op->message, c.wireMessage);
    } else if (c.kind != errorKind::kOp) {
      EXPECT_EQ(e.findPayload<opErrorData>(), nullptr) << c.text;
    }
  }
}

// The names run from OK (0) to OP_UNSUPPORTED (8); later numbers have none.
TEST(SftpPacket, StatusNames) {
  struct {
    std::uint32_t status;
    const char* name;
  } cases[] = {
      {0, "SSH_FX_OK"},         {2, "SSH_FX_NO_SUCH_FILE"},
      {4, "SSH_FX_FAILURE"},    {8, "SSH_FX_OP_UNSUPPORTED"},
      {9, "SSH_FX_UNKNOWN(9)"}, {4294967295u, "SSH_FX_UNKNOWN(4294967295)"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusName(c.status), c.name);
}

TEST(SftpPacket, SplitterReassemblesAndSeparatesPackets) {
  auto a = serverPacket(kFxpHandle, 1, [](packetWriter& w) { w.str("h1"); });
  auto b = serverPacket(kFxpData, 2, [](packetWriter& w) { w.str("payload"); });
  packetBytes stream = a;
  stream.insert(stream.end(), b.begin(), b.end());

  packetSplitter s;
  std::vector<reply> got;
  // One byte at a time: every boundary is a partial read somewhere.
  for (std::byte x : stream) {
    s.feed(std::span(&x, 1));
    for (;;) {
      auto r = s.next();
      ASSERT_TRUE(r) << r.error().text();
      if (!*r) break;
      got.push_back(std::move(**r));
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*parseHandle(got[0]), "h1");
  auto data = parseData(got[1]);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->data()), data->size()), "payload");
  EXPECT_EQ(s.buffered(), 0u);
}

TEST(SftpPacket, VersionCarriesExtensions) {
  packetWriter w(kFxpVersion);
  w.u32(3).str("posix-rename@openssh.com").str("1").str("limits@openssh.com").str("1");
  auto r = parseOne(std::move(w).finish());
  auto v = parseVersion(r);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->version, 3u);
  EXPECT_TRUE(v->has("posix-rename@openssh.com"));
  EXPECT_TRUE(v->has("limits@openssh.com"));
  EXPECT_FALSE(v->has("statvfs@openssh.com"));
}

// Hostile or broken packets: each is an error, none reads past the packet or
// allocates what a length field claims.
TEST(SftpPacket, MalformedPacketsAreErrors) {
  struct {
    const char* name;
    packetBytes wire;
  } cases[] = {
      {"string longer than the packet",
       serverPacket(kFxpHandle, 1, [](packetWriter& w) { w.u32(0xffffffff); })},
      {"name count far beyond the packet",
       serverPacket(kFxpName, 1, [](packetWriter& w) { w.u32(0x7fffffff).str("a"); })},
      {"attrs cut short",
       serverPacket(kFxpAttrs, 1, [](packetWriter& w) { w.u32(kAttrSize).u32(1); })},
      {"extended pairs beyond the packet",
       serverPacket(kFxpAttrs, 1, [](packetWriter& w) { w.u32(kAttrExtended).u32(1000000); })},
      {"handle over 256 bytes",
       serverPacket(kFxpHandle, 1, [](packetWriter& w) { w.str(std::string(300, 'h')); })},
      {"data where a handle belongs",
       serverPacket(kFxpData, 1, [](packetWriter& w) { w.str("x"); })},
  };
  for (const auto& c : cases) {
    auto r = parseOne(c.wire);
    status st;
    if (r.type == kFxpName) {
      st = parseNames(r) ? status{} : fail(parseNames(r).error());
    } else if (r.type == kFxpAttrs) {
      st = parseAttrs(r) ? status{} : fail(parseAttrs(r).error());
    } else {
      st = parseHandle(r) ? status{} : fail(parseHandle(r).error());
    }
    EXPECT_FALSE(st) << c.name;
  }
}

TEST(SftpPacket, FramingErrorsEndTheStream) {
  for (std::uint32_t len : {0u, static_cast<std::uint32_t>(kMaxPacketBytes + 1), 0xffffffffu}) {
    packetSplitter s;
    const std::byte hdr[4] = {std::byte(len >> 24), std::byte(len >> 16), std::byte(len >> 8),
                              std::byte(len)};
    s.feed(hdr);
    EXPECT_FALSE(s.next()) << len;
  }
  // A reply other than VERSION needs its request id.
  packetSplitter s;
  s.feed(bytesOf({0, 0, 0, 2, kFxpStatus, 0}));
  EXPECT_FALSE(s.next());
}

}  // namespace
}  // namespace tavik::sftp
