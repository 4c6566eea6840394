// The daemon's dictionary access against a real server: each of its ten commands, the replies
// that are dictionary errors rather than failed queries, and pipelines.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/redis/connection.hpp"
#include "odweave_fixture.hpp"
#include "redis_query_tool.hpp"

namespace {

namespace asio = boost::asio;
using namespace nodeherald;
using odstore::Access;
using odstore::DictionaryErrorKind;
using odstore::ObjectError;
using odstore::ObjectKind;
using odtest::def;

// A command no module serves.
struct NoSuchCommand {
  // Only the name sets this apart from a real command: it borrows GET_SUBINDEX's request and reply
  // types, so the query is encoded exactly like a read, and the server's refusal of the name is
  // all that differs.
  static constexpr std::string_view name = "NO_SUCH_COMMAND";
  using Request = odstore::GetSubindexRequest;
  using Reply = ValueReply;
};

// "rec" at index 0x2000 of ODWEAVE: 1 UNSIGNED16, 2 UNSIGNED8 read-only, 3 UNSIGNED32
// write-only; "plain" holds a string.
class QueryToolTest : public odtest::OdweaveTest {
 protected:
  // Builds the record and the plain key, creates the map and places "rec" at 0x2000 in it, and
  // only then opens the connection and starts the thread that serves it.
  void SetUp() override {
    OdweaveTest::SetUp();
    add_object("rec", ObjectKind::record(),
               {def(1, std::uint16_t{0}), def(2, std::uint8_t{2}, Access::ReadOnly),
                def(3, std::uint32_t{3}, Access::WriteOnly)});
    ASSERT_TRUE(client_->command({"SET", "plain", "text"}).is_ok());
    odtest::Map map{*client_};
    // "00" is the success reply, as in the daemon tests; the map must exist before "rec" can be
    // mapped into it.
    ASSERT_EQ(map.create(), "00");
    ASSERT_EQ(map.map("rec", 0x2000), "00");
    // The connection is bound to io_'s executor, so all of its work runs on thread_, never on the
    // test's thread.
    connection_ = redis::Connection::create(io_.get_executor(), server_->socket_path());
    // run() would return at once with nothing queued; work_ keeps it running between queries.
    thread_ = std::thread([this] { io_.run(); });
  }
  // Dropping the guard and the connection first lets run() wind down; stop() ends any work still
  // queued, so join() cannot hang; the base teardown comes last, after nothing uses the server.
  void TearDown() override {
    work_.reset();
    connection_.reset();
    io_.stop();
    thread_.join();
    OdweaveTest::TearDown();
  }

  // Runs `operation` on the connection's thread and waits for its result.
  template <class T>
  T run(asio::awaitable<T> operation) {
    // The result is held in an optional because T need not be default-constructible. get() blocks
    // until the coroutine ends and rethrows anything it threw, so result is always filled when it
    // is moved out below.
    std::optional<T> result;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(operation)); },
        asio::use_future)
        .get();
    return std::move(*result);
  }
  template <class Command>
  QueryResult<typename Command::Reply> query(const typename Command::Request& request) {
    // The Command type chooses both the request's encoding and the reply's type; the outer result
    // is false only when the query itself failed.
    return run(RedisQueryTool::query<Command>(connection_, request));
  }
  QueryResult<std::vector<ValueReply>> pipeline(
      std::string_view command, const std::vector<odstore::GetSubindexRequest>& requests) {
    // Sends every request under the one command name and gives back their replies in request
    // order, or a single error for the whole pipeline.
    return run(RedisQueryTool::query_pipeline(connection_, command, requests));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  Connection connection_;
  std::thread thread_;
};

// These build the dictionary errors that the replies are compared with.
DictionaryError object_error(ObjectError error) { return DictionaryError::object(error); }
DictionaryError dictionary_error(DictionaryErrorKind kind) { return DictionaryError::of(kind); }

