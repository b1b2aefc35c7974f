// The HTTP tests' peer: http_peer.py started on free loopback ports (plain,
// and TLS with the identities given), its log of request heads and
// handshake failures, and the certificates it serves, made with the
// openssl command: a test CA with a server certificate for localhost and
// 127.0.0.1, and a self-signed certificate for the same names that no one
// trusts.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestro::test {

// Why the peer cannot run here, or null: under qemu-user a child process
// never runs.
inline const char* PeerSkipReason() {
  return std::getenv("KESTRO_UNDER_EMULATOR") ? "child processes do not run under qemu-user" : nullptr;
}

// Makes dir/ca.pem, dir/server.{pem,key} (signed by the CA) and
// dir/rogue.{pem,key} (self-signed); false when openssl fails.
inline bool MakeTestCertificates(const std::string& dir) {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string names = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  const std::string command =
      "cd '" + dir + "' && printf '%s\\n' '" + names + "' > san.cnf" +
      " && openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kestro Test CA'" +
      " && openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=localhost" +
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
      " -extfile san.cnf" +
      " && openssl req -x509 " + ec + " -keyout rogue.key -out rogue.pem -days 2 -subj /CN=localhost -addext '" +
      names + "'";
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// The TLS layer builds its trust store once per process, from SSL_CERT_FILE
// as it is then, so tests that trust a CA of their own run in a fresh
// process of the test binary with this variable set; elsewhere they skip.
inline constexpr char kFreshTlsProcess[] = "KESTRO_FRESH_TLS_PROCESS";
inline bool InFreshTlsProcess() { return std::getenv(kFreshTlsProcess) != nullptr; }

// Runs the tests the gtest filter names in a fresh process of this binary;
// its wait status, with what it printed in *output.
inline int RunInFreshTlsProcess(const std::string& filter, std::string* output) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  const std::string command = std::string(kFreshTlsProcess) + "=1 '" + self + "' --gtest_filter='" + filter + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, p)) > 0;) output->append(chunk, got);
  return pclose(p);
}

// The folder of the test certificates, made once per process (as the trust
// store is built once) and removed at exit; empty when openssl failed. In
// the fresh process SSL_CERT_FILE names its CA.
inline const std::string& TestCertificateDir() {
  static struct Folder {
    std::string path;
    Folder() {
      char name[] = "/tmp/kestro-certs-XXXXXX";
      if (!mkdtemp(name)) return;
      path = name;
      if (!MakeTestCertificates(path)) {
        Remove();
        path.clear();
      } else if (InFreshTlsProcess()) {
        setenv("SSL_CERT_FILE", (path + "/ca.pem").c_str(), 1);
      }
    }
    ~Folder() { Remove(); }
    void Remove() const {
      if (!path.empty() && std::system(("rm -rf '" + path + "'").c_str()) != 0) std::perror(path.c_str());
    }
  } folder;
  return folder.path;
}

// The peer's TLS identities: the trusted server, then the rogue one.
inline std::vector<std::pair<std::string, std::string>> TestTlsIdentities() {
  const std::string& d = TestCertificateDir();
  return {{d + "/server.pem", d + "/server.key"}, {d + "/rogue.pem", d + "/rogue.key"}};
}

class HttpPeer {
 public:
  // One logged event: the listener ("plain", "tls0", ...), the kind
  // ("request" or "handshake-error") and its bytes.
  struct Event {
    std::string listener;
    std::string kind;
    std::string data;
  };

  // Starts the peer serving dir's files under /files/, with one TLS
  // listener per identity (certificate and key paths); false on failure.
  bool Start(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& tls = {}) {
    log_ = dir + "/peer.log";
    std::string command = "exec python3 " KESTRO_SOURCE_DIR "/tests/unit/lib/system/http_peer.py --log '" + log_ +
                          "' --root '" + dir + "'";
    for (const auto& [cert, key] : tls) command += " --tls '" + cert + "' '" + key + "'";
    pipe_ = popen(command.c_str(), "r");
    if (!pipe_) return false;
    char line[256];
    if (!std::fgets(line, sizeof line, pipe_)) return false;
    std::istringstream words(line);
    words >> pid_;
    for (int port; words >> port;) ports_.push_back(port);
    return pid_ > 0 && ports_.size() == 1 + tls.size();
  }
  void Stop() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (pipe_) pclose(pipe_);
    pipe_ = nullptr;
    pid_ = 0;
    ports_.clear();
  }
  ~HttpPeer() { Stop(); }

  int Port(size_t listener = 0) const { return listener < ports_.size() ? ports_[listener] : 0; }
  // "http://127.0.0.1:PORT" + path (or https:// and a TLS listener's port).
  std::string Url(const std::string& path, size_t listener = 0, const char* host = "127.0.0.1") const {
    return std::string(listener ? "https://" : "http://") + host + ":" + std::to_string(Port(listener)) + path;
  }

  // The events logged so far.
  std::vector<Event> Events() const {
    std::vector<Event> out;
    std::ifstream in(log_);
    for (std::string listener, kind, hex; in >> listener >> kind >> hex;) {
      std::string bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      out.push_back({listener, kind, bytes});
    }
    return out;
  }
  // The events once there are at least n of them (waiting up to 5 s).
  std::vector<Event> AwaitEvents(size_t n) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<Event> events = Events();
    while (events.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      events = Events();
    }
    return events;
  }
  void ClearEvents() const { std::ofstream(log_, std::ios::trunc); }

 private:
  FILE* pipe_ = nullptr;
  pid_t pid_ = 0;
  std::vector<int> ports_;
  std::string log_;
};

}  // namespace kestro::test
