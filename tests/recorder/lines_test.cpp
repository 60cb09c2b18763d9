// What people are shown of names, addresses and other programs' texts.
#include <gtest/gtest.h>

#include "apps/recorder/base/Lines.h"
#include "apps/recorder/capture/Input.h"

namespace recorder {
namespace {

TEST(Lines, NothingActsOnATerminal) {
  const std::pair<std::string, std::string> rows[] = {
      {"data_1/5f5e1000_0.imf", "data_1/5f5e1000_0.imf"},
      {"T\xc3\xbcr \xe2\x82\xac \xf0\x9f\x93\xb7", "T\xc3\xbcr \xe2\x82\xac \xf0\x9f\x93\xb7"},
      {"a\x1b[2J\x07\r\n\tb\x7f", "a?[2J????b?"},
      {std::string("a\0b", 3), "a?b"},
      {"\xc2\x9b"
       "2J",
       "??2J"},  // the same escape as one character
      {"\xe2\x80\xae"
       "gpj.exe",
       "???gpj.exe"},  // written from right to left
      {"\xff\xc0\x9b\xe0\x82\x9b\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82", std::string(15, '?')},  // no UTF-8
  };
  for (const auto& [text, shown] : rows) EXPECT_EQ(shown, Printable(text));

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Print("%s\n", "a\x1b\nb");
  Complain("%s: %s", "a\nb", std::string(5000, '\r').c_str());
  EXPECT_EQ("a??b\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ("recorder: a?b: " + std::string(5000, '?') + "\n", testing::internal::GetCapturedStderr());
}

TEST(Lines, AddressesKeepTheirSecrets) {
  const std::pair<std::string, std::string> rows[] = {
      {"rtsp://camera/live?channel=1&subtype=0", "rtsp://camera/live?channel=1&subtype=0"},
      {"rtsp://u:secret@camera/live", "rtsp://***@camera/live"},
      {"rtsp://camera/live?user=u&PASSWORD=secret&channel=1",
       "rtsp://camera/live?user=u&PASSWORD=***&channel=1"},
      {"http://camera?pwd=secret", "http://camera?pwd=***"},
      {"rtsp://camera/user=u_password=secret_channel=1.sdp?real", "rtsp://camera/user=u_password=***?real"},
      {"rtsp://u:secret@camera/x?access_token=secret#1", "rtsp://***@camera/x?access_token=***#1"},
      {"http://camera/?loginpas=secret=secret", "http://camera/?loginpas=***"},
      {"/tmp/a=b.mp4", "/tmp/a=b.mp4"},
      {"rtsp://u:a#b/c?d@camera/x", "rtsp://***@camera/x"},
      {"http://camera/x@y", "http://camera/x@y"},
  };
  for (const auto& [address, shown] : rows) EXPECT_EQ(shown, ShownAddress(address));
}

}  // namespace
}  // namespace recorder
