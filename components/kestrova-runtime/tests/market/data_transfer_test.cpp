// Object transfers against the fixture object host over HTTPS on loopback
// (a test authority, the dataset host and object-storage names mapped to the
// fixture's port).

#include "kestrova/runtime/market/data_transfer.hpp"

#include <boost/asio/awaitable.hpp>

#include "data_fixture_testing.hpp"
#include "kestrova/base/async/task.hpp"

namespace kestrova::runtime::data_transfer {
namespace {

using namespace market_testing;
using namespace std::chrono_literals;
using test_support::ObjectFault;
using FaultKind = ObjectFault::Kind;

// A 429 yields a delay in seconds held between 1 and 120, so "0" becomes 1 and "600" becomes 120.
// A missing or unreadable value counts as 60. The two long numbers sit on either side of the
// 64-bit limit: 18446744073709551615 still parses and is cut to 120, while one more overflows and
// falls back to 60. A 503 is a rate limit only if it carries the header, and the other statuses
// give no delay even with one.
TEST(DataTransferDelay, RetryAfterValues) {
  struct Case {
    unsigned status;
    std::optional<std::string> value;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {429, "5", 5},           {429, "0", 1},       {429, "600", 120},   {429, "+7", 7},
      {429, "-1", 60},         {429, "1.5", 60},    {429, "Wed, 21 Oct 2015 07:28:00 GMT", 60},
      {429, std::nullopt, 60}, {429, "", 60},       {429, "+", 60},      {429, "-", 60},
      {429, "\xe4\xb8\x80", 60}, {429, "18446744073709551616", 60}, {429, "18446744073709551615", 120},
      {503, "3", 3},           {503, std::nullopt, std::nullopt},     {503, "x", 60},
      {403, "5", std::nullopt}, {404, std::nullopt, std::nullopt},   {500, "5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.value.value_or("<none>"));
    Headers headers = {{"Content-Type", "text/plain"}};
    // The lower-case name checks that the header is found whatever its case.
    if (c.value) headers.emplace_back("retry-after", *c.value);
    headers.emplace_back("Retry-After", "9");  // only the first counts
    // A case without a value must send no such header at all, so the 9 added just above is taken
    // off again. Otherwise 429 with no value would give 9 instead of 60.
    if (!c.value) headers.pop_back();
    EXPECT_EQ(retry_after_delay(c.status, headers), c.expected);
  }
}

TEST(DataTransferSettings, OnlyLoopbackMappingsAreKept) {
  using account_http::TransferSettings;
  const std::filesystem::path ca = "/tmp/ca.pem";
  struct Case {
    std::optional<std::string> connect_to;
    bool kept;
  };
  // The host to be mapped may be empty, as in the third case, but the target port may not, and
  // 70000 is above the highest port, 65535.
  const std::vector<Case> cases = {
      {"data.kestrova.test:443:127.0.0.1:4443", true},
      {"data.kestrova.test:443:127.0.0.1:4443,bucket.r2.test:443:[::1]:4443", true},
      {":443:localhost:4443", true},
      {"data.kestrova.test:443:10.0.0.1:4443", false},
      {"data.kestrova.test:443:127.0.0.1:4443,bucket.r2.test:443:example.com:443", false},
      {"data.kestrova.test:443:127.0.0.2:4443", false},
      {"data.kestrova.test:443:127.0.0.1:", false},
      {"data.kestrova.test:x:127.0.0.1:4443", false},
      {"data.kestrova.test:443:127.0.0.1:70000", false},
      {"127.0.0.1:4443", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connect_to.value_or("<none>"));
    const TransferSettings given{ca, c.connect_to};
    // The result is either the given settings unchanged or a default-constructed value, so
    // comparing whole objects covers the certificate path as well as the mapping.
    const TransferSettings kept = account_http::loopback_transfer_settings(given);
    // A certificate file never stays without a loopback mapping.
    EXPECT_EQ(kept, c.kept ? given : TransferSettings{});
  }
}

class DataTransferTest : public DataFixtureTest {
 protected:
  // Builds a new client from the service's current settings on each call. A failure is thrown
  // because the ASSERT macros cannot be used in a function that returns a value; GoogleTest
  // reports the exception as a failed test.
  TransferClient client() {
    const DataSettings& settings = service_->settings();
    auto http = account::http_client(settings.transfer, settings.transfer_limits);
    if (!http) throw std::runtime_error(http.error());
    return TransferClient{*http, settings.hosts, settings.longest_retry_wait};
  }

  // A new object of `size` bytes on the host and its DataFile.
  DataFile object(std::size_t size, std::string seed = "object") {
    // The digest of these bytes is the object's identity on the host, in the DataFile and in
    // contents_. Tests that need several objects therefore pass different seeds or sizes.
    const std::string bytes = Service::bytes(seed, size);
    data_.put_object(bytes);
    contents_[digest_of(bytes)] = bytes;
    return file_of(bytes);
  }

  // Runs one transfer to its end on the calling side. Without an explicit address it uses the
  // dataset host's address for the file's digest; tests pass one to reach object storage or to try
  // a refused address.
  TextResult<> transfer(const DataFile& file, std::optional<std::string> address = std::nullopt) {
    return run(transfer_object(pool_, market(), address.value_or(data_.address(file.sha256)), client(), file));
  }

  // Where a finished object must end up; the name depends on the digest alone.
  fs::path object_at(const DataFile& file) const { return market() / "objects" / (file.sha256 + ".parquet"); }
  // Parent of the short-lived folders that hold temporary files while a transfer runs.
  fs::path transfers() const { return market() / "downloads" / "transfers"; }

  // Expected bytes by digest, filled by object() and compared with what the transfer wrote.
  std::map<std::string, std::string> contents_;
};

TEST_F(DataTransferTest, AnObjectArrivesFromEitherHostWithoutCredentials) {
  const DataFile first = object(100000, "first");
  const DataFile second = object(3000, "second");
  ASSERT_TRUE(transfer(first)) << "dataset host";
  // The extra true selects the object-storage address, which the host suffix check below confirms.
  ASSERT_TRUE(transfer(second, data_.address(second.sha256, true))) << "object storage";
  EXPECT_EQ(read_file(object_at(first)), contents_[first.sha256]);
  EXPECT_EQ(read_file(object_at(second)), contents_[second.sha256]);
  const auto served = data_.object_requests();
  // Exactly one request per object, so neither transfer was retried or sent to both hosts. The
  // indexing below relies on this count.
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].host, data_.dataset_host());
  EXPECT_TRUE(served[1].host.ends_with(data_.object_suffix()));
  for (const auto& request : served) {
    EXPECT_FALSE(request.headers.contains("authorization"));
    EXPECT_FALSE(request.headers.contains("cookie"));
    EXPECT_EQ(request.headers.find("user-agent")->second, "Kestrova/0.3.3");
  }
  // The transfer directory went with the transfer.
  EXPECT_TRUE(folders_in(transfers()).empty());
  EXPECT_TRUE(temporaries_below(market()).empty());
}

TEST_F(DataTransferTest, ADamagedObjectFileIsReplaced) {
  const DataFile file = object(5000);
  // The file name promises a digest that these bytes do not have, so the mere presence of a file
  // must not be taken as proof that the object is already there.
  write_file(object_at(file), "damaged copy");
  ASSERT_TRUE(transfer(file));
  EXPECT_EQ(read_file(object_at(file)), contents_[file.sha256]);
}

// Each of the first four addresses breaks one part of an otherwise good one: the scheme, the path,
// the user part or the host. These give kBadSource, while text that is no URL at all gives
// kBadAddress.
TEST_F(DataTransferTest, RefusedAddressesSendNothing) {
  const DataFile file = object(100);
  const std::string host = data_.dataset_host();
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"http://" + host + "/objects/" + file.sha256 + ".parquet", kBadSource},
      {"https://" + host + "/other/" + file.sha256 + ".parquet", kBadSource},
      {"https://user@" + host + "/objects/" + file.sha256 + ".parquet", kBadSource},
      {"https://elsewhere.test/objects/" + file.sha256 + ".parquet", kBadSource},
      {"not a url", kBadAddress},
  };
  for (const auto& [address, expected] : cases) {
    SCOPED_TRACE(address);
    const auto failed = transfer(file, address);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), expected);
  }
  // The host saw nothing, so the address is judged before any request goes out.
  EXPECT_TRUE(data_.object_requests().empty());
}

