#include "net/proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tavik {
namespace {

struct parseCase {
  const char* url;
  proxyConfig::protocol protocol;
  const char* host;
  std::uint16_t port;
  const char* user;  // null: no credentials
  const char* password;
};

TEST(ProxyURL, Parses) {
  using enum proxyConfig::protocol;
  const parseCase cases[] = {
      {"socks5://127.0.0.1:1081", socks5, "127.0.0.1", 1081, nullptr, nullptr},
      {"SOCKS5://proxy.example", socks5, "proxy.example", 1080, nullptr, nullptr},
      {"http://proxy.example/", http, "proxy.example", 8080, nullptr, nullptr},
      {"http://[::1]:3128", http, "::1", 3128, nullptr, nullptr},
      {"socks5://[fe80::1%25eth0]", socks5, "fe80::1%eth0", 1080, nullptr, nullptr},
      {"socks5://u:p@h:1", socks5, "h", 1, "u", "p"},
      {"http://us%40er:p%3Aw@d@h", http, "h", 8080, "us@er", "p:w@d"},
      {"http://user@h", http, "h", 8080, "user", ""},
      {"http://user:@h", http, "h", 8080, "user", ""},
  };
  for (const parseCase& c : cases) {
    SCOPED_TRACE(c.url);
    result<proxyConfig> p = parseProxyURL(c.url);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(p->Protocol, c.protocol);
    EXPECT_EQ(p->Host, c.host);
    EXPECT_EQ(p->Port, c.port);
    EXPECT_EQ(p->HasCredentials, c.user != nullptr);
    EXPECT_EQ(p->User, c.user != nullptr ? c.user : "");
    EXPECT_EQ(p->Password, c.password != nullptr ? c.password : "");
  }
}

TEST(ProxyURL, RefusesMalformedWithoutRepeatingIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:1080", "it must begin with socks5:// or http://"},
      {"socks4://h:1080", "it must begin with socks5:// or http://"},
      {"https://h:443", "it must begin with socks5:// or http://"},
      {"socks5://", "it names no host"},
      {"socks5://secret-user:secret-pw@", "it names no host"},
      {"socks5://:secret-pw@h", "its user name is empty"},
      {"socks5://u:secret%zzpw@h",
       "its user name or password holds a \"%\" that is not followed "
       "by two hex digits"},
      {"socks5://u:secret-pw@h:0", "its port must be a number from 1 to 65535"},
      {"socks5://h:65536", "its port must be a number from 1 to 65535"},
      {"socks5://h:", "its port must be a number from 1 to 65535"},
      {"socks5://h:12ab", "its port must be a number from 1 to 65535"},
      {"http://h:80/path", "it may hold a user, a password, a host and a port, nothing else"},
      {"http://h?x", "it may hold a user, a password, a host and a port, nothing else"},
      {"socks5://::1:1080", "an IPv6 address goes in brackets"},
      {"socks5://[::1", "its IPv6 address lacks the closing bracket"},
      {"socks5://[proxy]:1", "its brackets hold something other than an IPv6 address"},
      {"socks5://[::1]x", "its host is followed by something other than a port"},
      {"socks5://pro xy:1", "its host holds a character that no host name has"},
      {"socks5://127.0.0.1%00.example.com:1", "its host holds a character that no host name has"},
      {"socks5://127.0.0.1\n:1", "its host holds a character that no host name has"},
      {"socks5://[fe80::1%25eth0%00]:1", "its brackets hold something other than an IPv6 address"},
      {"socks5://u%00root:secret-pw@h", "its user name or password holds a control character"},
      {"http://u:secret%0D%0Apw@h", "its user name or password holds a control character"},
      {"http://u\t:secret-pw@h", "its user name or password holds a control character"},
  };
  for (const auto& [url, why] : cases) {
    SCOPED_TRACE(url);
    result<proxyConfig> p = parseProxyURL(url);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(), "The proxy address is not valid: " + std::string(why) + ".");
    EXPECT_EQ(p.error().findPayload<opErrorData>()->code, "generic");
    EXPECT_EQ(p.error().text().find("secret"), std::string::npos);
  }
  const std::string longUser(256, 'u');
  EXPECT_FALSE(parseProxyURL("socks5://" + longUser + ":p@h").has_value());
  EXPECT_TRUE(parseProxyURL("http://" + longUser + ":p@h").has_value());
}

// A proxy's side of a handshake: what it answers, in one piece, and what the client
// wrote.
class scriptedConn : public conn {
 public:
  explicit scriptedConn(std::string answer) : answer_(std::move(answer)) {}

