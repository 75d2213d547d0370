// The system log the console logger writes to, standing in for the
// platform's unified log: handles per subsystem and category, typed lines,
// and signposts (which this platform does not have: they are never enabled).
// Declared here, below the platform layer that implements it
// (platform/linux/SystemLog.cpp). Any thread.
#pragma once

namespace SystemLog {

enum class Type_t { debug, info, error, fault };

struct Handle;

// The first open names the process's syslog identity after the subsystem.
Handle* open(const char* subsystem, const char* category);
void close(Handle* handle);

// Whether the system logger takes lines of that type (its priority mask).
bool isTypeEnabled(const Handle* handle, Type_t type);
void write(Handle* handle, Type_t type, const char* text);
bool signpostsEnabled(const Handle* handle);

// The syslog priority a type is written with.
int priorityOf(Type_t type);

}  // namespace SystemLog
