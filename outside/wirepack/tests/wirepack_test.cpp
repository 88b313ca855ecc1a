/*
 * Tests the Wirepack codec's C exports. Encoders (PbTo*) hand one complete frame, a 10-byte header
 * plus protobuf body, to a callback, and parsers (PbParse*) decode a body and hand its fields to a
 * callback as UTF-16 text. Callbacks record what they saw in g_seen, which the fixture resets
 * before each test. Encoded frames are checked by decoding them with the C++ side's wp::ParseBody
 * and generated message types, and parsers are fed bodies serialized from those types. Header
 * layout, argument and malformed-input errors, exceptions thrown by callbacks and a call from C
 * are covered as well.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "outside/wirepack/wire.h"
#include "outside/wirepack/wirepack.h"

namespace wp = kivo::wirepack;

// This function is defined in a C file, so it needs C linkage.
extern "C" int32_t wirepack_c_parse_balance(void);

namespace {

// The callbacks carry no context, so each test reads what they saw from here.
struct Seen {
  // calls counts every callback in the current test. thread is the thread of the latest callback.
  // a, b, c and t1 through t4 hold integer and text arguments in the order each callback receives
  // them.
  int calls = 0;
  std::thread::id thread;
  std::string frame;
  int32_t a = 0, b = 0, c = 0;
  std::u16string t1, t2, t3, t4;
};
Seen g_seen;
// When set, OnPacket and OnLoginAck throw after recording their call, to test how the exports
// report it.
bool g_throw = false;

void OnPacket(const uint8_t* buffer, int32_t count) {
  ++g_seen.calls;
  g_seen.thread = std::this_thread::get_id();
  // The frame is copied so the tests can decode it after the export has returned.
  g_seen.frame.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(count));
  if (g_throw) throw std::runtime_error("callback failed");
}
void OnLoginAck(int32_t result, int32_t phs, int32_t normal) {
  ++g_seen.calls;
  g_seen.thread = std::this_thread::get_id();
  g_seen.a = result;
  g_seen.b = phs;
  g_seen.c = normal;
  if (g_throw) throw std::runtime_error("callback failed");
}
void OnSubmitAck(const WpChar16* seqId, int32_t code, const WpChar16* mobiles) {
  ++g_seen.calls;
  g_seen.t1 = seqId;
  g_seen.a = code;
  g_seen.t2 = mobiles;
}
void OnDeliverReq(const WpChar16* seqId, const WpChar16* mobile, const WpChar16* receiver,
                  const WpChar16* msg) {
  ++g_seen.calls;
  g_seen.t1 = seqId;
  g_seen.t2 = mobile;
  g_seen.t3 = receiver;
  g_seen.t4 = msg;
}
void OnActiveAck() { ++g_seen.calls; }
void OnBalance(int32_t result, int32_t balance) {
  ++g_seen.calls;
  g_seen.a = result;
  g_seen.b = balance;
}

class Wirepack : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Seen{};
    g_throw = false;
  }
};

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Checks the header of the captured frame and parses its body as a gateway would.
template <typename M>
M DecodeCaptured(wp::Command expected) {
  const std::string& f = g_seen.frame;
  EXPECT_GE(f.size(), wp::kHeaderSize);
  int32_t command = 0, length = 0;
  EXPECT_EQ(WP_OK, PbParseHeader(Bytes(f), 10, &command, &length));
  EXPECT_EQ(static_cast<int32_t>(expected), command);
  EXPECT_EQ(static_cast<int32_t>(f.size() - wp::kHeaderSize), length);
  M m;
  EXPECT_TRUE(wp::ParseBody(Bytes(f) + wp::kHeaderSize, length, m));
  return m;
}

std::string Body(const google::protobuf::MessageLite& m) { return m.SerializeAsString(); }

// The UTF-16 constants and their UTF-8 forms are compared against each other. The emoji is a
// surrogate pair in UTF-16 and a four-byte sequence in UTF-8.
const char16_t kChinese[] = u"短信余额";
const char kChineseUtf8[] = "\xe7\x9f\xad\xe4\xbf\xa1\xe4\xbd\x99\xe9\xa2\x9d";
const char16_t kEmoji[] = u"hi \U0001F600";  // a surrogate pair
const char kEmojiUtf8[] = "hi \xf0\x9f\x98\x80";

}  // namespace

// The callback runs once, on the calling thread, before the export returns. The Chinese password
// is sent as UTF-8.
TEST_F(Wirepack, LoginReqCarriesTheAccountOnTheCallersThread) {
  ASSERT_EQ(WP_OK, PbToLoginReq(u"user01", kChinese, u"800123", OnPacket));
  EXPECT_EQ(1, g_seen.calls);
  EXPECT_EQ(std::this_thread::get_id(), g_seen.thread);
  auto req = DecodeCaptured<wp::LoginReq>(wp::Command::kLoginReq);
  EXPECT_EQ("user01", req.user_name());
  EXPECT_EQ(kChineseUtf8, req.password());
  EXPECT_EQ("800123", req.kivo_number());
}

// An empty short name and a trailing ";" in mobiles come through unchanged. The second call shows
// that empty sender, mobiles and message are accepted.
TEST_F(Wirepack, SubmitReqKeepsEveryTextIncludingEmptyOnes) {
  ASSERT_EQ(WP_OK, PbToSubmitReq(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", u"alice",
                                 u"13800000001;13800000002;", kEmoji, u"", OnPacket));
  auto req = DecodeCaptured<wp::SubmitReq>(wp::Command::kSubmitReq);
  EXPECT_EQ("{6F9619FF-8B86-D011-B42D-00C04FC964FF}", req.seq_id());
  EXPECT_EQ("alice", req.sender());
  EXPECT_EQ("13800000001;13800000002;", req.mobiles());
  EXPECT_EQ(kEmojiUtf8, req.msg());
  EXPECT_EQ("", req.short_name());

  ASSERT_EQ(WP_OK, PbToSubmitReq(u"id", u"", u"", u"", u"", OnPacket));
  auto empty = DecodeCaptured<wp::SubmitReq>(wp::Command::kSubmitReq);
  EXPECT_EQ("id", empty.seq_id());
  EXPECT_EQ("", empty.mobiles());
}

TEST_F(Wirepack, ActiveQueryBalanceAndDeliverAckRequests) {
  ASSERT_EQ(WP_OK, PbToActiveReq(u"{A}", OnPacket));
  EXPECT_EQ("{A}", DecodeCaptured<wp::ActiveReq>(wp::Command::kActiveReq).msg_id());

  ASSERT_EQ(WP_OK, PbToQueryBalanceReq(u"{B}", u"800123", OnPacket));
  auto q = DecodeCaptured<wp::QueryBalanceReq>(wp::Command::kQueryBalanceReq);
  EXPECT_EQ("{B}", q.msg_id());
  EXPECT_EQ("800123", q.kivo_number());

  ASSERT_EQ(WP_OK, PbToDeliverAck(u"D-7", 0, OnPacket));
  auto d = DecodeCaptured<wp::DeliverAck>(wp::Command::kDeliverAck);
  EXPECT_EQ("D-7", d.seq_id());
  EXPECT_EQ(0, d.result());
  // One callback per encoder call, three in total.
  EXPECT_EQ(3, g_seen.calls);
}

TEST_F(Wirepack, LoneSurrogateIsSentAsQuestionMark) {
  // 0xD800 is a high surrogate with no low surrogate after it, so it cannot be encoded. The test
  // expects it to become '?'.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  ASSERT_EQ(WP_OK, PbToActiveReq(lone, OnPacket));
  EXPECT_EQ("a?b", DecodeCaptured<wp::ActiveReq>(wp::Command::kActiveReq).msg_id());
}

TEST_F(Wirepack, LoginAckAcceptedAndRejected) {
  wp::LoginAck ack;
  ack.set_result(0);
  ack.set_phs_limit(10);
  ack.set_normal_limit(100);
  std::string body = Body(ack);
  // The three limits arrive in the order result, PHS limit, normal limit.
  ASSERT_EQ(WP_OK, PbParseLoginAck(Bytes(body), static_cast<int32_t>(body.size()), OnLoginAck));
  EXPECT_EQ(1, g_seen.calls);
  EXPECT_EQ(std::this_thread::get_id(), g_seen.thread);
  EXPECT_EQ(0, g_seen.a);
  EXPECT_EQ(10, g_seen.b);
  EXPECT_EQ(100, g_seen.c);

  wp::LoginAck rejected;
  rejected.set_result(1);
  body = Body(rejected);
  ASSERT_EQ(WP_OK, PbParseLoginAck(Bytes(body), static_cast<int32_t>(body.size()), OnLoginAck));
  EXPECT_EQ(1, g_seen.a);
}

TEST_F(Wirepack, SubmitAckPassesCodeAndMobilesUnchanged) {
  struct Case {
    const char* seq;
    int32_t code;
    const char* mobiles;
    std::u16string seq16, mobiles16;
  };
  // An explicitly set empty seq id is accepted, unlike the unset one refused further down.
  // INT32_MAX and negative codes pass through unchanged.
  const Case cases[] = {
      {"{X}", 0, "13800000001;13800000002", u"{X}", u"13800000001;13800000002"},
      {"{Y}", 2, ";;", u"{Y}", u";;"},
      {"{Z}", -1, "", u"{Z}", u""},
      {"", INT32_MAX, kChineseUtf8, u"", kChinese},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seq);
    wp::SubmitAck ack;
    ack.set_seq_id(c.seq);
    ack.set_error_code(c.code);
    ack.set_mobiles(c.mobiles);
    const std::string body = Body(ack);
    g_seen = Seen{};
    ASSERT_EQ(WP_OK, PbParseSubmitAck(Bytes(body), static_cast<int32_t>(body.size()), OnSubmitAck));
    EXPECT_EQ(1, g_seen.calls);
    EXPECT_EQ(c.seq16, g_seen.t1);
    EXPECT_EQ(c.code, g_seen.a);
    EXPECT_EQ(c.mobiles16, g_seen.t2);
  }
}

TEST_F(Wirepack, DeliverReqDecodesTextsAndEmptyFields) {
  wp::DeliverReq req;
  req.set_seq_id("D1");
  req.set_mobile("13900000000");
  req.set_receiver("10690001");
  req.set_msg(kEmojiUtf8);
  std::string body = Body(req);
  ASSERT_EQ(WP_OK, PbParseDeliverReq(Bytes(body), static_cast<int32_t>(body.size()), OnDeliverReq));
  EXPECT_EQ(u"D1", g_seen.t1);
  EXPECT_EQ(u"13900000000", g_seen.t2);
  EXPECT_EQ(u"10690001", g_seen.t3);
  EXPECT_EQ(kEmoji, g_seen.t4);

  wp::DeliverReq bare;
  bare.set_seq_id("D2");
  // Only the seq id is set. Absent texts reach the callback as empty strings, not as null.
  body = Body(bare);
  ASSERT_EQ(WP_OK, PbParseDeliverReq(Bytes(body), static_cast<int32_t>(body.size()), OnDeliverReq));
  EXPECT_EQ(u"D2", g_seen.t1);
  EXPECT_EQ(u"", g_seen.t2);
  EXPECT_EQ(u"", g_seen.t3);
  EXPECT_EQ(u"", g_seen.t4);
}

TEST_F(Wirepack, ActiveAckAcceptsAnEmptyBody) {
  // A null buffer with length 0 counts as an empty ActiveAck body.
  EXPECT_EQ(WP_OK, PbParseActiveAck(nullptr, 0, OnActiveAck));
  wp::ActiveAck ack;
  ack.set_msg_id("{A}");
  const std::string body = Body(ack);
  EXPECT_EQ(WP_OK, PbParseActiveAck(Bytes(body), static_cast<int32_t>(body.size()), OnActiveAck));
  EXPECT_EQ(2, g_seen.calls);
}

TEST_F(Wirepack, QueryBalanceAckZeroAndNegative) {
  for (int32_t balance : {0, 12345, -7}) {
    wp::QueryBalanceAck ack;
    ack.set_balance(balance);
    const std::string body = Body(ack);
    ASSERT_EQ(WP_OK,
              PbParseQueryBalanceAck(Bytes(body), static_cast<int32_t>(body.size()), OnBalance));
    // The result field is never set in these bodies and comes back as 0.
    EXPECT_EQ(0, g_seen.a);
    EXPECT_EQ(balance, g_seen.b);
  }
}

TEST_F(Wirepack, HeaderReportsIdAndLengthAsSent) {
  struct Case {
    int32_t command, length;
  };
  // Lengths, including negative ones and INT32_MIN, and any command id are reported as sent,
  // because PbParseHeader does no range checks.
  const Case cases[] = {{2, 0}, {4, 77}, {10, -1}, {5, INT32_MIN}, {8, INT32_MAX}, {99, 3}, {-5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.command << "/" << c.length);
    uint8_t h[10];
    wp::EncodeHeader(wp::Header{wp::kVersion, c.command, c.length}, h);
    // length starts at 12 to show that the parser overwrites it.
    int32_t command = 0, length = 12;
    ASSERT_EQ(WP_OK, PbParseHeader(h, 10, &command, &length));
    EXPECT_EQ(c.command, command);
    EXPECT_EQ(c.length, length);
  }
}

TEST_F(Wirepack, HeaderIsBigEndianVersionIdLength) {
  // Bytes 0-1 are the version (1), bytes 2-5 the command (4) and bytes 6-9 the length, 0x0102 =
  // 258, all big-endian.
  const uint8_t h[10] = {0, 1, 0, 0, 0, 4, 0, 0, 1, 2};
  int32_t command = 0, length = 0;
  ASSERT_EQ(WP_OK, PbParseHeader(h, 10, &command, &length));
  EXPECT_EQ(4, command);
  EXPECT_EQ(258, length);
}

TEST_F(Wirepack, HeaderRejectsBadArguments) {
  uint8_t h[11];
  wp::EncodeHeader(wp::Header{wp::kVersion, 2, 0}, h);
  int32_t command = 0, length = 0;
  // The header size must be exactly 10. Both 9 and 11 are refused even though h holds 11 valid
  // bytes.
  EXPECT_EQ(WP_E_ARGUMENT, PbParseHeader(h, 9, &command, &length));
  EXPECT_EQ(WP_E_ARGUMENT, PbParseHeader(h, 11, &command, &length));
  EXPECT_EQ(WP_E_ARGUMENT, PbParseHeader(nullptr, 10, &command, &length));
  EXPECT_EQ(WP_E_ARGUMENT, PbParseHeader(h, 10, nullptr, &length));
  EXPECT_EQ(WP_E_ARGUMENT, PbParseHeader(h, 10, &command, nullptr));
  // A header with version 2 is refused with its own error code.
  wp::EncodeHeader(wp::Header{2, 2, 0}, h);
  EXPECT_EQ(WP_E_VERSION, PbParseHeader(h, 10, &command, &length));
}

TEST_F(Wirepack, MalformedBodiesAreRefusedWithoutCallback) {
  wp::SubmitAck good;
  good.set_seq_id("{X}");
  good.set_error_code(0);
  good.set_mobiles("13800000001");
  const std::string goodBody = Body(good);
  wp::SubmitAck noSeq;
  noSeq.set_error_code(0);
  wp::SubmitAck noCode;
  noCode.set_seq_id("{X}");
  wp::SubmitAck badUtf8;
  badUtf8.set_seq_id("\xff\xfe");
  badUtf8.set_error_code(0);
  wp::SubmitAck overlong;
  overlong.set_seq_id("\xc0\xaf");
  overlong.set_error_code(0);

  using Parser = std::function<int32_t(const uint8_t*, int32_t)>;
  const Parser login = [](const uint8_t* b, int32_t n) { return PbParseLoginAck(b, n, OnLoginAck); };
  const Parser submit = [](const uint8_t* b, int32_t n) { return PbParseSubmitAck(b, n, OnSubmitAck); };
  const Parser deliver = [](const uint8_t* b, int32_t n) { return PbParseDeliverReq(b, n, OnDeliverReq); };
  const Parser active = [](const uint8_t* b, int32_t n) { return PbParseActiveAck(b, n, OnActiveAck); };
  const Parser balance = [](const uint8_t* b, int32_t n) { return PbParseQueryBalanceAck(b, n, OnBalance); };

  struct Case {
    const char* name;
    const Parser* parser;
    std::string body;
    int32_t expected;
  };
  // Twelve 0xff bytes, which no parser accepts as a body.
  const std::string garbage(12, '\xff');
  const std::vector<Case> cases = {
      {"login empty body has no result", &login, "", WP_E_MALFORMED},
      {"login garbage", &login, garbage, WP_E_MALFORMED},
      {"submit truncated", &submit, goodBody.substr(0, goodBody.size() - 3), WP_E_MALFORMED},
      {"submit without seq id", &submit, Body(noSeq), WP_E_MALFORMED},
      {"submit without code", &submit, Body(noCode), WP_E_MALFORMED},
      {"submit invalid utf-8", &submit, Body(badUtf8), WP_E_MALFORMED},
      {"submit overlong utf-8", &submit, Body(overlong), WP_E_MALFORMED},
      {"deliver empty body has no seq id", &deliver, "", WP_E_MALFORMED},
      {"deliver garbage", &deliver, garbage, WP_E_MALFORMED},
      {"active garbage", &active, garbage, WP_E_MALFORMED},
      {"balance without balance", &balance, "", WP_E_MALFORMED},
      {"balance wrong wire type", &balance, std::string("\x12\x01x", 3), WP_E_MALFORMED},
  };
  // A refused body must never reach the callback, hence calls stays 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_seen = Seen{};
    EXPECT_EQ(c.expected, (*c.parser)(Bytes(c.body), static_cast<int32_t>(c.body.size())));
    EXPECT_EQ(0, g_seen.calls);
  }
  // A negative length, or a null buffer with a nonzero length, is refused before any parsing is
  // attempted.
  for (const Parser* p : {&login, &submit, &deliver, &active, &balance}) {
    g_seen = Seen{};
    EXPECT_EQ(WP_E_ARGUMENT, (*p)(Bytes(goodBody), -1));
    EXPECT_EQ(WP_E_ARGUMENT, (*p)(nullptr, 5));
    EXPECT_EQ(0, g_seen.calls);
  }
}

TEST_F(Wirepack, NullArgumentsAreRefused) {
  EXPECT_EQ(WP_E_ARGUMENT, PbToLoginReq(nullptr, u"p", u"n", OnPacket));
  EXPECT_EQ(WP_E_ARGUMENT, PbToLoginReq(u"u", u"p", u"n", nullptr));
  EXPECT_EQ(WP_E_ARGUMENT, PbToSubmitReq(u"i", u"s", nullptr, u"m", u"n", OnPacket));
  EXPECT_EQ(WP_E_ARGUMENT, PbToActiveReq(nullptr, OnPacket));
  EXPECT_EQ(WP_E_ARGUMENT, PbToQueryBalanceReq(u"i", nullptr, OnPacket));
  EXPECT_EQ(WP_E_ARGUMENT, PbToDeliverAck(nullptr, 0, OnPacket));
  // A null callback is refused even when the body arguments are acceptable.
  EXPECT_EQ(WP_E_ARGUMENT, PbParseLoginAck(nullptr, 0, nullptr));
  EXPECT_EQ(0, g_seen.calls);
}

// Each callback ran once before throwing. The exception is caught inside the export and reported
// as WP_E_CALLBACK.
TEST_F(Wirepack, ThrowingCallbackIsReportedNotPropagated) {
  g_throw = true;
  EXPECT_EQ(WP_E_CALLBACK, PbToActiveReq(u"{A}", OnPacket));
  wp::LoginAck ack;
  ack.set_result(0);
  const std::string body = Body(ack);
  EXPECT_EQ(WP_E_CALLBACK,
            PbParseLoginAck(Bytes(body), static_cast<int32_t>(body.size()), OnLoginAck));
  EXPECT_EQ(2, g_seen.calls);
}

TEST_F(Wirepack, BuiltFramesParseBackThroughTheGatewaySide) {
  // A gateway answer framed by the shared framing code reads back through the exports.
  wp::DeliverReq req;
  req.set_seq_id("D9");
  req.set_msg(kChineseUtf8);
  // BuildFrame returns an empty optional when it cannot build a frame. The header and body it
  // builds must both parse back through the exports.
  const std::optional<std::string> frame = wp::BuildFrame(5, req);
  ASSERT_TRUE(frame);
  int32_t command = 0, length = 0;
  ASSERT_EQ(WP_OK, PbParseHeader(Bytes(*frame), 10, &command, &length));
  ASSERT_EQ(5, command);
  ASSERT_EQ(WP_OK, PbParseDeliverReq(Bytes(*frame) + 10, length, OnDeliverReq));
  EXPECT_EQ(u"D9", g_seen.t1);
  EXPECT_EQ(kChinese, g_seen.t4);
}

// The C caller decodes a fixed QueryBalanceAck body whose balance is 5.
TEST_F(Wirepack, CallableFromC) { EXPECT_EQ(5, wirepack_c_parse_balance()); }
