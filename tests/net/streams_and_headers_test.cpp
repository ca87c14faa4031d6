/*
 * Checks the helpers that the HTTP code builds on: draining and closing streams, reading a
 * request's body without using it up, header names and query escaping. CountingStream stands in
 * for a one-pass body; it can fail on reading or closing and counts its closes, which shows who
 * closed what and when.
 */
#include <gtest/gtest.h>

#include "ioutils/drain_close.h"
#include "net/headers.h"
#include "net/http.h"
#include "net/url.h"
#include "support/test_support.h"

namespace nolvo {
namespace {

class CountingStream : public ioutils::ByteStream {
 public:
  explicit CountingStream(std::string data, bool failClose = false) : data_(std::move(data)), failClose_(failClose) {}
  // Copies what fits and moves on, so data once read is gone. At the end n is 0, which tells the
  // reader to stop.
  Result<std::size_t> Read(std::span<char> buf) override {
    if (failRead) return Fail("read failed");
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Status Close() override {
    // Counted before the failure is returned, so a failed close still shows as one call.
    ++closes;
    if (failClose_) return Fail("close failed");
    return Ok();
  }
  bool failRead = false;
  int closes = 0;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool failClose_;
};

TEST(DrainClose, ReadsToTheEndAndCloses) {
  auto stream = std::make_shared<CountingStream>(std::string(200000, 'q'));
  auto bytes = ioutils::DrainClose(stream);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ((*bytes)->size(), 200000u);
  EXPECT_EQ(stream->closes, 1);
}

TEST(DrainClose, LeavesAStreamThatFailedToReadOpen) {
  auto stream = std::make_shared<CountingStream>("abc");
  stream->failRead = true;
  auto bytes = ioutils::DrainClose(stream);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().Text(), "read failed");
  EXPECT_EQ(stream->closes, 0);
}

// Two drains of the same memory stream give the full text, and a null stream gives an empty string
// rather than an error.
TEST(DrainClose, UsesAnInMemoryBodyWithoutConsumingIt) {
  auto memory = std::make_shared<ioutils::MemoryStream>("payload");
  ASSERT_EQ(**ioutils::DrainClose(memory), "payload");
  ASSERT_EQ(**ioutils::DrainClose(memory), "payload");
  EXPECT_EQ((*ioutils::DrainClose(nullptr))->size(), 0u);
}

// The null pointer and the int are passed over without ending the sequence. The failing stream
// does end it, so the last one stays open.
TEST(TryClose, ClosesInOrderAndStopsAtTheFirstFailure) {
  auto first = std::make_shared<CountingStream>("", /*failClose=*/false);
  auto failing = std::make_shared<CountingStream>("", /*failClose=*/true);
  auto last = std::make_shared<CountingStream>("");
  std::shared_ptr<ioutils::ByteStream> none;
  int notClosable = 7;

  auto result = ioutils::TryClose(first, none, notClosable, failing, last);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "close failed");
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(failing->closes, 1);
  EXPECT_EQ(last->closes, 0);
}

// The source can be read only once, so the second drain succeeds only if RequestBodyBytes put a
// readable body back. The unknown length stays unset, and a request without a body keeps its null
// Body.
TEST(RequestBodyBytes, LeavesTheRequestSendable) {
  net::Request request;
  request.SetBodyStream(std::make_shared<CountingStream>("{\"a\":1}"), std::nullopt);
  auto bytes = net::RequestBodyBytes(request);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(**bytes, "{\"a\":1}");
  EXPECT_EQ(**ioutils::DrainClose(request.Body), "{\"a\":1}");
  EXPECT_FALSE(request.ContentLength.has_value());

  net::Request empty;
  EXPECT_EQ((*net::RequestBodyBytes(empty))->size(), 0u);
  EXPECT_EQ(empty.Body, nullptr);
}

// Set replaces the value under any spelling. Content-Type comes first although it was added
// second, so entries are ordered by name.
TEST(Headers, NamesAreCanonicalAndCaseInsensitive) {
  net::Headers h;
  h.Set("x-nolvo-tags", "a");
  h.Add("content-TYPE", "text/plain");
  h.Set("X-NOLVO-TAGS", "b");
  EXPECT_EQ(h.Get("X-Nolvo-Tags"), "b");
  ASSERT_EQ(h.Entries().size(), 2u);
  EXPECT_EQ(h.Entries()[0].first, "Content-Type");
  EXPECT_EQ(h.Entries()[1].first, "X-Nolvo-Tags");
}

// A space becomes '+', so a literal '+' has to become %2B. The two UTF-8 bytes of é are escaped
// one by one.
TEST(QueryEscape, KeepsUnreservedBytesAndEncodesTheRest) {
  EXPECT_EQ(net::QueryEscape("a b&c.pdf"), "a+b%26c.pdf");
  EXPECT_EQ(net::QueryEscape("/data/in"), "%2Fdata%2Fin");
  EXPECT_EQ(net::QueryEscape("Az09-_.~"), "Az09-_.~");
  EXPECT_EQ(net::QueryEscape("s=1+2%\xc3\xa9"), "s%3D1%2B2%25%C3%A9");
}

}  // namespace
}  // namespace nolvo
