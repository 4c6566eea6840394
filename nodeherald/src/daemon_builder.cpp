#include "daemon_builder.hpp"

#include <utility>

#include "io_error_kind.hpp"

namespace nodeherald {

odstore::Result<DaemonBuilder, common::Error> DaemonBuilder::add_interfaces(
    DaemonBuilder builder, const std::vector<std::string>& sockets) {
  for (const std::string& name : sockets) {
    auto socket = canopen::CanSocket::open(builder.executor_, name);
    if (!socket) {
      const std::error_code& error = socket.error();
      return odstore::fail(common::Error(
          "Internal error occured when trying to open a CAN bus connection. " + error.message() +
          ", " + std::string(io_error_kind_description(error))));
    }
    auto shared_socket = std::make_shared<canopen::CanSocket>(std::move(socket).value());
    const std::uint32_t index = shared_socket->interface_index();
    auto [frame_count_sender, frame_count_receiver] =
        common::make_channel<FrameCountEvent>(builder.executor_, kChannelCapacity);
    auto [tx_sender, tx_receiver] =
        common::make_channel<TxBatch>(builder.executor_, kChannelCapacity);

    builder.daemons_.push_back(Daemon{
        .interface_name = name,
        .interface_index = index,
        .connection = builder.connection_,
        .socket = std::move(shared_socket),
        .frame_count_sender = std::move(frame_count_sender),
        .frame_count_receiver = std::move(frame_count_receiver),
        .tx_sender = std::move(tx_sender),
        .tx_receiver = std::move(tx_receiver),
        .nmt_state = std::make_shared<common::AsyncRwLocked<std::uint8_t>>(kInitialNmtState),
        .node_id = std::make_shared<std::atomic<std::uint8_t>>(0),
        .frame_counters = std::make_shared<std::array<std::atomic<std::uint32_t>, 4>>(),
    });
  }
  return builder;
}

}  // namespace nodeherald
