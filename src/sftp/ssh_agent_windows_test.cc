// The relay between libssh's socket and an agent's named pipe, against a small agent
// of the test's own on a pipe: whole messages both ways, and the pipe let go of on
// every way the relay ends (libssh's end closed or shut down, the agent gone).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "net/event_socket_windows.h"
#include "net/raw_socket.h"
#include "sftp/ssh_agent.h"

namespace tavik {
namespace {

std::string message(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         body;
}

bool readPipe(HANDLE pipe, std::size_t n, std::string& out) {
  out.resize(n);
  for (std::size_t got = 0; got < n;) {
    DWORD part = 0;
    if (!::ReadFile(pipe, out.data() + got, static_cast<DWORD>(n - got), &part, nullptr)) {
      return false;
    }
    got += part;
  }
  return true;
}

bool readMessage(HANDLE pipe, std::string& body) {
  std::string length;
  if (!readPipe(pipe, 4, length)) return false;
  const auto n = (std::uint32_t{static_cast<unsigned char>(length[0])} << 24) |
                 (std::uint32_t{static_cast<unsigned char>(length[1])} << 16) |
                 (std::uint32_t{static_cast<unsigned char>(length[2])} << 8) |
                 std::uint32_t{static_cast<unsigned char>(length[3])};
  return readPipe(pipe, n, body);
}

// libssh's end of the relay, as the tests speak through it.
eventSocket libsshEnd(std::intptr_t socket) {
  auto end = eventSocket::make(netsys::socketHandle(static_cast<netsys::nativeSocket>(socket)));
  EXPECT_TRUE(end) << end.error().text();
  return std::move(end).value();
}

void sendAll(eventSocket& s, const std::string& bytes) {
  ASSERT_TRUE(s.writeAll(std::as_bytes(std::span(bytes))));
}

// The next `n` bytes from the socket, or what ended its stream first.
std::string receive(eventSocket& s, std::size_t n) {
  std::string got(n, '\0');
  auto read = s.readFull(std::as_writable_bytes(std::span(got)));
  return read ? got : "(ended: " + read.error().text() + ")";
}

// Whether the socket's stream ends before a byte arrives.
bool endsEmpty(eventSocket& s) {
  std::byte b;
  return !s.readFull(std::span(&b, 1));
}

// A one-client agent on a pipe of its own, named to the relay through SSH_AUTH_SOCK.
// `serve` runs on the agent's thread with the connected pipe; the agent then reads
// on until the relay lets go of the pipe, which released() tells.
class testAgent {
 public:
  explicit testAgent(std::function<void(HANDLE)> serve)
      : done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    static int count = 0;
    const std::wstring name = L"\\\\.\\pipe\\tavik-agent-test-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++count);
    pipe_ = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                               1 << 16, 1 << 16, 0, nullptr);
    ::SetEnvironmentVariableW(L"SSH_AUTH_SOCK", name.c_str());
    agent_ = std::thread([this, serve = std::move(serve)] {
      if (::ConnectNamedPipe(pipe_, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) {
        serve(pipe_);
        std::string rest;
        while (readPipe(pipe_, 1, rest)) {
        }
        released_ = ::GetLastError() == ERROR_BROKEN_PIPE;
      } else {
        // The relay came and let go before the agent looked: a refusal that needs no
        // answer is that quick.
        released_ = ::GetLastError() == ERROR_NO_DATA;
      }
      ::SetEvent(done_);
    });
  }
  ~testAgent() {
    // A relay that never lets go is cut off here, so that the test fails, not hangs.
    if (::WaitForSingleObject(done_, 0) != WAIT_OBJECT_0) ::DisconnectNamedPipe(pipe_);
    agent_.join();
    ::CloseHandle(pipe_);
    ::CloseHandle(done_);
    ::SetEnvironmentVariableW(L"SSH_AUTH_SOCK", nullptr);
  }

  // Whether the relay closed its end of the pipe (within a minute).
  bool released() { return ::WaitForSingleObject(done_, 60000) == WAIT_OBJECT_0 && released_; }

