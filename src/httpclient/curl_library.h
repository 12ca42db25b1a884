#pragma once

#include <curl/curl.h>

#include "common/error.h"

namespace nexadel::httpclient {

// The libcurl functions the client calls. On Linux libcurl is loaded on the first
// request rather than at start: it brings some twenty libraries with it (GnuTLS,
// Kerberos, LDAP, SSH, ...) whose loading would triple the start-up of the stdio
// mode, which never sends a request before its first answer. Elsewhere libcurl is
// linked in and these are its own functions.
struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// libcurl, loaded and initialised once per process; a failure is remembered.
Result<const CurlLibrary*> Curl();

}  // namespace nexadel::httpclient
