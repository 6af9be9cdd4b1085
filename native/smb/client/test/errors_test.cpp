// The failure texts are compared by the layers above word for word: check each class's text,
// the command names and the NT status names.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>

#include "error_texts.hpp"
#include "vantrel/smb/errors.hpp"

namespace vantrel::smb {
namespace {

using namespace std::chrono_literals;

// Each row builds an error through its factory and pairs it with the class and the full sentence
// it must give. A change of one character in a factory's wording fails here, so the layers that
// compare these texts have to change in the same step.
TEST(ErrorTexts, EachClassHasItsExactText) {
  struct Case {
    // Built by the factory while the table is set up, so the loop only reads finished errors.
    Error error;
    ErrorClass cls;
    // Also printed when the class check fails, as it identifies the row better than an index
    // would.
    const char* text;
  };
  // Where a factory has two wordings, both have a row. The flag of signing picks "isn't signed"
  // (true) or "has a signature that doesn't match" (false), the flag of guest_refused picks "an
  // anonymous" (true) or "a guest" (false), and an empty share name drops the words "for share".
  // The tail of the I/O row is the standard library's own message for connection_reset, so that
  // row depends on the platform's wording.
  const Case cases[] = {
      {errors::protocol(0xC000006D, "SessionSetup"), ErrorClass::Protocol,
       "Protocol error: STATUS_LOGON_FAILURE during SessionSetup"},
      {errors::protocol(0xC0000022, command::QueryDirectory), ErrorClass::Protocol,
       "Protocol error: STATUS_ACCESS_DENIED during QueryDirectory"},
      {errors::protocol(0xC0FFEE01, "Read"), ErrorClass::Protocol, "Protocol error: NtStatus(0xC0FFEE01) during Read"},
      {errors::invalid_data("response shorter than its header"), ErrorClass::InvalidData,
       "Invalid data: response shorter than its header"},
      {errors::auth("the server rejected NTLM sign-in"), ErrorClass::Auth,
       "Authentication failed: the server rejected NTLM sign-in"},
      {errors::signing("Read", 42, true), ErrorClass::Signing,
       "the server's Read response (message 42) isn't signed, so it was refused"},
      {errors::signing("TreeConnect", 7, false), ErrorClass::Signing,
       "the server's TreeConnect response (message 7) has a signature that doesn't match, so it was refused"},
      {errors::guest_refused(false, "alice"), ErrorClass::GuestRefused,
       "the server offered a guest session instead of signing in as alice. Check the username and password: "
       "a Samba server set to `map to guest = bad user` answers a wrong password this way. To sign in as "
       "guest, leave the username empty or use `Guest`"},
      {errors::guest_refused(true, "bob"), ErrorClass::GuestRefused,
       "the server offered an anonymous session instead of signing in as bob. Check the username and "
       "password: a Samba server set to `map to guest = bad user` answers a wrong password this way. To "
       "sign in as guest, leave the username empty or use `Guest`"},
      {errors::encryption_server(""), ErrorClass::EncryptionServer,
       "the server requires encryption but agreed on no cipher, so nothing can be encrypted. Check the "
       "server's encryption settings"},
      {errors::encryption_server("media"), ErrorClass::EncryptionServer,
       "the server requires encryption for share media but agreed on no cipher, so nothing can be "
       "encrypted. Check the server's encryption settings"},
      {errors::encryption_client(), ErrorClass::EncryptionClient,
       "this client requires encryption, but the server agreed on no cipher or offered a guest session, so "
       "the connection would be in the clear. Check the server's encryption settings"},
      {errors::negotiation_unconfirmed("the dialect differs"), ErrorClass::NegotiationUnconfirmed,
       "the server didn't confirm the connection's negotiation: the dialect differs"},
      {errors::io(std::make_error_code(std::errc::connection_reset)), ErrorClass::Io,
       "I/O error: Connection reset by peer"},
      {errors::timeout(), ErrorClass::Timeout, "Operation timed out"},
      {errors::connect_failed("nas.local:445", 2), ErrorClass::ConnectFailed,
       "could not connect to nas.local:445: 2 address(es) tried"},
      {errors::disconnected(), ErrorClass::Disconnected, "Disconnected from server"},
      {errors::cancelled(), ErrorClass::Cancelled, "Operation cancelled"},
      {errors::no_credits(8, 1, 10000ms), ErrorClass::NoCredits,
       "server stopped granting SMB credits: needed 8, 1 available after waiting 10s"},
      {errors::send_timeout(1048656, "Write", 1500ms), ErrorClass::SendTimeout,
       "could not put a 1048656-byte Write request on the wire within 1.5s"},
      {errors::send_lost("Read", "Broken pipe"), ErrorClass::SendLost,
       "lost the connection while sending a Read request: Broken pipe"},
      {errors::server_silent(250ms), ErrorClass::ServerSilent,
       "server stopped answering: nothing on the wire for 250ms"},
  };
  for (const auto& c : cases) {
    // The class and the text are checked separately, because callers can branch on the class while
    // the text is what gets shown or compared.
    EXPECT_EQ(c.error.error_class(), c.cls) << c.text;
    // Wrapped in std::string because what() returns a C string, and comparing two char pointers
    // would compare addresses instead of characters.
    EXPECT_EQ(std::string(c.error.what()), c.text);
    // text() and what() must agree, so a caller may use either one.
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(ErrorTexts, ProtocolErrorsCarryTheirStatus) {
  // The numeric status stays available beside the text, so code can test for 0xC0000034 without
  // parsing the name out of the message.
  EXPECT_EQ(errors::protocol(0xC0000034, "Create").nt_status(), 0xC0000034u);
  // An error that didn't come from an NT status gives a result that tests false, so check it
  // before using the value.
  EXPECT_FALSE(errors::timeout().nt_status());
}

TEST(ErrorTexts, CommandNamesFollowThePublishedList) {
  // The position in this array is the command number: Negotiate is 0, Read is 8 and OplockBreak is
  // 18. Inserting or reordering an entry shifts every number after it.
  const char* names[] = {"Negotiate", "SessionSetup", "Logoff", "TreeConnect", "TreeDisconnect",
                         "Create", "Close", "Flush", "Read", "Write", "Lock", "Ioctl", "Cancel", "Echo",
                         "QueryDirectory", "ChangeNotify", "QueryInfo", "SetInfo", "OplockBreak"};
  for (uint16_t i = 0; i < std::size(names); ++i) EXPECT_EQ(errors::command_name(i), names[i]);
  // Ties the named constant to the same number as the last entry of the list.
  EXPECT_EQ(errors::command_name(command::OplockBreak), "OplockBreak");
  // 0x0013 is 19, the first number after the list's last index of 18, so this catches a lookup
  // that runs one past its end. 0xFFFF covers the top of the 16-bit range.
  EXPECT_EQ(errors::command_name(0x0013), "UnknownCommand");
  EXPECT_EQ(errors::command_name(0xFFFF), "UnknownCommand");
}

TEST(ErrorTexts, DurationsReadNaturally) {
  // Below one second the value stays in whole milliseconds, and zero is printed like any other
  // value instead of giving an empty text.
  EXPECT_EQ(errors::format_duration(0ms), "0ms");
  EXPECT_EQ(errors::format_duration(999ms), "999ms");
  // From 1000ms on the unit is seconds, and a fraction of zero is left out together with its
  // point.
  EXPECT_EQ(errors::format_duration(1000ms), "1s");
  // The 50ms remainder is .050 of a second: the leading zero has to stay and the trailing one
  // goes. Printing the remainder as a plain number would give 1.50s or 1.5s.
  EXPECT_EQ(errors::format_duration(1050ms), "1.05s");
  // There is no step up to minutes, so 61001ms stays in seconds with all three decimals.
  EXPECT_EQ(errors::format_duration(61001ms), "61.001s");
}

TEST(NtStatusNames, PublishedNamesAndFallback) {
  struct Case {
    uint32_t status;
    const char* name;
  };
  // A known status gives its published name. For the rest the number itself is printed as eight
  // upper-case hex digits, so the text still identifies the status. The last row adds up to
  // 0x12345601: its low bits match a small status, but the lookup must go by the whole 32-bit
  // value.
  const Case cases[] = {
      {0x00000000, "STATUS_SUCCESS"},
      {0x00000103, "STATUS_PENDING"},
      {0x80000005, "STATUS_BUFFER_OVERFLOW"},
      {0xC000000F, "STATUS_NO_SUCH_FILE"},
      {0xC0000011, "STATUS_END_OF_FILE"},
      {0xC0000016, "STATUS_MORE_PROCESSING_REQUIRED"},
      {0xC0000022, "STATUS_ACCESS_DENIED"},
      {0xC0000034, "STATUS_OBJECT_NAME_NOT_FOUND"},
      {0xC000003A, "STATUS_OBJECT_PATH_NOT_FOUND"},
      {0xC0000043, "STATUS_SHARING_VIOLATION"},
      {0xC000006D, "STATUS_LOGON_FAILURE"},
      {0xC000006E, "STATUS_ACCOUNT_RESTRICTION"},
      {0xC000006F, "STATUS_INVALID_LOGON_HOURS"},
      {0xC0000070, "STATUS_INVALID_WORKSTATION"},
      {0xC0000071, "STATUS_PASSWORD_EXPIRED"},
      {0xC0000072, "STATUS_ACCOUNT_DISABLED"},
      {0xC00000C9, "STATUS_NETWORK_NAME_DELETED"},
      {0xC00000CC, "STATUS_BAD_NETWORK_NAME"},
      {0xC0000103, "STATUS_NOT_A_DIRECTORY"},
      {0xC0000193, "STATUS_ACCOUNT_EXPIRED"},
      {0xC0000203, "STATUS_USER_SESSION_DELETED"},
      {0xC0000224, "STATUS_PASSWORD_MUST_CHANGE"},
      {0xC0000234, "STATUS_ACCOUNT_LOCKED_OUT"},
      {0xC000035C, "STATUS_NETWORK_SESSION_EXPIRED"},
      // beyond the statuses the client meets daily: other facilities and prefixes
      {0x00000080, "STATUS_ABANDONED"},  // listed before STATUS_ABANDONED_WAIT_0
      {0x40010005, "DBG_CONTROL_C"},
      {0xC0000467, "STATUS_FILE_NOT_AVAILABLE"},
      {0xC000A002, "STATUS_AUTH_TAG_MISMATCH"},
      {0xC0020017, "RPC_NT_SERVER_UNAVAILABLE"},
      {0xC00A0033, "STATUS_CTX_CLIENT_LICENSE_NOT_SET"},
      {0xC05D0000, "STATUS_SMB_NO_PREAUTH_INTEGRITY_HASH_OVERLAP"},
      {0xC05D0001, "STATUS_SMB_BAD_CLUSTER_DIALECT"},
      {0xC0FFEE01, "NtStatus(0xC0FFEE01)"},
      {0xFFFFFFFF, "NtStatus(0xFFFFFFFF)"},
      {0x00000001 + 0x12345600, "NtStatus(0x12345601)"},
  };
  for (const auto& c : cases) EXPECT_EQ(nt_status_name(c.status), c.name);
}

}  // namespace
}  // namespace vantrel::smb
