#include "net/proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/utf8.h"
#include "net/socket_sys.h"
#include "net/tcp_conn.h"

namespace tavik {
namespace {

// --- the address ---

std::unexpected<error> malformed(std::string_view why) {
  return fail(opError("generic", "The proxy address is not valid: " + std::string(why) + "."));
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = utf8::hexValue(text[i + 1]);
    const int lo = utf8::hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool isHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// An IPv6 address as the inside of brackets holds it: hex digits, colons and dots
// (an IPv4 tail), then an optional zone after "%".
bool isIPv6Text(std::string_view text) {
  const std::string_view addr = text.substr(0, text.find('%'));
  if (addr.size() + 1 == text.size()) return false;  // an empty zone
  return std::ranges::count(addr, ':') >= 2 && std::ranges::all_of(addr, [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
         });
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// --- the handshakes ---

std::span<const std::byte> asBytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// What a failed read or write of the handshake tells the user. A closed connection
// is the caller's own doing (cancellation), and the caller reports that instead.
error ioFailure(const proxyConfig& proxy, const error& err) {
  if (err.holds(errorKind::kTimeout)) {
    return proxyError("The " + proxy.name() + " did not answer in time.", err);
  }
  if (err.holds(errorKind::kEndOfStream) || err.holds(errorKind::kUnexpectedEndOfStream)) {
    return proxyError("The " + proxy.name() + " closed the connection during its handshake.", err);
  }
  return proxyError(
      "The connection to the " + proxy.name() + " failed (" + shorten(err.text()) + ").", err);
}

status readExactly(conn& c, const proxyConfig& proxy, std::span<std::byte> buf) {
  while (!buf.empty()) {
    result<std::size_t> n = c.read(buf);
    if (!n) return fail(ioFailure(proxy, n.error()));
    buf = buf.subspan(*n);
  }
  return {};
}

status writeAll(conn& c, const proxyConfig& proxy, const std::string& data) {
  if (status st = c.write(asBytes(data)); !st) return fail(ioFailure(proxy, st.error()));
  return {};
}

std::unexpected<error> protocolViolation(const proxyConfig& proxy, std::string_view what) {
  const std::string message = "The " + proxy.name() + " " + std::string(what) + ".";
  return fail(opError("generic", message));
}

constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kSocksNoAuth = 0x00;
constexpr std::uint8_t kSocksUserPassword = 0x02;
constexpr std::uint8_t kSocksNoAcceptableMethod = 0xff;
constexpr std::uint8_t kSocksConnect = 1;
constexpr std::uint8_t kSocksIPv4 = 1;
constexpr std::uint8_t kSocksDomain = 3;
constexpr std::uint8_t kSocksIPv6 = 4;

std::string socksReplyText(std::uint8_t code) {
  static constexpr std::array<const char*, 9> kTexts = {
      "succeeded",
      "general SOCKS server failure",
      "connection not allowed by its rules",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  if (code < kTexts.size()) return kTexts[code];
  return "unknown reply";
}

// The destination as SOCKS5 addresses it: an IP address as itself, anything else as
// a name for the proxy to resolve.
result<std::string> socksAddress(const proxyConfig& proxy, const std::string& host) {
  std::string out;
  in_addr v4{};
  in6_addr v6{};
  const std::string bare = host.substr(0, host.find('%'));  // a zone means nothing there
  if (::inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    out.push_back(static_cast<char>(kSocksIPv4));
    out.append(reinterpret_cast<const char*>(&v4), sizeof v4);
  } else if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    out.push_back(static_cast<char>(kSocksIPv6));
    out.append(reinterpret_cast<const char*>(&v6), sizeof v6);
  } else {
    if (host.empty() || host.size() > 255) {
      return protocolViolation(proxy, "cannot be given a server name longer than 255 bytes");
    }
    out.push_back(static_cast<char>(kSocksDomain));
    out.push_back(static_cast<char>(host.size()));
    out += host;
  }
  return out;
}

status socks5Handshake(conn& c, const proxyConfig& proxy, const std::string& host,
                       std::uint16_t port) {
  // 1. Offer the ways to log in: none, and the password when one was given.
  std::string greeting{static_cast<char>(kSocksVersion), 1, static_cast<char>(kSocksNoAuth)};
  if (proxy.HasCredentials) {
    greeting[1] = 2;
    greeting.push_back(static_cast<char>(kSocksUserPassword));
  }
  if (status st = writeAll(c, proxy, greeting); !st) return st;
  std::array<std::byte, 2> chosen{};
  if (status st = readExactly(c, proxy, chosen); !st) return st;
  if (std::to_integer<std::uint8_t>(chosen[0]) != kSocksVersion) {
    return protocolViolation(proxy, "answered with something other than SOCKS5");
  }
  const auto method = std::to_integer<std::uint8_t>(chosen[1]);
  if (method == kSocksNoAcceptableMethod && !proxy.HasCredentials) {
    return protocolViolation(proxy,
                             "asks for a user name and password; give them in the proxy address");
  }
  if (method == kSocksNoAcceptableMethod) {
    return protocolViolation(proxy, "accepts none of the ways to log in that the helper knows");
  }
  if (method != kSocksNoAuth && !(method == kSocksUserPassword && proxy.HasCredentials)) {
    return protocolViolation(proxy, "chose a way to log in that the helper did not offer");
  }

  // 2. Log in with the user name and password.
  if (method == kSocksUserPassword) {
    std::string login{1, static_cast<char>(proxy.User.size())};
    login += proxy.User;
    login.push_back(static_cast<char>(proxy.Password.size()));
    login += proxy.Password;
    if (status st = writeAll(c, proxy, login); !st) return st;
    std::array<std::byte, 2> verdict{};
    if (status st = readExactly(c, proxy, verdict); !st) return st;
    if (std::to_integer<std::uint8_t>(verdict[1]) != 0) {
      return protocolViolation(proxy, "did not accept the user name or password");
    }
  }

  // 3. Ask for the connection, and read the whole reply: the server's data follows it.
  result<std::string> address = socksAddress(proxy, host);
  if (!address) return fail(address.error());
  std::string request{static_cast<char>(kSocksVersion), static_cast<char>(kSocksConnect), 0};
  request += *address;
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xff));
  if (status st = writeAll(c, proxy, request); !st) return st;
  std::array<std::byte, 4> head{};
  if (status st = readExactly(c, proxy, head); !st) return st;
  if (std::to_integer<std::uint8_t>(head[0]) != kSocksVersion) {
    return protocolViolation(proxy, "answered with something other than SOCKS5");
  }
  if (const auto reply = std::to_integer<std::uint8_t>(head[1]); reply != 0) {
    return protocolViolation(proxy, "refused the connection to " + joinHostPort(host, port) + ": " +
                                        socksReplyText(reply) + " (SOCKS reply " +
                                        std::to_string(reply) + ")");
  }
  std::size_t rest = 0;
  switch (std::to_integer<std::uint8_t>(head[3])) {
    case kSocksIPv4:
      rest = 4 + 2;
      break;
    case kSocksIPv6:
      rest = 16 + 2;
      break;
    case kSocksDomain: {
      std::array<std::byte, 1> length{};
      if (status st = readExactly(c, proxy, length); !st) return st;
      rest = std::to_integer<std::size_t>(length[0]) + 2;
      break;
    }
    default:
      return protocolViolation(proxy, "answered with an address of a type SOCKS5 does not have");
  }
  std::vector<std::byte> bound(rest);
  return readExactly(c, proxy, bound);
}

// The longest response head an HTTP proxy may send before its tunnel starts.
constexpr std::size_t kMaxHTTPHeadBytes = 16 * 1024;

status httpConnect(conn& c, const proxyConfig& proxy, const std::string& host, std::uint16_t port) {
  const std::string target = joinHostPort(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.HasCredentials) {
    const std::string login = proxy.User + ":" + proxy.Password;
    request += "Proxy-Authorization: Basic " + base64::encode(asBytes(login)) + "\r\n";
  }
  request += "\r\n";
  if (status st = writeAll(c, proxy, request); !st) return st;

  // The head is read a byte at a time: whatever follows it is the server's.
  std::string head;
  while (!head.ends_with("\r\n\r\n") && !head.ends_with("\n\n")) {
    if (head.size() == kMaxHTTPHeadBytes) {
      return protocolViolation(proxy, "sent a response head longer than 16 KiB");
    }
    std::array<std::byte, 1> b{};
    if (status st = readExactly(c, proxy, b); !st) return st;
    head.push_back(std::to_integer<char>(b[0]));
  }
  std::string statusLine = head.substr(0, head.find('\n'));
  if (statusLine.ends_with('\r')) statusLine.pop_back();
  const bool isHTTP = statusLine.size() >= 12 && statusLine.starts_with("HTTP/1.") &&
                      statusLine[8] == ' ' &&
                      std::all_of(statusLine.begin() + 9, statusLine.begin() + 12,
                                  [](char d) { return d >= '0' && d <= '9'; });
  if (!isHTTP) return protocolViolation(proxy, "answered with something other than HTTP");
  const int code = std::stoi(statusLine.substr(9, 3));
  if (code >= 200 && code < 300) return {};
  const std::string said = " (" + shorten(statusLine) + ")";
  // 407 is the proxy's own "who are you"; some proxies (tinyproxy) answer 401.
  const bool loginAsked = code == 407 || code == 401;
  if (loginAsked && !proxy.HasCredentials) {
    return protocolViolation(
        proxy, "asks for a user name and password; give them in the proxy address" + said);
  }
  if (loginAsked) {
    return protocolViolation(proxy, "did not accept the user name or password" + said);
  }
  return protocolViolation(proxy, "refused the connection to " + target + said);
}

}  // namespace

std::string proxyConfig::name() const {
  return std::string(Protocol == protocol::socks5 ? "SOCKS5" : "HTTP") + " proxy " +
         joinHostPort(Host, Port);
}

result<proxyConfig> parseProxyURL(std::string_view url) {
  proxyConfig p;
  // The scheme.
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) {
    return malformed("it must begin with socks5:// or http://");
  }
  const std::string scheme = lowerAscii(url.substr(0, schemeEnd));
  if (scheme == "socks5") {
    p.Protocol = proxyConfig::protocol::socks5;
    p.Port = kSocks5DefaultPort;
  } else if (scheme == "http") {
    p.Protocol = proxyConfig::protocol::http;
    p.Port = kHTTPProxyDefaultPort;
  } else {
    return malformed("it must begin with socks5:// or http://");
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);