  result<std::size_t> read(std::span<std::byte> buf) override {
    if (pos_ == answer_.size()) return fail(endOfStreamError());
    const std::size_t n = std::min(buf.size(), answer_.size() - pos_);
    std::memcpy(buf.data(), answer_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  result<std::size_t> readArrived(std::span<std::byte> buf) override { return read(buf); }
  status write(std::span<const std::byte> data) override {
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  void setReadDeadline(std::optional<steadyClock::time_point>) override {}
  void setWriteDeadline(std::optional<steadyClock::time_point>) override {}
  status closeWrite() override { return {}; }
  status close() override { return {}; }
  std::string remoteIP() const override { return "127.0.0.1"; }
  std::uint16_t remotePort() const override { return 1080; }

  std::string unread() const { return answer_.substr(pos_); }
  std::string written;

 private:
  std::string answer_;
  std::size_t pos_ = 0;
};

std::string bytesOf(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

proxyConfig proxyAt(const char* url) { return *parseProxyURL(url); }

TEST(ProxyHandshake, SOCKS5AsksForTheNameAndLeavesTheServersBytes) {
  scriptedConn c(bytesOf({5, 2, 1, 0, 5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90}) + "220 hello\r\n");
  ASSERT_TRUE(proxyHandshake(c, proxyAt("socks5://u:pw@127.0.0.1:1080"), "files.test", 21));
  EXPECT_EQ(c.written, bytesOf({5, 2, 0, 2}) + bytesOf({1, 1}) + "u" + bytesOf({2}) + "pw" +
                           bytesOf({5, 1, 0, 3, 10}) + "files.test" + bytesOf({0, 21}));
  EXPECT_EQ(c.unread(), "220 hello\r\n");
}

TEST(ProxyHandshake, HTTPConnectLeavesTheServersBytes) {
  scriptedConn c("HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\nSSH-2.0-x\r\n");
  ASSERT_TRUE(proxyHandshake(c, proxyAt("http://us:p%40ss@[::1]:3128"), "::1", 22));
  EXPECT_EQ(c.written,
            "CONNECT [::1]:22 HTTP/1.1\r\nHost: [::1]:22\r\n"
            "Proxy-Authorization: Basic dXM6cEBzcw==\r\n\r\n");
  EXPECT_EQ(c.unread(), "SSH-2.0-x\r\n");
}

TEST(ProxyHandshake, RefusalsSayWhichProxyAndWhatItSaid) {
  const std::string longReason(300, 'x');
  const struct {
    const char* url;
    std::string answer;
    std::string message;
  } cases[] = {
      {"socks5://127.0.0.1:1", bytesOf({5, 0, 5, 2, 0, 1}),
       "The SOCKS5 proxy 127.0.0.1:1 refused the connection to files.test:21: connection not "
       "allowed by its rules (SOCKS reply 2)."},
      {"socks5://127.0.0.1:1", bytesOf({5, 0, 5, 5, 0, 1}),
       "The SOCKS5 proxy 127.0.0.1:1 refused the connection to files.test:21: connection "
       "refused (SOCKS reply 5)."},
      {"socks5://127.0.0.1:1", bytesOf({5, 0xff}),
       "The SOCKS5 proxy 127.0.0.1:1 asks for a user name and password; give them in the proxy "
       "address."},
      {"socks5://u:secret@127.0.0.1:1", bytesOf({5, 2, 1, 1}),
       "The SOCKS5 proxy 127.0.0.1:1 did not accept the user name or password."},
      {"socks5://127.0.0.1:1", "HTTP/1.0 400 Bad Request\r\n\r\n",
       "The SOCKS5 proxy 127.0.0.1:1 answered with something other than SOCKS5."},
      {"socks5://127.0.0.1:1", bytesOf({5}),
       "The SOCKS5 proxy 127.0.0.1:1 closed the connection during its handshake."},
      {"http://h:8", "HTTP/1.1 403 Access violation\r\n\r\n",
       "The HTTP proxy h:8 refused the connection to files.test:21 (HTTP/1.1 403 Access "
       "violation)."},
      {"http://u:secret@h:8", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
       "The HTTP proxy h:8 did not accept the user name or password (HTTP/1.0 407 Proxy "
       "Authentication Required)."},
      {"http://h:8", "HTTP/1.0 502 " + longReason + "\r\n\r\n",
       "The HTTP proxy h:8 refused the connection to files.test:21 (HTTP/1.0 502 " +
           longReason.substr(0, 160 - 13) + "...)."},
      {"http://h:8", bytesOf({5, 0}) + "\n\n",
       "The HTTP proxy h:8 answered with something other than HTTP."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    scriptedConn sc(c.answer);
    status st = proxyHandshake(sc, proxyAt(c.url), "files.test", 21);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.message);
    EXPECT_EQ(st.error().findPayload<opErrorData>()->code, "generic");
  }
}

}  // namespace
}  // namespace tavik
