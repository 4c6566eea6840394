#include "controller.hpp"

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "frame.hpp"

namespace corelink {

namespace {
constexpr logging::Target kLog{"corelink::controller"};
constexpr std::uint16_t kMainsIndex = 0x2001;
constexpr std::uint8_t kMainsSubindex = 4;
}  // namespace

Corelink::Corelink(odweave::ObjDictPtr map)
    : cancel_token_(LinkToken::cancelled_token()), objdict_(std::move(map)) {}

Corelink::~Corelink() {
  // The controller lives as long as the process; a stop joins the tasks before it could go.
  std::lock_guard lock(handles_lock_);
  for (auto& handle : join_handles_) handle.detach();
}

odweave::ObjDictPtr Corelink::current_map() const {
  std::lock_guard lock(map_lock_);
  return objdict_;
}

void Corelink::rebind(odweave::ObjDictPtr map) {
  std::lock_guard lock(map_lock_);
  objdict_ = std::move(map);
}

bool Corelink::is_communicating() const {
  std::lock_guard lock(token_lock_);
  return !cancel_token_->cancelled();
}

Result<void, std::string> Corelink::start() {
  const bool communicating = is_communicating();
  auto running = firmware_state();
  if (!running) return common::fail(std::move(running).error());
  const odweave::ObjDictPtr map = current_map();

  auto mains = map->get_value(kMainsIndex, kMainsSubindex, false);
  if (!mains) return common::fail(std::string("Failed to read mains"));
  const auto* level = std::get_if<std::uint8_t>(&*mains);
  if (!level) return common::fail(std::string("Invalid data type mains"));
  if (*level == 0) return common::fail(std::string("No mains detected"));
  if (communicating)
    return common::fail(std::string("Communication is already started, nothing to do"));

  if (!*running) {
    snapshot_owed_ = true;
    discard_output();
    if (auto started = start_firmware(); !started) return started;
  }
  auto vuart = open_vuart();
  if (!vuart) return common::fail(std::move(vuart).error());
  LinkTokenPtr token = LinkToken::make();
  if (!token) return common::fail(system_error_text(errno));

  // One walk after the device is open: per object, under its mutex, the mirror goes in and the
  // snapshot's values are queued, so no write can fall between the two.
  odstore::MirrorReceiver queue_end;
  const odstore::MirrorObserver control = device_control_observer(queue_end);
  const bool snapshot = snapshot_owed_;
  const std::size_t sent = map->install_mirror(queue_end, mirror_tag, snapshot);
  if (snapshot) {
    queue_device_control(control, kFirmwareStarted);
    kLog.info(fmt::format("{} values will be sent to M4", sent + 1));
    snapshot_owed_ = false;
  }

  {
    std::lock_guard lock(token_lock_);
    cancel_token_ = token;
  }
  std::lock_guard lock(handles_lock_);
  try {
    join_handles_.reserve(join_handles_.size() + 2);
    // Without a snapshot the firmware kept running: the values written since the last link
    // reach it first.
    join_handles_.emplace_back(run_message_sender, std::move(queue_end), std::move(vuart->writer),
                               token, map, output_, !snapshot, SendQueue::kDefaultCap);
    join_handles_.emplace_back(run_message_receiver, std::move(vuart->reader), control, token, map);
  } catch (const std::exception& e) {
    token->cancel();
    return common::fail(std::string(e.what()));
  }
  return {};
}

Result<void, std::string> Corelink::stop(bool stop_firmware_too) {
  {
    std::lock_guard lock(token_lock_);
    cancel_token_->cancel();
  }
  std::vector<std::thread> handles;
  {
    std::lock_guard lock(handles_lock_);
    handles.swap(join_handles_);
  }
  // The tasks never wait for the global lock this thread holds, so they end promptly: the
  // receiver at once, the sender after at most a second for its last frame.
  for (auto& handle : handles)
    if (handle.joinable()) handle.join();
  if (!stop_firmware_too) return {};
  auto running = firmware_state();
  if (!running) return common::fail(std::move(running).error());
  if (!*running) return {};
  auto stopped = stop_firmware();
  discard_output();
  return stopped;
}

void Corelink::discard_output() {
  std::lock_guard lock(output_->lock);
  output_->buffer.clear();
  output_->paused.discard();
}

}  // namespace corelink
