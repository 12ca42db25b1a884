/*
 * Provides the client with a table of libcurl function pointers, filled on first use and shared by
 * the whole process. With NEXADEL_CURL_LIBRARY defined, the pointers are looked up by name in a
 * library opened at run time; otherwise they are the addresses of the linked functions. Either way
 * libcurl's global initialisation runs before a pointer to the table is handed out.
 */
#include "httpclient/curl_library.h"

#ifdef NEXADEL_CURL_LIBRARY
#include "platform/shared_library.h"
#endif

namespace nexadel::httpclient {
namespace {

#ifdef NEXADEL_CURL_LIBRARY

// Function is deduced from the field passed in, so the cast takes the type of the field it fills.
template <typename Function>
bool Resolve(const platform::SharedLibrary& library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(library.Find(name));
  return function != nullptr;
}

Result<CurlLibrary> Load() {
  Result<platform::SharedLibrary> library = platform::SharedLibrary::Open(NEXADEL_CURL_LIBRARY);
  if (!library) return std::unexpected(library.error());
  CurlLibrary curl{};
  // The chain stops at the first symbol not found; a partly filled table is never returned.
  const bool complete = Resolve(*library, "curl_global_init", curl.global_init) &&
                        Resolve(*library, "curl_easy_init", curl.easy_init) &&
                        Resolve(*library, "curl_easy_setopt", curl.easy_setopt) &&
                        Resolve(*library, "curl_easy_perform", curl.easy_perform) &&
                        Resolve(*library, "curl_easy_getinfo", curl.easy_getinfo) &&
                        Resolve(*library, "curl_easy_cleanup", curl.easy_cleanup) &&
                        Resolve(*library, "curl_easy_strerror", curl.easy_strerror) &&
                        Resolve(*library, "curl_slist_append", curl.slist_append) &&
                        Resolve(*library, "curl_slist_free_all", curl.slist_free_all);
  if (!complete)
    return Fail(ErrorKind::kUnavailable, std::string("la biblioteca ") + NEXADEL_CURL_LIBRARY + " está incompleta");
  return curl;
}

#else

// The initialisers are positional: their order must match the fields of CurlLibrary.
Result<CurlLibrary> Load() {
  // The type-checking macros of curl.h stand for these names when called; taken
  // by address they are the functions themselves.
  return CurlLibrary{&curl_global_init,   &curl_easy_init,    &curl_easy_setopt,
                     &curl_easy_perform,  &curl_easy_getinfo, &curl_easy_cleanup,
                     &curl_easy_strerror, &curl_slist_append, &curl_slist_free_all};
}

#endif

Result<CurlLibrary> LoadAndInitialise() {
  Result<CurlLibrary> curl = Load();
  if (!curl) return curl;
  if (curl->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return Fail(ErrorKind::kUnavailable, "no se pudo iniciar libcurl");
  }
  return curl;
}

}  // namespace

// The pointer refers to the static below, so callers must not free it. A failed load is kept too:
// later calls return the same error without a retry.
Result<const CurlLibrary*> Curl() {
  // A function-local static: initialised once, thread-safely, on the first request.
  static const Result<CurlLibrary> library = LoadAndInitialise();
  if (!library) return std::unexpected(library.error());
  return &*library;
}

}  // namespace nexadel::httpclient
