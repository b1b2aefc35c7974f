// The HTTP client: URL checks (no peer needed), the header lookup and the
// chunked decoder on their own, then HttpGet against a real peer: the
// request bytes, body lengths, chunked bodies, status handling, redirects
// (relative, scheme-relative, absolute, too many), the response limit, a
// closed port, and over TLS a verified server, a refused downgrade and an
// untrusted certificate with no plaintext retry.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/system/http_client.h"
#include "lib/system/http_peer.h"

namespace kestro::test {
namespace {

struct Fetch {
  bool ok;
  std::string body;
  std::string error;
};

// HttpGet of the URL; the error text starts as "untouched" so that a
// success can show it was left alone.
Fetch Get(const std::string& url, size_t capacity = 256) {
  char error[256] = "untouched";
  size_t length = 12345;
  uint8_t* body = HttpGet(url.c_str(), &length, error, capacity);
  Fetch f{body != nullptr, "", error};
  if (body) f.body.assign(reinterpret_cast<const char*>(body), length);
  std::free(body);
  return f;
}

TEST(HttpUrlTest, BadUrlsFailBeforeAnyConnection) {
  const std::string long_host(512, 'h');
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"ftp://127.0.0.1/x", "invalid URL 'ftp://127.0.0.1/x'"},
      {"127.0.0.1/x", "invalid URL '127.0.0.1/x'"},
      {"http://127.0.0.1:0/", "invalid URL 'http://127.0.0.1:0/'"},
      {"http://127.0.0.1:70000/", "invalid URL 'http://127.0.0.1:70000/'"},
      {"http://127.0.0.1:/", "invalid URL 'http://127.0.0.1:/'"},
      {"http://127.0.0.1:80x/", "invalid URL 'http://127.0.0.1:80x/'"},
      {"http://127.0.0.1:99999999999999999999/", "invalid URL 'http://127.0.0.1:99999999999999999999/'"},
      {"http:///x", "invalid URL 'http:///x'"},
      {"https://:443/x", "invalid URL 'https://:443/x'"},
      {"http://[::1]:8080/", "invalid URL 'http://[::1]:8080/'"},
      {"http://a b/", "invalid URL 'http://a b/'"},
      {"http://h/a\r\nX-Injected: 1", "invalid URL 'http://h/a\r\nX-Injected: 1'"},
      {"http://h/a\x7f", "invalid URL 'http://h/a\x7f'"},
      {"http://" + long_host + "/", "invalid URL 'http://" + long_host + "/'"},
      {"http://h/" + std::string(1535, 'p'), "invalid URL 'http://h/" + std::string(1535, 'p') + "'"},
      {"http://h/" + std::string(2048 - 9, 'p'), "invalid URL"},  // 2048 bytes
  };
  for (const auto& c : cases) {
    const Fetch f = Get(c.url);
    EXPECT_FALSE(f.ok) << c.url;
    EXPECT_EQ(f.error, c.error.substr(0, 255)) << c.url;
  }
  char error[16] = "untouched";
  size_t length = 0;
  EXPECT_EQ(HttpGet(nullptr, &length, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "invalid URL");
  // The message is cut to the capacity given.
  EXPECT_EQ(Get("ftp://x/", 8).error, "invalid");
  // 2047 bytes is the longest URL taken: it gets as far as its checks.
  const std::string longest = "http://h/" + std::string(2047 - 9, 'p');
  ASSERT_EQ(longest.size(), 2047u);
  EXPECT_EQ(Get(longest).error, ("invalid URL '" + longest + "'").substr(0, 255));
}

TEST(HttpHeaderTest, Lookup) {
  const char* block =
      "HTTP/1.1 200 OK\r\nContent-Lengthy: 1\r\ncontent-length: \t 42 \t\r\nContent-Length: 7\r\n"
      "X-Empty:\r\nLocation : /no\r\nLast: end";
  const struct {
    const char* name;
    const char* value;  // null: not found
  } cases[] = {
      {"Content-Length", "42"}, {"CONTENT-LENGTH", "42"}, {"X-Empty", ""},     {"Location", nullptr},
      {"Last", "end"},          {"HTTP/1.1 200 OK", nullptr}, {"Content", nullptr}, {"Missing", nullptr},
  };
  for (const auto& c : cases) {
    char* v = FindHttpHeader(block, c.name);
    if (c.value) {
      ASSERT_NE(v, nullptr) << c.name;
      EXPECT_STREQ(v, c.value) << c.name;
    } else {
      EXPECT_EQ(v, nullptr) << c.name << " gave " << v;
    }
    std::free(v);
  }
  EXPECT_EQ(FindHttpHeader("Host", "Host"), nullptr);
}

TEST(HttpChunkedTest, Decoding) {
  const struct {
    std::string input;
    const char* decoded;  // null: a bad encoding
  } cases[] = {
      {"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
      {"4;ext=1\r\nWiki\r\nA\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n", "Wiki0123456789"},
      {"4\nWiki\n0\n", "Wiki"},
      {"00000000000000004\r\nWiki\r\n0\r\n\r\n", "Wiki"},  // leading zeros keep the value
      {"0\r\n\r\n", ""},
      {"4000000\r\n", nullptr},                          // more than is there
      {"4000001\r\n" + std::string(16, 'x'), nullptr},   // above the chunk limit
      {"10000000000000004\r\nWiki\r\n0\r\n\r\n", nullptr},  // 17 digits would wrap round to 4
      {"4\r\nWiki\r\n5", nullptr},                       // a size line without its line feed
      {"4\r\nWiki\r\n", nullptr},                        // no last chunk
      {"4", nullptr},
      {"", nullptr},
      {"\r\nWiki", nullptr},                             // no digit
      {"6\r\nWiki\r\n\r\n0\r\n\r\n", "Wiki\r\n"},         // the size counts, not the line ends
      {"9\r\nWiki\r\n0\r\n\r\n", nullptr},                // ... and nothing is left for the last chunk
      {"a\r\nWiki\r\n", nullptr},
  };
  for (const auto& c : cases) {
    size_t n = 99;
    uint8_t* out = DecodeChunkedBody(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size(), &n);
    if (c.decoded) {
      ASSERT_NE(out, nullptr) << c.input;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.decoded) << c.input;
    } else {
      EXPECT_EQ(out, nullptr) << c.input;
    }
    std::free(out);
  }
}

// HttpGet against the peer: plain, tls0 (trusted through SSL_CERT_FILE in a
// fresh process) and tls1 (an untrusted self-signed certificate).
class HttpGetTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (PeerSkipReason()) return;
    char name[] = "/tmp/kestro-http-XXXXXX";
    if (!mkdtemp(name)) return;
    dir_ = new std::string(name);
    if (TestCertificateDir().empty()) return;
    peer_ = new HttpPeer;
    if (!peer_->Start(*dir_, TestTlsIdentities())) {
      delete peer_;
      peer_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    if (dir_) {
      EXPECT_EQ(std::system(("rm -rf '" + *dir_ + "'").c_str()), 0);
    }
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (const char* reason = PeerSkipReason()) GTEST_SKIP() << reason;
    ASSERT_NE(peer_, nullptr) << "the peer (python3, openssl) did not start";
    peer_->ClearEvents();
  }
  // The request heads the peer received, in order.
  static std::vector<std::string> Requests(size_t at_least = 0) {
    std::vector<std::string> out;
    for (const auto& e : peer_->AwaitEvents(at_least))
      if (e.kind == "request") out.push_back(e.data);
    return out;
  }
  static std::string Head(const std::string& path, const std::string& host) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: kestro\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  }
  static std::string Here(size_t listener = 0, const char* host = "127.0.0.1") {
    return std::string(host) + ":" + std::to_string(peer_->Port(listener));
  }

  static std::string* dir_;
  static HttpPeer* peer_;
};

