/*
 * Gives the calling thread a UTF-8 character locale for the object's lifetime, then restores the
 * previous one, so both ends belong on the same thread.
 */
#include <locale.h>

#include "platform/text_locale.h"

namespace nexadel::platform {

ScopedUtf8Locale::ScopedUtf8Locale() {
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) utf8 = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
  // With neither locale available, the thread keeps the one it had.
  if (utf8 == static_cast<locale_t>(0)) return;
  locale_ = utf8;
  previous_ = ::uselocale(utf8);
}

ScopedUtf8Locale::~ScopedUtf8Locale() {
  if (locale_ == nullptr) return;
  ::uselocale(static_cast<locale_t>(previous_));
  ::freelocale(static_cast<locale_t>(locale_));
}

}  // namespace nexadel::platform