 private:
  HANDLE pipe_;
  HANDLE done_;
  std::thread agent_;
  bool released_ = false;
};

TEST(AgentRelay, CarriesEachRequestAndItsAnswerWhole) {
  testAgent agent([](HANDLE pipe) {
    std::string body;
    while (readMessage(pipe, body)) {
      const std::string answer = message("answer to " + body);
      DWORD put = 0;
      ::WriteFile(pipe, answer.data(), static_cast<DWORD>(answer.size()), &put, nullptr);
    }
  });
  auto socket = connectSSHAgent();
  ASSERT_TRUE(socket) << socket.error().text();
  std::optional<eventSocket> end(libsshEnd(*socket));
  // A request in pieces, as a sender may cut it; then one larger than the pipe's
  // buffers, with its answer.
  const std::string first = message("list keys");
  sendAll(*end, first.substr(0, 3));
  sendAll(*end, first.substr(3));
  const std::string firstAnswer = message("answer to list keys");
  EXPECT_EQ(receive(*end, firstAnswer.size()), firstAnswer);
  const std::string large(200000, 's');
  sendAll(*end, message(large));
  const std::string largeAnswer = message("answer to " + large);
  EXPECT_EQ(receive(*end, largeAnswer.size()), largeAnswer);
  end.reset();
  EXPECT_TRUE(agent.released());
}

TEST(AgentRelay, EndsOnEveryWayOut) {
  struct way {
    const char* name;
    std::string request;  // what libssh's end sends
    bool agentHangsUp;    // the agent closes the pipe once it has the request
    bool shutDown;        // libssh's end is shut down while the agent holds its answer
  };
  for (const way& w : {
           way{"the agent hangs up mid-request", message("sign"), true, false},
           way{"libssh's end shut down while the agent thinks", message("sign"), false, true},
           way{"a message over the protocol's bound", std::string("\x7f\xff\xff\xff", 4), false,
               false},
       }) {
    SCOPED_TRACE(w.name);
    HANDLE asked = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    testAgent agent([&w, asked](HANDLE pipe) {
      std::string body;
      if (w.request.size() > 4 && readMessage(pipe, body)) ::SetEvent(asked);
      if (w.agentHangsUp) ::DisconnectNamedPipe(pipe);
    });
    auto socket = connectSSHAgent();
    ASSERT_TRUE(socket) << socket.error().text();
    std::optional<eventSocket> end(libsshEnd(*socket));
    sendAll(*end, w.request);
    if (w.shutDown) {
      ASSERT_EQ(::WaitForSingleObject(asked, 30000), WAIT_OBJECT_0);
      shutdownSocket(*socket);
    }
    // libssh's end sees the end of the stream, with no answer.
    EXPECT_TRUE(endsEmpty(*end));
    end.reset();
    ::CloseHandle(asked);
    if (!w.agentHangsUp) {
      EXPECT_TRUE(agent.released());
    }
  }
}

TEST(AgentPipe, NoAgentSaysWhichPipeWasTried) {
  for (const auto& [named, pipe] : std::to_array<std::pair<const wchar_t*, std::string>>({
           {L"\\\\.\\pipe\\tavik-agent-test-nobody", "\\\\.\\pipe\\tavik-agent-test-nobody"},
           {L"\\\\.\\PIPE\\tavik-agent-test-nobody", "\\\\.\\PIPE\\tavik-agent-test-nobody"},
           // A Unix socket's path is not for this system: the OpenSSH agent's pipe is.
           {L"/tmp/ssh-XXXX/agent.1", "\\\\.\\pipe\\openssh-ssh-agent"},
           {nullptr, "\\\\.\\pipe\\openssh-ssh-agent"},
       })) {
    ::SetEnvironmentVariableW(L"SSH_AUTH_SOCK", named);
    auto socket = connectSSHAgent();
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().text(), "no agent listens on " + pipe);
  }
  ::SetEnvironmentVariableW(L"SSH_AUTH_SOCK", nullptr);
}

}  // namespace
}  // namespace tavik
