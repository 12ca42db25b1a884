/*
 * Turns system error numbers and std::error_code values into Error values. The SystemError
 * overloads build on one another: the error_code form passes on the number when its category marks
 * it as an errno, the next form words the message, and the one taking a message sets the kind and
 * detail. Kinds and Spanish texts come from separate switches, so a number can appear in one and
 * not in the other.
 */
#include "common/error.h"

#include <ostream>

#include "common/files.h"

namespace nexadel {
namespace {

// The Spanish words of the error numbers a child-process start meets most.
std::string_view SpanishText(int system_error) {
  switch (system_error) {
    case ENOENT:
      return "no existe el archivo o la carpeta";
    case EACCES:
      return "permiso denegado";
    case ENOEXEC:
      return "formato de ejecutable no válido";
    case ENOTDIR:
      return "no es una carpeta";
    case EISDIR:
      return "es una carpeta";
    case ENOMEM:
      return "memoria insuficiente";
    case EMFILE:
    case ENFILE:
      return "demasiados archivos abiertos";
    default:
      // The empty view makes SystemErrorText fall back to the system's words.
      return {};
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.message; }

// Numbers not listed become kIo; that includes EACCES, ENOMEM and EMFILE, although they have
// Spanish texts above.
ErrorKind KindOfSystemError(int system_error) {
  switch (system_error) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNotFound;
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP:
    case EISDIR:
    case EEXIST:
    case ENOEXEC:
      return ErrorKind::kInvalidArgument;
    case EBUSY:
    case EAGAIN:
    case ETXTBSY:
      return ErrorKind::kBusy;
    case ETIMEDOUT:
      return ErrorKind::kTimeout;
    case ECANCELED:
    case EINTR:
      return ErrorKind::kCancelled;
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kIo;
  }
}

std::string SystemErrorText(int system_error, ErrorWording wording) {
  if (wording == ErrorWording::kSpanish) {
    if (const std::string_view spanish = SpanishText(system_error); !spanish.empty()) return std::string(spanish);
  }
  // The generic category reads the number as an errno on every platform, whereas the system
  // category would take it for a Windows code there.
  return std::generic_category().message(system_error);
}

Error SystemError(std::string_view operation, const std::filesystem::path& path, int system_error) {
  return SystemError(operation, path, system_error,
                     std::string(operation) + " " + PathText(path) + ": " + SystemErrorText(system_error));
}

Error SystemError(std::string_view operation, const std::filesystem::path& path, int system_error,
                  std::string message) {
  return Error{.kind = KindOfSystemError(system_error),
               .message = std::move(message),
               .operation = std::string(operation),
               .path = path,
               .system_error = system_error};
}

Error SystemError(std::string_view operation, const std::filesystem::path& path, const std::error_code& code) {
#ifdef _WIN32
  // On Windows the system category holds the system's own codes, whose numbers mean something else
  // than errno values; on POSIX both categories hold errno values.
  const bool is_errno = code.category() == std::generic_category();
#else
  const bool is_errno = code.category() == std::generic_category() || code.category() == std::system_category();
#endif
  if (is_errno) {
    return SystemError(operation, path, code.value());
  }
  // The number cannot be read as an errno here, so the kind is plainly kIo, system_error stays 0
  // and the category supplies the text.
  return Error{.kind = ErrorKind::kIo,
               .message = std::string(operation) + " " + PathText(path) + ": " + code.message(),
               .operation = std::string(operation),
               .path = path};
}

}  // namespace nexadel
