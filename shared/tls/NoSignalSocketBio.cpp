/*
 * Gives OpenSSL a BIO that moves bytes over a socket with send and recv, passing MSG_NOSIGNAL to
 * both. makeMethod gathers the callbacks into a method table, noSignalMethod builds that table on
 * first use, and newNoSignalSocketBio ties a descriptor to a BIO made from it. The descriptor is
 * kept in the BIO's data pointer, where socketOf reads it back. The retry flags set by the
 * callbacks tell the session whether a failed call may be repeated.
 */
#include "shared/tls/NoSignalSocketBio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace Tls {

namespace {

int socketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

bool isRetryable(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EINPROGRESS;
}

int bioWrite(BIO* bio, const char* data, int length) {
  // The flags of an earlier call must go first, or a hard error now would still look like a retry.
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(socketOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (sent < 0 && isRetryable(errno)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(sent);
}

int bioRead(BIO* bio, char* data, int length) {
  if (data == nullptr) {
    return 0;
  }
  BIO_clear_retry_flags(bio);
  const ssize_t received = ::recv(socketOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  // Zero is the peer's orderly close; the flag keeps it for a later BIO_CTRL_EOF.
  if (received == 0) {
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  } else if (received < 0 && isRetryable(errno)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(received);
}

int bioPuts(BIO* bio, const char* text) {
  int length = 0;
  while (text[length] != '\0') {
    ++length;
  }
  return bioWrite(bio, text, length);
}

long bioCtrl(BIO* bio, int command, long, void* pointer) {
  switch (command) {
    case BIO_C_GET_FD:
      if (pointer != nullptr) {
        *static_cast<int*>(pointer) = socketOf(bio);
      }
      return socketOf(bio);
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    // Nothing is buffered here, so a flush has nothing to do; the default 0 would report it to the
    // session as failed.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_GET_CLOSE:
      return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
      return 1;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  // A null data pointer would read back as descriptor 0, which is a valid one, hence -1. Init
  // stays 0 until newNoSignalSocketBio has stored the socket.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(-1)));
  BIO_set_init(bio, 0);
  return 1;
}

int bioDestroy(BIO* bio) { return bio != nullptr ? 1 : 0; }

BIO_METHOD* makeMethod() {
  BIO_METHOD* method =
      BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "halvex no-signal socket");
  if (method == nullptr) {
    return nullptr;
  }
  BIO_meth_set_write(method, bioWrite);
  BIO_meth_set_read(method, bioRead);
  BIO_meth_set_puts(method, bioPuts);
  BIO_meth_set_ctrl(method, bioCtrl);
  BIO_meth_set_create(method, bioCreate);
  BIO_meth_set_destroy(method, bioDestroy);
  return method;
}

// Made once for the process and shared by the sessions of every link; freed
// when the library is unloaded, when no session is left.
class MethodHolder {
 public:
  MethodHolder() : method(makeMethod()) {}
  ~MethodHolder() { BIO_meth_free(method); }
  MethodHolder(const MethodHolder&) = delete;
  MethodHolder& operator=(const MethodHolder&) = delete;

  BIO_METHOD* const method;
};

BIO_METHOD* noSignalMethod() {
  // A failed creation is kept too: the method then stays null for the life of the process.
  static MethodHolder holder;
  return holder.method;
}

}  // namespace

BIO* newNoSignalSocketBio(int socket) {
  BIO_METHOD* method = noSignalMethod();
  if (method == nullptr || socket < 0) {
    return nullptr;
  }
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
  BIO_set_init(bio, 1);
  return bio;
}

bool attachNoSignalSocket(SSL* session, int socket) {
  BIO* bio = newNoSignalSocketBio(socket);
  if (bio == nullptr) {
    return false;
  }
  // One BIO for both directions: the session takes over its one reference.
  SSL_set_bio(session, bio, bio);
  return true;
}

}  // namespace Tls