TEST_F(DataTransferTest, RefusalsWithoutARateLimitFailAtOnce) {
  for (const unsigned status : {503u, 403u, 404u}) {
    SCOPED_TRACE(status);
    // The status is part of the seed, which gives each round its own digest and so its own fault
    // and object path.
    const DataFile file = object(100, "refused " + std::to_string(status));
    data_.fail_object(file.sha256, {ObjectFault::refuse(status)});
    const auto started = std::chrono::steady_clock::now();
    const auto failed = transfer(file);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kLinkExpired);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // far from any rate-limit wait
    EXPECT_FALSE(fs::exists(object_at(file)));
  }
}

// The wait happens inside the transfer: the error comes back only after the announced second has
// passed, so the time is taken around the whole call.
TEST_F(DataTransferTest, ARateLimitWaitsBeforeItFails) {
  const DataFile file = object(100);
  data_.fail_object(file.sha256, {ObjectFault::refuse(429, "1")});
  const auto started = std::chrono::steady_clock::now();
  const auto failed = transfer(file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kRateLimited);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
}

// The four faults end at different points. A body of 200001 bytes exceeds the size and is a size
// mismatch, while 199999 bytes or a byte changed at offset 100000 fail the final check. A body
// that stalls after 1000 bytes is reported as interrupted.
TEST_F(DataTransferTest, BadBodiesLeaveNeitherTemporaryNorObjectFile) {
  struct Case {
    std::string name;
    ObjectFault fault;
    std::string_view expected;
  };
  constexpr std::size_t size = 200000;
  const std::vector<Case> cases = {
      {"one byte more", ObjectFault::of(FaultKind::longer, 1), kSizeMismatch},
      {"one byte short", ObjectFault::of(FaultKind::cut, size - 1), kCheckFailed},
      {"one byte flipped", ObjectFault::of(FaultKind::flipped, size / 2), kCheckFailed},
      {"broken off", ObjectFault::of(FaultKind::stall, 1000), kInterrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DataFile file = object(size, c.name);
    data_.fail_object(file.sha256, {c.fault});
    if (c.fault.kind == FaultKind::stall) {
      // A body that stops: the client's limit ends it.
      DataSettings settings = service_->settings();
      // Short limits, in place of the service's own, let the stalled case end within seconds. The
      // rest of the client is put together as in client().
      auto http = account::http_client(settings.transfer, account_http::Limits{3s, 2s, 2s});
      ASSERT_TRUE(http);
      const auto failed = run(transfer_object(pool_, market(), data_.address(file.sha256),
                                              TransferClient{*http, settings.hosts, settings.longest_retry_wait}, file));
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error(), c.expected);
    } else {
      const auto failed = transfer(file);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error(), c.expected);
    }
    // Nothing may remain at the final path, under a temporary name or as an emptied transfer
    // folder, whichever way the body was bad.
    EXPECT_FALSE(fs::exists(object_at(file)));
    EXPECT_TRUE(temporaries_below(market()).empty());
    EXPECT_TRUE(folders_in(transfers()).empty());
  }
}

