/*
 * Tests what Emit of a raw reply puts on the wire for each kind of data and message, what it
 * stores back in the reply, how invalid status codes and write failures are handled, and which
 * data kinds the raw setters refuse.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "vorn/internal/fake_response_writer.h"
#include "vorn/internal/reply.h"
#include "vorn/reply.h"

namespace vorn::internal {
namespace {

using vorn::testing::FakeResponseWriter;

TEST(RawReplyTest, Emit) {
  struct Case {
    const char* name;
    internal::Reply reply;
    int status;
    const char* content_type;
    const char* mesg_header;  // nullptr: no header
    std::string body;
  };
  // Each case gives the expected status, Content-Type, X-Vorn-Mesg header (absent when nullptr)
  // and body; for codes of 400 or more without data, the message, base64-encoded if needed, is
  // also the body.
  Case cases[] = {
      {"error message becomes the body", vorn::RawReply(404).WithHelp("Not Found"), 404,
       "text/plain; charset=utf-8", "Not Found", "Not Found"},
      {"non-ascii message travels as base64", vorn::RawReply(500).WithHelp("摄像头错误"), 500,
       "text/plain; charset=utf-8", "5pGE5YOP5aS06ZSZ6K+v", "5pGE5YOP5aS06ZSZ6K+v"},
      {"control character forces base64", vorn::RawReply(400).WithHelp("a\tb"), 400,
       "text/plain; charset=utf-8", "YQli", "YQli"},
      {"invalid utf-8 forces base64", vorn::RawReply(400).WithHelp("\xff"), 400,
       "text/plain; charset=utf-8", "/w==", "/w=="},
      {"empty message: no header, no body", vorn::RawReply(500), 500, "text/plain; charset=utf-8",
       nullptr, ""},
      {"success without type is octet-stream", vorn::RawReply(200).WithData("abc"), 200,
       "application/octet-stream", nullptr, "abc"},
      {"success message is not a body", vorn::RawReply(200).WithHelp("fine"), 200,
       "application/octet-stream", "fine", ""},
      {"data wins over message", vorn::RawReply(403).WithData("denied").WithHelp("no %s", "way"),
       403, "text/plain; charset=utf-8", "no way", "denied"},
      {"given type kept", vorn::RawReply(200).WithMimeType("image/png").WithData(Bytes{1, 0, 2}),
       200, "image/png", nullptr, std::string("\x01\x00\x02", 3)},
      {"reader copied to its end",
       vorn::RawReply(200).WithData(
           Reader(std::make_shared<std::istringstream>(std::string(100000, 'z')))),
       200, "application/octet-stream", nullptr, std::string(100000, 'z')},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponseWriter w;
    // Each case emits into a fresh writer, so the status, headers and body seen belong to that
    // case alone.
    c.reply.Emit(w);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.header().Get("Content-Type"), c.content_type);
    EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
    if (c.mesg_header == nullptr) {
      EXPECT_FALSE(w.header().Has("X-Vorn-Mesg"));
    } else {
      EXPECT_EQ(w.header().Get("X-Vorn-Mesg"), c.mesg_header);
    }
    EXPECT_EQ(w.body, c.body);
  }
}

TEST(RawReplyTest, EmitStoresWhatItChose) {
  // Emit chooses the content type and copies the message bytes into the data; String and Data must
  // show both afterward.
  internal::Reply r = vorn::RawReply(404).WithHelp("Not Found");
  FakeResponseWriter w;
  r.Emit(w);
  EXPECT_EQ(r.MimeType(), "text/plain; charset=utf-8");
  EXPECT_EQ(r.String(),
            R"({"code":404,"mesg":"Not Found","mime":"text/plain; charset=utf-8","raw":true})");
  EXPECT_EQ(std::get<Bytes>(r.Data()), (Bytes{'N', 'o', 't', ' ', 'F', 'o', 'u', 'n', 'd'}));
}

TEST(RawReplyTest, InvalidStatusIsNotSentAsSuccess) {
  FakeResponseWriter w;
  // 42 lies outside 100..999, so the reply goes out as status 500 and its data is never written.
  vorn::RawReply(42).WithData("x").Emit(w);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "");
}

TEST(RawReplyTest, WithDataRefusesOtherKinds) {
  const char* kText = "data for raw Reply must be string, []byte or io.Reader";
  struct Case {
    const char* name;
    std::function<void()> set;
  };
  // A number or an object is not text, and none or a null reader would leave a raw reply with
  // nothing to send; all of them raise the same text.
  const Case cases[] = {
      {"number", [] { vorn::RawReply(200).WithData(5); }},
      {"object", [] { vorn::RawReply(200).WithData(nlohmann::json::object()); }},
      {"none", [] { vorn::RawReply(200).WithData(nullptr); }},
      {"null reader", [] { vorn::RawReply(200).WithData(Reader()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trisk::Error err;
    trisk::Catch(err, c.set);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), kText);
  }
}

TEST(RawReplyTest, WriteFailureDoesNotRaise) {
  FakeResponseWriter w;
  w.fail_writes = true;
  // The failing body write is reported on standard error; Emit neither raises nor retries, so
  // exactly one write is counted after the status has gone out.
  vorn::RawReply(200).WithData("abc").Emit(w);  // reported on standard error only
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.writes, 1);
}

}  // namespace
}  // namespace vorn::internal
