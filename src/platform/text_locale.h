#pragma once

namespace nexadel::platform {

// While alive, the calling thread converts multibyte text as UTF-8, whatever the
// process locale ("C" by default). Archive readers convert entry names through the
// thread's locale, and in "C" every name with a non-ASCII character is lost.
// Other threads are not affected. On Windows names come as UTF-16 and this does nothing.
class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale();
  ~ScopedUtf8Locale();
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

 private:
  void* locale_ = nullptr;    // the UTF-8 locale made for this scope, if any
  void* previous_ = nullptr;  // the thread's locale before
};

}  // namespace nexadel::platform
