// Test helper: the loopback HTTP(S) server of testdata/fetch_server.py, started by a test and stopped (with
// its process reaped) when the helper goes out of scope. The server also exits by itself after its
// lifetime, so a crashed test leaves nothing running.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lightbox::testing {

class FetchTestServer {
 public:
  struct Options {
    std::string Root;  // the folder served under /files/
    bool Https = false;
    int LifetimeSeconds = 60;
  };

  explicit FetchTestServer(const Options& o) : https_(o.Https) {
    const std::string script = std::string(LB_SOURCE_DIR) + "/src/platform/testdata/fetch_server.py";
    std::vector<std::string> args = {"python3", script,       "--root",
                                     o.Root,    "--lifetime", std::to_string(o.LifetimeSeconds)};
    if (o.Https) {
      MakeCertificate(o.Root);
      args.insert(args.end(), {"--cert", cert_, "--key", key_});
    }
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("python3", argv.data());
      _exit(127);
    }
    close(out[1]);
    port_ = ReadPort(out[0]);
    close(out[0]);
    if (port_ <= 0) throw std::runtime_error("the test server did not start");
  }
  ~FetchTestServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  FetchTestServer(const FetchTestServer&) = delete;
  FetchTestServer& operator=(const FetchTestServer&) = delete;

  std::string Url(const std::string& path) const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The certificate the server presents (HTTPS only): the one a client must trust.
  const std::string& Certificate() const { return cert_; }

 private:
  static int ReadPort(int fd) {
    std::string line;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
      if (poll(&p, 1, 15000) <= 0 || read(fd, &c, 1) != 1) return -1;
      line.push_back(c);
    }
    return line.rfind("PORT ", 0) == 0 ? std::atoi(line.c_str() + 5) : -1;
  }
  void MakeCertificate(const std::string& folder) {
    cert_ = folder + "/server.pem";
    key_ = folder + "/server.key";
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key_ + "' -out '" + cert_ + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  }

  bool https_;
  pid_t pid_ = -1;
  int port_ = -1;
  std::string cert_, key_;
};

}  // namespace lightbox::testing
