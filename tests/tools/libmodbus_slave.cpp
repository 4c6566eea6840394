// libmodbus's own Modbus TCP server, as a third-party slave for the master tests:
//
//   libmodbus_slave PORT
//
// Listens on 127.0.0.1:PORT, prints "ready" once listening, and serves every connection from one
// select() loop until killed. Its table, addressed from 0: 200 coils (coil a on when a is a
// multiple of 3), 200 discrete inputs (all off), holding register a holds 3000 + a, input register
// a holds 4000 + a; writes are kept.
#include <modbus.h>

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  const std::string_view arg = argc == 2 ? argv[1] : "";
  if (arg == "-h" || arg == "--help") {
    std::printf("usage: %s PORT\n  Serves libmodbus's TCP server on 127.0.0.1:PORT.\n", argv[0]);
    return 0;
  }
  if (arg.empty() || arg.find_first_not_of("0123456789") != std::string_view::npos) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  constexpr int kSize = 200;
  modbus_mapping_t* map = modbus_mapping_new(kSize, kSize, kSize, kSize);
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", std::atoi(argv[1]));
  if (map == nullptr || ctx == nullptr) return 1;
  for (int a = 0; a < kSize; ++a) {
    map->tab_bits[a] = a % 3 == 0;
    map->tab_registers[a] = static_cast<std::uint16_t>(3000 + a);
    map->tab_input_registers[a] = static_cast<std::uint16_t>(4000 + a);
  }
  const int listener = modbus_tcp_listen(ctx, 16);
  if (listener < 0) return 1;
  std::puts("ready");
  std::fflush(stdout);
  fd_set connections;
  FD_ZERO(&connections);
  FD_SET(listener, &connections);
  int highest = listener;
  for (;;) {
    fd_set ready = connections;
    if (select(highest + 1, &ready, nullptr, nullptr, nullptr) < 0) return 1;
    for (int fd = 0; fd <= highest; ++fd) {
      if (!FD_ISSET(fd, &ready)) continue;
      if (fd == listener) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        FD_SET(client, &connections);
        highest = std::max(highest, client);
        continue;
      }
      modbus_set_socket(ctx, fd);
      unsigned char query[MODBUS_TCP_MAX_ADU_LENGTH];
      const int length = modbus_receive(ctx, query);
      if (length > 0) {
        modbus_reply(ctx, query, length, map);
      } else if (length < 0) {
        close(fd);  // the connection is gone
        FD_CLR(fd, &connections);
      }
    }
  }
}
