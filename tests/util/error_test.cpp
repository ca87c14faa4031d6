/*
 * Pins the behaviour of error chains: each link holds a message, an optional payload and an
 * optional cause. Text() joins the messages from the outermost inwards, Is() searches the chain
 * for an identity and As() for a payload type. The last test covers how Fail and Ok feed such
 * errors into Result and Status.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace nolvo {
namespace {

// Matched by identity, not by text, so tests must compare against this object or a copy of it.
inline const Error ErrSample = Error::Sentinel("sample failure");

struct ServicePayload {
  int status;
  std::string code;
};

TEST(ErrorTest, WrappingReadsContextColonCause) {
  const Error inner("disk full");
  const Error outer = Error::Wrap("could not save", Error::Wrap("writing a.yaml", inner));
  EXPECT_EQ(outer.Text(), "could not save: writing a.yaml: disk full");
  // Message() is this link's own text alone, while Text() goes on through the causes.
  EXPECT_EQ(outer.Message(), "could not save");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), "writing a.yaml: disk full");
  EXPECT_EQ(fmt::format("{}", outer), outer.Text());
  auto failed = Wrapf(inner, "step {}", 3);
  EXPECT_EQ(failed.error().Text(), "step 3: disk full");
}

TEST(ErrorTest, IsComparesIdentityThroughTheChain) {
  const Error wrapped = Error::Wrap("loading", ErrSample);
  EXPECT_TRUE(Is(wrapped, ErrSample));
  EXPECT_TRUE(Is(ErrSample, ErrSample));
  // Same text, other identity.
  EXPECT_FALSE(Is(Error("sample failure"), ErrSample));
  // The search runs from the first argument towards its causes, so the order matters: the sentinel
  // does not contain its wrapper.
  EXPECT_FALSE(Is(ErrSample, wrapped));
  const Error copy = ErrSample;
  EXPECT_TRUE(Is(copy, ErrSample));
}

TEST(ErrorTest, AsFindsThePayloadAlongTheChain) {
  const Error withPayload = Error::WithPayload("service said no", ServicePayload{404, "NotFound"});
  const Error wrapped = Error::Wrap("getting project", withPayload);
  const ServicePayload* p = As<ServicePayload>(wrapped);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 404);
  EXPECT_EQ(p->code, "NotFound");
  // The lookup goes by payload type, and a type found nowhere in the chain gives a null pointer
  // rather than an error.
  EXPECT_EQ(As<int>(wrapped), nullptr);
  EXPECT_EQ(As<ServicePayload>(Error("plain")), nullptr);
  EXPECT_EQ(wrapped.Text(), "getting project: service said no");
}

// A link with no message carries only a payload or identity: wherever it sits, the text reads as without it.
TEST(ErrorTest, EmptyLinksAddNothingToTheText) {
  const Error cause = Error::Wrap("upload", Error("HTTP 400"));
  // The empty message must not leave a stray ": " in front of "upload", nor in the middle once
  // "step" is wrapped around it.
  const Error marked = Error::WrapWithPayload("", cause, ServicePayload{400, "Refused"});
  EXPECT_EQ(marked.Text(), "upload: HTTP 400");
  ASSERT_NE(As<ServicePayload>(marked), nullptr);
  EXPECT_EQ(Error::Wrap("step", marked).Text(), "step: upload: HTTP 400");
  EXPECT_EQ(Error::Wrap("", ErrSample).Text(), "sample failure");
  EXPECT_TRUE(Is(Error::WrapWithPayload("", ErrSample, 1), ErrSample));
}

TEST(ErrorTest, FailBuildsUnexpectedValues) {
  // Shows the three ways out of a Result function: a formatted failure, an existing error whose
  // identity is kept, and a plain value.
  const auto make = [](int n) -> Result<int> {
    if (n < 0) return Fail("negative: {}", n);
    if (n == 0) return Fail(ErrSample);
    return n;
  };
  EXPECT_EQ(make(2).value(), 2);
  EXPECT_EQ(make(-1).error().Text(), "negative: -1");
  EXPECT_TRUE(Is(make(0).error(), ErrSample));
  const Status ok = Ok();
  EXPECT_TRUE(ok.has_value());
}

}  // namespace
}  // namespace nolvo
