#include "shared/discovery/Yuarel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct UrlCase {
  const char* text;
  int result;
  const char* scheme;
  const char* username;
  const char* password;
  const char* host;
  int port;
  const char* path;
  const char* query;
  const char* fragment;
};

std::string orNull(const char* part) { return part != nullptr ? part : "<null>"; }

TEST(Yuarel, SplitsUrlsInPlace) {
  const UrlCase cases[] = {
      {"https://10.1.2.3:8443/a/b?x=1#frag", 0, "https", nullptr, nullptr, "10.1.2.3", 8443, "a/b", "x=1", "frag"},
      {"http://host/config", 0, "http", nullptr, nullptr, "host", 0, "config", nullptr, nullptr},
      {"http://host", 0, "http", nullptr, nullptr, "host", 0, nullptr, nullptr, nullptr},
      {"http://user:pw@host:80/p", 0, "http", "user", "pw", "host", 80, "p", nullptr, nullptr},
      {"/leading/path?q", 0, nullptr, nullptr, nullptr, nullptr, 0, "leading/path", "q", nullptr},
      {"http://user@host/p", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
      {"http://host:/p", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
      {"http://host:8x/p", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
      {"://host/p", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
      {"http:/host", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
      {"http://", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
      {"http:///p", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
      {"no-scheme", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> text(c.text, c.text + std::char_traits<char>::length(c.text) + 1);
    yuarel url{};
    ASSERT_EQ(yuarel_parse(&url, text.data()), c.result);
    if (c.result != 0) {
      continue;
    }
    EXPECT_EQ(orNull(url.scheme), orNull(c.scheme));
    EXPECT_EQ(orNull(url.username), orNull(c.username));
    EXPECT_EQ(orNull(url.password), orNull(c.password));
    EXPECT_EQ(orNull(url.host), orNull(c.host));
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(orNull(url.path), orNull(c.path));
    EXPECT_EQ(orNull(url.query), orNull(c.query));
    EXPECT_EQ(orNull(url.fragment), orNull(c.fragment));
  }
}

TEST(Yuarel, RefusesNullArguments) {
  char text[] = "http://host/";
  yuarel url{};
  EXPECT_EQ(yuarel_parse(nullptr, text), -1);
  EXPECT_EQ(yuarel_parse(&url, nullptr), -1);
}

}  // namespace
