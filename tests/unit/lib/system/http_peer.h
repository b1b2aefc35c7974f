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