TEST_F(QueryToolTest, ReadsAndWritesOneSubindex) {
  // Each check runs twice, with the plain and then the hash commands; the value written differs
  // per pass, so the read cannot pass on what the first pass left behind.
  for (const bool hash : {false, true}) {
    SCOPED_TRACE(hash ? "hash forms" : "plain forms");
    const auto get = [&](odstore::GetSubindexRequest r) {
      return hash ? query<GetSubindexHash>(r) : query<GetSubindex>(r);
    };
    const auto set = [&](odstore::SetSubindexRequest r) {
      return hash ? query<SetSubindexHash>(r) : query<SetSubindex>(r);
    };
    const std::uint16_t value = hash ? 0x1234 : 0x4321;
    // Two layers: the outer result says the query went through, the inner one says whether the
    // dictionary took the write.
    auto written = set({"rec", false, 1, SubindexValue(value)});
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_TRUE(*written);
    auto read = get({"rec", false, 1});
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(*read);
    EXPECT_EQ(**read, SubindexValue(value));

    // Refusals are replies, not failed queries.
    EXPECT_EQ(get({"missing", false, 1})->error(),
              dictionary_error(DictionaryErrorKind::DoesNotExist));
    // "rec" has subindices 1 to 3 only.
    EXPECT_EQ(get({"rec", false, 9})->error(), object_error(ObjectError::SubindexDoesNotExist));
    // With the flag set the access rules apply, so write-only subindex 3 refuses the read.
    EXPECT_EQ(get({"rec", true, 3})->error(), object_error(ObjectError::SubindexIsWriteOnly));
    EXPECT_TRUE(*get({"rec", false, 3}));  // the daemon's own reads pass the access rules
    // A UNSIGNED8 value into the UNSIGNED16 subindex 1.
    EXPECT_EQ(set({"rec", false, 1, SubindexValue(std::uint8_t{1})})->error(),
              object_error(ObjectError::WrongDataType));
    EXPECT_EQ(set({"rec", true, 2, SubindexValue(std::uint8_t{1})})->error(),
              object_error(ObjectError::SubindexIsReadOnly));
  }
}

TEST_F(QueryToolTest, WritesSeveralSubindices) {
  for (const bool hash : {false, true}) {
    SCOPED_TRACE(hash ? "hash form" : "plain form");
    const auto set = [&](odstore::SetSubindicesRequest r) {
      return hash ? query<SetSubindicesHash>(r) : query<SetSubindices>(r);
    };
    // One result per entry, in order; a refused entry does not stop the rest: the fourth still
    // writes 8 into subindex 2, as the read below shows, after the third was refused for its type.
    auto results = set({"rec",
                        false,
                        {{1, SubindexValue(std::uint16_t{7})},
                         {9, SubindexValue(std::uint8_t{0})},
                         {2, SubindexValue(std::uint16_t{0})},
                         {2, SubindexValue(std::uint8_t{8})}}});
    ASSERT_TRUE(results) << results.error().message;
    ASSERT_TRUE(*results);
    ASSERT_EQ((*results)->size(), 4u);
    EXPECT_TRUE((**results)[0]);
    EXPECT_EQ((**results)[1].error(), object_error(ObjectError::SubindexDoesNotExist));
    EXPECT_EQ((**results)[2].error(), object_error(ObjectError::WrongDataType));
    EXPECT_TRUE((**results)[3]);
    EXPECT_EQ(**query<GetSubindex>({"rec", false, 2}), SubindexValue(std::uint8_t{8}));

    // An unknown key refuses the whole request with one error instead of per-entry results.
    EXPECT_EQ(set({"missing", false, {{1, SubindexValue(true)}}})->error(),
              dictionary_error(DictionaryErrorKind::DoesNotExist));
  }
}

