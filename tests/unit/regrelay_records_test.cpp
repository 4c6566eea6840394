// Status records: which fields an update carries, and when.
#include <gtest/gtest.h>

#include "database/records.hpp"

namespace {

using odstore::SubindexValue;
using regrelay::StatusRecord;

// A record made without publish_all starts with no flagged fields, so its first take_changes
// carries only the key. Each take clears the flags, which is why the second take right after the
// set is empty.
TEST(StatusRecord, AnUpdateCarriesTheChangedFieldsOnce) {
  StatusRecord status = regrelay::client_request_status(3, /*publish_all=*/false);
  EXPECT_EQ(status.take_changes(),
            (odstore::ObjectValues{"Modbus/Client Requests/Request 3/Status", {}}));

  status.set(9, std::int64_t{-5});
  EXPECT_EQ(status.take_changes().values,
            (std::vector<odstore::SubindexValuePair>{{9, std::int64_t{-5}}}));
  EXPECT_TRUE(status.take_changes().values.empty());

  // Counters flag only a new value; state writes flag every write, same value or not.
  status.update(4, std::uint32_t{2});
  // The first update of 4 is flagged because 2 differs from what is stored. This second, equal
  // update adds nothing. The set of 1 is flagged even though it may hold the same value.
  status.update(4, std::uint32_t{2});
  status.set(1, std::uint8_t{0});
  // The changes come out in subindex order, 1 before 4, not in the order they were written.
  EXPECT_EQ(status.take_changes().values,
            (std::vector<odstore::SubindexValuePair>{{1, std::uint8_t{0}}, {4, std::uint32_t{2}}}));
  // The previous take left 2 stored in subindex 4, so an equal update flags nothing.
  status.update(4, std::uint32_t{2});
  EXPECT_TRUE(status.take_changes().values.empty());
}

TEST(StatusRecord, ARecordMayStartWithEveryFieldToPublish) {
  StatusRecord serial = regrelay::serial_status("ttyS1", /*publish_all=*/true);
  const auto first = serial.take_changes();
  EXPECT_EQ(first.key, "Serial/ttyS1/Status");
  // With publish_all every one of the five serial fields is flagged at construction.
  ASSERT_EQ(first.values.size(), 5u);
  EXPECT_EQ(first.values.front(), (odstore::SubindexValuePair{1, std::uint32_t{0}}));
  EXPECT_TRUE(serial.take_changes().values.empty());

  StatusRecord gateway = regrelay::gateway_status("eth0", /*serial=*/false, true);
  EXPECT_EQ(gateway.key(), "Modbus/TCP/eth0/Gateway Status");
  EXPECT_EQ(gateway.value(1), SubindexValue(std::uint8_t{0}));
}

}  // namespace
