// The CAN socket layer's checks that need no bus: interface names, the choice of backend.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>

#include "canopen-core/can-socket/can_backend.hpp"
#include "canopen-core/can-socket/can_socket.hpp"
#include "canopen-core/can-socket/socket_error.hpp"

namespace canopen {
namespace {

// An empty (false) result means the name is accepted, so 15 bytes pass while 16 are refused as too
// long.
TEST(InterfaceName, LengthAndZeroBytes) {
  EXPECT_FALSE(check_interface_name("can0"));
  EXPECT_FALSE(check_interface_name(std::string(15, 'c')));
  EXPECT_EQ(check_interface_name(std::string(16, 'c')), CanSocketError::NameTooLong);
  EXPECT_EQ(check_interface_name(std::string(16, 'c')).message(), "interface name too long");
  // The length argument keeps the zero byte inside the string; built from the literal alone it
  // would end at "can".
  const std::string with_nul("can\0x", 5);
  EXPECT_EQ(check_interface_name(with_nul).message(), "interface name contain a null byte");
  // The NUL error also compares equal to the generic std::errc::invalid_argument condition.
  EXPECT_EQ(check_interface_name(with_nul), std::errc::invalid_argument);
}

TEST(InterfaceName, Utf8) {
  EXPECT_TRUE(is_valid_utf8("can0"));
  EXPECT_TRUE(is_valid_utf8("bus\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  // Each of these byte sequences must be refused; the message prints them escaped, so a failing
  // case can be told apart.
  for (const char* bad :
       {"\xC3\x28", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ab\xE2\x82", "\xFF", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(std::string(bad));
  }
}

// Name checks come before any system call, in both modes.
TEST(CanSocketOpen, RejectsBadNamesInBothModes) {
  boost::asio::io_context io;
  for (const CanBackend& backend :
       {CanBackend::socketcan(), CanBackend::hub("/nonexistent-canhub")}) {
    // Sixteen letters, one past the 15 accepted above; the hub directory does not exist, so this
    // error could only come from the name check.
    const auto long_name = CanSocket::open(io.get_executor(), "abcdefghijklmnop", backend);
    ASSERT_FALSE(long_name.ok());
    EXPECT_EQ(long_name.error().message(), "interface name too long");
    // A trailing zero byte counts as inside the name, because the explicit length 4 keeps it.
    const auto nul = CanSocket::open(io.get_executor(), std::string("can\0", 4), backend);
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error(), CanSocketError::NameContainsNul);
  }
  // The UTF-8 check is exercised through the hub backend only.
  const auto not_utf8 = CanSocket::open(io.get_executor(), "can\xFF", CanBackend::hub("/x"));
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().message(), "interface name contains invalid UTF-8");
}

TEST(CanBackend, ChosenFromTheEnvironment) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("canopen-backend-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "file";
  std::ofstream(file) << "x";

  ::unsetenv("CANHUB_DIR");
  EXPECT_EQ(CanBackend::from_environment().kind(), CanBackend::Kind::SocketCan);
  EXPECT_EQ(CanBackend::from_environment().description(), "CAN backend: SocketCAN");
  ::setenv("CANHUB_DIR", "", 1);
  EXPECT_EQ(CanBackend::from_environment().kind(), CanBackend::Kind::SocketCan);

  ::setenv("CANHUB_DIR", dir.c_str(), 1);
  const CanBackend hub = CanBackend::from_environment();
  EXPECT_EQ(hub.kind(), CanBackend::Kind::Hub);
  EXPECT_EQ(hub.hub_dir(), dir.string());
  EXPECT_EQ(hub.description(), "CAN backend: hub at " + dir.string());

  ::setenv("CANHUB_DIR", file.c_str(), 1);
  EXPECT_EQ(CanBackend::from_environment().kind(), CanBackend::Kind::SocketCan);
  EXPECT_EQ(CanBackend::from_environment().description(),
            "CAN backend: SocketCAN (CANHUB_DIR=" + file.string() + " is not a directory)");

  // The process's choice is made once.
  ::setenv("CANHUB_DIR", dir.c_str(), 1);
  const std::string chosen = select_can_backend();
  ::unsetenv("CANHUB_DIR");
  // Unsetting the variable after the first call does not change the choice, since it was fixed by
  // that first call.
  EXPECT_EQ(select_can_backend(), chosen);
  EXPECT_EQ(selected_can_backend().kind(), CanBackend::Kind::Hub);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace canopen
