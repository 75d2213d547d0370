/*
 * Logs configuration documents with their secrets masked. logArguments tests the class selection
 * and the log level before anything is parsed, so a call that will not be logged costs no JSON
 * work. The selection is one heap string shared by all threads, replaced and read under its lock.
 */
#include "shared/log/ArgumentLogging.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "shared/log/Logger.h"
#include "shared/runtime/ThreadAnnotations.h"

namespace {

// A plain global: its destructor does nothing, so it serves until unload
// whatever the order of static destruction.
Mutex g_selectionLock;
// Null while nothing is selected.
std::string* g_selection HALVEX_GUARDED_BY(g_selectionLock) = nullptr;

const char* orEmpty(const char* text) { return text ? text : ""; }

// Member names whose values are never logged (compared in lower case).
bool isSecretMember(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // Matched anywhere in the name, so "privateKeyPem" is masked through "key".
  for (const char* word : {"password", "passphrase", "key", "secret"}) {
    if (name.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void maskSecrets(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (isSecretMember(it.key())) {
        // The whole value is replaced, even an object or array, so nothing beneath a secret name
        // is descended into.
        it.value() = kMaskedConfiguration;
      } else {
        maskSecrets(it.value());
      }
    }
  } else if (value.is_array()) {
    for (nlohmann::json& element : value) {
      maskSecrets(element);
    }
  }
}

}  // namespace

const char* const kMaskedConfiguration = "-cfg-";

void setArgumentLoggingSelection(const std::string& selection) {
  MutexLock lock(g_selectionLock);
  delete g_selection;
  g_selection = selection.empty() ? nullptr : new std::string(selection);
}

std::string maskConfigurationSecrets(const char* configuration) {
  // With exceptions off, bad text comes back as a discarded value. A null configuration is parsed
  // as "", which is not valid JSON and so ends as the mask.
  nlohmann::json document = nlohmann::json::parse(orEmpty(configuration), nullptr, false);
  if (document.is_discarded()) {
    return kMaskedConfiguration;
  }
  maskSecrets(document);
  // An indent of -1 keeps the document on one line; the replace handler keeps dump from throwing
  // on invalid UTF-8.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool shouldLogArgumentsForClass(const char* className) {
  MutexLock lock(g_selectionLock);
  if (!g_selection) {
    return false;
  }
  if (*g_selection == "[*]") {
    return true;
  }
  // The brackets make the match exact: class "Foo" looks for "[FOO]" and does not match
  // "[FOOBAR]".
  std::string wanted = std::string("[") + orEmpty(className) + "]";
  std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::toupper(c); });
  return g_selection->find(wanted) != std::string::npos;
}

void logArguments(const char* functionName, const char* className, const char* configuration) {
  if (!className || !shouldLogArgumentsForClass(className) || !g_logger->proceedAtLevel(ILogger::debug)) {
    return;
  }
  const std::string shown = configuration ? maskConfigurationSecrets(configuration) : std::string("null");
  g_logger->d("LogArg", "func[%s], cls[%s], cfg[%s]", functionName ? functionName : "null", className,
              shown.c_str());
}
