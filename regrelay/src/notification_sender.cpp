#include "notification_sender.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "database/command_client.hpp"

namespace regrelay {

namespace asio = boost::asio;

namespace {

// Every status field the writer has taken, with its latest value, and which of them the
// dictionary may not hold yet: those of a batch that did not reach the server, or all of them
// after a rewrite was asked for. Its size is that of the workers' status records.
class StatusImage {
 public:
  // A field taken in this cycle goes out in the cycle's own entry, with the newest value.
  void taken(const StatusUpdate& update) {
    Record& record = record_of(update.key);
    for (const auto& [subindex, value] : update.values) {
      Field& field = record.field(subindex);
      field.value = value;
      field.pending = false;
    }
  }
  // The fields of a batch that did not reach the server.
  void not_sent(const std::vector<StatusUpdate>& batch) {
    for (const auto& update : batch) {
      Record& record = record_of(update.key);
      for (const auto& entry : update.values) record.field(entry.first).pending = true;
    }
  }
  void all_pending() {
    for (auto& record : records_)
      for (auto& field : record.fields) field.pending = true;
  }
  // Appends one entry per object with pending fields, carrying those fields; clears their flags.
  void take_pending(std::vector<StatusUpdate>& batch) {
    for (auto& record : records_) {
      StatusUpdate* entry = nullptr;
      for (auto& field : record.fields) {
        if (!field.pending) continue;
        if (entry == nullptr) entry = &batch.emplace_back(StatusUpdate{record.key, {}});
        entry->values.emplace_back(field.subindex, field.value);
        field.pending = false;
      }
    }
  }

 private:
  struct Field {
    std::uint8_t subindex;
    odstore::SubindexValue value;
    bool pending;
  };
  struct Record {
    std::string key;
    std::vector<Field> fields;  // ascending subindex

    Field& field(std::uint8_t subindex) {
      auto at = std::lower_bound(fields.begin(), fields.end(), subindex,
                                 [](const Field& f, std::uint8_t s) { return f.subindex < s; });
      if (at == fields.end() || at->subindex != subindex)
        at = fields.insert(at, Field{subindex, {}, false});
      return *at;
    }
  };

  Record& record_of(const std::string& key) {
    for (auto& record : records_)
      if (record.key == key) return record;
    return records_.emplace_back(Record{key, {}});
  }

  std::vector<Record> records_;  // in the order first taken
};

}  // namespace

asio::awaitable<void> run_notification_sender(std::shared_ptr<const EnableMap> enables,
                                              redis::ConnectionPtr redis,
                                              std::shared_ptr<StatusRewrite> rewrite) {
  constexpr std::size_t kExpectedUpdates = 100;
  std::vector<WorkerControlPtr> workers;
  workers.reserve(enables->size());
  for (const auto& [key, worker] : *enables) workers.push_back(worker);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<StatusUpdate> updates;
  StatusImage image;
  for (;;) {
    // The next second starts after this cycle's write has finished.
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    // Before this cycle's changes are taken, so that they are not sent twice.
    if (rewrite && rewrite->take()) image.all_pending();
    updates.clear();
    updates.reserve(kExpectedUpdates);
    for (const auto& worker : workers) {
      auto taken = co_await worker->take_status_updates();
      if (!taken) continue;
      for (auto& update : *taken) updates.push_back(std::move(update));
    }
    for (const auto& update : updates) image.taken(update);
    image.take_pending(updates);
    if (updates.empty()) continue;
    // A batch that did not reach the server goes out again with the next cycle's. Values the
    // module refused are dropped: it stored every other one, and would refuse them again.
    auto written = co_await database::set_subindices_batch(*redis, updates);
    if (!written && !database::refused_by_module(written.error())) image.not_sent(updates);
  }
}

}  // namespace regrelay