  // The user and password, up to the last "@": a password may hold an "@" of its own.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const std::size_t colon = userInfo.find(':');
    std::optional<std::string> user = percentDecoded(userInfo.substr(0, colon));
    std::optional<std::string> password = colon == std::string_view::npos
                                              ? std::string()
                                              : percentDecoded(userInfo.substr(colon + 1));
    if (!user || !password) {
      return malformed(
          "its user name or password holds a \"%\" that is not followed by two hex digits");
    }
    if (user->empty()) return malformed("its user name is empty");
    // SOCKS5 and HTTP carry them counted, but a proxy that reads the name as a C
    // string would check another name than the one the user gave.
    if (utf8::hasControl(*user) || utf8::hasControl(*password)) {
      return malformed("its user name or password holds a control character");
    }
    if (p.Protocol == proxyConfig::protocol::socks5 &&
        (user->size() > 255 || password->size() > 255)) {
      return malformed("a SOCKS5 user name and password have at most 255 bytes each");
    }
    p.HasCredentials = true;
    p.User = std::move(*user);
    p.Password = std::move(*password);
  }
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    return malformed("it may hold a user, a password, a host and a port, nothing else");
  }

  // The host, an IPv6 address in brackets.
  std::string_view portText;
  bool hasPort = false;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos)
      return malformed("its IPv6 address lacks the closing bracket");
    std::optional<std::string> inside = percentDecoded(rest.substr(1, close - 1));  // "%25" zone
    if (!inside || !isIPv6Text(*inside) || utf8::hasControl(*inside)) {
      return malformed("its brackets hold something other than an IPv6 address");
    }
    p.Host = std::move(*inside);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return malformed("its host is followed by something other than a port");
    }
    hasPort = !after.empty();
    if (hasPort) portText = after.substr(1);
  } else {
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos) {
      return malformed("an IPv6 address goes in brackets");
    }
    p.Host = std::string(rest.substr(0, colon));
    if (!std::ranges::all_of(p.Host, isHostNameChar)) {
      return malformed("its host holds a character that no host name has");
    }
    hasPort = colon != std::string_view::npos;
    if (hasPort) portText = rest.substr(colon + 1);
  }
  if (p.Host.empty()) return malformed("it names no host");

  // The port.
  if (hasPort) {
    const bool digits = !portText.empty() && portText.size() <= 5 &&
                        std::ranges::all_of(portText, [](char d) { return d >= '0' && d <= '9'; });
    const long value = digits ? std::stol(std::string(portText)) : 0;
    if (value < 1 || value > 65535) return malformed("its port must be a number from 1 to 65535");
    p.Port = static_cast<std::uint16_t>(value);
  }
  return p;
}

status proxyHandshake(conn& c, const proxyConfig& proxy, const std::string& host,
                      std::uint16_t port) {
  if (proxy.Protocol == proxyConfig::protocol::socks5) return socks5Handshake(c, proxy, host, port);
  return httpConnect(c, proxy, host, port);
}

error proxyError(const std::string& message, const error& cause) {
  return error(errorKind::kOp, message, opErrorData{"generic", message}, &cause);
}

}  // namespace tavik
