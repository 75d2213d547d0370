// An HTTP/1.1 server on 127.0.0.1 for fetcher tests, plain or TLS, on a port
// of the system's choosing. It serves one connection at a time, records each
// request and answers with the configured pieces, or misbehaves as asked.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TestHttpServer {
 public:
  enum Behaviour_t {
    answer,       // read the request, send the pieces, close
    stall,        // read the request, then send nothing until stopped
    neverAccept,  // listen but never accept
  };

  struct Options_t {
    Behaviour_t behaviour = answer;
    // Sent in order, each written on its own.
    std::vector<std::string> pieces;
    // A request whose target (the request line's second word) is a key here
    // gets that answer instead of pieces.
    std::map<std::string, std::string> answersByTarget;
    // 0: a port of the system's choosing.
    int port = 0;
    // TLS when not empty (PEM texts).
    std::string certificatePem;
    std::string keyPem;
    // Further certificates the server sends after its own.
    std::vector<std::string> chainPems;
    // Asks the client for a certificate issued by this authority (PEM).
    std::string clientCaPem;
  };

  explicit TestHttpServer(Options_t options);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return m_port; }
  std::vector<std::string> requests();
  // The subject line of the client certificate of the last TLS session, or
  // empty.
  std::string clientSubject();
  // Waits until `count` requests have been recorded; false after 5 s.
  bool waitForRequests(size_t count);

 private:
  void serve();
  void handle(int client);
  std::string readRequest(int client, SSL* session);

  Options_t m_options;
  int m_listener = -1;
  int m_wake = -1;
  int m_port = 0;
  SSL_CTX* m_context = nullptr;
  std::atomic<bool> m_running{true};
  std::thread m_thread;
  std::mutex m_lock;
  std::condition_variable m_recorded;
  std::vector<std::string> m_requests;
  std::string m_clientSubject;
};
