/*
 * Checks the pairing rules with a clock the tests move by hand, so spacing and expiry are tested
 * at exact times without waiting. The fixture gives each test a fresh book tied to that clock;
 * codes and identifiers stay random and are matched by shape or taken from the returned pairing.
 * The last tests check token hashing and text comparison without a book.
 */
#include "remoteapi/pairing.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

namespace corvel::remoteapi {
namespace {

using namespace std::chrono_literals;

class PairingBookTest : public ::testing::Test {
 protected:
  PairingBookTest() {
    // The lambda reads `now` at each call, so moving the member moves the book's time. It holds
    // `this`, so the book must not outlive the fixture.
    book.Now = [this] { return now; };
  }
  void Advance(std::chrono::milliseconds d) { now += d; }

  Pairing::Clock::time_point now = Pairing::Clock::time_point(1000s);
  PairingBook book;
};

TEST_F(PairingBookTest, RequestMakesSixDigitCodeAndSpacesRequests) {
  auto first = book.Request("  Pixel 8  ");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(RE2::FullMatch(first->Code, "[0-9]{6}")) << first->Code;
  EXPECT_TRUE(RE2::FullMatch(first->ID, "[0-9a-f]{16}")) << first->ID;
  EXPECT_EQ(first->Device, "Pixel 8");
  EXPECT_FALSE(first->QR);

  Advance(2s);
  auto second = book.Request("Other");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "A pairing was just requested. Try again in a few seconds.");
  EXPECT_TRUE(IsPairingTooSoon(second.error()));
  ASSERT_TRUE(book.Pending);
  // The refused request must leave the first pairing waiting, not clear it.
  EXPECT_EQ(book.Pending->ID, first->ID);

  // 2 s + 1 s is exactly the 3 s spacing, which is enough.
  Advance(1s);
  auto third = book.Request("Other");
  ASSERT_TRUE(third);
  EXPECT_NE(third->ID, first->ID);
  EXPECT_EQ(book.Pending->ID, third->ID);
  // The replaced pairing can no longer be confirmed.
  auto old = book.Confirm(first->ID, first->Code, "");
  ASSERT_FALSE(old);
  EXPECT_TRUE(IsPairingExpired(old.error()));
}

TEST_F(PairingBookTest, ConfirmTrimsTheCodeAndComparesWholly) {
  auto p = book.Request("Phone A");
  ASSERT_TRUE(p);
  // The right code with one more digit counts as wrong, not as a match on its first six, and the
  // pairing survives for the next try.
  auto longer = book.Confirm(p->ID, p->Code + "0", "");
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Message(), "Wrong code.");
  auto ok = book.Confirm(p->ID, " \t" + p->Code + "\n", "ignored for a code pairing");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Device, "Phone A");
  EXPECT_FALSE(book.Pending);
}

TEST_F(PairingBookTest, FiveWrongCodesEndThePairing) {
  auto p = book.Request("x");
  ASSERT_TRUE(p);
  // The code is random, so a fixed wrong guess could be right once in a million runs.
  const std::string wrong = p->Code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 4; ++i) {
    auto r = book.Confirm(p->ID, wrong, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Wrong code.") << "try " << i + 1;
  }
  auto fifth = book.Confirm(p->ID, wrong, "");
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().Message(), "Too many wrong codes. Ask for a new one.");
  EXPECT_FALSE(book.Pending);
  // The right code no longer helps: the fifth miss dropped the pairing, and with nothing pending
  // Confirm reports it as expired.
  auto again = book.Confirm(p->ID, p->Code, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "This code has expired. Ask for a new one.");
}

// Types `n` wrong codes, four per pairing, and gives the last failure.
core::Error WrongCodes(PairingBook& book, Pairing::Clock::time_point& now, int n) {
  core::Error last;
  while (n > 0) {
    now += std::chrono::seconds(3);
    auto p = book.Request("x");
    if (!p) return p.error();
    const std::string wrong = p->Code == "000000" ? "111111" : "000000";
    for (int i = 0; i < 4 && n > 0; ++i, --n) {
      auto r = book.Confirm(p->ID, wrong, "");
      EXPECT_FALSE(r);
      last = r.error();
      // `n` is lowered after each pass, so it is 1 on the last miss; all earlier ones must not
      // lock, and the last is left to the caller.
      if (n > 1) { EXPECT_FALSE(IsPairingLocked(last)) << n; }
    }
  }
  return last;
}