TEST_F(QueryToolTest, BatchCommandsAnswerInRequestOrder) {
  // Subindex 1 is set to 11 so that its value differs from subindex 2's default of 2, and a reply
  // out of order would show.
  ASSERT_TRUE(*query<SetSubindex>({"rec", false, 1, SubindexValue(std::uint16_t{11})}));
  auto values = query<GetSubindexBatchHash>({false, {{"rec", 2}, {"rec", 1}, {"rec", 2}}});
  ASSERT_TRUE(values) << values.error().message;
  const std::vector<odstore::KeyedValue> expected{{"rec", SubindexValue(std::uint8_t{2})},
                                                  {"rec", SubindexValue(std::uint16_t{11})},
                                                  {"rec", SubindexValue(std::uint8_t{2})}};
  EXPECT_EQ(*values, expected);

  // The first entry succeeds (no error); the second, a Bool into the UNSIGNED16, is refused on its
  // own.
  auto written = query<SetSubindexBatchHash>(
      {false, {{"rec", 1, SubindexValue(std::uint16_t{5})}, {"rec", 1, SubindexValue(true)}}});
  ASSERT_TRUE(written) << written.error().message;
  const std::vector<odstore::KeyedResult> batch_results{
      {"rec", std::nullopt}, {"rec", object_error(ObjectError::WrongDataType)}};
  EXPECT_EQ(*written, batch_results);

  // CAN bytes, little-endian: 0x1234 into the UNSIGNED16.
  auto bits = query<SetSubindexBits>({false, {{"rec", 1, std::string_view("\x34\x12", 2), 16}}});
  ASSERT_TRUE(bits) << bits.error().message;
  ASSERT_EQ(bits->size(), 1u);
  EXPECT_EQ((*bits)[0], (odstore::KeyedResult{"rec", std::nullopt}));
  // The bytes 0x34, 0x12 read little-endian as 0x1234.
  EXPECT_EQ(**query<GetSubindex>({"rec", false, 1}), SubindexValue(std::uint16_t{0x1234}));

  // Empty requests are answered with empty sequences.
  EXPECT_TRUE(query<SetSubindexBits>({false, {}})->empty());
  EXPECT_TRUE(query<SetSubindexBatchHash>({false, {}})->empty());
  EXPECT_TRUE(query<GetSubindexBatchHash>({false, {}})->empty());
}

TEST_F(QueryToolTest, ListsTheIndexMap) {
  auto list = query<OdstoreList>({"ODWEAVE"});
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_TRUE(*list);
  const std::map<std::uint16_t, std::string> expected{{0x2000, "rec"}};
  EXPECT_EQ(**list, expected);
  // Listing a map other than the one made in SetUp is a dictionary error reply, not a failed
  // query.
  EXPECT_EQ(query<OdstoreList>({"CANOPEN_SYSTEM_MAPPINGS"})->error(),
            dictionary_error(DictionaryErrorKind::DoesNotExist));
}

TEST_F(QueryToolTest, ServerErrorsFailTheQuery) {
  // The server's error reply fails the query, and its text reaches the message.
  auto unknown = query<NoSuchCommand>({"rec", false, 1});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("unknown command"), std::string::npos)
      << unknown.error().message;
  // A request the server cannot decode: a key that is not UTF-8.
  auto undecodable = query<GetSubindex>({"\xff", false, 1});
  ASSERT_FALSE(undecodable);
  EXPECT_FALSE(undecodable.error().message.empty());
  // The connection goes on serving.
  EXPECT_TRUE(*query<GetSubindex>({"rec", false, 1}));
}

TEST_F(QueryToolTest, PipelinesReadInOrderAndFailAsAWhole) {
  // An empty pipeline yields an empty vector.
  EXPECT_TRUE(pipeline("GET_SUBINDEX", {})->empty());

  std::vector<odstore::GetSubindexRequest> requests;
  // Every third request (i = 0, 3, ..., 126: 43 of them) reads subindex 2; the other 84 ask for
  // subindex 9, which does not exist. A refusal inside the pipeline is a per-entry reply.
  for (int i = 0; i < 127; ++i)
    requests.push_back({"rec", false, static_cast<std::uint8_t>(i % 3 == 0 ? 2 : 9)});
  for (const char* command : {"GET_SUBINDEX", "GET_SUBINDEX_HASH"}) {
    SCOPED_TRACE(command);
    auto values = pipeline(command, requests);
    ASSERT_TRUE(values) << values.error().message;
    ASSERT_EQ(values->size(), requests.size());
    for (std::size_t i = 0; i < values->size(); ++i) {
      if (i % 3 == 0) {
        EXPECT_EQ(*(*values)[i], SubindexValue(std::uint8_t{2})) << i;
      } else {
        EXPECT_EQ((*values)[i].error(), object_error(ObjectError::SubindexDoesNotExist)) << i;
      }
    }
  }

  // One undecodable request in the middle: nothing of the read comes back.
  requests[60].key = "\xff";
  // One undecodable request fails the whole pipeline, not only its own entry; an unknown command
  // does the same.
  EXPECT_FALSE(pipeline("GET_SUBINDEX_HASH", requests));
  EXPECT_FALSE(pipeline("NO_SUCH_COMMAND", {{"rec", false, 1}}));
  // The connection still serves after the failed pipelines.
  EXPECT_TRUE(*query<GetSubindex>({"rec", false, 2}));
}

}  // namespace