TEST_F(DataTransferTest, AnOversizedBodyStopsAtTheChunkThatPassesTheSize) {
  const DataFile file = object(1000);
  // With the 1000 real bytes the host offers 67109864 bytes, far more than a client that stops
  // early will take.
  constexpr std::size_t extra = 64 * 1024 * 1024;
  data_.fail_object(file.sha256, {ObjectFault::of(FaultKind::longer, extra)});
  const auto failed = transfer(file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kSizeMismatch);
  ASSERT_TRUE(data_.wait_for_object_requests(1, 30s));
  // The host stops once the client has closed; it never got to send the rest.
  EXPECT_TRUE(data_eventually([&] { return data_.object_requests()[0].finished; }));
  const auto served = data_.object_requests()[0];
  EXPECT_TRUE(served.finished);
  EXPECT_EQ(served.bytes_offered, 1000 + extra);
  // The bound is a quarter, about 16.8 million bytes, and not 1000, because the host can hand data
  // to socket buffers before it notices that the client has closed.
  EXPECT_LT(served.bytes_sent, served.bytes_offered / 4);
}

TEST_F(DataTransferTest, AnAbortInAStallLeavesNoTemporaryFile) {
  const DataFile file = object(100000);
  data_.fail_object(file.sha256, {ObjectFault::of(FaultKind::stall, 40000)});
  // Started as a task of its own instead of through transfer(), which would block until the end
  // and leave no moment to look at the files or to abort.
  auto task = base::spawn_task(loop_.executor(),
                               transfer_object(pool_, market(), data_.address(file.sha256), client(), file));
  ASSERT_TRUE(data_.wait_for_object_requests(1, 30s));
  // Once 40000 bytes are out, the host has reached its stall, so the transfer cannot finish while
  // the test looks on.
  ASSERT_TRUE(data_eventually([&] { return data_.object_requests()[0].bytes_sent >= 40000; }));
  // One digest, one short folder, holding the temporary file.
  // (The registry beside it is written through temporary files of its own.)
  std::vector<std::string> folders;
  std::vector<std::string> temporaries;
  // Bytes sent by the host may not have reached the disk yet, so the folder and its temporary file
  // are polled for. The lists captured here are the ones checked below.
  ASSERT_TRUE(data_eventually([&] {
    folders = folders_in(transfers());
    if (folders.size() != 1) return false;
    temporaries = temporaries_below(transfers() / folders[0]);
    return !temporaries.empty();
  }));
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_NE(folders[0], file.sha256);
  ASSERT_EQ(temporaries.size(), 1u);
  EXPECT_EQ(fs::path(temporaries[0]).parent_path().filename(), folders[0]);
  task.abort();
  // The abort only asks the task to stop. The checks that follow depend on the join, which reports
  // the abort as its error.
  const auto outcome = run(task.join());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, base::TaskError::Kind::aborted);
  // The join came after the worker had stopped and cleaned up.
  EXPECT_TRUE(temporaries_below(market()).empty());
  EXPECT_TRUE(folders_in(transfers()).empty());
  EXPECT_FALSE(fs::exists(object_at(file)));
  // The same digest gets the same short name again.
  data_.fail_object(file.sha256, {ObjectFault::of(FaultKind::stall, 40000)});
  auto again = base::spawn_task(loop_.executor(),
                                transfer_object(pool_, market(), data_.address(file.sha256), client(), file));
  // The request count runs on from the first transfer, hence 2.
  ASSERT_TRUE(data_.wait_for_object_requests(2, 30s));
  std::vector<std::string> second;
  // The predicate also stores the listing, so the names compared below are those that ended the
  // wait.
  EXPECT_TRUE(data_eventually([&] { return !(second = folders_in(transfers())).empty(); }));
  EXPECT_EQ(second, folders);
  // The second task is stalled as well and uses the fixture's pool and loop, so it is ended and
  // joined before the fixture goes away.
  again.abort();
  (void)run(again.join());
}

}  // namespace
}  // namespace kestrova::runtime::data_transfer
