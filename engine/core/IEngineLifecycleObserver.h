// Told of each step of the engine's initialisation, start, stop and
// de-initialisation just before it runs: what a test watches to see which
// steps run, in which order and in which task, on a plain engine. A step
// the observer throws from fails as the step itself would.
//
// Threads: the step's own, "engineMainQ".
#pragma once

class IEngineLifecycleObserver {
 public:
  virtual ~IEngineLifecycleObserver() = default;

  // step: the name of the engine's member that runs next.
  virtual void onLifecycleStep(const char* step) = 0;
};
