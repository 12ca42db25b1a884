#include "common/error.h"

#include <cstring>
#include <system_error>

namespace nexadel {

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

std::string SystemErrorText(int system_error) { return std::generic_category().message(system_error); }

Error SystemError(std::string_view operation, const std::filesystem::path& path, int system_error) {
  return Error{.kind = KindOfSystemError(system_error),
               .message = std::string(operation) + " " + path.string() + ": " + SystemErrorText(system_error),
               .operation = std::string(operation),
               .path = path,
               .system_error = system_error};
}

Error SystemError(std::string_view operation, const std::filesystem::path& path, const std::error_code& code) {
#ifdef _WIN32
  const bool is_errno = code.category() == std::generic_category();
#else
  const bool is_errno = code.category() == std::generic_category() || code.category() == std::system_category();
#endif
  if (is_errno) {
    return SystemError(operation, path, code.value());
  }
  return Error{.kind = ErrorKind::kIo,
               .message = std::string(operation) + " " + path.string() + ": " + code.message(),
               .operation = std::string(operation),
               .path = path};
}

}  // namespace nexadel
