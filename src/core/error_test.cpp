/*
 * Checks that wrapping joins the messages, keeps every cause reachable and leaves the kind to the
 * chain, and that the two context errors have fixed wording.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace corvel::core {
namespace {

TEST(Error, WrapKeepsTheCauseChain) {
  const Error root("file missing", ErrorKind::NotFound);
  const Error mid = Error::Wrap("read config", root);
  const Error top = Error::Wrap("start", mid);
  EXPECT_EQ(top.Message(), "start: read config: file missing");
  // Kind() looks at the outermost error alone, while Is() below finds NotFound two levels down.
  EXPECT_EQ(top.Kind(), ErrorKind::None);
  EXPECT_TRUE(top.Is(ErrorKind::NotFound));
  EXPECT_FALSE(top.Is(ErrorKind::Canceled));
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Message(), "read config: file missing");

  // The cause is missing from the message but still counts for Is().
  const Error hidden = Error::WithCause("request failed", CanceledError());
  EXPECT_EQ(hidden.Message(), "request failed");
  EXPECT_TRUE(hidden.Is(ErrorKind::Canceled));
}

TEST(Error, ContextErrorsUseTheirCanonicalWords) {
  EXPECT_EQ(CanceledError().Message(), "context canceled");
  EXPECT_TRUE(CanceledError().Is(ErrorKind::Canceled));
  EXPECT_EQ(DeadlineExceededError().Message(), "context deadline exceeded");
  EXPECT_TRUE(DeadlineExceededError().Is(ErrorKind::DeadlineExceeded));
}

}  // namespace
}  // namespace corvel::core