TEST_F(PairingBookTest, TwentiethWrongCodeLocksUntilOffer) {
  core::Error twentieth = WrongCodes(book, now, 20);
  EXPECT_TRUE(IsPairingLocked(twentieth)) << twentieth.Message();
  EXPECT_TRUE(book.Locked);
  EXPECT_FALSE(book.Pending);
  // Moves well past the spacing, so time is no reason for the refusal below.
  now += 10s;
  auto refused = book.Request("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "Too many wrong codes. Start pairing from Settings → Phone remote on the computer.");

  auto offer = book.Offer();
  ASSERT_TRUE(offer);
  EXPECT_FALSE(book.Locked);
  // One miss after the offer. The 18 below bring the count to 19, in pairings of 4, 4, 4, 4 and 2.
  auto wrong = book.Confirm(offer->ID, "wrong", "");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "Wrong code.");
  // The count started again at the offer: 18 more make 19, not a lock.
  core::Error nineteenth = WrongCodes(book, now, 18);
  EXPECT_FALSE(IsPairingLocked(nineteenth)) << nineteenth.Message();
  EXPECT_FALSE(book.Locked);
}

TEST_F(PairingBookTest, OfferMakesQrPairingThatTakesTheDeviceName) {
  struct Case {
    std::string given;
    std::string kept;
  };
  // In plain ASCII the first 40 characters are the ten a's and thirty of the b's.
  const std::string fifty = std::string(10, 'a') + std::string(40, 'b');
  std::string runes;  // 45 two-byte code points: cut by code points, not bytes
  for (int i = 0; i < 45; ++i) runes += "é";
  std::string forty_runes;
  for (int i = 0; i < 40; ++i) forty_runes += "é";
  // The last case ends in a no-break space, so trimming has to know more than ASCII white space.
  // Offers follow one another with no time between them, as they have no spacing.
  for (const Case& c : {Case{"", "Phone"}, Case{"   ", "Phone"}, Case{fifty, fifty.substr(0, 40)},
                        Case{runes, forty_runes}, Case{" Tab\u00a0", "Tab"}}) {
    auto p = book.Offer();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->QR);
    EXPECT_EQ(p->Device, "Phone");
    EXPECT_TRUE(RE2::FullMatch(p->Code, "[0-9a-f]{32}")) << p->Code;
    auto done = book.Confirm(p->ID, p->Code, c.given);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->Device, c.kept) << "given " << c.given;
  }
}

TEST_F(PairingBookTest, CodeExpiresAfterTwoMinutes) {
  auto p = book.Request("x");
  ASSERT_TRUE(p);
  Advance(120s);
  // 121 s in all, one past the lifetime; the offer below is confirmed at exactly 120 s.
  Advance(1s);
  auto late = book.Confirm(p->ID, p->Code, "");
  ASSERT_FALSE(late);
  EXPECT_TRUE(IsPairingExpired(late.error()));
  EXPECT_TRUE(book.Pending) << "an expired pairing stays until replaced";

  auto q = book.Offer();
  ASSERT_TRUE(q);
  Advance(120s);
  EXPECT_TRUE(book.Confirm(q->ID, q->Code, "")) << "still valid at exactly 120 s";
}

TEST_F(PairingBookTest, CancelDropsOnlyTheNamedPairing) {
  auto p = book.Request("x");
  ASSERT_TRUE(p);
  // An identifier of the right shape that names no pending pairing must change nothing.
  book.Cancel("0000000000000000");
  EXPECT_TRUE(book.Pending);
  book.Cancel(p->ID);
  EXPECT_FALSE(book.Pending);
}

TEST(TokenHashTest, IsLowerHexSha256) {
  // Well-known SHA-256 results. Tokens are looked up by this text, so a change of digest or letter
  // case would stop stored ones from matching.
  EXPECT_EQ(TokenHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(TokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ConstantTimeEqualTest, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("123456", "123456"));
  // A shared beginning is not enough: texts of different lengths differ, whichever is longer.
  EXPECT_FALSE(ConstantTimeEqual("123456", "1234567"));
  EXPECT_FALSE(ConstantTimeEqual("123456", "123457"));
  EXPECT_FALSE(ConstantTimeEqual("", "1"));
}

}  // namespace
}  // namespace corvel::remoteapi
