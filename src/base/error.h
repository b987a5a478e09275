// The one error type of the application and the Result alias every fallible
// operation returns. An AppError has a technical text (describe_app_error);
// the local server makes its own user-facing Italian text from it.
#pragma once

#include <expected>
#include <string>
#include <system_error>

#include "base/discipline.h"

namespace pellix {

enum class AppErrorKind {
  Sqlite,
  Io,
  InvalidManualNumber,
  Image,
  EventNotFound,
  AssetNotFound,
  Message,
};

struct AppError {
  AppErrorKind kind = AppErrorKind::Message;
  // Sqlite: the database library's message; Io: the system's message;
  // InvalidManualNumber: the text as entered; Image: its text; Message: the
  // ready user text. Empty for EventNotFound and AssetNotFound.
  std::string text;
  // Sqlite: the extended result code; Io: the errno value; else 0.
  int code = 0;
  // InvalidManualNumber only: the event's discipline.
  Discipline discipline = Discipline::Moto;

  static AppError sqlite(int code, std::string message);
  static AppError io(const std::error_code& ec);
  static AppError io(int errno_value);
  static AppError io_text(std::string message);
  static AppError invalid_manual_number(std::string entered, Discipline d);
  static AppError image(std::string text);
  static AppError event_not_found();
  static AppError asset_not_found();
  static AppError message(std::string text);

  bool is(AppErrorKind k) const { return kind == k; }
};

// The technical text: "sqlite: {}", "io: {}", "invalid manual number: {}",
// "image: {}", "event not found", "asset not found", or the message itself.
std::string describe_app_error(const AppError& e);

template <class T>
using Result = std::expected<T, AppError>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

}  // namespace pellix
