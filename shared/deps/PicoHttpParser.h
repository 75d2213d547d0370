// picohttpparser as embedded in libh2o-evloop, which exports its functions
// with their documented signatures but installs no header of its own for them.
#pragma once

#include <sys/types.h>

#include <cstddef>

extern "C" {
struct phr_header {
  const char* name;
  size_t name_len;
  const char* value;
  size_t value_len;
};

// Each returns the number of bytes consumed, -1 on a parse error or -2 when
// the text is incomplete.
int phr_parse_request(const char* buf, size_t len, const char** method, size_t* method_len, const char** path,
                      size_t* path_len, int* minor_version, struct phr_header* headers, size_t* num_headers,
                      size_t last_len);
int phr_parse_response(const char* buf, size_t len, int* minor_version, int* status, const char** msg,
                       size_t* msg_len, struct phr_header* headers, size_t* num_headers, size_t last_len);
int phr_parse_headers(const char* buf, size_t len, struct phr_header* headers, size_t* num_headers, size_t last_len);
}
