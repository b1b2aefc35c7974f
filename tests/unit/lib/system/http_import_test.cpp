// Remote module imports through the HTTP client, against a real peer that
// serves package files: the permissions (nothing reaches the peer when an
// import is refused), a plain http import under the insecure permission
// (loaded once, then a cache hit), the download failures the loader reports
// (404, a body too small for a module, a version the request refuses, a
// wrong pin), a module that imports its own address, and https: verified
// with the remote permission, an untrusted certificate's reason reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/module_fixture.h"
#include "lib/system/http_peer.h"

namespace kestro::test {
namespace {

class HttpImportTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    if (HasFatalFailure()) return;
    if (const char* reason = PeerSkipReason()) GTEST_SKIP() << reason;
    if (tls_ && !InFreshTlsProcess()) GTEST_SKIP() << "runs in a fresh process (HttpsFreshProcess)";
    ASSERT_FALSE(TestCertificateDir().empty()) << "openssl could not make the test certificates";
    ASSERT_TRUE(peer_.Start(dir_, TestTlsIdentities()));
  }
  void TearDown() override {
    peer_.Stop();
    ModuleTest::TearDown();
  }
  // A package compiled from source, written where the peer serves it; its
  // size.
  size_t Serve(const std::string& name, const char* source, uint32_t version = 0x01020300) {
    const std::vector<uint8_t> image = ModuleImage(name, source, version);
    WritePackageFile(dir_, name + ".ksc", image);
    return image.size();
  }
  size_t RequestCount() const {
    size_t n = 0;
    for (const auto& e : peer_.Events()) n += e.kind == "request";
    return n;
  }

  bool tls_ = false;  // trusts the test CA: only in the fresh process
  HttpPeer peer_;
};

const char kCounter[] = "fn Start() { return 41 + 1; }\nglobal count = Start();\nexport { count };\nfn Main() { return 0; }\n";

TEST_F(HttpImportTest, RefusedImportsNeverReachThePeer) {
  Serve("counter", kCounter);
  const std::string http = peer_.Url("/files/counter.ksc");
  const std::string https = peer_.Url("/files/counter.ksc", 1, "localhost");
  Start(PERM_LOCAL_IMPORT);
  EXPECT_TRUE(IsNil(Import(https)));
  EXPECT_TRUE(IsNil(Import(http)));
  EXPECT_EQ(CountLines("Remote module import '" + https + "' is not permitted"), 1) << AllLines();
  EXPECT_EQ(CountLines("Remote module import '" + http + "' is not permitted"), 1) << AllLines();
  // The remote permission alone does not cover plain http.
  Start(PERM_REMOTE_IMPORT);
  EXPECT_TRUE(IsNil(Import(http)));
  EXPECT_EQ(CountLines("Refusing insecure http:// module import '" + http + "' (use https:// or --unsafe)"), 1)
      << AllLines();
  EXPECT_EQ(RequestCount(), 0u);
}

TEST_F(HttpImportTest, PlainHttpUnderTheInsecurePermission) {
  const size_t size = Serve("counter", kCounter);
  Serve("pinned", "global v = 9;\nexport { v };\nfn Main() { return 0; }\n");
  Start(PERM_REMOTE_IMPORT | PERM_INSECURE_IMPORT);
  const std::string url = peer_.Url("/files/counter.ksc");
  const Value m = Import(url);
  ASSERT_TRUE(IsModule(m)) << AllLines();
  EXPECT_EQ(ExportInt(m, "count"), 42);
  EXPECT_EQ(CountLines("HTTP import: " + url), 1) << AllLines();
  EXPECT_EQ(CountLines("Loaded HTTP module 'counter' v1.2.3.0 (" + std::to_string(size) + " bytes)"), 1) << AllLines();
  EXPECT_EQ(Import(url, ">=1.0 <2"), m);
  EXPECT_EQ(CountLines("Module cache hit 'counter'"), 1) << AllLines();
  EXPECT_EQ(RequestCount(), 1u);

  const struct {
    std::string path;
    const char* request;
    const char* pin;
    std::string logged;
  } failures[] = {
      {"/files/absent.ksc", "1", nullptr,
       "Failed to download module '" + peer_.Url("/files/absent.ksc") + "': HTTP status 404 (127.0.0.1/files/absent.ksc)"},
      {"/hello", "1", nullptr,
       "Failed to download module '" + peer_.Url("/hello") + "': response too small to be a module (5 bytes)"},
      {"/files/counter.ksc", "2", nullptr, "HTTP module 'counter': version 1.2.3.0 does not satisfy '2.0.0.0'"},
      {"/files/pinned.ksc", "1", "sha256:00", "Library hash mismatch for 'pinned'"},
  };
  for (const auto& f : failures) {
    lines_.clear();
    EXPECT_TRUE(IsNil(Import(peer_.Url(f.path), f.request, f.pin))) << f.path;
    EXPECT_EQ(CountLines(f.logged), 1) << f.path << "\n" << AllLines();
  }
  // The module the wrong pin refused was not cached.
  const Value pinned = Import(peer_.Url("/files/pinned.ksc"), "1");
  ASSERT_TRUE(IsModule(pinned)) << AllLines();
  EXPECT_EQ(ExportInt(pinned, "v"), 9);
}

TEST_F(HttpImportTest, AModuleImportingItsOwnAddressIsRefusedWhereTheCycleCloses) {
  const std::string url = peer_.Url("/files/selfie.ksc");
  const std::string source = "global again = VM.Import(\"" + url + "\", \"1\");\nglobal v = 5;\nexport { v };\n"
                             "fn Main() { return 0; }\n";
  Serve("selfie", source.c_str());
  Start(PERM_REMOTE_IMPORT | PERM_INSECURE_IMPORT);
  const Value m = Import(url, "1");
  ASSERT_TRUE(IsModule(m)) << AllLines();
  EXPECT_EQ(ExportInt(m, "v"), 5);
  EXPECT_EQ(CountLines("Circular import of module '" + url + "'"), 1) << AllLines();
  EXPECT_EQ(RequestCount(), 1u);
}

// Over TLS, in a fresh process that trusts the test CA (see
// HttpsFreshProcess in http_client_test.cpp).
class HttpsImportTest : public HttpImportTest {
 protected:
  HttpsImportTest() { tls_ = true; }
};

TEST_F(HttpsImportTest, AVerifiedServerUnderTheRemotePermission) {
  Serve("counter", kCounter);
  Start(PERM_REMOTE_IMPORT);
  const Value m = Import(peer_.Url("/files/counter.ksc", 1, "localhost"));
  ASSERT_TRUE(IsModule(m)) << AllLines();
  EXPECT_EQ(ExportInt(m, "count"), 42);
  EXPECT_EQ(CountLines("Loaded HTTP module 'counter' v1.2.3.0"), 1) << AllLines();
}

TEST_F(HttpsImportTest, AnUntrustedCertificateIsTheReasonGiven) {
  Serve("counter", kCounter);
  Start(PERM_REMOTE_IMPORT);
  const std::string url = peer_.Url("/files/counter.ksc", 2, "localhost");
  EXPECT_TRUE(IsNil(Import(url)));
  EXPECT_EQ(CountLines("Failed to download module '" + url + "': TLS handshake failed (OSStatus "), 1) << AllLines();
  EXPECT_EQ(CountLines("(localhost:" + std::to_string(peer_.Port(2)) + ")"), 1) << AllLines();
  EXPECT_EQ(RequestCount(), 0u);
}

}  // namespace
}  // namespace kestro::test
