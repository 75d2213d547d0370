// In-place splitting of a URL into its parts.
#pragma once

struct yuarel {
  char* scheme;
  char* username;
  char* password;
  char* host;
  int port;  // 0 when the URL names none
  char* path;  // without its leading "/"
  char* query;
  char* fragment;
};

// Splits `text` in place (writing NUL bytes into it); every part points into
// it. 0 on success, -1 on failure.
int yuarel_parse(struct yuarel* url, char* text);
