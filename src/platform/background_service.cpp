/*
 * Builds the texts that define the background service on each platform, and the encodings they
 * need. The functions only return strings; writing and registering them is the caller's task.
 * TaskDefinition returns UTF-8 text whose header announces UTF-16, so it must go through
 * EncodeUtf16Le before it is stored. Both definitions run the executable with "serve" in the data
 * folder, and each escapes paths by the rules of its own format.
 */
#include "platform/background_service.h"

#include <cstdint>

#include "common/files.h"

namespace nexadel::platform {

// Each input character is looked at once, so the "&" of a replacement is not escaped again: "a<b"
// gives "a&lt;b". As quotes stay, the result suits element content, not attribute values.
std::string XmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '&') {
      escaped += "&amp;";
    } else if (c == '<') {
      escaped += "&lt;";
    } else if (c == '>') {
      escaped += "&gt;";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Boot and log-on can both fire; IgnoreNew drops the second start while an instance is running.
// PT0S turns off the execution time limit, which would otherwise end a long-running server, and a
// failed run is retried every minute (PT1M) up to 999 times.
std::string TaskDefinition(const std::filesystem::path& executable, const std::filesystem::path& data_directory) {
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <RegistrationInfo>\n"
         "    <Description>Nexadel</Description>\n"
         "  </RegistrationInfo>\n"
         "  <Triggers>\n"
         "    <BootTrigger>\n"
         "      <Enabled>true</Enabled>\n"
         "      <Delay>PT30S</Delay>\n"
         "    </BootTrigger>\n"
         "    <LogonTrigger>\n"
         "      <Enabled>true</Enabled>\n"
         "    </LogonTrigger>\n"
         "  </Triggers>\n"
         "  <Principals>\n"
         "    <Principal id=\"Author\">\n"
         "      <LogonType>InteractiveToken</LogonType>\n"
         "      <RunLevel>LeastPrivilege</RunLevel>\n"
         "    </Principal>\n"
         "  </Principals>\n"
         "  <Settings>\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         "    <AllowHardTerminate>true</AllowHardTerminate>\n"
         "    <StartWhenAvailable>true</StartWhenAvailable>\n"
         "    <Enabled>true</Enabled>\n"
         "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
         "    <RestartOnFailure>\n"
         "      <Interval>PT1M</Interval>\n"
         "      <Count>999</Count>\n"
         "    </RestartOnFailure>\n"
         "  </Settings>\n"
         "  <Actions Context=\"Author\">\n"
         "    <Exec>\n"
         "      <Command>" +
         XmlEscape(PathText(executable)) +
         "</Command>\n"
         "      <Arguments>serve</Arguments>\n"
         "      <WorkingDirectory>" +
         XmlEscape(PathText(data_directory)) +
         "</WorkingDirectory>\n"
         "    </Exec>\n"
         "  </Actions>\n"
         "</Task>\n";
}

namespace {

// The next code point of UTF-8 text from `i` on, moving `i` past it; U+FFFD for
// a byte that does not start a valid sequence (which is then skipped alone).
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
  // Needs i < text.size(). `i` stays on the lead byte until the sequence has passed every check,
  // so each failure skips just one byte.
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t point = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    // The mask keeps the payload bits of the lead byte, and the loop below adds six per
    // continuation byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // Checked for the whole sequence at once, so the loop below can read its bytes without further
  // bounds tests.
  if (i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    point = (point << 6) | (byte(i + k) & 0x3F);
  }
  // No two-byte case is needed: lead bytes below 0xC2 were already refused.
  const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
  // A surrogate let through here would be written as a lone half of a UTF-16 pair.
  if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return point;
}

// Low byte first by arithmetic, so the output does not depend on the byte order of the machine.
void AppendUnit(std::string& out, std::uint16_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

}  // namespace

std::string EncodeUtf16Le(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  // An upper bound: no UTF-8 byte produces more than two output bytes, and ASCII produces exactly
  // two.
  out.reserve(2 + utf8.size() * 2);
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t point = NextCodePoint(utf8, i);
    if (point >= 0x10000) {
      // Splits the 20-bit offset into two halves of 10 bits: U+1F600 has offset 0xF600 and becomes
      // D83D DE00.
      const char32_t offset = point - 0x10000;
      AppendUnit(out, static_cast<std::uint16_t>(0xD800 + (offset >> 10)));
      AppendUnit(out, static_cast<std::uint16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      AppendUnit(out, static_cast<std::uint16_t>(point));
    }
  }
  return out;
}

std::string SystemdUserUnit(const std::filesystem::path& executable, const std::filesystem::path& data_directory) {
  // systemd reads the command line with its own quoting: the path goes in double
  // quotes with backslashes, quotes and percent signs escaped.
  const auto quoted = [](const std::filesystem::path& path) {
    std::string text = "\"";
    for (const char c : PathText(path)) {
      if (c == '\\' || c == '"') text += '\\';
      // systemd expands "%" specifiers even inside quotes, so "a%b" has to be written "a%%b".
      if (c == '%') text += '%';
      text += c;
    }
    return text + "\"";
  };
  // WorkingDirectory takes the rest of the line as the path, so quotes and backslashes stay as
  // they are and only percent signs are doubled.
  const auto escaped_percent = [](const std::filesystem::path& path) {
    std::string text;
    for (const char c : PathText(path)) {
      if (c == '%') text += '%';
      text += c;
    }
    return text;
  };
  // Restart=on-failure leaves a clean exit alone; after a failure systemd waits 60 seconds before
  // the next start.
  return "[Unit]\n"
         "Description=Nexadel\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         quoted(executable) +
         " serve\n"
         "WorkingDirectory=" +
         escaped_percent(data_directory) +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=60\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

}  // namespace nexadel::platform
