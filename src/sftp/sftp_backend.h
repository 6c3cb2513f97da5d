// The SFTP backend: one SSH connection and one SFTP session per `open`, shared by
// every request of the session, fulfilling the backend contract.
//
// openSFTP checks the authentication material, then the user
// name, then connects: TCP with the request's context, the SSH handshake with the
// host-key check before any authentication, the "sftp" subsystem, the home folder
// ("/" when the server refuses to tell; an answer that is no path fails the open).
// The connect and the key exchange each end within kConnectTimeout, authentication
// and the SFTP start-up together within kLoginTimeout, cancelled or not. The
// keep-alive runs on the connection's I/O thread.
//
// Threading: sftpBackend's operations may run on any number of threads at once, and
// close() while they run. The helper functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote/backend.h"
#include "sftp/sftp_client.h"
#include "sftp/ssh_session.h"

namespace tavik {

// The SSH identification this program stands for. libssh 0.10 sends its own
// ("SSH-2.0-libssh_0.10.x") and offers no way to change it; rewriting it on the wire
// would break the key exchange, whose hash covers it.
inline constexpr const char* kSSHClientVersion = "SSH-2.0-TavikQuillmere";

// The methods to offer, in order: public key alone when a key path is given (the
// password then serves as its passphrase); otherwise password, then
// keyboard-interactive answering every prompt with the password. Errors: those of
// loadPrivateKey; the "auth" opError "Enter the password for this server, or choose a
// key file." when there is neither.
result<std::vector<sshAuthMethod>> sshAuthMethods(const connectConfig& cfg);

// Reads and parses the private key at expandUserPath(path) (os/environment.h), never
// prompting. Errors, all opErrors: "The key file could not be read: <file name>"
// (generic); "This key is protected by a passphrase. Enter the passphrase as the
// password." (auth); "The passphrase of the key is not right." (auth); "This file is
// not a private key that can be used (...). Use an OpenSSH or PEM key." (generic).
result<std::shared_ptr<const sshKey>> loadPrivateKey(const std::string& path,
                                                     const std::string& passphrase);

// The periods of an SFTP connection. Tests shorten them to see a dead connection
// found, answered keep-alives tolerated and a stalled transfer given up.
struct sftpTimings {
  // The SSH keep-alive period.
  steadyClock::duration keepAlive = kSSHKeepAlive;
  // A read or write of a file fails when the server leaves an answer owed this long.
  steadyClock::duration transferIdle = kTransferIdle;
};

// Connects an SFTP backend as described above; `ctx` is the open request's context,
// used only while connecting. Every phase is bounded, so an `open` always ends.
result<std::unique_ptr<backend>> openSFTP(const contextPtr& ctx, const connectConfig& cfg);

// openSFTP with the periods given; openSFTP uses the defaults of sftpTimings.
result<std::unique_ptr<backend>> openSFTPWith(const contextPtr& ctx, const connectConfig& cfg,
                                              const sftpTimings& timings);

class sftpBackend : public backend {
 public:
  sftpBackend(std::shared_ptr<sftpClient> client, std::string homeDir);
  ~sftpBackend() override;

  void close() override;
  std::string home() override { return homeDir_; }
  std::pair<bool, std::string> secure() override { return {true, "Encrypted (SSH)"}; }
  status list(const contextPtr& ctx, const std::string& path, const batchFunc& batch) override;
  result<fileInfo> stat(const contextPtr& ctx, const std::string& path) override;
  status mkdir(const contextPtr& ctx, const std::string& path) override;
  status remove(const contextPtr& ctx, const std::string& path, bool dir) override;
  status rename(const contextPtr& ctx, const std::string& from, const std::string& to) override;
  result<readOpening> openRead(const contextPtr& ctx, const std::string& path,
                               std::int64_t offset) override;
  result<std::unique_ptr<writeStream>> openWrite(const contextPtr& ctx,
                                                 const std::string& path) override;

 private:
  std::shared_ptr<sftpClient> client_;
  const std::string homeDir_;
  std::once_flag once_;
};

}  // namespace tavik
