// A failure as a value: a status code and the reason, which the caller must
// look at. Internal steps return one instead of logging; the edge that
// decides what to do with a failure (an API call, a task, a thread loop)
// writes its line once.
//
// Threads: a plain value; no shared state.
#pragma once

#include <string>
#include <utility>

class [[nodiscard]] Result {
 public:
  // Success.
  Result() = default;
  static Result ok() { return Result(); }
  // A failure: code is never 0 (0 means success), message says why.
  static Result failure(int code, std::string message) { return Result(code == 0 ? -1 : code, std::move(message)); }

  bool isOk() const { return m_code == 0; }
  explicit operator bool() const { return isOk(); }
  int code() const { return m_code; }
  const std::string& message() const { return m_message; }

  // Marks a result as seen on purpose where a caller has nothing to add
  // (a best-effort step on a teardown path).
  void ignore() const {}

 private:
  Result(int code, std::string message) : m_code(code), m_message(std::move(message)) {}

  int m_code = 0;
  std::string m_message;
};

// A value or the failure that stopped it from being made.
template <typename T>
class [[nodiscard]] ResultOf {
 public:
  ResultOf(T value) : m_value(std::move(value)) {}  // NOLINT: a value converts implicitly
  ResultOf(Result failure) : m_result(std::move(failure)) {}  // NOLINT: so does a failure

  bool isOk() const { return m_result.isOk(); }
  explicit operator bool() const { return isOk(); }
  const Result& result() const { return m_result; }
  // Only on success.
  T& value() { return m_value; }
  const T& value() const { return m_value; }

 private:
  Result m_result;
  T m_value{};
};
