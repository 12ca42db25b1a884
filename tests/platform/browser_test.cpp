/*
 * Checks which addresses may be handed to the browser: IsBrowserAddress decides, and OpenInBrowser
 * must refuse with an error that names the address. No case here starts a browser, since the one
 * address passed to OpenInBrowser is refused.
 */
#include "platform/browser.h"

#include <gtest/gtest.h>

namespace nexadel::platform {
namespace {

TEST(BrowserTest, OnlyWebAddressesWithoutBlanksQuotesOrControlCharactersAreOpened) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://cuenta.torvanel.example/activar?codigo=ABCD-EFGH", true},
      {"http://127.0.0.1:8027/", true},
      {"HTTPS://EJEMPLO.example/", true},
      {"https://ejemplo.example/a%20b?x=\xc3\xb1", true},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"javascript:alert(1)", false},
      {"ms-settings:", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"https://", false},
      {"", false},
      {"https://ejemplo.example/a b", false},
      {"https://ejemplo.example/\"", false},
      {"https://ejemplo.example/\n", false},
      {"https://ejemplo.example/\x7f", false},
      {" https://ejemplo.example/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsBrowserAddress(c.url), c.accepted);
  }
}

TEST(BrowserTest, ARefusedAddressStartsNothingAndSaysWhich) {
  auto opened = OpenInBrowser("file:///etc/passwd");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "no se abre en el navegador la dirección file:///etc/passwd");
}

}  // namespace
}  // namespace nexadel::platform
