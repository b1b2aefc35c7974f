// Loading OpenSSL on first use: the loader's failures (a library missing,
// a file that is no library, a library without the functions) leave the
// table untouched and say why in one line; a real load fills every entry;
// and a runtime whose OpenSSL cannot load answers every TLS entry and an
// https import with that reason instead of crashing (the host run with a
// broken libcrypto.so.3 first on its library path).
#include "platform/openssl_api.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace kestro::test {
namespace {

constexpr char kPrefix[] = "TLS is not available: ";

TEST(OpenSslApiTest, FailedLoadsSayWhyAndLeaveTheTableAlone) {
  struct Case {
    const char* ssl;
    const char* crypto;
    const char* reason;  // a part of the text after the prefix
  } const cases[] = {
      {"libssl.so.3", "libkestro-no-such-crypto.so.3", "libkestro-no-such-crypto.so.3"},
      {"libkestro-no-such-ssl.so.3", "libcrypto.so.3", "libkestro-no-such-ssl.so.3"},
      // libcrypto in both places: the first libssl function is missing.
      {"libcrypto.so.3", "libcrypto.so.3", "TLS_client_method"},
  };
  for (const Case& c : cases) {
    OpenSslApi api;
    std::memset(&api, 0xA5, sizeof api);
    OpenSslApi before = api;
    char error[512] = "";
    EXPECT_FALSE(LoadOpenSslApi(c.ssl, c.crypto, &api, error, sizeof error)) << c.ssl << " " << c.crypto;
    const std::string text = error;
    EXPECT_EQ(text.rfind(kPrefix, 0), 0u) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(std::memcmp(&api, &before, sizeof api), 0) << "a failed load wrote the table: " << text;
  }
}

TEST(OpenSslApiTest, LoadResolvesEveryFunction) {
  ASSERT_TRUE(LoadOpenSsl()) << OpenSslError();
  EXPECT_STREQ(OpenSslError(), "");
#define KESTRO_EXPECT_RESOLVED(name) EXPECT_NE(reinterpret_cast<void*>(g_openssl.name), nullptr) << #name;
  KESTRO_OPENSSL_SSL_FUNCTIONS(KESTRO_EXPECT_RESOLVED)
  KESTRO_OPENSSL_CRYPTO_FUNCTIONS(KESTRO_EXPECT_RESOLVED)
#undef KESTRO_EXPECT_RESOLVED
  // The table works: a context made and freed through it.
  SSL_CTX* ctx = g_openssl.SSL_CTX_new(g_openssl.TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(g_openssl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr), 1);
  g_openssl.SSL_CTX_free(ctx);
  EXPECT_TRUE(LoadOpenSsl());
}

TEST(OpenSslApiTest, WithoutOpenSslEveryTlsEntryFailsCleanly) {
  if (std::getenv("KESTRO_UNDER_EMULATOR")) GTEST_SKIP() << "runs the host as a child process, which qemu-user cannot";
  char dir[] = "/tmp/kestro-openssl-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string at = dir;
  std::ofstream(at + "/libcrypto.so.3") << "not a library\n";
  // Port 9 on loopback: nothing is ever reached, the load fails first.
  std::ofstream(at + "/tls.ks") << "fn Main() {\n"
                                   "    Console.WriteLine(Stream.ConnectTls(\"127.0.0.1\", 9));\n"
                                   "    Console.WriteLine(Stream.TlsLastError());\n"
                                   "    Console.WriteLine(await Stream.ConnectTlsAsync(\"127.0.0.1\", 9));\n"
                                   "    Console.WriteLine(Stream.TlsLastError());\n"
                                   "    Console.WriteLine(Stream.TlsServerAvailable());\n"
                                   "    return 0;\n"
                                   "}\n";
  std::ofstream(at + "/import.ks") << "import { x } from library(\"https://127.0.0.1:9/m.ksc\", \"1.0\");\n"
                                      "fn Main() {\n    return 0;\n}\n";
  const auto run = [&](const std::string& arguments) {
    const std::string command =
        "LD_LIBRARY_PATH='" + at + "' '" KESTRO_HOST_BINARY "' --no-color " + arguments + " 2>&1";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
      pclose(p);
    }
    return out;
  };
  const std::string reason = std::string(kPrefix) + at + "/libcrypto.so.3: file too short";
  EXPECT_EQ(run("'" + at + "/tls.ks'"), "nil\n" + reason + "\nnil\n" + reason + "\nfalse\n");
  const std::string imported = run("--unsafe '" + at + "/import.ks'");
  EXPECT_NE(imported.find("Failed to download module 'https://127.0.0.1:9/m.ksc': " + reason + " (127.0.0.1:9)"),
            std::string::npos)
      << imported;
  EXPECT_EQ(std::system(("rm -rf '" + at + "'").c_str()), 0);
}

}  // namespace
}  // namespace kestro::test
