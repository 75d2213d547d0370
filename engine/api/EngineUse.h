// The engine for an export that runs on the caller's own thread (the device
// exports and the device list): a hold on it for as long as the call uses
// it. Shutdown closes the gate, waits until no call holds the engine, and
// only then takes it out and deletes it, so such a call never reaches a
// freed engine.
//
// Threads: any thread holds; the shutdown task on "apiCallQ" closes.
#pragma once

#include <cstdint>

class Engine;

class EngineUse {
 public:
  // Holds the engine when there is one and shutdown has not begun; otherwise
  // refuses with -2 (not initialised, or no engine) or -5 (shutting down),
  // each with its guard's warning.
  explicit EngineUse(const char* exportName);
  ~EngineUse();
  EngineUse(const EngineUse&) = delete;
  EngineUse& operator=(const EngineUse&) = delete;

  explicit operator bool() const { return m_engine != nullptr; }
  Engine* operator->() const { return m_engine; }
  Engine* get() const { return m_engine; }
  // The result code of a refused hold.
  int32_t refusal() const { return m_refusal; }

  // Shutdown's step: refuses new holds, waits for the present ones to end,
  // and hands over the engine (null when there was none). Never from a
  // thread that holds the engine.
  static Engine* closeAndTake();

 private:
  Engine* m_engine = nullptr;
  int32_t m_refusal = 0;
};
