// Diagnostic argument logging: the documents handed to the engine's
// configuration calls, logged with every member that may hold a secret
// masked, for the classes the selection names. Any thread; the selection is
// set by the library's load and unload routines.
#pragma once

#include <string>

// Written in place of a document, or of a member, that may hold a secret.
extern const char* const kMaskedConfiguration;

// The selection (HALVEX_LOG_ARGS_CLASSES, upper-cased): "[*]" or a run of
// "[<CLASS>]"; "" selects nothing.
void setArgumentLoggingSelection(const std::string& selection);
// The selection is "[*]" or holds "[<CLASS>]".
bool shouldLogArgumentsForClass(const char* className);
// Debug line "func[%s], cls[%s], cfg[%s]" (tag "LogArg") for a selected
// class; every member whose name holds "password", "passphrase", "key" or
// "secret" shows "-cfg-", and a text that does not parse shows "-cfg-" whole.
void logArguments(const char* functionName, const char* className, const char* configuration);
// The document as compact JSON with its secret members masked, or "-cfg-".
std::string maskConfigurationSecrets(const char* configuration);
