/*
 * Scoped UTF-8 locale for Windows: construction and destruction run no code of their own.
 */
#include "platform/text_locale.h"

namespace nexadel::platform {

ScopedUtf8Locale::ScopedUtf8Locale() = default;
ScopedUtf8Locale::~ScopedUtf8Locale() = default;

}  // namespace nexadel::platform
