/*
 * Checks an HTTP response reader against raw byte strings. Each call passes the response from its
 * first byte, never just the newest piece, and gets back a state, a status and a body view. A
 * table covers single buffers; the later tests cut one response at successive lengths and push the
 * header past its size and field count bounds.
 */
#include "shared/discovery/HttpResponseReader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using HttpResponseReader::read;

struct ResponseCase {
  const char* name;
  std::string bytes;
  HttpResponseReader::State_t state;
  int status;
  std::string body;
};

TEST(HttpResponseReader, ReadsWhatHasArrived) {
  const std::string header = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n";
  // Status stays 0 until the header is whole. A bad Content-Length is rsRefused rather than
  // rsMalformed, and the status is still reported. The digit bound counts leading zeros: 62 zeros
  // and a 2 read as 2, but 63 zeros and a 1 are refused although the value is 1.
  const ResponseCase cases[] = {
      {"whole", header + "hello", HttpResponseReader::rsComplete, 200, "hello"},
      {"header only so far", header, HttpResponseReader::rsIncomplete, 200, ""},
      {"half the body", header + "he", HttpResponseReader::rsIncomplete, 200, ""},
      {"half the header", "HTTP/1.1 200 OK\r\nContent-Le", HttpResponseReader::rsIncomplete, 0, ""},
      {"bytes past the body are not kept", header + "hello, more", HttpResponseReader::rsComplete, 200, "hello"},
      {"no Content-Length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbody", HttpResponseReader::rsComplete, 200, ""},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", HttpResponseReader::rsComplete, 404, ""},
      {"malformed", "HTTX/1.1 200 OK\r\n\r\n", HttpResponseReader::rsMalformed, 0, ""},
      {"Content-Length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n",
       HttpResponseReader::rsRefused, 200, ""},
      {"2 MiB body refused before it arrives", "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n",
       HttpResponseReader::rsRefused, 200, ""},
      {"1 MiB accepted", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n", HttpResponseReader::rsIncomplete,
       200, ""},
      {"64 digits refused", "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(63, '0') + "1\r\n\r\n",
       HttpResponseReader::rsRefused, 200, ""},
      {"63 digits read", "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(62, '0') + "2\r\n\r\nok",
       HttpResponseReader::rsComplete, 200, "ok"},
      {"the first Content-Length counts", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\nok",
       HttpResponseReader::rsComplete, 200, "ok"},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponseReader::Response_t response = read(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(response.state, c.state);
    EXPECT_EQ(response.status, c.status);
    // A std::string must not be built from a null pointer, so a null body is replaced by an empty
    // literal; its bodyLength must then be 0.
    EXPECT_EQ(std::string(response.body != nullptr ? response.body : "", response.bodyLength), c.body);
  }
}

TEST(HttpResponseReader, SplitHeaderCompletesWhenItsLastPieceArrives) {
  const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  // The header takes 38 of the 41 bytes: cuts 1 to 37 end inside it, cuts 38 to 40 leave the body
  // short.
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    EXPECT_EQ(read(bytes.data(), cut).state, HttpResponseReader::rsIncomplete) << cut;
  }
  EXPECT_EQ(read(bytes.data(), bytes.size()).state, HttpResponseReader::rsComplete);
}

TEST(HttpResponseReader, RefusesHeaderPast64KiB) {
  // The status line and field name add 24 bytes to the filler, so the bound is passed with no
  // blank line yet.
  std::string bytes = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(HttpResponseReader::kMaxHeaderBytes, 'a');
  EXPECT_EQ(read(bytes.data(), bytes.size()).state, HttpResponseReader::rsRefused);
  // Complete only past the bound: still refused, the reader never looks further.
  bytes += "\r\n\r\n";
  EXPECT_EQ(read(bytes.data(), bytes.size()).state, HttpResponseReader::rsRefused);
}

TEST(HttpResponseReader, TooManyHeadersAreMalformed) {
  std::string bytes = "HTTP/1.1 200 OK\r\n";
  // The <= writes kMaxHeaders + 1 fields, one more than the bound.
  for (size_t i = 0; i <= HttpResponseReader::kMaxHeaders; ++i) {
    bytes += "X-" + std::to_string(i) + ": v\r\n";
  }
  bytes += "\r\n";
  EXPECT_EQ(read(bytes.data(), bytes.size()).state, HttpResponseReader::rsMalformed);
}

}  // namespace
