/*
 * Builds the application's error values, one factory per failure source, and turns an error back
 * into a technical line of text. The factories fill all four fields, so code that receives an
 * error can read each field whatever its kind. Where no discipline applies, Moto is a filler and
 * says nothing about the event.
 */
#include "base/error.h"

#include <cstring>

namespace pellix {

AppError AppError::sqlite(int code, std::string message) {
  return AppError{AppErrorKind::Sqlite, std::move(message), code, Discipline::Moto};
}
// The error category is not kept, so the stored code is an errno value when ec comes from a
// category that uses errno numbers.
AppError AppError::io(const std::error_code& ec) {
  return AppError{AppErrorKind::Io, ec.message(), ec.value(), Discipline::Moto};
}
AppError AppError::io(int errno_value) {
  return AppError{AppErrorKind::Io, std::strerror(errno_value), errno_value, Discipline::Moto};
}
AppError AppError::io_text(std::string message) {
  return AppError{AppErrorKind::Io, std::move(message), 0, Discipline::Moto};
}
AppError AppError::invalid_manual_number(std::string entered, Discipline d) {
  return AppError{AppErrorKind::InvalidManualNumber, std::move(entered), 0, d};
}
AppError AppError::image(std::string text) {
  return AppError{AppErrorKind::Image, std::move(text), 0, Discipline::Moto};
}
AppError AppError::event_not_found() { return AppError{AppErrorKind::EventNotFound, {}, 0, Discipline::Moto}; }
AppError AppError::asset_not_found() { return AppError{AppErrorKind::AssetNotFound, {}, 0, Discipline::Moto}; }
AppError AppError::message(std::string text) {
  return AppError{AppErrorKind::Message, std::move(text), 0, Discipline::Moto};
}

std::string describe_app_error(const AppError& e) {
  switch (e.kind) {
    case AppErrorKind::Sqlite: return "sqlite: " + e.text;
    case AppErrorKind::Io: return "io: " + e.text;
    case AppErrorKind::InvalidManualNumber: return "invalid manual number: " + e.text;
    case AppErrorKind::Image: return "image: " + e.text;
    case AppErrorKind::EventNotFound: return "event not found";
    case AppErrorKind::AssetNotFound: return "asset not found";
    case AppErrorKind::Message: return e.text;
  }
  // Reached only when kind holds a value outside the enumerators above.
  return e.text;
}

}  // namespace pellix