std::string* HttpGetTest::dir_ = nullptr;
HttpPeer* HttpGetTest::peer_ = nullptr;

TEST_F(HttpGetTest, SendsItsRequestAndLeavesTheErrorAloneOnSuccess) {
  const Fetch f = Get(peer_->Url("/hello"));
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.body, "hello");
  EXPECT_EQ(f.error, "untouched");
  // No path: "/" on the port given; the Host line carries the port.
  EXPECT_EQ(Get(peer_->Url("")).error, "HTTP status 404 (127.0.0.1/)");
  const auto requests = Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], Head("/hello", Here()));
  EXPECT_EQ(requests[1], Head("/", Here()));
}

TEST_F(HttpGetTest, ResponsesAndTheirFailures) {
  const std::string host = "127.0.0.1";
  const struct {
    std::string path;
    const char* body;  // null: fails with error
    std::string error;
  } cases[] = {
      {"/len/10/12", "xxxxxxxxxx", ""},
      {"/len/12/12", "xxxxxxxxxxxx", ""},
      {"/len/20/12", nullptr, "truncated response: 12 of 20 bytes (127.0.0.1)"},
      {"/chunked/ok", "Wikipedia", ""},
      {"/chunked/ext", "Wikipedia", ""},
      {"/chunked/no-lf", nullptr, "bad chunked encoding (127.0.0.1)"},
      {"/chunked/oversize", nullptr, "bad chunked encoding (127.0.0.1)"},
      {"/chunked/wrap", nullptr, "bad chunked encoding (127.0.0.1)"},
      {"/lf-only", nullptr, "malformed HTTP response (127.0.0.1)"},
      {"/garbage", nullptr, "malformed status line (127.0.0.1)"},
      {"/missing/page", nullptr, "HTTP status 404 (127.0.0.1/missing/page)"},
      {"/noloc", nullptr, "redirect (302) without Location"},
      {"/redirect/5", "hello", ""},
      {"/redirect/6", nullptr, "too many redirects (max 5)"},
      {"/to/relative", "hello", ""},
      {"/to/plain", "hello", ""},
      {"/to/scheme-relative", "hello", ""},
      {"/to/scheme-relative-bad", nullptr, "invalid URL 'http://local host/x'"},
      {"/to/page", nullptr, "unsupported redirect target (status 301)"},
      {"/to/empty", nullptr, "unsupported redirect target (status 301)"},
      {"/to/long", nullptr, "unsupported redirect target (status 301)"},
  };
  for (const auto& c : cases) {
    const Fetch f = Get(peer_->Url(c.path));
    if (c.body) {
      EXPECT_TRUE(f.ok) << c.path << ": " << f.error;
      EXPECT_EQ(f.body, c.body) << c.path;
    } else {
      EXPECT_FALSE(f.ok) << c.path;
      EXPECT_EQ(f.error, c.error) << c.path;
    }
  }
}

