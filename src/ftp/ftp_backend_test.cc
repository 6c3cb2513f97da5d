/*
 * Checks, without a server, the helpers that turn listing entries into the extension's form,
 * choose the TLS modes to try and mark a refusal of TLS.
 */
#include <gtest/gtest.h>

#include "ftp/ftp_backend.h"

namespace tavik {
namespace {

TEST(FtpEntries, ToEntryKeepsWhatTheListingSaid) {
  const ftpEntry file{"f.txt", ftpEntryType::file, 12, 1700000000123, ""};
  const ftpEntry folder{"d", ftpEntryType::folder, 4096, -5000, ""};
  const ftpEntry link{"l", ftpEntryType::link, 7, std::nullopt, "/x"};
  EXPECT_EQ(toEntry(file), (entry{"f.txt", false, 12, 1700000000123, "", false}));
  EXPECT_EQ(toEntry(folder), (entry{"d", true, 4096, -5000, "", false}));
  // The missing time becomes 0 and the target "/x" is dropped; Dir stays false, since following a
  // link takes a CWD probe, which toEntry does not make.
  EXPECT_EQ(toEntry(link), (entry{"l", false, 7, 0, "", true}));
}

TEST(FtpModes, ChosenByTheTLSSetting) {
  using modes = std::vector<std::string>;
  EXPECT_EQ(ftpModes("none"), modes{"plain"});
  EXPECT_EQ(ftpModes("explicit"), modes{"explicit"});
  EXPECT_EQ(ftpModes("implicit"), modes{"implicit"});
  EXPECT_EQ(ftpModes("auto"), (modes{"explicit", "plain"}));
  // The match is case-sensitive, so "Explicit" gets the same modes as "auto", plain included.
  EXPECT_EQ(ftpModes("Explicit"), (modes{"explicit", "plain"}));
  EXPECT_EQ(ftpModes(""), (modes{"explicit", "plain"}));
}

TEST(FtpModes, TLSRefusedKeepsTheReplyVisible) {
  error refused = tlsRefused(ftpReplyError(534, "AUTH TLS refused."));
  EXPECT_TRUE(refusesTLS(wrapError("explicit: ", refused)));
  // The mark set by tlsRefused() decides, not the reply code: a bare 534 does not count.
  EXPECT_FALSE(refusesTLS(ftpReplyError(534, "AUTH TLS refused.")));
  EXPECT_EQ(refused.text(), ftpReplyError(534, "AUTH TLS refused.").text());
  ASSERT_NE(ftpReplyOf(refused), nullptr);
  EXPECT_EQ(ftpReplyOf(refused)->code, 534);
}

}  // namespace
}  // namespace tavik
