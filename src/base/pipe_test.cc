#include "base/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tavik {
namespace {

std::span<const std::byte> bytesOf(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Reads until the end or an error; returns what arrived and the final error.
std::pair<std::string, error> drain(syncPipe& p, std::size_t chunk) {
  std::string got;
  std::vector<std::byte> buf(chunk);
  for (;;) {
    auto n = p.read(buf);
    if (!n) return {got, n.error()};
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(SyncPipe, CarriesBytesInOrderAcrossSmallReads) {
  syncPipe p;
  std::string sent;
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      std::string piece = "piece " + std::to_string(i) + ";";
      sent += piece;
      ASSERT_TRUE(p.write(bytesOf(piece)));
    }
    p.closeWrite();
  });
  auto [got, err] = drain(p, 3);
  writer.join();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(err.kind(), errorKind::kEndOfStream);
}

TEST(SyncPipe, WriteReturnsOnlyAfterTheReaderTookEveryByte) {
  syncPipe p;
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    std::string data(10, 'x');
    EXPECT_TRUE(p.write(bytesOf(data)));
    returned = true;
  });
  std::vector<std::byte> buf(4);
  ASSERT_EQ(p.read(buf).value(), 4u);
  ASSERT_EQ(p.read(buf).value(), 4u);
  // Two bytes are still on offer: the write cannot have returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned);
  ASSERT_EQ(p.read(buf).value(), 2u);
  writer.join();
  EXPECT_TRUE(returned);
}

TEST(SyncPipe, ReaderClosedWithAnErrorFailsTheWaitingAndLaterWrites) {
  syncPipe p;
  const error refusal = ftpReplyError(553, "Could not create file.");
  std::thread writer([&] {
    std::string data = "abc";
    auto st = p.write(bytesOf(data));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), refusal.text());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  p.closeRead(refusal);
  writer.join();
  std::string more = "more";
  auto again = p.write(bytesOf(more));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().holds(errorKind::kFtpReply));
  // The first close wins.
  p.closeRead(error("later"));
  EXPECT_TRUE(p.write(bytesOf(more)).error().holds(errorKind::kFtpReply));
}

TEST(SyncPipe, CloseWithoutErrorGivesTheClosedPipeError) {
  struct testCase {
    const char* name;
    bool closeReader;
  };
  for (const testCase& c : {testCase{"reader closed", true}, testCase{"writer closed", false}}) {
    SCOPED_TRACE(c.name);
    syncPipe p;
    if (c.closeReader) {
      p.closeRead();
      std::vector<std::byte> buf(1);
      EXPECT_EQ(p.read(buf).error().text(), closedPipeError().text());
    } else {
      p.closeWrite();
    }
    std::string data = "x";
    EXPECT_EQ(p.write(bytesOf(data)).error().text(), closedPipeError().text());
  }
}

TEST(SyncPipe, WriterClosedWithAnErrorReachesTheReader) {
  syncPipe p;
  std::thread reader([&] {
    auto [got, err] = drain(p, 8);
    EXPECT_EQ(got, "");
    EXPECT_EQ(err.kind(), errorKind::kCancelled);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  p.closeWrite(cancelledError());
  reader.join();
}

TEST(SyncPipe, ClosingTheWriterFreesAWaitingWrite) {
  syncPipe p;
  std::thread writer([&] {
    std::string data = "never read";
    EXPECT_FALSE(p.write(bytesOf(data)));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  p.closeWrite(cancelledError());
  writer.join();
}

TEST(SyncPipe, ConcurrentWritesDoNotInterleave) {
  syncPipe p;
  const std::string a(5000, 'a'), b(5000, 'b');
  std::thread wa([&] { EXPECT_TRUE(p.write(bytesOf(a))); });
  std::thread wb([&] { EXPECT_TRUE(p.write(bytesOf(b))); });
  std::string got;
  std::vector<std::byte> buf(7);
  while (got.size() < 10000) {
    auto n = p.read(buf);
    ASSERT_TRUE(n);
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  wa.join();
  wb.join();
  EXPECT_TRUE(got == a + b || got == b + a);
}

}  // namespace
}  // namespace tavik