TEST_F(HttpGetTest, RedirectsAreFollowedWhereTheyLead) {
  // Five redirects are followed; the sixth is refused before its request.
  ASSERT_TRUE(Get(peer_->Url("/redirect/5")).ok);
  EXPECT_EQ(Requests(6).size(), 6u);
  peer_->ClearEvents();
  EXPECT_FALSE(Get(peer_->Url("/redirect/6")).ok);
  EXPECT_EQ(Requests(6).size(), 6u);
  // A relative Location keeps the scheme, host and explicit port; a
  // scheme-relative one names another authority under the same scheme.
  for (const char* where : {"relative", "scheme-relative"}) {
    peer_->ClearEvents();
    ASSERT_TRUE(Get(peer_->Url(std::string("/to/") + where)).ok) << where;
    const auto requests = Requests(2);
    ASSERT_EQ(requests.size(), 2u) << where;
    const bool other = std::strcmp(where, "scheme-relative") == 0;
    EXPECT_EQ(requests[1], Head("/hello", other ? Here(0, "localhost") : Here())) << where;
  }
}

TEST_F(HttpGetTest, LargeResponsesUpToTheLimit) {
  // Across many buffer doublings every byte arrives in order.
  const size_t n = 3 * 1048576 + 17;
  const Fetch f = Get(peer_->Url("/bytes/" + std::to_string(n)));
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_EQ(f.body.size(), n);
  size_t wrong = 0;
  for (size_t i = 0; i < n; i++) wrong += static_cast<uint8_t>(f.body[i]) != (i & 0xFF);
  EXPECT_EQ(wrong, 0u);
  // Just under 64 MiB in all is held; 64 MiB + 1 of body is refused.
  const size_t head = std::strlen("HTTP/1.1 200 OK\r\n\r\n");
  const Fetch under = Get(peer_->Url("/bytes/" + std::to_string(HTTP_RESPONSE_LIMIT - 1 - head)));
  EXPECT_TRUE(under.ok) << under.error;
  EXPECT_EQ(under.body.size(), HTTP_RESPONSE_LIMIT - 1 - head);
  EXPECT_EQ(Get(peer_->Url("/bytes/" + std::to_string(HTTP_RESPONSE_LIMIT + 1))).error,
            "response larger than 67108864 bytes");
}

