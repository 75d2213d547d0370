// A socket BIO that sends with MSG_NOSIGNAL, so writing to a peer that has
// gone away fails with EPIPE instead of raising SIGPIPE, whatever the host
// application's signal disposition (a library must not change it). Reads use
// recv. The BIO never closes the socket: its owner does.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace Tls {

// A new BIO over the connected socket, or null.
BIO* newNoSignalSocketBio(int socket);
// The session reads and writes the socket through one such BIO; false when it
// cannot be made (the session is unchanged then).
bool attachNoSignalSocket(SSL* session, int socket);

}  // namespace Tls
