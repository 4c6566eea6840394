// The change-notification server: an asynchronous runtime with one worker thread that accepts
// connections on the notification socket and, per connection, registers the connection as an
// observer of the objects it names and streams their accepted writes back in batches. A
// connection ends when what it follows is replaced: an observed object freed, emptied or given
// other subindices, or an object appearing under a key it asked for that named none.
#pragma once

#include <string>

struct RedisModuleCtx;

namespace changecast {

// Starts the runtime (once per process; it is never shut down) and serves `path` on it.
// `module_ctx` is the loading module's context. Returns false (after logging) when the socket
// cannot be bound.
bool start_server(RedisModuleCtx* module_ctx, const std::string& path);

// Subscribes to the server's events of keys that are created or loaded, so that a connection
// that asked for a key naming no object learns when an object appears there (its connection
// ends). The server cannot take such a subscription back: the last step of a successful load.
bool follow_new_keys(RedisModuleCtx* module_ctx);

}  // namespace changecast
