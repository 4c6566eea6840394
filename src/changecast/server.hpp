// The change-notification server: an asynchronous runtime with one worker thread that accepts
// connections on the notification socket and, per connection, registers the connection as an
// observer of the objects it names and streams their accepted writes back in batches.
#pragma once

#include <string>

struct RedisModuleCtx;

namespace changecast {

// Starts the runtime (once per process; it is never shut down) and serves `path` on it.
// `module_ctx` is the loading module's context. Returns false (after logging) when the socket
// cannot be bound.
bool start_server(RedisModuleCtx* module_ctx, const std::string& path);

}  // namespace changecast