TEST_F(HttpGetTest, AClosedPortFailsToConnect) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const int port = ntohs(a.sin_port);
  close(fd);
  EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(port) + "/x").error,
            "tcp connect failed (127.0.0.1:" + std::to_string(port) + ")");
}

// HttpGet over TLS, in a fresh process that trusts the test CA.
class HttpsGetTest : public HttpGetTest {
 protected:
  void SetUp() override {
    if (!InFreshTlsProcess()) GTEST_SKIP() << "runs in a fresh process (HttpsFreshProcess)";
    HttpGetTest::SetUp();
  }
};

TEST_F(HttpsGetTest, AVerifiedServerByNameAndByAddress) {
  const Fetch by_name = Get(peer_->Url("/hello", 1, "localhost"));
  ASSERT_TRUE(by_name.ok) << by_name.error;
  EXPECT_EQ(by_name.body, "hello");
  EXPECT_EQ(by_name.error, "untouched");
  const Fetch by_address = Get(peer_->Url("/hello", 1));
  ASSERT_TRUE(by_address.ok) << by_address.error;
  const auto requests = Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], Head("/hello", Here(1, "localhost")));
  EXPECT_EQ(requests[1], Head("/hello", Here(1)));
  // Bodies come through the TLS reads whole.
  const Fetch big = Get(peer_->Url("/bytes/1048576", 1, "localhost"));
  ASSERT_TRUE(big.ok) << big.error;
  ASSERT_EQ(big.body.size(), 1048576u);
  EXPECT_EQ(static_cast<uint8_t>(big.body[1048575]), 0xFF);
  EXPECT_EQ(Get(peer_->Url("/chunked/ok", 1, "localhost")).body, "Wikipedia");
  EXPECT_EQ(Get(peer_->Url("/len/20/12", 1, "localhost")).error, "truncated response: 12 of 20 bytes (localhost)");
}

TEST_F(HttpsGetTest, RedirectsKeepOrRaiseTheScheme) {
  // A relative Location keeps https, the host and the explicit port; a
  // scheme-relative one stays on https.
  for (const char* where : {"relative", "scheme-relative-tls"}) {
    peer_->ClearEvents();
    const Fetch f = Get(peer_->Url(std::string("/to/") + where, 1, "localhost"));
    ASSERT_TRUE(f.ok) << where << ": " << f.error;
    const auto events = peer_->AwaitEvents(2);
    ASSERT_EQ(events.size(), 2u) << where;
    EXPECT_EQ(events[1].listener, "tls0") << where;
    EXPECT_EQ(events[1].data, Head("/hello", Here(1, "localhost"))) << where;
  }
  // http to https is followed; https to http is refused.
  const Fetch up = Get(peer_->Url("/to/https"));
  EXPECT_TRUE(up.ok) << up.error;
  peer_->ClearEvents();
  EXPECT_EQ(Get(peer_->Url("/to/plain", 1, "localhost")).error, "refusing https->http downgrade redirect (status 301)");
  EXPECT_EQ(Requests(1).size(), 1u);
}

TEST_F(HttpsGetTest, AnUntrustedServerFailsWithNoPlaintextRetry) {
  const Fetch f = Get(peer_->Url("/hello", 2, "localhost"));
  EXPECT_FALSE(f.ok);
  const std::string where = " (" + Here(2, "localhost") + ")";
  EXPECT_EQ(f.error.rfind("TLS handshake failed (OSStatus ", 0), 0u) << f.error;
  EXPECT_EQ(f.error.substr(f.error.size() - where.size()), where) << f.error;
  // One refused handshake, and nothing after it: no request in the clear.
  ASSERT_EQ(peer_->AwaitEvents(1).size(), 1u);
  usleep(200000);
  const auto events = peer_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].listener, "tls1");
  EXPECT_EQ(events[0].kind, "handshake-error");
}

// The TLS tests of this binary, run where the TLS layer's trust store is
// built from the test CA.
TEST(HttpsFreshProcess, RunsTheTlsTests) {
  if (const char* reason = PeerSkipReason()) GTEST_SKIP() << reason;
  if (InFreshTlsProcess()) GTEST_SKIP() << "already in the fresh process";
  std::string output;
  const int status = RunInFreshTlsProcess("HttpsGetTest.*:HttpsImportTest.*", &output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 5 tests."), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

}  // namespace
}  // namespace kestro::test
