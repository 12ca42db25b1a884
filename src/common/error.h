#pragma once

#include <cerrno>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace nexadel {

// What went wrong, for callers that branch on it: transports map it to their own
// form (an HTTP status, a JSON-RPC code, a close code); code never compares texts.
enum class ErrorKind {
  kInvalidArgument,  // the input is wrong; trying again the same way fails again
  kNotFound,         // a file, a program, a record or a name is not there
  kBusy,             // someone else holds what is needed; try later
  kUnavailable,      // a service, a program or the network cannot be reached now
  kTimeout,          // a time limit ran out
  kCancelled,        // a stop was asked for
  kIo,               // reading or writing failed
  kInternal,         // anything else
};

// Marks a fixed error that callers recognise by identity rather than by kind: each
// tag is one object, and every copy of the error carries its address. Texts never
// decide what an error is.
struct ErrorTag {};

// An error value: the kind, the text shown to the user or the assistant exactly as
// it is (Spanish, or the system's own words where those are passed through), and
// optional detail about the failed system call.
struct Error {
  ErrorKind kind = ErrorKind::kInternal;
  std::string message;
  std::string operation;           // the system call or step that failed, when known
  std::filesystem::path path;      // the file it concerned, when any
  int system_error = 0;            // errno (POSIX) or GetLastError (Windows); 0 when none
  const ErrorTag* tag = nullptr;   // set on fixed errors only

  const std::string& text() const { return message; }
  bool Is(ErrorKind other) const { return kind == other; }
  bool Is(const ErrorTag& fixed) const { return tag == &fixed; }

  // The same error behind a context: "<context>: <message>", kind and detail kept.
  Error Within(std::string_view context) const& {
    Error wrapped = *this;
    wrapped.message = std::string(context) + ": " + message;
    return wrapped;
  }
  Error Within(std::string_view context) && {
    message = std::string(context) + ": " + message;
    return std::move(*this);
  }
};

// Writes the message (for logs and test diagnostics).
std::ostream& operator<<(std::ostream& out, const Error& error);

template <typename T>
using Result = std::expected<T, Error>;

inline Error MakeError(ErrorKind kind, std::string message) {
  return Error{.kind = kind, .message = std::move(message)};
}

inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected(MakeError(kind, std::move(message)));
}

// The kind a system error number (errno) stands for.
ErrorKind KindOfSystemError(int system_error);

// How an error number is put into words. The program shows two forms and keeps
// both: file errors in the system's own words ("No such file or directory"), the
// errors of starting a child process in Spanish for the common numbers
// ("no existe el archivo o la carpeta"), the system's words for the rest.
enum class ErrorWording { kSystem, kSpanish };

// The text of an error number (errno); the one place where error numbers are worded.
std::string SystemErrorText(int system_error, ErrorWording wording = ErrorWording::kSystem);

// "<operation> <path>: <system text>", the form file errors take, with its detail.
Error SystemError(std::string_view operation, const std::filesystem::path& path, int system_error);

// The detail of a failed system call (kind from the error number) behind a message
// of the caller's own.
Error SystemError(std::string_view operation, const std::filesystem::path& path, int system_error, std::string message);

// The same from a std::error_code of the standard library.
Error SystemError(std::string_view operation, const std::filesystem::path& path, const std::error_code& code);

}  // namespace nexadel
